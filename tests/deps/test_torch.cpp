/*
 * Sends a small scripted affine module through a file and checks that the loaded copy computes the
 * expected numbers.
 */
#include <gtest/gtest.h>
#include <torch/script.h>

#include <filesystem>

TEST(Torch, ScriptModuleDefinedSavedLoadedAndRun) {
  torch::jit::Module module("Affine");
  module.register_parameter("weight", torch::tensor({{2.0f, 0.0f}, {0.0f, -1.0f}}), false);
  module.register_parameter("bias", torch::tensor({0.5f, 0.25f}), false);
  module.define(R"(
    def forward(self, x):
        return torch.matmul(x, self.weight.t()) + self.bias
  )");
  // The process id keeps test processes running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmora_dep_torch_" + std::to_string(::getpid()) + ".pt");
  module.save(path.string());

  torch::jit::Module loaded = torch::jit::load(path.string());
  std::filesystem::remove(path);
  const auto y = loaded.forward({torch::tensor({{1.0f, 2.0f}})}).toTensor();
  ASSERT_EQ(y.sizes(), (std::vector<int64_t>{1, 2}));
  // For x = (1, 2) this is 1 * 2 + 0.5, and the next is 2 * -1 + 0.25.
  EXPECT_FLOAT_EQ(y[0][0].item<float>(), 2.5f);
  EXPECT_FLOAT_EQ(y[0][1].item<float>(), -1.75f);
}
