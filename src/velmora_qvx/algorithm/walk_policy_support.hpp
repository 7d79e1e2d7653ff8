// What the learned walking policies share: their configuration and network errors, where their
// network files live, and one pass of a policy network on one observation row.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

namespace velmora_core::nn {
class ActorCriticMLP;
class Encoder;
}  // namespace velmora_core::nn

namespace velmora_qvx::algorithm {

// A setting that cannot work (a period of zero, a decimation below 1, a relative network path).
// Construction throws it after logging; nothing is built.
class ControlModelConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A network file that is missing, cannot be loaded, or has another shape than the policy needs.
// The message names the file and the shapes.
class NetworkLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The network file is not there at all (none are shipped): thrown without a log line, so that
// a caller for which the network is optional can say so once, at its own level.
class NetworkFileMissing : public NetworkLoadError {
 public:
  using NetworkLoadError::NetworkLoadError;
};

// The installed network directory: VELMORA_QVX_NETWORKS_DIR when set, else the build's
// installation data directory.
std::filesystem::path default_network_directory();

// `path` when absolute; ControlModelConfigError (logged) naming `model` and `setting` otherwise.
std::filesystem::path checked_absolute(const std::filesystem::path& path, const char* model,
                                       const char* setting);

// A positive, finite period; ControlModelConfigError (logged) naming `model` otherwise.
double checked_period(double dt, const char* model);

// The clamp of a network's action to per-joint bounds: out[k] = min(max(raw[k], lo[k]), hi[k]).
// Called every policy tick: no allocation.
inline void clip_action(std::span<const float> raw, std::span<const float> lo,
                        std::span<const float> hi, std::span<float> out) {
  for (std::size_t k = 0; k < out.size(); ++k) {
    const float above = raw[k] < lo[k] ? lo[k] : raw[k];
    out[k] = above > hi[k] ? hi[k] : above;
  }
}

// One pass of `network` on the row `input`; its outputs into `output`. False, with the reason in
// `error`, when the pass fails, returns another width or a value that is not finite. Called
// every policy tick: no blocking, no I/O.
bool policy_forward(velmora_core::nn::ActorCriticMLP& network, std::span<const float> input,
                    std::span<float> output, std::string& error);
bool policy_forward(velmora_core::nn::Encoder& network, std::span<const float> input,
                    std::span<float> output, std::string& error);

}  // namespace velmora_qvx::algorithm
