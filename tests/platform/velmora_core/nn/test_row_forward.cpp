// The one-row evaluation the policy tick uses must give the network library's own forward, to
// single-precision rounding, for every network it takes over, and must leave every other
// TorchScript module to the module's own forward.
#include <cmath>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "velmora_core/nn/networks.hpp"
#include "velmora_core/nn/script_network.hpp"

namespace velmora_core::nn {
namespace {

namespace fs = std::filesystem;

// |a - b| within float rounding of sums over a few thousand terms of unit size.
void expect_close(std::span<const float> mine, const at::Tensor& theirs) {
  // The loop below reads the values through a flat pointer, so the tensor must lie in memory
  // without strides; a (1, n) result then reads as n consecutive floats.
  const auto y = theirs.contiguous();
  // A size mismatch ends this helper before the loop can read past the reference's data; being a
  // fatal assertion in a helper, it does not end the calling test.
  ASSERT_EQ(y.numel(), static_cast<int64_t>(mine.size()));
  for (std::size_t k = 0; k < mine.size(); ++k) {
    const float ref = y.data_ptr<float>()[k];
    // The margin is absolute near zero and relative for large values: a reference of 0 allows
    // 2e-5, a reference of 3 allows 8e-5.
    EXPECT_NEAR(mine[k], ref, 2e-5f * (1.0f + std::abs(ref))) << "output " << k;
  }
}

// Random parameters of the layout, scaled as trained layers are (unit-size activations).
StateDict random_mlp(const std::string& prefix, const std::vector<int64_t>& sizes) {
  StateDict p;
  // Layer k is stored under index 2k, so sizes {40, 32, 1} give "prefix.0" with a (32, 40) weight
  // and "prefix.2" with a (1, 32) weight. Writing the bound as k + 1 < size keeps an empty list
  // from wrapping the unsigned count.
  for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
    // A sum of n independent unit terms grows as the square root of n, so the 3600-wide encoder
    // layer is divided by 60 to keep its outputs near unit size.
    p[prefix + "." + std::to_string(2 * k) + ".weight"] =
        torch::randn({sizes[k + 1], sizes[k]}) / std::sqrt(static_cast<double>(sizes[k]));
    p[prefix + "." + std::to_string(2 * k) + ".bias"] = 0.3 * torch::randn({sizes[k + 1]});
  }
  return p;
}

TEST(RowForward, ActorAndEncoderGiveTheirTensorForwardOnRandomRows) {
  at::manual_seed(11);
  ActorCriticMLP actor(321, 40, 23, {512, 256, 128}, {32});
  auto p = random_mlp("actor", {321, 512, 256, 128, 23});
  const auto critic = random_mlp("critic", {40, 32, 1});
  p.insert(critic.begin(), critic.end());
  p["std"] = torch::ones({23});
  actor.load_state_dict(p);
  Encoder encoder(3600, 4, {256, 128});
  encoder.load_state_dict(random_mlp("encoder", {3600, 256, 128, 4}));

  // The rows are written into these buffers, so they are sized to the output widths beforehand.
  // They are reused between trials, which makes a forward that writes nothing show up as stale
  // values.
  std::vector<float> action(23), latent(4);
  for (int trial = 0; trial < 5; ++trial) {
    // Scaling by a plain number leaves the tensor in single precision, which data_ptr<float>
    // requires.
    const auto obs = 2.0 * torch::randn({1, 321});
    const auto window = 2.0 * torch::randn({1, 3600});
    actor.forward({obs.data_ptr<float>(), 321}, action);
    encoder.forward({window.data_ptr<float>(), 3600}, latent);
    expect_close(action, actor(obs));
    expect_close(latent, encoder(window));
  }
  // The row form follows a new load, and refuses another width.
  const auto other = random_mlp("actor", {321, 512, 256, 128, 23});
  // Assignment replaces the actor's earlier tensors; a map's insert would keep the keys already
  // present and load the old weights again.
  for (const auto& [name, value] : other) p[name] = value;
  actor.load_state_dict(p);
  const auto obs = torch::randn({1, 321});
  actor.forward({obs.data_ptr<float>(), 321}, action);
  expect_close(action, actor(obs));
  // The buffer still holds 321 values, so the 320-wide span is valid memory and only the width
  // check can cause the throw.
  EXPECT_THROW(actor.forward({obs.data_ptr<float>(), 320}, action), std::invalid_argument);
}

// A TorchScript module saved and loaded back, as a policy file is.
struct ScriptCase {
  const char* what;
  bool plain_mlp;  // whether the row evaluation takes it over
  // Fills an empty module with parameters and a forward. Every case must take 30 inputs and give 7
  // outputs, because the test loads them all with those widths.
  std::function<void(torch::jit::Module&)> build;
};

// Fully connected layer k as a submodule with weight (out, in) and bias, called through
// the functional linear, the way an exported nn.Linear reads.
void add_linear(torch::jit::Module& m, int k, int64_t in, int64_t out, bool bias = true) {
  torch::jit::Module layer("Linear" + std::to_string(k));
  // The last argument says whether the tensor is a buffer; false makes it a parameter. Parameters
  // come before define, whose script refers to them through self.
  layer.register_parameter("weight", torch::randn({out, in}) / std::sqrt(double(in)), false);
  if (bias) {
    layer.register_parameter("bias", 0.3 * torch::randn({out}), false);
    layer.define("def forward(self, x):\n    return torch.linear(x, self.weight, self.bias)\n");
  } else {
    layer.define("def forward(self, x):\n    return torch.linear(x, self.weight)\n");
  }
  // The scripts of the cases call this layer as self.l0, self.l1 and so on, so it must be
  // registered before the outer forward is defined.
  m.register_module("l" + std::to_string(k), layer);
}

// Weights (in, out) used through addmm, the way a hand-written module may multiply.
void add_addmm_params(torch::jit::Module& m, const std::vector<int64_t>& sizes) {
  // Sizes {30, 48, 40} give w0 of (30, 48) and w1 of (48, 40), the transpose of what add_linear
  // stores, since addmm computes b + x·w.
  for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
    m.register_parameter("w" + std::to_string(k),
                         torch::randn({sizes[k], sizes[k + 1]}) / std::sqrt(double(sizes[k])),
                         false);
    m.register_parameter("b" + std::to_string(k), 0.3 * torch::randn({sizes[k + 1]}), false);
  }
}

const std::vector<ScriptCase>& script_cases() {
  static const std::vector<ScriptCase> cases{
      {"submodules with linear and ELU", true,
       [](torch::jit::Module& m) {
         add_linear(m, 0, 30, 64);
         add_linear(m, 1, 64, 32);
         add_linear(m, 2, 32, 7);
         m.define(
             "def forward(self, x):\n"
             "    x = torch.elu(self.l0.forward(x))\n"
             "    x = torch.elu(self.l1.forward(x), 0.5)\n"
             "    return self.l2.forward(x)\n");
       }},
      {"addmm with elu, relu and tanh, no bias on one layer", true,
       [](torch::jit::Module& m) {
         // Three sizes make addmm layers 0 and 1, so the linear layers continue at 2, taking the
         // 40 values on to 16 and then 7.
         add_addmm_params(m, {30, 48, 40});
         add_linear(m, 2, 40, 16, false);
         add_linear(m, 3, 16, 7);
         m.define(
             "def forward(self, x):\n"
             "    x = torch.elu(torch.addmm(self.b0, x, self.w0))\n"
             "    x = torch.relu(torch.addmm(self.b1, x, self.w1))\n"
             "    x = torch.tanh(self.l2.forward(x))\n"
             "    return self.l3.forward(x)\n");
       }},
      {"a slice before the layers", false,
       [](torch::jit::Module& m) {
         // The slice keeps all 30 columns, but the factor of 2 changes the result, so treating
         // this as a bare linear layer would give wrong outputs.
         add_linear(m, 0, 30, 7);
         m.define("def forward(self, x):\n    return self.l0.forward(x[:, 0:30] * 2.0)\n");
       }},
      {"a residual sum", false,
       [](torch::jit::Module& m) {
         // The first layer keeps the width at 30 so that its output can be added to the input.
         add_linear(m, 0, 30, 30);
         add_linear(m, 1, 30, 7);
         m.define(
             "def forward(self, x):\n"
             "    y = torch.elu(self.l0.forward(x))\n"
             "    return self.l1.forward(y + x)\n");
       }},
      {"an output clip", false,
       [](torch::jit::Module& m) {
         add_linear(m, 0, 30, 7);
         m.define("def forward(self, x):\n    return torch.clamp(self.l0.forward(x), -0.1, 0.1)\n");
       }},
      {"addmm scaled by alpha", false,
       [](torch::jit::Module& m) {
         // Alpha scales the product x·w0 but not the bias, so a plain layer evaluation would be
         // wrong here.
         add_addmm_params(m, {30, 7});
         m.define(
             "def forward(self, x):\n    return torch.addmm(self.b0, x, self.w0, alpha=2.0)\n");
       }},
  };
  return cases;
}

TEST(RowForward, ScriptNetworksRunAsRowsOnlyWhenTheyArePlainLayerStacks) {
  at::manual_seed(12);
  const fs::path dir =
      fs::temp_directory_path() / ("velmora_row_forward_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& c : script_cases()) {
    SCOPED_TRACE(c.what);
    torch::jit::Module module("Policy");
    c.build(module);
    const auto file = dir / "policy.pt";
    // Each case overwrites the same file, so both loads below must happen before the next case is
    // saved.
    module.save(file.string());
    auto network = ScriptNetwork::load(file, 30, 7);
    // A non-fatal check, so the outputs are still compared when the choice of path is wrong.
    EXPECT_EQ(network.runs_as_rows(), c.plain_mlp);
    auto reference = torch::jit::load(file.string());
    std::vector<float> out(7);
    std::string error;
    for (int trial = 0; trial < 4; ++trial) {
      auto row = 2.0 * torch::randn({1, 30});
      ASSERT_TRUE(network.forward({row.data_ptr<float>(), 30}, out, error)) << error;
      // The guard lasts until the end of the iteration and covers the reference only; the
      // network's own forward runs before it is created.
      c10::InferenceMode guard;
      expect_close(out, reference.forward({row}).toTensor());
    }
    // Six places for seven outputs must be refused by returning false, on the row path and on the
    // module path alike.
    std::vector<float> wrong(6);
    auto row = torch::randn({1, 30});
    EXPECT_FALSE(network.forward({row.data_ptr<float>(), 30}, wrong, error));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora_core::nn
