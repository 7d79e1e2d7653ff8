// The networks' implementation inside the network module (network_module.hpp).
#include "velmora_core/nn/networks.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <torch/nn/modules/linear.h>

#include "velmora_core/nn/dense_mlp.hpp"
#include "velmora_core/nn/network_module.hpp"
#include "velmora_core/nn/torch_backend.hpp"

namespace velmora_core::nn {

namespace detail {

// The first call pins torch's intra-op pool, and OpenBLAS when found, to one thread; later calls
// do nothing. An intra-op count given to torch_set_threads therefore stands if it comes after that
// first call, and is overwritten with 1 if it comes before.
void torch_one_inference_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    at::set_num_threads(1);
    // Present only when OpenBLAS provides the BLAS; the reference BLAS has no threads.
    using SetThreads = void (*)(int);
    // Looking the symbol up at run time avoids a link dependency on OpenBLAS; a null result simply
    // skips the call.
    if (auto* set =
            reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
      set(1);
    }
  });
}

void torch_set_threads(int intra_op, int inter_op) {
  at::set_num_threads(intra_op);
  // The inter-op pool takes its size once, before its first work; later it keeps it.
  try {
    // Torch raises c10::Error when the inter-op size is set a second time or after the pool has
    // started. It is swallowed so that a late call still changes the intra-op count and does not
    // fail the caller.
    at::set_num_interop_threads(inter_op);
  } catch (const c10::Error&) {
  }
}

}  // namespace detail

// The Map is only a view into the storage of `w`, so the result has to be built from it before `w`
// goes out of scope. For 3 inputs and 2 outputs the weight is (2, 3), and element (1, 0) is the
// fourth float.
velmora_core::nn::DenseMlp::Matrix dense_matrix(const at::Tensor& weight) {
  // The Map assumes densely packed rows. contiguous() provides that for strided tensors too, such
  // as the transposed addmm weight that read_as_mlp passes in.
  const auto w = weight.detach().to(torch::kFloat32).contiguous();
  // The tensor is (out, in) row-major: the same bytes as its transpose in column-major order.
  return Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      w.data_ptr<float>(), w.size(0), w.size(1));
}

Eigen::VectorXf dense_vector(const at::Tensor& bias) {
  const auto b = bias.detach().to(torch::kFloat32).contiguous();
  // VectorXf owns its floats, so this copies. numel() flattens whatever shape comes in; checking
  // that the bias is one-dimensional is left to the callers.
  return Eigen::Map<const Eigen::VectorXf>(b.data_ptr<float>(), b.numel());
}

namespace {

// A stack of Linear layers with ELU between them, named "<prefix>.<2k>.weight|bias".
class Mlp {
 public:
  // Layer k maps sizes[k] to sizes[k + 1]: 80 inputs, hidden {512, 256, 128} and 20 outputs give
  // four layers, 80-512, 512-256, 256-128 and 128-20. An empty `hidden` gives a single layer, so
  // `layers_` is never empty and front() and back() are valid elsewhere.
  Mlp(std::string prefix, int inputs, const std::vector<int>& hidden, int outputs)
      : prefix_(std::move(prefix)) {
    std::vector<int> sizes{inputs};
    sizes.insert(sizes.end(), hidden.begin(), hidden.end());
    sizes.push_back(outputs);
    for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
      // Tested before the Linear is made, so a zero or negative size is reported under the
      // network's prefix instead of as a torch error.
      if (sizes[k] <= 0 || sizes[k + 1] <= 0) {
        throw std::invalid_argument(fmt::format("{}: layer sizes must be positive", prefix_));
      }
      layers_.push_back(torch::nn::Linear(sizes[k], sizes[k + 1]));
    }
    // Fills `rows_` from the initial weights, so forward_row can dereference it even before any
    // parameters are loaded.
    refresh_rows();
  }

  // Adds to the map without clearing it, which lets the actor and the critic collect their entries
  // in one map; the prefix keeps their names apart.
  void add_names(std::map<std::string, std::vector<int64_t>>& shapes) const {
    for (std::size_t k = 0; k < layers_.size(); ++k) {
      const auto& l = layers_[k];
      shapes[name(k, "weight")] = l->weight.sizes().vec();
      shapes[name(k, "bias")] = l->bias.sizes().vec();
    }
  }

  // Relies on check_fits having passed. copy_ broadcasts, so a tensor of another shape could be
  // spread over a weight without an error, and a missing name would throw from at() with earlier
  // layers already overwritten.
  void assign(const StateDict& parameters) {
    // The layers' parameters require gradients, and autograd refuses an in-place copy into such
    // leaves unless gradients are off.
    torch::NoGradGuard no_grad;
    for (std::size_t k = 0; k < layers_.size(); ++k) {
      layers_[k]->weight.copy_(parameters.at(name(k, "weight")));
      layers_[k]->bias.copy_(parameters.at(name(k, "bias")));
    }
    // Without this, forward_row would keep computing with the old weights while the tensor form
    // used the new ones.
    refresh_rows();
  }

  // One row through the copy of the weights the row product reads.
  void forward_row(std::span<const float> input, std::span<float> output, const char* network) {
    if (static_cast<int64_t>(input.size()) != inputs() ||
        static_cast<int64_t>(output.size()) != outputs()) {
      throw std::invalid_argument(fmt::format("{}: a pass takes {} values to {}, got {} to {}",
                                              network, inputs(), outputs(), input.size(),
                                              output.size()));
    }
    rows_->forward(input, output);
  }

  // Leaves the last layer's result without an activation. It does not switch gradients off itself;
  // the evaluate functions do that around it.
  torch::Tensor forward(torch::Tensor x) const {
    for (std::size_t k = 0; k < layers_.size(); ++k) {
      x = torch::linear(x, layers_[k]->weight, layers_[k]->bias);
      if (k + 1 < layers_.size()) x = torch::elu(x);
    }
    return x;
  }

  // Widths come from the weights' (out, in) shape, so no separate size fields have to be kept in
  // step.
  int64_t inputs() const { return layers_.front()->weight.size(1); }
  int64_t outputs() const { return layers_.back()->weight.size(0); }
  // "80 -> [512, 256, 128] -> 20"
  std::string sizes_text() const {
    std::vector<int64_t> hidden;
    for (std::size_t k = 0; k + 1 < layers_.size(); ++k)
      hidden.push_back(layers_[k]->weight.size(0));
    return fmt::format("{} -> [{}] -> {}", inputs(), fmt::join(hidden, ", "), outputs());
  }

 private:
  // Doubling the index leaves the odd numbers to the ELUs: layers 0, 1 and 2 of the actor are
  // "actor.0", "actor.2" and "actor.4".
  std::string name(std::size_t k, const char* what) const {
    return fmt::format("{}.{}.{}", prefix_, 2 * k, what);
  }
  // Rebuilds the row form from scratch and replaces the previous one, so it must not run while
  // another thread is in forward_row.
  void refresh_rows() {
    std::vector<DenseMlp::Layer> layers;
    for (std::size_t k = 0; k < layers_.size(); ++k) {
      layers.push_back({.weight = dense_matrix(layers_[k]->weight),
                        .bias = dense_vector(layers_[k]->bias),
                        .activation = k + 1 < layers_.size() ? DenseMlp::Activation::elu
                                                             : DenseMlp::Activation::none});
    }
    rows_.emplace(std::move(layers));
  }

  std::string prefix_;
  std::vector<torch::nn::Linear> layers_;
  std::optional<DenseMlp> rows_;  // the same layers for one row at a time
};

std::string shape_text(const std::vector<int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Checks that `parameters` has exactly the names and shapes of `expected`, every tensor float32
// and finite. `network` names the network and its sizes in the message.
void check_fits(const StateDict& parameters,
                const std::map<std::string, std::vector<int64_t>>& expected,
                const std::string& network) {
  // The map is sorted by name, so the first misfit reported is the first in that order:
  // "actor.0.bias" is looked at before "actor.0.weight".
  for (const auto& [name, shape] : expected) {
    const auto it = parameters.find(name);
    if (it == parameters.end()) {
      throw std::invalid_argument(fmt::format("{}: missing parameter \"{}\" of shape {}", network,
                                              name, shape_text(shape)));
    }
    const auto& t = it->second;
    // An undefined tensor is turned away here, before its type and values are read below.
    if (!t.defined() || t.sizes().vec() != shape) {
      throw std::invalid_argument(fmt::format(
          "{}: parameter \"{}\" has shape {}, expected {}", network, name,
          t.defined() ? shape_text(t.sizes().vec()) : std::string("undefined"), shape_text(shape)));
    }
    if (t.scalar_type() != torch::kFloat32) {
      throw std::invalid_argument(fmt::format("{}: parameter \"{}\" holds {}, expected Float",
                                              network, name, c10::toString(t.scalar_type())));
    }
    // A single NaN or infinity anywhere in the tensor is enough to refuse the whole dictionary.
    if (!torch::isfinite(t).all().item<bool>()) {
      throw std::invalid_argument(
          fmt::format("{}: parameter \"{}\" holds non-finite values", network, name));
    }
  }
  // All expected names are known to be present by now, so any name not among them is a surplus
  // one.
  for (const auto& [name, value] : parameters) {
    if (!expected.contains(name)) {
      throw std::invalid_argument(fmt::format(
          "{}: unexpected parameter \"{}\" of shape {}", network, name,
          value.defined() ? shape_text(value.sizes().vec()) : std::string("undefined")));
    }
  }
}

// The number of rows is left free; only the width, rank and type are fixed. The tensor is handed
// back as it came, not converted.
torch::Tensor checked_input(const torch::Tensor& x, int64_t width, const char* network) {
  if (!x.defined() || x.dim() != 2 || x.size(1) != width || x.scalar_type() != torch::kFloat32) {
    throw std::invalid_argument(
        fmt::format("{}: input must be a float32 tensor of shape (n, {})", network, width));
  }
  return x;
}

}  // namespace

namespace {

class ActorCriticImpl final : public detail::NetworkImpl {
 public:
  // The members are built in declaration order, so a non-positive `num_actions` is refused by the
  // actor's Mlp before torch::ones sees it.
  ActorCriticImpl(int num_actor_obs, int num_critic_obs, int num_actions,
                  const std::vector<int>& actor_hidden_dims,
                  const std::vector<int>& critic_hidden_dims)
      : actor_("actor", num_actor_obs, actor_hidden_dims, num_actions),
        critic_("critic", num_critic_obs, critic_hidden_dims, 1),
        std_(torch::ones({num_actions})) {}

  // Both stacks and "std" are checked together before the first assignment, so a misfit in the
  // critic cannot leave a half-replaced actor.
  void load_state_dict(const StateDict& parameters) override {
    std::map<std::string, std::vector<int64_t>> expected;
    actor_.add_names(expected);
    critic_.add_names(expected);
    expected["std"] = std_.sizes().vec();
    check_fits(parameters, expected,
               fmt::format("ActorCriticMLP(actor {}, critic {})", actor_.sizes_text(),
                           critic_.sizes_text()));
    actor_.assign(parameters);
    critic_.assign(parameters);
    // The clone gives `std_` its own storage; otherwise later writes to the caller's tensor would
    // show through.
    std_ = parameters.at("std").detach().clone();
  }

  at::Tensor evaluate(const at::Tensor& observations) const override {
    torch::NoGradGuard no_grad;
    return actor_.forward(checked_input(observations, actor_.inputs(), "ActorCriticMLP"));
  }

  void forward(std::span<const float> input, std::span<float> output) override {
    actor_.forward_row(input, output, "ActorCriticMLP");
  }

  // Names come out in map order, bias before weight within a layer and "std" last. Only the keys
  // matter, hence the empty shape for "std".
  std::vector<std::string> parameter_names() const override {
    std::map<std::string, std::vector<int64_t>> names;
    actor_.add_names(names);
    critic_.add_names(names);
    names["std"] = {};
    std::vector<std::string> out;
    for (const auto& [name, shape] : names) out.push_back(name);
    return out;
  }

  int inputs() const override { return static_cast<int>(actor_.inputs()); }
  int outputs() const override { return static_cast<int>(actor_.outputs()); }

 private:
  Mlp actor_;
  Mlp critic_;
  torch::Tensor std_;
};

// Follows the same check-then-assign path as ActorCriticImpl, with one stack and no extra
// parameter.
class EncoderImpl final : public detail::NetworkImpl {
 public:
  EncoderImpl(int num_encoder_obs, int num_encoder_out, const std::vector<int>& hidden_dims)
      : encoder_("encoder", num_encoder_obs, hidden_dims, num_encoder_out) {}

  void load_state_dict(const StateDict& parameters) override {
    std::map<std::string, std::vector<int64_t>> expected;
    encoder_.add_names(expected);
    check_fits(parameters, expected, fmt::format("Encoder({})", encoder_.sizes_text()));
    encoder_.assign(parameters);
  }

  at::Tensor evaluate(const at::Tensor& observations) const override {
    torch::NoGradGuard no_grad;
    return encoder_.forward(checked_input(observations, encoder_.inputs(), "Encoder"));
  }

  void forward(std::span<const float> input, std::span<float> output) override {
    encoder_.forward_row(input, output, "Encoder");
  }

  std::vector<std::string> parameter_names() const override {
    std::map<std::string, std::vector<int64_t>> names;
    encoder_.add_names(names);
    std::vector<std::string> out;
    for (const auto& [name, shape] : names) out.push_back(name);
    return out;
  }

  int inputs() const override { return static_cast<int>(encoder_.inputs()); }
  int outputs() const override { return static_cast<int>(encoder_.outputs()); }

 private:
  Mlp encoder_;
};

}  // namespace

namespace detail {

// The std::invalid_argument that Mlp throws for non-positive layer sizes passes through to the
// caller.
std::unique_ptr<NetworkImpl> torch_actor_critic(int num_actor_obs, int num_critic_obs,
                                                int num_actions,
                                                const std::vector<int>& actor_hidden_dims,
                                                const std::vector<int>& critic_hidden_dims) {
  return std::make_unique<ActorCriticImpl>(num_actor_obs, num_critic_obs, num_actions,
                                           actor_hidden_dims, critic_hidden_dims);
}

std::unique_ptr<NetworkImpl> torch_encoder(int num_encoder_obs, int num_encoder_out,
                                           const std::vector<int>& encoder_hidden_dims) {
  return std::make_unique<EncoderImpl>(num_encoder_obs, num_encoder_out, encoder_hidden_dims);
}

}  // namespace detail

at::Tensor ActorCriticMLP::operator()(const at::Tensor& observations) const {
  return impl_->evaluate(observations);
}

at::Tensor Encoder::operator()(const at::Tensor& observations) const {
  return impl_->evaluate(observations);
}

// Example: a quarter turn about z, q = (0, 0, 0.7071, 0.7071), with v = (1, 0, 0). `a` is 0
// because 2w² - 1 = 0, `b` is (0, 1, 0) and `c` is 0, so the result is (0, -1, 0).
at::Tensor torch_quat_rotate_inverse(const at::Tensor& q, const at::Tensor& v) {
  // unsqueeze keeps w as (n, 1), so it scales each row of the (n, 3) tensors by broadcasting.
  const auto w = q.select(-1, 3).unsqueeze(-1);
  const auto u = q.slice(-1, 0, 3);
  // v' = v (2w² - 1) - 2w (u × v) + 2u (u · v)
  const auto a = v * (2.0 * w * w - 1.0);
  // The axis is given explicitly because torch's default picks the first dimension of size 3,
  // which would be the rows when n is 3.
  const auto b = torch::cross(u, v, -1) * w * 2.0;
  const auto c = u * (u * v).sum(-1, true) * 2.0;
  return a - b + c;
}

}  // namespace velmora_core::nn
