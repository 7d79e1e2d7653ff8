// Checkpoint files of the policy networks: weights only.
//
// A checkpoint is what the network library's save writes: a zip archive holding one pickled
// object and the raw tensor data. It is read with the library's restricted reader, which builds
// tensors and the containers around them (dictionaries, lists, tuples, numbers, strings, none)
// and refuses a file that names any other class or function: nothing in a file can run code.
//
// A policy checkpoint is a dictionary. The entries a policy names ("model_state_dict",
// "encoder_state_dict") are dictionaries from parameter name to float32 tensor, in the layout
// written down in networks.hpp (ActorCriticMLP: actor.{2k}.weight|bias, critic.{2k}.weight|bias,
// std; Encoder: encoder.{2k}.weight|bias). Every other entry (iteration count, optimiser state)
// is ignored. A file written by the Python library reads when its containers are plain
// dictionaries, tuples and lists; the ordered dictionary that Module.state_dict() returns is not
// among the containers this reader builds (the file is refused, never misread): store a state
// dictionary as dict(state_dict).
//
//   const Checkpoint checkpoint(file);              // reads and parses the file once
//   ActorCriticMLP actor(80, 521, 20, {512, 256, 128}, {512, 256, 128});
//   checkpoint.load("model_state_dict", actor);      // every name and shape checked first
//
// Every error is a CheckpointError whose text names the file, the entry and, for a network that
// does not fit, the parameter with the shape found and the shape expected. A failed load leaves
// the network as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora_core/nn/networks.hpp"

namespace velmora_core::nn {

namespace detail {
class CheckpointImpl;
}

// Larger files are refused before they are read: a policy checkpoint holds a few megabytes.
inline constexpr std::uintmax_t kMaxCheckpointBytes = std::uintmax_t{256} << 20;

class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Checkpoint {
 public:
  // Reads the whole file. CheckpointError when it cannot be read, is not a checkpoint, names a
  // class or function other than the tensor and container types, or holds no dictionary.
  explicit Checkpoint(std::filesystem::path file);
  ~Checkpoint();
  Checkpoint(Checkpoint&&) noexcept;
  Checkpoint& operator=(Checkpoint&&) noexcept;

  const std::filesystem::path& file() const { return file_; }
  // The names of the top-level entries, sorted.
  std::vector<std::string> entries() const;
  bool contains(const std::string& entry) const;

  // The parameter dictionary under `entry`. CheckpointError when the entry is absent or is not a
  // dictionary from names to tensors.
  StateDict state_dict(const std::string& entry) const;

  // Puts the parameters under `entry` into `network`, all or nothing: CheckpointError, with the
  // network unchanged, when a parameter is missing, unexpected, of another shape, not float32 or
  // not finite.
  void load(const std::string& entry, ActorCriticMLP& network) const;
  void load(const std::string& entry, Encoder& network) const;

 private:
  std::filesystem::path file_;
  std::unique_ptr<detail::CheckpointImpl> impl_;
};

// The parameter dictionary under `entry` of a checkpoint file (one entry; Checkpoint reads the
// file once for several).
StateDict read_state_dict(const std::filesystem::path& file, const std::string& entry);

}  // namespace velmora_core::nn
