// A TorchScript policy network seen as a plain function from one single-precision row of
// `inputs` values to one row of `outputs` values. libtorch stays inside the network module
// (network_module.hpp).
//
//   auto actor = ScriptNetwork::load(file, 490, 12);   // std::runtime_error when it does not fit
//   std::string why;
//   if (!actor.forward(stack, action, why)) log(why);
//
// The module is used as loaded (no switch between training and evaluation behaviour) unless
// the caller asks for evaluation; passes run without gradient recording, which changes no value.
// A module whose forward is a plain stack of fully connected layers (linear or addmm products
// with its own float32 tensors, ELU / ReLU / tanh between them) is run one row at a time on a
// copy of its weights, with no allocation and no call into the network library per pass (the
// same outputs to single-precision rounding); any other module runs its own forward.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace velmora_core::nn {

namespace detail {
class ScriptNetworkImpl;
}

class ScriptNetwork {
 public:
  enum class Mode { as_loaded, evaluation };  // evaluation: the module's eval() before use

  // Loads `file` onto the CPU and checks, with one pass on a zero row, that it maps a
  // (1, inputs) float32 row to one (1, outputs) float32 tensor. std::runtime_error naming the
  // file, the shapes expected and what was found, or the loader's reason, when it does not.
  static ScriptNetwork load(const std::filesystem::path& file, std::int64_t inputs,
                            std::int64_t outputs, Mode mode = Mode::as_loaded);
  // The same for a network that takes rows of any width (an observation that grows with its
  // history): the check runs on a (1, probe_inputs) row, and every pass takes the row it is
  // given.
  static ScriptNetwork load_any_width(const std::filesystem::path& file, std::int64_t probe_inputs,
                                      std::int64_t outputs);
  ~ScriptNetwork();
  // Whether passes run on the row evaluation rather than the module's own forward.
  bool runs_as_rows() const;
  ScriptNetwork(ScriptNetwork&&) noexcept;
  ScriptNetwork& operator=(ScriptNetwork&&) noexcept;

  // Called every policy tick: one pass on `input` (inputs() values, or any number for a network
  // loaded with load_any_width) into `output` (outputs() values). False, with `error` saying why
  // and `output` unchanged, when the pass fails or returns another shape or type.
  bool forward(std::span<float> input, std::span<float> output, std::string& error);

  std::int64_t inputs() const { return inputs_; }
  std::int64_t outputs() const { return outputs_; }

 private:
  ScriptNetwork(std::unique_ptr<detail::ScriptNetworkImpl> impl, std::int64_t inputs,
                std::int64_t outputs);
  std::unique_ptr<detail::ScriptNetworkImpl> impl_;
  std::int64_t inputs_ = 0;
  std::int64_t outputs_ = 0;
  bool any_width_ = false;
};

// Saves to `file` a TorchScript module whose forward method has the body `forward_body`
// (TorchScript text, indented by four blanks, in terms of the method's argument `x`), for a
// program that makes networks of its own. std::runtime_error naming the file when the body does
// not compile or the file cannot be written.
void save_script_network(const std::filesystem::path& file, const std::string& forward_body);

}  // namespace velmora_core::nn
