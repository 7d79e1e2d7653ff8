// What the policy-network classes (networks.hpp, checkpoint.hpp, script_network.hpp) need of the
// network library, as one table of virtual functions. The library and everything built on it
// live in a shared module of their own (libvelmora_core_nn_torch.so), opened the first time a
// network, checkpoint or inference setting is asked for: a program that never loads a network
// never loads the network library either, which otherwise costs most of a second of start-up
// (hundreds of shared libraries, its operator registry) and its BLAS threads.
//
// The classes' own functions (construction, one-row passes, names) are defined outside the
// module and reach it only through this table; the functions that take or return tensors are
// defined in the module, so a program that calls them links the module (tests, benchmarks).
// Nothing in the module calls back into the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmora_core/nn/networks.hpp"

namespace velmora_core::nn::detail {

// A stack of fully connected layers with its parameters by name (ActorCriticMLP: the actor,
// the critic and the spread; Encoder: the encoder).
class NetworkImpl {
 public:
  virtual ~NetworkImpl() = default;
  // All or nothing; std::invalid_argument naming the network and the first misfit.
  virtual void load_state_dict(const StateDict& parameters) = 0;
  virtual at::Tensor evaluate(const at::Tensor& observations) const = 0;
  // std::invalid_argument for other widths.
  virtual void forward(std::span<const float> input, std::span<float> output) = 0;
  virtual std::vector<std::string> parameter_names() const = 0;
  virtual int inputs() const = 0;
  virtual int outputs() const = 0;
};

class ScriptNetworkImpl {
 public:
  virtual ~ScriptNetworkImpl() = default;
  virtual bool runs_as_rows() const = 0;
  // One pass on a row whose widths the caller has checked; false with `error` when it fails.
  virtual bool forward(std::span<float> input, std::span<float> output, std::string& error) = 0;
};

class CheckpointImpl {
 public:
  virtual ~CheckpointImpl() = default;
  virtual std::vector<std::string> entries() const = 0;
  virtual bool contains(const std::string& entry) const = 0;
  virtual StateDict state_dict(const std::string& entry) const = 0;
  // CheckpointError naming the file and the entry when the parameters do not fit `network`.
  virtual void load(const std::string& entry, NetworkImpl& network) const = 0;
};

class Backend {
 public:
  virtual void use_one_inference_thread() const = 0;
  // The library's thread counts: within one operation, and for operations side by side.
  virtual void set_threads(int intra_op, int inter_op) const = 0;
  virtual std::unique_ptr<NetworkImpl> actor_critic(
      int num_actor_obs, int num_critic_obs, int num_actions,
      const std::vector<int>& actor_hidden_dims,
      const std::vector<int>& critic_hidden_dims) const = 0;
  virtual std::unique_ptr<NetworkImpl> encoder(
      int num_encoder_obs, int num_encoder_out,
      const std::vector<int>& encoder_hidden_dims) const = 0;
  // The errors of ScriptNetwork::load.
  virtual std::unique_ptr<ScriptNetworkImpl> load_script(const std::filesystem::path& file,
                                                         std::int64_t inputs, std::int64_t outputs,
                                                         bool evaluation) const = 0;
  // The errors of the Checkpoint constructor.
  virtual std::unique_ptr<CheckpointImpl> open_checkpoint(
      const std::filesystem::path& file) const = 0;
  // The errors of save_script_network.
  virtual void save_script(const std::filesystem::path& file,
                           const std::string& forward_body) const = 0;

 protected:
  ~Backend() = default;
};

// Raised when the table or any function of it changes, so that a module from another build is
// refused instead of called through the wrong slots.
inline constexpr int kBackendInterface = 2;

// The module's entry point, looked up by this name: its table, or null for another interface.
using BackendEntry = const Backend* (*)(int interface);
inline constexpr const char* kBackendEntryName = "velmora_core_nn_backend";

// The module's table, opening the module on the first call. std::runtime_error naming the
// module's file and the loader's reason when it cannot be opened (the same error on every later
// call: the module is tried once).
const Backend& backend();

// Where the module is looked for: the file the build made.
const std::filesystem::path& module_file();

}  // namespace velmora_core::nn::detail
