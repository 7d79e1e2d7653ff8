/*
 * Checks the tensor variant of the low-pass filter: the stateful class, the single stateless step
 * and the demo that logs a run. The class is held to the gain of the array filter, to the closed
 * form for a constant input and to its own stored state. The stateless step is handed its previous
 * output by the caller instead, and the demo is judged by the text it logs.
 */
#include "velmora_qvx/tools/low_pass_filter_torch.hpp"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace velmora_qvx::tools {
namespace {

TEST(LowPassFilterTorch, WeightsAreTheArrayFiltersOnes) {
  const LowPassFilterTorch filter(30, 0.707, 0.01, {1, 3});
  EXPECT_EQ(filter.gamma, low_pass_weights(30, 0.707, 0.01).gamma);
}

TEST(LowPassFilterTorch, KeepsSinglePrecisionShapeAndState) {
  LowPassFilterTorch filter(50, 0.707, 0.01, {1, 23});
  EXPECT_EQ(filter.prev_output().scalar_type(), at::kFloat);
  EXPECT_FALSE(filter.prev_output().requires_grad());
  const at::Tensor input = at::full({1, 23}, 3.0f);
  at::Tensor out;
  for (int n = 1; n <= 5; ++n) {
    out = filter.filter(input);
    ASSERT_EQ(out.sizes(), (std::vector<int64_t>{1, 23}));
    ASSERT_EQ(out.scalar_type(), at::kFloat);
    // From a zero state a constant 3 gives 3 (1 - (1 - gamma)^n): with gamma near 0.66856 that is
    // about 2.0057 after one step and 2.6704 after two.
    const float expected = static_cast<float>(3.0 * (1.0 - std::pow(1.0 - filter.gamma, n)));
    EXPECT_NEAR(out[0][22].item<float>(), expected, 1e-5f) << n;
    EXPECT_TRUE(at::equal(filter.prev_output(), out));
  }
  // An input that does not broadcast fails in the tensor library and the state stays.
  const at::Tensor before = filter.prev_output().clone();
  EXPECT_ANY_THROW(filter.filter(at::ones({1, 22})));
  // The copy was cloned before the failing call, so it would not follow a write into the stored
  // tensor and the comparison can reveal one.
  EXPECT_TRUE(at::equal(filter.prev_output(), before));
}

TEST(TorchLowPassFilter, OneStatelessStep) {
  const at::Tensor input = at::ones({1, 23});
  const at::Tensor prev = at::zeros({1, 23});
  const at::Tensor out = torch_low_pass_filter(input, prev, 0.1);
  EXPECT_TRUE(at::allclose(out, at::full({1, 23}, 0.1f)));
  EXPECT_TRUE(at::equal(input, at::ones({1, 23})));
  EXPECT_TRUE(at::equal(prev, at::zeros({1, 23})));
}

TEST(LowPassFilterDemo, LogsOneHundredStepsOfTheSine) {
  velmora_test::LogCapture log("INFO", "%v");
  low_pass_filter_demo();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 100u);
  // Step 0: input sin(0) = 0, output 0. Step 1: 0.1 sin(0.1) in every element.
  EXPECT_EQ(lines[0].rfind("output_data =  tensor([[0.0000, 0.0000,", 0), 0u) << lines[0];
  // 0.1 sin(0.1) is about 0.00998, which four decimals print as 0.0100.
  const std::string step1 = std::string("output_data =  tensor([[0.0100, ");
  EXPECT_EQ(lines[1].rfind(step1, 0), 0u) << lines[1];
  for (const auto& line : lines) {
    std::size_t commas = 0;
    for (char c : line) commas += c == ',' ? 1 : 0;
    EXPECT_EQ(commas, 22u) << line;  // 23 values, then the seconds after "]]) "
    EXPECT_NE(line.find("]]) "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velmora_qvx::tools
