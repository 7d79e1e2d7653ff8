#include "velmora_qvx/algorithm/walk_policy_support.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <torch/torch.h>

#include "velmora_core/logger.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_qvx::algorithm {

namespace fs = std::filesystem;

fs::path default_network_directory() {
  if (const char* dir = std::getenv("VELMORA_QVX_NETWORKS_DIR"); dir && *dir) return dir;
  return VELMORA_QVX_NETWORKS_DEFAULT_DIR;
}

fs::path checked_absolute(const fs::path& path, const char* model, const char* setting) {
  if (!path.is_absolute()) {
    const auto message = fmt::format("{}: {} must be an absolute path, got \"{}\"", model, setting,
                                     base::log_text(path.string()));
    velmora_core::Logger::instance().print_error(message);
    throw ControlModelConfigError(message);
  }
  return path;
}

double checked_period(double dt, const char* model) {
  if (!std::isfinite(dt) || dt <= 0.0) {
    const auto message =
        fmt::format("{}: dt must be a positive, finite period in seconds, got {}", model, dt);
    velmora_core::Logger::instance().print_error(message);
    throw ControlModelConfigError(message);
  }
  return dt;
}

namespace {

template <class Network>
bool forward(const Network& network, std::span<const float> input, std::span<float> output,
             std::string& error) {
  try {
    c10::InferenceMode guard;
    // The network only reads its input; from_blob needs a non-const pointer.
    const auto row = torch::from_blob(const_cast<float*>(input.data()),
                                      {1, static_cast<int64_t>(input.size())}, torch::kFloat32);
    const auto y = network(row).contiguous();
    if (y.dim() != 2 || y.size(0) != 1 || y.size(1) != static_cast<int64_t>(output.size())) {
      error = fmt::format("the network returned {} values, expected {}", y.numel(), output.size());
      return false;
    }
    const float* out = y.template data_ptr<float>();
    for (std::size_t k = 0; k < output.size(); ++k) {
      if (!std::isfinite(out[k])) {
        error = fmt::format("the network returned {} at output {}", out[k], k);
        return false;
      }
      output[k] = out[k];
    }
    return true;
  } catch (const std::exception& e) {
    const auto* c10_error = dynamic_cast<const c10::Error*>(&e);
    error = base::log_text(c10_error ? c10_error->what_without_backtrace() : e.what());
    return false;
  }
}

}  // namespace

bool policy_forward(const velmora_core::nn::ActorCriticMLP& network, std::span<const float> input,
                    std::span<float> output, std::string& error) {
  return forward(network, input, output, error);
}

bool policy_forward(const velmora_core::nn::Encoder& network, std::span<const float> input,
                    std::span<float> output, std::string& error) {
  return forward(network, input, output, error);
}

}  // namespace velmora_qvx::algorithm
