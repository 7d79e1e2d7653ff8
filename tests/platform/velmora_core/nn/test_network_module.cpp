// The policy-network classes in a program that does not link the network library: the library
// comes in with the module the first time a network or a checkpoint is made, and not before.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_core/nn/checkpoint.hpp"
#include "velmora_core/nn/network_module.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_core/nn/script_network.hpp"

namespace velmora_core::nn {
namespace {

namespace fs = std::filesystem;

const fs::path kPythonFixtures = VELMORA_NN_TEST_DATA;

// Whether a file whose path contains `part` is mapped into this process.
bool mapped(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

template <class Error, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// One test: the order of the steps is the point.
TEST(NetworkModule, OpensWithTheFirstNetworkAndServesItsClasses) {
  const std::string module = detail::module_file().filename().string();
  ASSERT_FALSE(mapped("libtorch")) << "the network library is linked into this test";
  ASSERT_FALSE(mapped(module));

  // Thread settings wait for the module: a program that sets them and loads no network never
  // loads the library.
  set_inference_threads(2, 1);
  EXPECT_FALSE(mapped(module));

  // Files that are not there are told without the module.
  const fs::path missing = fs::temp_directory_path() / "velmora_no_such_network.pt";
  EXPECT_NE(error_of<std::runtime_error>([&] {
              ScriptNetwork::load(missing, 3, 2);
            }).find("no such file"),
            std::string::npos);
  EXPECT_NE(error_of<CheckpointError>([&] { Checkpoint{missing}; }).find("no such file"),
            std::string::npos);
  EXPECT_FALSE(mapped(module));
  EXPECT_FALSE(mapped("libtorch"));

  // A checkpoint opens the module; its errors come through as the classes' own.
  const Checkpoint checkpoint(kPythonFixtures / "python_plain.pt");
  EXPECT_TRUE(mapped(module));
  EXPECT_TRUE(mapped("libtorch"));
  EXPECT_EQ(checkpoint.entries(),
            (std::vector<std::string>{"encoder_state_dict", "infos", "iter", "model_state_dict"}));
  ActorCriticMLP actor(3, 5, 2, {4}, {4});
  const auto misfit =
      error_of<CheckpointError>([&] { checkpoint.load("model_state_dict", actor); });
  EXPECT_NE(misfit.find("does not fit ActorCriticMLP"), std::string::npos) << misfit;
  EXPECT_NE(misfit.find("missing parameter \"actor.0.bias\""), std::string::npos) << misfit;

  // The networks made through the module run their rows here.
  EXPECT_EQ(actor.num_actor_obs(), 3);
  EXPECT_EQ(actor.num_actions(), 2);
  std::vector<float> actions(2, std::nanf(""));
  actor.forward(std::vector<float>{0.5f, -1.0f, 2.0f}, actions);
  EXPECT_TRUE(std::isfinite(actions[0]) && std::isfinite(actions[1]));
  EXPECT_THROW(actor.forward(std::vector<float>{0.5f}, actions), std::invalid_argument);
  Encoder encoder(6, 2, {5});
  EXPECT_EQ(encoder.parameter_names(),
            (std::vector<std::string>{"encoder.0.bias", "encoder.0.weight", "encoder.2.bias",
                                      "encoder.2.weight"}));

  // A network a program makes is saved through the module, and loads as any other; a body that
  // does not compile is an error naming the file.
  const fs::path made = fs::temp_directory_path() / ("velmora_made_" + std::to_string(::getpid()));
  save_script_network(made, "    return x[:, 0:2] * 0.5\n");
  auto network = ScriptNetwork::load(made, 3, 2);
  std::vector<float> row{4.0f, -2.0f, 7.0f};
  std::vector<float> out(2, std::nanf(""));
  std::string why;
  ASSERT_TRUE(network.forward(row, out, why)) << why;
  EXPECT_EQ(out, (std::vector<float>{2.0f, -1.0f}));
  fs::remove(made);
  const auto broken =
      error_of<std::runtime_error>([&] { save_script_network(made, "    return y\n"); });
  EXPECT_EQ(broken.rfind(made.string() + ": ", 0), 0u) << broken;
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace velmora_core::nn
