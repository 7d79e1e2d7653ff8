// TorchScript MLPs of realistic sizes with random weights, for the policy benchmarks: the time
// of a pass depends on the shapes, not on what the weights are.
#pragma once

#include <torch/script.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora_bench {

enum class MlpInput {
  EXACT,        // rows of width sizes[0]
  ZERO_PADDED,  // rows of any width up to sizes[0], zero-padded, as an actor whose history fills
};

// Saves to `file` an MLP of `sizes` (ELU between layers, weights drawn from torch's generator
// and scaled by 1/sqrt(fan-in), zero biases), multiplying through addmm.
inline void save_random_mlp(const std::filesystem::path& file, const std::vector<int64_t>& sizes,
                            MlpInput input = MlpInput::EXACT) {
  std::filesystem::create_directories(file.parent_path());
  torch::jit::Module m("Mlp");
  std::string body = "def forward(self, x):\n";
  if (input == MlpInput::ZERO_PADDED) {
    body +=
        "    x = torch.constant_pad_nd(x, [0, " + std::to_string(sizes[0]) + " - x.size(1)], 0.)\n";
  }
  for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
    m.register_parameter("w" + std::to_string(k),
                         torch::randn({sizes[k], sizes[k + 1]}) / std::sqrt(double(sizes[k])),
                         false);
    m.register_parameter("b" + std::to_string(k), torch::zeros({sizes[k + 1]}), false);
    body += "    x = torch.addmm(self.b" + std::to_string(k) + ", x, self.w" + std::to_string(k) +
            ")\n";
    if (k + 2 < sizes.size()) body += "    x = torch.elu(x)\n";
  }
  body += "    return x\n";
  m.define(body);
  m.save(file.string());
}

}  // namespace velmora_bench
