#include "velmora_core/nn/script_network.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <torch/script.h>

#include "velmora_core/nn/networks.hpp"

namespace velmora_core::nn {

namespace {

std::string error_text(const std::exception& e) {
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) {
    return c10_error->what_without_backtrace();
  }
  return e.what();
}

std::string shape_text(const at::Tensor& t) {
  std::string s = "(";
  for (int64_t d = 0; d < t.dim(); ++d) s += fmt::format("{}{}", d ? ", " : "", t.size(d));
  return s + ") " + std::string(c10::toString(t.scalar_type()));
}

// What a pass returned, if it is not one (1, outputs) float32 tensor.
std::string misfit(const c10::IValue& result, std::int64_t outputs) {
  if (!result.isTensor()) return "no tensor";
  const auto& y = result.toTensor();
  if (y.dim() != 2 || y.size(0) != 1 || y.size(1) != outputs ||
      y.scalar_type() != torch::kFloat32) {
    return shape_text(y);
  }
  return {};
}

}  // namespace

struct ScriptNetwork::Impl {
  torch::jit::Module module;
};

ScriptNetwork::ScriptNetwork(std::unique_ptr<Impl> impl, std::int64_t inputs, std::int64_t outputs)
    : impl_(std::move(impl)), inputs_(inputs), outputs_(outputs) {}
ScriptNetwork::~ScriptNetwork() = default;
ScriptNetwork::ScriptNetwork(ScriptNetwork&&) noexcept = default;
ScriptNetwork& ScriptNetwork::operator=(ScriptNetwork&&) noexcept = default;

ScriptNetwork ScriptNetwork::load(const std::filesystem::path& file, std::int64_t inputs,
                                  std::int64_t outputs) {
  const auto fail = [&](const std::string& why) {
    return std::runtime_error(fmt::format("{}: {}", file.string(), why));
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw fail("no such file");
  use_one_inference_thread();  // the policy runs inside the control tick
  auto impl = std::make_unique<Impl>();
  try {
    impl->module = torch::jit::load(file.string(), torch::kCPU);
  } catch (const std::exception& e) {
    throw fail(error_text(e));
  }
  const std::string expected =
      fmt::format("expected a network from (1, {}) to (1, {}) Float", inputs, outputs);
  c10::IValue result;
  try {
    c10::InferenceMode guard;
    result = impl->module.forward({torch::zeros({1, inputs})});
  } catch (const std::exception& e) {
    throw fail(fmt::format("{}, but a (1, {}) row fails: {}", expected, inputs, error_text(e)));
  }
  if (const auto found = misfit(result, outputs); !found.empty()) {
    throw fail(fmt::format("{}, got {}", expected, found));
  }
  return ScriptNetwork(std::move(impl), inputs, outputs);
}

ScriptNetwork ScriptNetwork::load_any_width(const std::filesystem::path& file,
                                            std::int64_t probe_inputs, std::int64_t outputs) {
  auto network = load(file, probe_inputs, outputs);
  network.any_width_ = true;
  return network;
}

bool ScriptNetwork::forward(std::span<float> input, std::span<float> output, std::string& error) {
  const auto width = static_cast<std::int64_t>(input.size());
  if ((any_width_ ? width < 1 : width != inputs_) ||
      static_cast<std::int64_t>(output.size()) != outputs_) {
    error = fmt::format("a pass takes {} values to {}, got {} to {}", inputs_, outputs_,
                        input.size(), output.size());
    return false;
  }
  try {
    c10::InferenceMode guard;
    std::vector<c10::IValue> args;
    args.emplace_back(torch::from_blob(input.data(), {1, width}, torch::kFloat32));
    const auto result = impl_->module.forward(std::move(args));
    if (const auto found = misfit(result, outputs_); !found.empty()) {
      error = "the network returned " + found;
      return false;
    }
    const auto y = result.toTensor().contiguous();
    std::copy_n(y.data_ptr<float>(), outputs_, output.data());
    return true;
  } catch (const std::exception& e) {
    error = error_text(e);
    return false;
  }
}

}  // namespace velmora_core::nn
