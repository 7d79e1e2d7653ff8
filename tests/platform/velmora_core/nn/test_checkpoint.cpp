/*
 * Checks how named parameter dictionaries travel from a checkpoint file into a network. A test
 * writes a file into the fixture's folder or takes a stored one, opens it as a Checkpoint, then
 * loads an entry into an ActorCriticMLP or Encoder built with matching sizes. Success is judged by
 * running the network on small inputs with known outputs. Refusals are judged by the error text
 * and, for entries that do not fit, by the network still giving its earlier output.
 */
#include "velmora_core/nn/checkpoint.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "support/policy_networks.hpp"

namespace velmora_core::nn {
namespace {

namespace fs = std::filesystem;
using velmora_test::actor_critic;
using velmora_test::constant_mlp;
using velmora_test::echo_mlp;
using velmora_test::write_checkpoint;

const fs::path kPythonFixtures = VELMORA_NN_TEST_DATA;

// Tests in one process reuse the same folder name, so SetUp and TearDown must bracket each of
// them: what one test writes is gone before the next begins.
class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }

  // An actor 3 -> [4] -> 2 echoing inputs 0 and 2, with a critic of 5 inputs.
  static StateDict small_actor() {
    return actor_critic(echo_mlp("actor", 3, {4}, {0, 2}), 5, {4}, 2);
  }
  static StateDict small_encoder() { return constant_mlp("encoder", 2, {3}, {0.25f}); }

  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path dir_ = fs::temp_directory_path() / ("velmora_checkpoint_" + std::to_string(::getpid()));
};

TEST_F(CheckpointTest, LoadsEveryNamedNetworkFromOneFile) {
  const auto file = path("model_3500.pt");
  write_checkpoint(file,
                   {{"model_state_dict", small_actor()}, {"encoder_state_dict", small_encoder()}});
  const Checkpoint checkpoint(file);
  // The names come back sorted, not in the order written: the model went in first but is listed
  // second. "iter" is not passed above, so write_checkpoint adds it.
  EXPECT_EQ(checkpoint.entries(),
            (std::vector<std::string>{"encoder_state_dict", "iter", "model_state_dict"}));
  EXPECT_TRUE(checkpoint.contains("encoder_state_dict"));
  EXPECT_FALSE(checkpoint.contains("critic_state_dict"));

  // Sizes must agree with small_actor(): 3 actor inputs, 5 critic inputs, 2 actions, one hidden
  // layer of 4 on both sides.
  ActorCriticMLP actor(3, 5, 2, {4}, {4});
  Encoder encoder(2, 1, {3});
  checkpoint.load("model_state_dict", actor);
  checkpoint.load("encoder_state_dict", encoder);
  // Inputs 0 and 2 are echoed, so {0.5, -2, 7} gives {0.5, 7}; the -2 must not show up.
  const auto y = actor(torch::tensor({{0.5f, -2.0f, 7.0f}}));
  EXPECT_NEAR(y[0][0].item<float>(), 0.5f, 1e-5);
  EXPECT_NEAR(y[0][1].item<float>(), 7.0f, 1e-5);
  EXPECT_FLOAT_EQ(encoder(torch::zeros({1, 2}))[0][0].item<float>(), 0.25f);
}

// A file laid out as the Python library saves a checkpoint of plain dictionaries reads; its
// ordered dictionaries and a pickle that would run code are refused without running anything.
TEST_F(CheckpointTest, ReadsPythonWrittenDictionariesAndRefusesAnythingElse) {
  const Checkpoint plain(kPythonFixtures / "python_plain.pt");
  const auto p = plain.state_dict("model_state_dict");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(torch::equal(p.at("a.weight"), torch::tensor({{1.f, 2.f, 3.f}, {4.f, 5.f, 6.f}})));
  EXPECT_TRUE(torch::equal(p.at("a.bias"), torch::tensor({0.5f, -0.5f})));
  // An entry holding an empty dictionary reads as an empty StateDict and is no error.
  EXPECT_TRUE(plain.state_dict("encoder_state_dict").empty());

  // Kept so that the working directory can be put back before TearDown removes dir_; otherwise the
  // process would be left standing in a deleted folder.
  const auto cwd = fs::current_path();
  fs::current_path(dir_);  // where the refused pickle would leave its trace
  // No failure is recorded here if the file is accepted, because the loop below opens the same
  // file again and does that. This block checks just the extra advice given for ordered
  // dictionaries.
  try {
    Checkpoint{kPythonFixtures / "python_ordered.pt"};
  } catch (const CheckpointError& e) {
    EXPECT_NE(std::string(e.what()).find("save plain dictionaries"), std::string::npos) << e.what();
  }
  for (const char* name : {"python_ordered.pt", "python_code.pt"}) {
    try {
      Checkpoint{kPythonFixtures / name};
      ADD_FAILURE() << name << " accepted";
    } catch (const CheckpointError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("not a weights-only checkpoint"), std::string::npos)
          << e.what();
    }
  }
  // Looked for in dir_ because it is the current directory at this point, where a file created by
  // relative name would land.
  EXPECT_FALSE(fs::exists(dir_ / "velmora_checkpoint_ran_code"));
  fs::current_path(cwd);
}

TEST_F(CheckpointTest, FilesThatAreNoCheckpointNameTheFileAndWhy) {
  const auto good = path("good.pt");
  write_checkpoint(good, {{"model_state_dict", small_actor()}});
  std::ifstream in(good, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"absent.pt", [](const fs::path&) {}, "no such file"},
      {"text.pt", [](const fs::path& f) { std::ofstream(f) << "not a checkpoint"; },
       "not a weights-only checkpoint"},
      {"truncated.pt",
       [&](const fs::path& f) {
         std::ofstream(f, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
       },
       "not a weights-only checkpoint"},
      {"tensor.pt",
       [](const fs::path& f) {
         // A well-formed file whose root is a bare tensor: it gets past the format check and is
         // refused for the type of its root.
         const auto b = torch::jit::pickle_save(torch::ones({2}));
         std::ofstream(f, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
       },
       "holds Tensor, not a dictionary"},
      {"huge.pt",  // sparse: refused before a byte is read
       [](const fs::path& f) {
         // The temporary stream closes at the end of this statement, so the file exists when
         // resize_file stretches it to one byte over the limit.
         std::ofstream(f).put('x');
         fs::resize_file(f, kMaxCheckpointBytes + 1);
       },
       "more than the"},
  };
  for (const auto& c : cases) {
    const auto file = path(c.name);
    c.make(file);
    try {
      // Braces matter: Checkpoint(file); would declare a new variable called file instead of
      // opening the path.
      Checkpoint{file};
      ADD_FAILURE() << c.name << " accepted";
    } catch (const CheckpointError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(file.string()), std::string::npos) << text;
      EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
  }
  EXPECT_THROW(Checkpoint{dir_}, CheckpointError);  // a folder
}

// A checkpoint that does not fit: the error names the file, the entry, the parameter and both
// shapes, and the network keeps the parameters it had.
TEST_F(CheckpointTest, EntriesThatDoNotFitLeaveTheNetworkAsItWas) {
  struct Case {
    const char* label;
    std::function<void(StateDict&)> spoil;
    std::vector<const char*> said;
  };
  const Case cases[] = {
      {"wider actor input",
       [](StateDict& p) {
         // Weights are stored as outputs by inputs, so [4, 4] describes an actor with 4 inputs
         // where the network has 3.
         p["actor.0.weight"] = torch::zeros({4, 4});
       },
       {"\"actor.0.weight\" has shape [4, 4], expected [4, 3]", "actor 3 -> [4] -> 2"}},
      {"missing bias",
       [](StateDict& p) { p.erase("actor.2.bias"); },
       {"missing parameter \"actor.2.bias\" of shape [2]"}},
      {"unexpected",
       [](StateDict& p) {
         // The actor's two layers sit at indices 0 and 2, so index 4 would be a third layer the
         // network does not have.
         p["actor.4.weight"] = torch::zeros({2, 2});
       },
       {"unexpected parameter \"actor.4.weight\" of shape [2, 2]"}},
      {"double",
       [](StateDict& p) { p["std"] = torch::ones({2}, torch::kFloat64); },
       {"\"std\" holds Double, expected Float"}},
      {"not finite",
       [](StateDict& p) { p["critic.0.bias"][1] = std::numeric_limits<float>::quiet_NaN(); },
       {"\"critic.0.bias\" holds non-finite values"}},
  };
  ActorCriticMLP actor(3, 5, 2, {4}, {4});
  const auto file = path("model.pt");
  write_checkpoint(file, {{"model_state_dict", small_actor()}});
  // Loaded once and shared by all the cases, so a parameter wrongly taken in one case would still
  // be there to spoil the output check.
  Checkpoint(file).load("model_state_dict", actor);
  for (const auto& c : cases) {
    auto p = small_actor();
    // This value has the right shape and type, so a loader that copied while still checking would
    // take it. The missing bias case erases it again, since spoil runs afterwards.
    p["actor.2.bias"] = torch::full({2}, 90.f);  // would change the output if taken
    c.spoil(p);
    write_checkpoint(file, {{"model_state_dict", p}});
    try {
      Checkpoint(file).load("model_state_dict", actor);
      ADD_FAILURE() << c.label << " accepted";
    } catch (const CheckpointError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(file.string()), std::string::npos) << text;
      EXPECT_NE(text.find("entry \"model_state_dict\""), std::string::npos) << text;
      for (const char* s : c.said) EXPECT_NE(text.find(s), std::string::npos) << text;
    }
    // Output 1 echoes input 2, hence 3; with the 90 bias taken it would be far off.
    EXPECT_NEAR(actor(torch::tensor({{1.f, 2.f, 3.f}}))[0][1].item<float>(), 3.f, 1e-5) << c.label;
  }
}

TEST_F(CheckpointTest, EntriesThatAreNoParameterDictionaries) {
  const auto file = path("entries.pt");
  // Values are of any type so that a number and a dictionary can stand side by side under string
  // keys.
  c10::impl::GenericDict root(c10::StringType::get(), c10::AnyType::get());
  root.insert("iter", 3500);
  c10::impl::GenericDict mixed(c10::StringType::get(), c10::AnyType::get());
  mixed.insert("w", torch::ones({1}));
  // One integer among the tensors is enough for the whole entry to be refused, and the error names
  // its key.
  mixed.insert("step", 3);
  root.insert("mixed", mixed);
  const auto bytes = torch::jit::pickle_save(root);
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Opening succeeds although no entry here can be loaded: entries are judged when they are asked
  // for, not when the file is read.
  const Checkpoint checkpoint(file);
  const std::pair<const char*, const char*> cases[] = {
      {"model_state_dict", "no entry \"model_state_dict\" (entries: iter, mixed)"},
      {"iter", "entry \"iter\" holds Int, not a dictionary"},
      {"mixed", "entry \"mixed\" holds Int under \"step\", not named tensors"},
  };
  for (const auto& [entry, said] : cases) {
    // No hidden layer, one input and one output; the expected messages are about the entry itself,
    // so the sizes play no part in them.
    Encoder encoder(1, 1, {});
    try {
      checkpoint.load(entry, encoder);
      ADD_FAILURE() << entry << " accepted";
    } catch (const CheckpointError& e) {
      EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora_core::nn
