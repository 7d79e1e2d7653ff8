// The policy networks the walking controllers load: an actor-critic of fully connected layers
// and an encoder of the same kind, with the orientation helper they use. libtorch stays inside
// the network module (network_module.hpp), opened when the first network is made; the
// functions taking tensors are the module's own, and callers of those link it and include torch
// themselves.
//
// Parameter layout (the names load_state_dict expects, all float32):
//   ActorCriticMLP   actor.{2k}.weight / actor.{2k}.bias for k = 0 .. hidden layers
//                    critic.{2k}.weight / critic.{2k}.bias likewise (one output)
//                    std  (num_actions), the exploration spread; kept, never used here
//   Encoder          encoder.{2k}.weight / encoder.{2k}.bias
// Layer 2k is Linear; an ELU sits between consecutive Linear layers (index 2k+1) and none
// after the last. weight is (out, in), bias (out). Checkpoint files carrying these parameters
// are read by checkpoint.hpp.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace at {
class Tensor;
}

namespace velmora_core::nn {

namespace detail {
class NetworkImpl;
}
class Checkpoint;

// Runs the networks of this process on the calling thread alone: one intra-op thread for
// torch, and one thread for OpenBLAS when it is the BLAS underneath. A policy pass is small;
// handing it to a thread pool costs more than it saves, and pool threads would compete with
// the control loop. Called before the first pass; later calls change nothing.
void use_one_inference_thread();
// The network library's threads in this process: `intra_op` within one operation, `inter_op` for
// operations side by side. Taken when the library is loaded, with the first network, checkpoint
// or saved network (at once when it is loaded already), so a program that sets them and loads
// no network never loads the library. The inter-op count holds only before the library's first
// parallel work.
void set_inference_threads(int intra_op, int inter_op);

using StateDict = std::map<std::string, at::Tensor>;

class ActorCriticMLP {
 public:
  ActorCriticMLP(int num_actor_obs, int num_critic_obs, int num_actions,
                 std::vector<int> actor_hidden_dims = {256, 256, 256},
                 std::vector<int> critic_hidden_dims = {256, 256, 256});
  ~ActorCriticMLP();
  ActorCriticMLP(ActorCriticMLP&&) noexcept;
  ActorCriticMLP& operator=(ActorCriticMLP&&) noexcept;

  // Takes every parameter of the layout; std::invalid_argument, naming the network's sizes and
  // the first missing, unexpected, misshapen, non-float32 or non-finite entry with the shape
  // found and expected, when they do not fit (nothing is changed then).
  void load_state_dict(const StateDict& parameters);
  // The actor: (n, num_actor_obs) float32 -> (n, num_actions). std::invalid_argument for
  // another shape or type.
  at::Tensor operator()(const at::Tensor& observations) const;
  // The actor on one row, as the policy tick runs it: num_actor_obs() values to num_actions(),
  // with no allocation (the same values as the tensor form to single-precision rounding).
  // std::invalid_argument for other widths. One caller at a time.
  void forward(std::span<const float> observations, std::span<float> actions);

  std::vector<std::string> parameter_names() const;
  int num_actor_obs() const;
  int num_actions() const;

 private:
  friend class Checkpoint;
  std::unique_ptr<detail::NetworkImpl> impl_;
};

class Encoder {
 public:
  Encoder(int num_encoder_obs, int num_encoder_out,
          std::vector<int> encoder_hidden_dims = {256, 128});
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  void load_state_dict(const StateDict& parameters);
  // (n, num_encoder_obs) float32 -> (n, num_encoder_out).
  at::Tensor operator()(const at::Tensor& observations) const;
  // One row, as ActorCriticMLP::forward.
  void forward(std::span<const float> observations, std::span<float> outputs);

  std::vector<std::string> parameter_names() const;
  int num_encoder_obs() const;
  int num_encoder_out() const;

 private:
  friend class Checkpoint;
  std::unique_ptr<detail::NetworkImpl> impl_;
};

// `v` rotated by the inverse of `q`: a world-frame vector expressed in the body frame.
// q: (n, 4) unit quaternions x, y, z, w; v: (n, 3). Returns a new (n, 3) tensor.
at::Tensor torch_quat_rotate_inverse(const at::Tensor& q, const at::Tensor& v);

// The same rotation for one single-precision quaternion (x, y, z, w) and vector, in the tensor
// version's order of operations, so both give the same floats; allocates nothing.
//   v' = v (2w² - 1) - 2w (u × v) + 2u (u · v)
inline std::array<float, 3> quat_rotate_inverse(const std::array<float, 4>& q,
                                                const std::array<float, 3>& v) {
  const float w = q[3];
  const float a_scale = 2.0f * w * w - 1.0f;
  const std::array<float, 3> cross{q[1] * v[2] - q[2] * v[1], q[2] * v[0] - q[0] * v[2],
                                   q[0] * v[1] - q[1] * v[0]};
  const float dot = q[0] * v[0] + q[1] * v[1] + q[2] * v[2];
  std::array<float, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const float a = v[i] * a_scale;
    const float b = cross[i] * w * 2.0f;
    const float c = q[i] * dot * 2.0f;
    out[i] = a - b + c;
  }
  return out;
}

}  // namespace velmora_core::nn
