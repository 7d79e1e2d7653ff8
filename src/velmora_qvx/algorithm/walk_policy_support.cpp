/*
 * Checks the settings of the walking policies and runs their networks. Bad settings are logged and
 * thrown at once, while a failed network pass comes back as false with a reason, so the caller can
 * react within its tick. Both policy_forward overloads go through one template and therefore share
 * the same checks.
 */
#include "velmora_qvx/algorithm/walk_policy_support.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_qvx::algorithm {

namespace fs = std::filesystem;

fs::path default_network_directory() {
  // A variable that is set but empty counts as unset.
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

// On false the output may already hold some or all of the network's values, so the caller must not
// use it.
template <class Network>
bool forward(Network& network, std::span<const float> input, std::span<float> output,
             std::string& error) {
  try {
    network.forward(input, output);
  } catch (const std::exception& e) {
    error = base::log_text(e.what());
    return false;
  }
  // clip_action would not stop a NaN: both of its comparisons are false for one, so it would pass
  // through to the joint targets.
  for (std::size_t k = 0; k < output.size(); ++k) {
    if (!std::isfinite(output[k])) {
      error = fmt::format("the network returned {} at output {}", output[k], k);
      return false;
    }
  }
  return true;
}

}  // namespace

bool policy_forward(velmora_core::nn::ActorCriticMLP& network, std::span<const float> input,
                    std::span<float> output, std::string& error) {
  return forward(network, input, output, error);
}

bool policy_forward(velmora_core::nn::Encoder& network, std::span<const float> input,
                    std::span<float> output, std::string& error) {
  return forward(network, input, output, error);
}

}  // namespace velmora_qvx::algorithm
