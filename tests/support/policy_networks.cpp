// The parameter sets and checkpoint files of policy_networks.hpp.
#include "policy_networks.hpp"

#include <fstream>
#include <stdexcept>

#include <torch/script.h>

namespace velmora_test {

// Only even indices name a layer with parameters, so k counts weight layers and k = 2 gives
// "actor.4.weight".
std::string layer_name(const std::string& prefix, std::size_t k, const char* what) {
  return prefix + "." + std::to_string(2 * k) + "." + what;
}

StateDict echo_mlp(const std::string& prefix, int64_t inputs, const std::vector<int64_t>& hidden,
                   const std::vector<int64_t>& picks, float offset) {
  // Widths from input to output: 80 inputs, hidden {512, 256, 128} and three picks give 80, 512,
  // 256, 128, 3, which makes four layers.
  std::vector<int64_t> sizes{inputs};
  sizes.insert(sizes.end(), hidden.begin(), hidden.end());
  sizes.push_back(static_cast<int64_t>(picks.size()));
  StateDict p;
  const std::size_t layers = sizes.size() - 1;
  for (std::size_t k = 0; k < layers; ++k) {
    auto w = torch::zeros({sizes[k + 1], sizes[k]});
    auto b = torch::zeros({sizes[k + 1]});
    for (std::size_t j = 0; j < picks.size(); ++j) {
      const auto row = static_cast<int64_t>(j);
      // Pick j travels in unit j of each layer, so a narrower layer has no row for it; this throws
      // before the tensor is indexed out of range.
      if (row >= sizes[k + 1]) throw std::invalid_argument("echo_mlp: hidden layer too narrow");
      if (k == 0) {
        // A negative pick leaves its row zero: the unit then carries only the offset, which the
        // last bias cancels to 0.
        if (picks[j] >= 0) w[row][picks[j]] = 1.0f;
      } else {
        w[row][row] = 1.0f;
      }
    }
    if (k == 0) b.fill_(offset);
    if (k + 1 == layers) b.fill_(-offset);
    // A single layer is both first and last and would keep -offset from the line above; with no
    // hidden layer to shift through, it needs no bias.
    if (layers == 1) b.zero_();
    p[layer_name(prefix, k, "weight")] = w;
    p[layer_name(prefix, k, "bias")] = b;
  }
  return p;
}

StateDict constant_mlp(const std::string& prefix, int64_t inputs,
                       const std::vector<int64_t>& hidden, const std::vector<float>& values) {
  std::vector<int64_t> sizes{inputs};
  sizes.insert(sizes.end(), hidden.begin(), hidden.end());
  sizes.push_back(static_cast<int64_t>(values.size()));
  StateDict p;
  for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
    p[layer_name(prefix, k, "weight")] = torch::zeros({sizes[k + 1], sizes[k]});
    p[layer_name(prefix, k, "bias")] = torch::zeros({sizes[k + 1]});
  }
  // With all weights zero, the last layer's bias alone is the output; its index is one less than
  // the number of layers.
  p[layer_name(prefix, sizes.size() - 2, "bias")] = torch::tensor(values, torch::kFloat32).clone();
  return p;
}

StateDict actor_critic(StateDict actor, int64_t critic_inputs,
                       const std::vector<int64_t>& critic_hidden, int64_t actions) {
  auto critic = constant_mlp("critic", critic_inputs, critic_hidden, {0.0f});
  actor.insert(critic.begin(), critic.end());
  actor["std"] = torch::ones({actions});
  return actor;
}

void write_checkpoint(const std::filesystem::path& file,
                      const std::map<std::string, StateDict>& entries) {
  // Values are of any type because the root holds both tensor dictionaries and the integer "iter".
  c10::impl::GenericDict root(c10::StringType::get(), c10::AnyType::get());
  for (const auto& [entry, parameters] : entries) {
    c10::Dict<std::string, at::Tensor> dict;
    for (const auto& [name, tensor] : parameters) dict.insert(name, tensor);
    root.insert(entry, dict);
  }
  root.insert("iter", 3500);
  const auto bytes = torch::jit::pickle_save(root);
  // Opening an output stream does not create missing directories.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmora_test
