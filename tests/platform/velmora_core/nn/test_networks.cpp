/*
 * Checks the policy networks and the quaternion helpers against values that can be worked out by
 * hand. Parameters are built as a StateDict, loaded into a network and run on small tensors, so a
 * wrong layout or a partial load shows up in the output. Further tests cover the thread settings,
 * the agreement of the tensor and plain float rotations, and reading one named dictionary from a
 * file.
 */
#include "velmora_core/nn/networks.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <torch/script.h>
// After the tensor headers: it does not include what it uses of them.
#include <ATen/Parallel.h>
#include <torch/nn/functional/normalization.h>

#include "velmora_core/nn/checkpoint.hpp"

namespace velmora_core::nn {
namespace {

// An actor (3 inputs, one hidden layer of 4, 2 actions) that passes its first two inputs
// through: +10 keeps the hidden values positive, where ELU is the identity.
StateDict pass_through_actor() {
  StateDict p;
  // For input {0.5, -2, 7} the hidden values are {10.5, 8, 17, 10}. The output layer picks the
  // first two and its bias takes the 10 off again, giving {0.5, -2}. This holds while the inputs
  // stay above -10.
  p["actor.0.weight"] =
      torch::tensor({{1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}, {0.f, 0.f, 1.f}, {0.f, 0.f, 0.f}});
  p["actor.0.bias"] = torch::full({4}, 10.f);
  p["actor.2.weight"] = torch::tensor({{1.f, 0.f, 0.f, 0.f}, {0.f, 1.f, 0.f, 0.f}});
  p["actor.2.bias"] = torch::full({2}, -10.f);
  // The critic and std do not affect the actor's output, but loading refuses an incomplete set, so
  // they must be present with the right shapes: 5 critic inputs, 4 hidden values, 1 output, and
  // one std per action.
  p["critic.0.weight"] = torch::zeros({4, 5});
  p["critic.0.bias"] = torch::zeros({4});
  p["critic.2.weight"] = torch::zeros({1, 4});
  p["critic.2.bias"] = torch::zeros({1});
  p["std"] = torch::ones({2});
  return p;
}

TEST(ActorCriticMLP, LoadsItsLayoutAndRunsTheActor) {
  ActorCriticMLP net(3, 5, 2, {4}, {4});
  // Names are expected in sorted order, which puts each bias before its weight.
  EXPECT_EQ(net.parameter_names(),
            (std::vector<std::string>{"actor.0.bias", "actor.0.weight", "actor.2.bias",
                                      "actor.2.weight", "critic.0.bias", "critic.0.weight",
                                      "critic.2.bias", "critic.2.weight", "std"}));
  net.load_state_dict(pass_through_actor());
  const auto y = net(torch::tensor({{0.5f, -2.0f, 7.0f}}));
  ASSERT_EQ(y.sizes(), (std::vector<int64_t>{1, 2}));
  EXPECT_FLOAT_EQ(y[0][0].item<float>(), 0.5f);
  EXPECT_FLOAT_EQ(y[0][1].item<float>(), -2.0f);
}

TEST(ActorCriticMLP, RefusesParametersThatDoNotFitAndKeepsItsOwn) {
  ActorCriticMLP net(3, 5, 2, {4}, {4});
  net.load_state_dict(pass_through_actor());
  struct Case {
    // Doubles as the label of the case and as the parameter name the error must contain.
    const char* what;
    std::function<void(StateDict&)> spoil;
  };
  const Case cases[] = {
      {"actor.2.bias", [](StateDict& p) { p.erase("actor.2.bias"); }},
      {"extra.weight", [](StateDict& p) { p["extra.weight"] = torch::zeros({1}); }},
      {"actor.0.weight",
       [](StateDict& p) {
         p["actor.0.weight"] = torch::zeros({4, 4});
       }},
  };
  for (const auto& c : cases) {
    auto p = pass_through_actor();
    p["actor.2.bias"] = torch::full({2}, 90.f);  // would change the output if taken
    c.spoil(p);
    try {
      net.load_state_dict(p);
      ADD_FAILURE() << c.what << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
    // The first output is 11 - 10 = 1 with the parameters loaded before the loop; had the 90 bias
    // been taken it would be 101.
    EXPECT_FLOAT_EQ(net(torch::tensor({{1.f, 2.f, 3.f}}))[0][0].item<float>(), 1.f) << c.what;
  }
  // Input is checked as well as parameters: 4 columns where 3 are expected, then doubles where
  // floats are expected.
  EXPECT_THROW(net(torch::zeros({1, 4})), std::invalid_argument);
  EXPECT_THROW(net(torch::zeros({1, 3}, torch::kFloat64)), std::invalid_argument);
}

// The thread settings reach the library: taken when it comes in with the module, or at once once
// it is in.
TEST(InferenceThreads, ReachTheNetworkLibrary) {
  const int before = at::get_num_threads();
  // One more than the present count, so that the change can be told from the setting already in
  // force.
  set_inference_threads(before + 1, 1);
  // Making a network brings the module in, by which time the setting above must have been applied.
  Encoder encoder(6, 2, {5});
  EXPECT_EQ(at::get_num_threads(), before + 1);
  // Takes effect with no new network made, and puts the count back for the tests that follow.
  set_inference_threads(before, 1);
  EXPECT_EQ(at::get_num_threads(), before);
}

TEST(Encoder, MapsObservationsToItsOutputs) {
  Encoder enc(2, 1, {3});
  StateDict p;
  p["encoder.0.weight"] = torch::tensor({{1.f, 0.f}, {0.f, 1.f}, {0.f, 0.f}});
  p["encoder.0.bias"] = torch::full({3}, 10.f);
  p["encoder.2.weight"] = torch::tensor({{1.f, 1.f, 0.f}});
  p["encoder.2.bias"] = torch::full({1}, -20.f);
  enc.load_state_dict(p);
  // Two rows run as one batch. The first gives hidden values {11.5, 12.5, 10} and 11.5 + 12.5 - 20
  // = 4; the second gives 9 + 11 - 20 = 0.
  const auto y = enc(torch::tensor({{1.5f, 2.5f}, {-1.f, 1.f}}));
  ASSERT_EQ(y.sizes(), (std::vector<int64_t>{2, 1}));
  EXPECT_FLOAT_EQ(y[0][0].item<float>(), 4.f);
  EXPECT_FLOAT_EQ(y[1][0].item<float>(), 0.f);
}

TEST(TorchQuatRotateInverse, ExpressesWorldVectorsInTheBodyFrame) {
  // Sine and cosine of 45 degrees, the half angle a quaternion holds for a turn of 90 degrees.
  const float h = std::sqrt(0.5f);
  // Identity; 90 degrees about z; 180 degrees about x.
  const auto q = torch::tensor({{0.f, 0.f, 0.f, 1.f}, {0.f, 0.f, h, h}, {1.f, 0.f, 0.f, 0.f}});
  // Quaternions are x, y, z, w. Seen from a body turned 90 degrees about z, the world's x axis
  // points along its -y; turned over about x, down becomes +z.
  const auto v = torch::tensor({{0.f, 0.f, -1.f}, {1.f, 0.f, 0.f}, {0.f, 0.f, -1.f}});
  // A copy to compare with afterwards, since the function must leave its argument unchanged.
  const auto q_before = q.clone();
  const auto r = torch_quat_rotate_inverse(q, v);
  const auto expected = torch::tensor({{0.f, 0.f, -1.f}, {0.f, -1.f, 0.f}, {0.f, 0.f, 1.f}});
  EXPECT_TRUE(torch::allclose(r, expected, 1e-6, 1e-6)) << r;
  EXPECT_EQ(r.scalar_type(), torch::kFloat32);
  EXPECT_TRUE(torch::equal(q, q_before));
}

// The allocation-free form used inside the walking policies gives the tensor form's floats.
TEST(TorchQuatRotateInverse, PlainFloatFormAgreesWithTheTensorForm) {
  // A fixed seed gives the same 64 samples on each run.
  at::manual_seed(7);
  // Normalised along dimension 1, so each row becomes a unit quaternion, as a rotation needs.
  const auto q = torch::nn::functional::normalize(
      torch::randn({64, 4}), torch::nn::functional::NormalizeFuncOptions().dim(1));
  const auto v = torch::randn({64, 3});
  const auto r = torch_quat_rotate_inverse(q, v);
  for (int64_t i = 0; i < 64; ++i) {
    std::array<float, 4> qi{};
    std::array<float, 3> vi{};
    for (int k = 0; k < 4; ++k) qi[k] = q[i][k].item<float>();
    for (int k = 0; k < 3; ++k) vi[k] = v[i][k].item<float>();
    const auto out = quat_rotate_inverse(qi, vi);
    // The margin is under two float steps at 1.0, so the two forms may differ by rounding and
    // little else.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], r[i][k].item<float>(), 2e-7) << i;
  }
  // A base pitched 90 degrees about y sees gravity along its x axis.
  const auto g = quat_rotate_inverse({0.f, 0.7071068f, 0.f, 0.7071068f}, {0.f, 0.f, -1.f});
  // The inverse of a 90 degree turn about y carries -z onto +x, hence {1, 0, 0}.
  EXPECT_NEAR(g[0], 1.f, 1e-6);
  EXPECT_NEAR(g[1], 0.f, 1e-6);
  EXPECT_NEAR(g[2], 0.f, 1e-6);
}

TEST(ReadStateDict, ReadsANamedDictionaryFromACheckpoint) {
  const auto path =
      std::filesystem::temp_directory_path() / ("velmora_nn_" + std::to_string(::getpid()) + ".pt");
  // A dictionary typed as string to tensor, placed inside a root whose values may be of any type,
  // next to a plain number.
  c10::Dict<std::string, at::Tensor> params;
  params.insert("std", torch::ones({2}));
  c10::impl::GenericDict root(c10::StringType::get(), c10::AnyType::get());
  root.insert("model_state_dict", params);
  root.insert("iter", 3500);
  const auto bytes = torch::jit::pickle_save(root);
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  const auto dict = read_state_dict(path, "model_state_dict");
  ASSERT_EQ(dict.size(), 1u);
  EXPECT_TRUE(torch::equal(dict.at("std"), torch::ones({2})));
  // Three failures share one exception type: an entry that is not in the file, a file that does
  // not exist, and contents that are no checkpoint.
  EXPECT_THROW(read_state_dict(path, "encoder_state_dict"), std::runtime_error);
  EXPECT_THROW(read_state_dict(path.string() + ".absent", "model_state_dict"), std::runtime_error);
  // Opening for output empties the file first, so nothing of the valid checkpoint is left behind
  // the text.
  std::ofstream(path, std::ios::binary) << "not a checkpoint";
  EXPECT_THROW(read_state_dict(path, "model_state_dict"), std::runtime_error);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace velmora_core::nn
