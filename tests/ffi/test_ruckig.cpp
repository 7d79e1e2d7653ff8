/*
 * Drives the trajectory generator through its C++ binding in the way a control loop would, and
 * checks the motion and the error reporting. Each cycle calls update and then passes the output
 * back into the input, until the result is no longer Working. Bad motion values come back as a
 * result code, while wrong construction or mismatched sizes throw.
 */
#include "velmora_ffi/ruckig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using velmora_ffi::ruckig::InputParameter;
using velmora_ffi::ruckig::OutputParameter;
using velmora_ffi::ruckig::Result;
using velmora_ffi::ruckig::Ruckig;
using velmora_ffi::ruckig::RuckigError;

// A move from 0 to 1 whose limits let the axis reach full velocity. Tests change single fields of
// it to make a bad input.
InputParameter one_axis_to_one() {
  InputParameter input(1);
  input.current_position = {0.0};
  input.target_position = {1.0};
  input.max_velocity = {1.0};
  input.max_acceleration = {2.0};
  input.max_jerk = {10.0};
  return input;
}

// The parameter is the cycle time in seconds.
class RuckigCycle : public ::testing::TestWithParam<double> {};

// Runs the generator the way a control loop does: one update per cycle,
// feeding each output back as the next input.
TEST_P(RuckigCycle, OneAxisRisesMonotonicallyAndFinishesAtTarget) {
  const double cycle_s = GetParam();
  Ruckig generator(1, cycle_s);
  InputParameter input = one_axis_to_one();
  OutputParameter output(1);

  std::vector<double> positions;
  double duration = 0.0;
  Result result = Result::Working;
  // Allows 10 s of motion, 4000 cycles at 0.0025 s or 1000 at 0.01 s, so a generator that never
  // finishes fails the test instead of hanging it.
  const int max_cycles = static_cast<int>(10.0 / cycle_s);
  for (int cycle = 0; cycle < max_cycles && result == Result::Working; ++cycle) {
    result = generator.update(input, output);
    // Error results are negative, so Working and Finished both pass.
    ASSERT_GE(static_cast<int>(result), 0) << to_string(result);
    // The trajectory is planned on the first call, so its duration is taken there.
    if (cycle == 0) {
      EXPECT_TRUE(output.new_calculation);
      duration = output.duration;
    }
    EXPECT_NEAR(output.time, (cycle + 1) * cycle_s, 1e-9) << "one sample per period";
    positions.push_back(output.new_position[0]);
    output.pass_to_input(input);
  }

  ASSERT_EQ(result, Result::Finished);
  ASSERT_GT(duration, 0.0);
  // A 1-unit move with these limits takes well over a second: v_max bound.
  EXPECT_GT(duration, 1.0);
  // The move takes 1/1 + 1/2 + 2/10 = 1.7 s, which is about 680 samples at 0.0025 s or 170 at 0.01
  // s. One sample of slack covers rounding at the end.
  EXPECT_NEAR(static_cast<double>(positions.size()), std::ceil(duration / cycle_s), 1.0);
  for (std::size_t i = 1; i < positions.size(); ++i) {
    // The tiny allowance admits rounding noise, not a real step backwards.
    EXPECT_GE(positions[i], positions[i - 1] - 1e-12) << "at sample " << i;
    EXPECT_LE(positions[i], 1.0 + 1e-9) << "overshoot at sample " << i;
  }
  EXPECT_NEAR(positions.back(), 1.0, 1e-6);
  EXPECT_NEAR(output.new_velocity[0], 0.0, 1e-6);
  EXPECT_NEAR(output.new_acceleration[0], 0.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(CycleTimes, RuckigCycle, ::testing::Values(0.0025, 0.01));

TEST(Ruckig, AxesOfDifferentDistancesFinishTogether) {
  Ruckig generator(2, 0.005);
  InputParameter input(2);
  // The second axis has a quarter of the distance under the same limits and opposite direction.
  // Finished must mean that both have arrived.
  input.target_position = {1.0, -0.25};
  input.max_velocity = {1.0, 1.0};
  input.max_acceleration = {2.0, 2.0};
  input.max_jerk = {10.0, 10.0};
  OutputParameter output(2);

  Result result = Result::Working;
  for (int cycle = 0; cycle < 4000 && result == Result::Working; ++cycle) {
    result = generator.update(input, output);
    output.pass_to_input(input);
  }
  ASSERT_EQ(result, Result::Finished);
  EXPECT_NEAR(output.new_position[0], 1.0, 1e-6);
  EXPECT_NEAR(output.new_position[1], -0.25, 1e-6);
}

TEST(Ruckig, InvalidInputGivesTheLibraryErrorCode) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(InputParameter&);
  };
  const Case cases[] = {
      {"negative max velocity", [](InputParameter& in) { in.max_velocity = {-1.0}; }},
      {"negative max jerk", [](InputParameter& in) { in.max_jerk = {-5.0}; }},
      {"target position not a number",
       [](InputParameter& in) { in.target_position = {std::numeric_limits<double>::quiet_NaN()}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Generator and input are new for each case, so each failure comes from the one spoiled field.
    Ruckig generator(1, 0.01);
    InputParameter input = one_axis_to_one();
    c.spoil(input);
    OutputParameter output(1);
    EXPECT_EQ(generator.update(input, output), Result::ErrorInvalidInput);
  }
}

TEST(Ruckig, BindingMisuseThrows) {
  // Zero axes, a zero cycle time and an infinite one must all be refused by the constructor.
  EXPECT_THROW(Ruckig(0, 0.01), RuckigError);
  EXPECT_THROW(Ruckig(1, 0.0), RuckigError);
  EXPECT_THROW(Ruckig(1, std::numeric_limits<double>::infinity()), RuckigError);

  Ruckig generator(2, 0.01);
  // One axis against the generator's two must raise an exception, not return a result code.
  InputParameter wrong_size(1);
  OutputParameter output(2);
  EXPECT_THROW(generator.update(wrong_size, output), std::invalid_argument);
}

}  // namespace
