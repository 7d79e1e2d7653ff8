// The TorchScript side of test_networks.hpp, compiled once for every test that writes networks.
#include "test_networks.hpp"

#include <torch/script.h>

namespace velmora_test {

void save_network(const std::filesystem::path& file, const std::string& forward_body) {
  std::filesystem::create_directories(file.parent_path());
  torch::jit::Module module("TestNetwork");
  module.define("def forward(self, x):\n" + forward_body);
  module.save(file.string());
}

}  // namespace velmora_test
