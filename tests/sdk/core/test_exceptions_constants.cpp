/*
 * Pins which family each SDK exception belongs to, by compile-time checks and by real throws, and
 * then checks the table of default positions value by value.
 */
#include <type_traits>

#include <gtest/gtest.h>

#include "velmora_qvx/sdk/core/constants.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"

namespace velmora_qvx::sdk {
namespace {

// The three SDK errors sit in the standard family of their kind, outside the SDK family.
static_assert(std::is_base_of_v<VelmoraBaseException, ThreadExitException>);
// A handler for VelmoraBaseException alone lets these three pass; callers must catch them by their
// own type or by the families asserted below.
static_assert(!std::is_base_of_v<VelmoraBaseException, VelmoraTimeoutError>);
static_assert(!std::is_base_of_v<VelmoraBaseException, VelmoraValueError>);
static_assert(!std::is_base_of_v<VelmoraBaseException, VelmoraConnectionError>);
static_assert(std::is_base_of_v<TimeoutError, VelmoraTimeoutError>);
static_assert(std::is_base_of_v<std::invalid_argument, VelmoraValueError>);
static_assert(std::is_base_of_v<ConnectionError, VelmoraConnectionError>);

TEST(Exceptions, HandlersCatchByFamily) {
  try {
    throw ThreadExitException("exit");
  } catch (const VelmoraBaseException& e) {
    EXPECT_STREQ(e.what(), "exit");
  }
  try {
    // The SDK family handler stands first, so it would win if the error ever joined that family.
    throw VelmoraValueError();
  } catch (const VelmoraBaseException&) {
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "");
  }
}

TEST(Constants, DefaultPositionsAreDegrees) {
  EXPECT_EQ(BASE_LINK, "base");
  ASSERT_EQ(DEFAULT_POSITIONS.size(), 32u);
  struct Expected {
    std::size_t index;
    double degrees;
  };
  // Radian values turned into degrees give these figures: 0.2618 rad is 15.000035 and 0.3 rad is
  // 17.188734. With ten entries here and 22 exact zeros, the whole table of 32 is covered.
  const Expected nonzero[] = {{2, -15.000035},  {3, 30.000070},   {4, -15.000035}, {8, -15.000035},
                              {9, 30.000070},   {10, -15.000035}, {19, 11.459156}, {21, -17.188734},
                              {26, -11.459156}, {28, -17.188734}};
  int zeros = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    if (DEFAULT_POSITIONS[i] == 0.0) ++zeros;
  }
  EXPECT_EQ(zeros, 22);
  for (const auto& e : nonzero) EXPECT_NEAR(DEFAULT_POSITIONS[e.index], e.degrees, 1e-6);
}

}  // namespace
}  // namespace velmora_qvx::sdk
