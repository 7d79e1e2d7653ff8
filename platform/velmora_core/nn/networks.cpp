#include "velmora_core/nn/networks.hpp"

#include "velmora_core/nn/dense_mlp.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <torch/serialize.h>
#include <torch/torch.h>

namespace velmora_core::nn {

void use_one_inference_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    at::set_num_threads(1);
    // Present only when OpenBLAS provides the BLAS; the reference BLAS has no threads.
    using SetThreads = void (*)(int);
    if (auto* set =
            reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
      set(1);
    }
  });
}

namespace {}  // namespace

velmora_core::nn::DenseMlp::Matrix dense_matrix(const at::Tensor& weight) {
  const auto w = weight.detach().to(torch::kFloat32).contiguous();
  // The tensor is (out, in) row-major: the same bytes as its transpose in column-major order.
  return Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      w.data_ptr<float>(), w.size(0), w.size(1));
}

Eigen::VectorXf dense_vector(const at::Tensor& bias) {
  const auto b = bias.detach().to(torch::kFloat32).contiguous();
  return Eigen::Map<const Eigen::VectorXf>(b.data_ptr<float>(), b.numel());
}

namespace {

// A stack of Linear layers with ELU between them, named "<prefix>.<2k>.weight|bias".
class Mlp {
 public:
  Mlp(std::string prefix, int inputs, const std::vector<int>& hidden, int outputs)
      : prefix_(std::move(prefix)) {
    std::vector<int> sizes{inputs};
    sizes.insert(sizes.end(), hidden.begin(), hidden.end());
    sizes.push_back(outputs);
    for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
      if (sizes[k] <= 0 || sizes[k + 1] <= 0) {
        throw std::invalid_argument(fmt::format("{}: layer sizes must be positive", prefix_));
      }
      layers_.push_back(torch::nn::Linear(sizes[k], sizes[k + 1]));
    }
    refresh_rows();
  }

  void add_names(std::map<std::string, std::vector<int64_t>>& shapes) const {
    for (std::size_t k = 0; k < layers_.size(); ++k) {
      const auto& l = layers_[k];
      shapes[name(k, "weight")] = l->weight.sizes().vec();
      shapes[name(k, "bias")] = l->bias.sizes().vec();
    }
  }

  void assign(const StateDict& parameters) {
    torch::NoGradGuard no_grad;
    for (std::size_t k = 0; k < layers_.size(); ++k) {
      layers_[k]->weight.copy_(parameters.at(name(k, "weight")));
      layers_[k]->bias.copy_(parameters.at(name(k, "bias")));
    }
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

  torch::Tensor forward(torch::Tensor x) const {
    for (std::size_t k = 0; k < layers_.size(); ++k) {
      x = torch::linear(x, layers_[k]->weight, layers_[k]->bias);
      if (k + 1 < layers_.size()) x = torch::elu(x);
    }
    return x;
  }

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
  std::string name(std::size_t k, const char* what) const {
    return fmt::format("{}.{}.{}", prefix_, 2 * k, what);
  }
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
  for (const auto& [name, shape] : expected) {
    const auto it = parameters.find(name);
    if (it == parameters.end()) {
      throw std::invalid_argument(fmt::format("{}: missing parameter \"{}\" of shape {}", network,
                                              name, shape_text(shape)));
    }
    const auto& t = it->second;
    if (!t.defined() || t.sizes().vec() != shape) {
      throw std::invalid_argument(fmt::format(
          "{}: parameter \"{}\" has shape {}, expected {}", network, name,
          t.defined() ? shape_text(t.sizes().vec()) : std::string("undefined"), shape_text(shape)));
    }
    if (t.scalar_type() != torch::kFloat32) {
      throw std::invalid_argument(fmt::format("{}: parameter \"{}\" holds {}, expected Float",
                                              network, name, c10::toString(t.scalar_type())));
    }
    if (!torch::isfinite(t).all().item<bool>()) {
      throw std::invalid_argument(
          fmt::format("{}: parameter \"{}\" holds non-finite values", network, name));
    }
  }
  for (const auto& [name, value] : parameters) {
    if (!expected.contains(name)) {
      throw std::invalid_argument(fmt::format(
          "{}: unexpected parameter \"{}\" of shape {}", network, name,
          value.defined() ? shape_text(value.sizes().vec()) : std::string("undefined")));
    }
  }
}

torch::Tensor checked_input(const torch::Tensor& x, int64_t width, const char* network) {
  if (!x.defined() || x.dim() != 2 || x.size(1) != width || x.scalar_type() != torch::kFloat32) {
    throw std::invalid_argument(
        fmt::format("{}: input must be a float32 tensor of shape (n, {})", network, width));
  }
  return x;
}

}  // namespace

struct ActorCriticMLP::Impl {
  Mlp actor;
  Mlp critic;
  torch::Tensor std;
};

ActorCriticMLP::ActorCriticMLP(int num_actor_obs, int num_critic_obs, int num_actions,
                               std::vector<int> actor_hidden_dims,
                               std::vector<int> critic_hidden_dims)
    : impl_(std::make_unique<Impl>(Impl{Mlp("actor", num_actor_obs, actor_hidden_dims, num_actions),
                                        Mlp("critic", num_critic_obs, critic_hidden_dims, 1),
                                        torch::ones({num_actions})})) {}

ActorCriticMLP::~ActorCriticMLP() = default;
ActorCriticMLP::ActorCriticMLP(ActorCriticMLP&&) noexcept = default;
ActorCriticMLP& ActorCriticMLP::operator=(ActorCriticMLP&&) noexcept = default;

void ActorCriticMLP::load_state_dict(const StateDict& parameters) {
  std::map<std::string, std::vector<int64_t>> expected;
  impl_->actor.add_names(expected);
  impl_->critic.add_names(expected);
  expected["std"] = impl_->std.sizes().vec();
  check_fits(parameters, expected,
             fmt::format("ActorCriticMLP(actor {}, critic {})", impl_->actor.sizes_text(),
                         impl_->critic.sizes_text()));
  impl_->actor.assign(parameters);
  impl_->critic.assign(parameters);
  impl_->std = parameters.at("std").detach().clone();
}

at::Tensor ActorCriticMLP::operator()(const at::Tensor& observations) const {
  torch::NoGradGuard no_grad;
  return impl_->actor.forward(checked_input(observations, impl_->actor.inputs(), "ActorCriticMLP"));
}

void ActorCriticMLP::forward(std::span<const float> observations, std::span<float> actions) {
  impl_->actor.forward_row(observations, actions, "ActorCriticMLP");
}

std::vector<std::string> ActorCriticMLP::parameter_names() const {
  std::map<std::string, std::vector<int64_t>> names;
  impl_->actor.add_names(names);
  impl_->critic.add_names(names);
  names["std"] = {};
  std::vector<std::string> out;
  for (const auto& [name, shape] : names) out.push_back(name);
  return out;
}

int ActorCriticMLP::num_actor_obs() const { return static_cast<int>(impl_->actor.inputs()); }
int ActorCriticMLP::num_actions() const { return static_cast<int>(impl_->actor.outputs()); }

struct Encoder::Impl {
  Mlp encoder;
};

Encoder::Encoder(int num_encoder_obs, int num_encoder_out, std::vector<int> encoder_hidden_dims)
    : impl_(std::make_unique<Impl>(
          Impl{Mlp("encoder", num_encoder_obs, encoder_hidden_dims, num_encoder_out)})) {}

Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

void Encoder::load_state_dict(const StateDict& parameters) {
  std::map<std::string, std::vector<int64_t>> expected;
  impl_->encoder.add_names(expected);
  check_fits(parameters, expected, fmt::format("Encoder({})", impl_->encoder.sizes_text()));
  impl_->encoder.assign(parameters);
}

at::Tensor Encoder::operator()(const at::Tensor& observations) const {
  torch::NoGradGuard no_grad;
  return impl_->encoder.forward(checked_input(observations, impl_->encoder.inputs(), "Encoder"));
}

void Encoder::forward(std::span<const float> observations, std::span<float> outputs) {
  impl_->encoder.forward_row(observations, outputs, "Encoder");
}

std::vector<std::string> Encoder::parameter_names() const {
  std::map<std::string, std::vector<int64_t>> names;
  impl_->encoder.add_names(names);
  std::vector<std::string> out;
  for (const auto& [name, shape] : names) out.push_back(name);
  return out;
}

int Encoder::num_encoder_obs() const { return static_cast<int>(impl_->encoder.inputs()); }
int Encoder::num_encoder_out() const { return static_cast<int>(impl_->encoder.outputs()); }

at::Tensor torch_quat_rotate_inverse(const at::Tensor& q, const at::Tensor& v) {
  const auto w = q.select(-1, 3).unsqueeze(-1);
  const auto u = q.slice(-1, 0, 3);
  // v' = v (2w² - 1) - 2w (u × v) + 2u (u · v)
  const auto a = v * (2.0 * w * w - 1.0);
  const auto b = torch::cross(u, v, -1) * w * 2.0;
  const auto c = u * (u * v).sum(-1, true) * 2.0;
  return a - b + c;
}

}  // namespace velmora_core::nn
