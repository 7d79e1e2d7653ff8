/*
 * Checks the building blocks under the linkage variants with small inputs whose results can be
 * worked out by hand: the rotation helpers, the parsing of side words, the output scaling of the
 * fitted network, and the errors of the linkage itself. The helper tests call free functions and
 * share nothing but the matrix comparison. The linkage tests share a fixture whose made-up
 * geometry is stretched straight at the zero pose and whose network answers zero for any input.
 * Forward and inverse therefore both land on that pose, and the same tables with some pointers
 * left null show which calls need a side.
 */
#include <gtest/gtest.h>

#include "velmora_qvx/algorithm/qv1/linkage/parallel_linkage.hpp"

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <numbers>

namespace velmora_qvx::algorithm::qv1 {
namespace {

constexpr double kPi = std::numbers::pi;

void expect_matrix_near(const Eigen::Matrix3d& actual, const Eigen::Matrix3d& expected,
                        double tolerance) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(actual(r, c), expected(r, c), tolerance) << "entry (" << r << ", " << c << ")";
    }
  }
}

// Fills row by row; the list must hold nine values, as the iterator is advanced without a check.
Eigen::Matrix3d rows(std::initializer_list<double> values) {
  Eigen::Matrix3d m;
  auto it = values.begin();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = *it++;
  return m;
}

TEST(RotationHelpers, BuildRollThenPitch) {
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  // Exact comparison works here because sin 0 and cos 0 are exactly 0 and 1.
  EXPECT_EQ(single_radian_rotation_matrix(0.0), identity);
  EXPECT_EQ(radian_to_rotation_matrix(0.0, 0.0), identity);

  struct Case {
    const char* name;
    Eigen::Matrix3d actual;
    Eigen::Matrix3d expected;
  };
  const Case cases[] = {
      {"about y by pi/2", single_radian_rotation_matrix(kPi / 2),
       rows({0, 0, 1, 0, 1, 0, -1, 0, 0})},
      {"roll pi/2 alone", radian_to_rotation_matrix(kPi / 2, 0.0),
       rows({1, 0, 0, 0, 0, -1, 0, 1, 0})},
      // Pitch applied after roll; the reversed product would give (0,0,1), (1,0,0), (0,1,0).
      {"roll and pitch pi/2", radian_to_rotation_matrix(kPi / 2, kPi / 2),
       rows({0, 1, 0, 0, 0, -1, -1, 0, 0})},
      {"roll 0.1, pitch 0.2", radian_to_rotation_matrix(0.1, 0.2),
       rows({0.980067, 0.019834, 0.197677, 0, 0.995004, -0.099833, -0.198669, 0.097843, 0.975170})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_matrix_near(c.actual, c.expected, 1e-6);
  }
  // With no roll the combined matrix must reduce to the pitch rotation about y alone.
  expect_matrix_near(radian_to_rotation_matrix(0.0, 0.7), single_radian_rotation_matrix(0.7),
                     1e-15);
}

TEST(RotationHelpers, AreRotationsWithZeroBelowTheFirstDiagonalEntry) {
  for (double roll : {-2.0, -0.3, 0.4, 1.9}) {
    for (double pitch : {-1.1, 0.2, 2.5}) {
      const Eigen::Matrix3d r = radian_to_rotation_matrix(roll, pitch);
      // Row 1 of the pitch rotation is (0, 1, 0) and column 0 of the roll rotation is (1, 0, 0),
      // so this entry is exactly zero at any angle, not just to rounding.
      EXPECT_EQ(r(1, 0), 0.0);
      expect_matrix_near(r.transpose() * r, Eigen::Matrix3d::Identity(), 1e-15);
      // A reflection would also pass the transpose check; only the determinant of +1 rules it out.
      EXPECT_NEAR(r.determinant(), 1.0, 1e-15);
    }
  }
}

TEST(SideWord, OnlyExactLowerCaseWordsHaveASide) {
  EXPECT_EQ(side_from_text("left"), Side::left);
  EXPECT_EQ(side_from_text("right"), Side::right);
  // Covers other case, an empty word, a trailing space and an abbreviation, so neither trimming
  // nor prefix matching may creep in.
  for (const char* other : {"Left", "RIGHT", "", "left ", "l"}) {
    EXPECT_FALSE(side_from_text(other).has_value()) << other;
  }
}

// A network whose weights are all zero outputs its biases alone: with biases of -1 each
// output lands exactly on the lower end of its scaled range.
TEST(FittedNetwork, OutputScalingMapsMinusOneToTheRangeStart) {
  const NetworkWeights zero{};
  const NetworkMember member{
      .input_min = {-1.1522, -1.1526},
      .input_gain = {1.11738085926588, 1.11752445981661},
      .output_bias = {-1.0, -1.0},
      .output_scaling = {2.29184332958999, -1.01860676223578, -0.43633, -0.6108699999999999}};
  const auto out = evaluate_fk_network(member, zero, 0.3, -0.2);
  EXPECT_EQ(out[0], -0.43633);
  // The second output starts at the sum of the last two scaling entries: -0.43633 - 0.61087 =
  // -1.0472.
  EXPECT_EQ(out[1], -1.0472);
}

// A crank in line with its rod at the zero pose: the linkage is at dead centre there, and
// both directions must refuse it rather than return unbounded rates.
class DeadCentreLinkage : public ::testing::Test {
 protected:
  // On each side the crank runs 10 along -x from ra to rb and the rod 30 further to rc, so ra to
  // rc is 40 = 10 + 30, the full stretch.
  static constexpr LinkageGeometry kGeometry{
      .initial_ra1 = {0.0, 10.0, 0.0},
      .initial_ra2 = {0.0, -10.0, 0.0},
      .initial_rb1 = {-10.0, 10.0, 0.0},
      .initial_rb2 = {-10.0, -10.0, 0.0},
      .initial_rc1 = {-40.0, 10.0, 0.0},
      .initial_rc2 = {-40.0, -10.0, 0.0},
      .length_bar1 = 10.0,
      .length_bar2 = 10.0,
      .length_rod1 = 30.0,
      .length_rod2 = 30.0,
      .initial_offset = 0.0,
  };
  // The linkage is handed the addresses of these tables; being static, they outlive each linkage
  // built from them.
  static constexpr NetworkWeights kWeights{};
  // Zero weights, biases -1 and zero offsets: the network outputs the zero pose exactly.
  static constexpr NetworkMember kNetworks[1] = {{.input_min = {-1.0, -1.0},
                                                  .input_gain = {1.0, 1.0},
                                                  .output_bias = {-1.0, -1.0},
                                                  .output_scaling = {1.0, 0.0, 0.0, 0.0}}};
  static constexpr SignTriple kKeep{1.0, 1.0, 1.0};
  // Passes values straight through, with no swapped actuators or changed signs, so zero input
  // stays the zero pose in both directions.
  static constexpr SideConvention kConvention{
      .forward_actuators = {{{0, kKeep}, {1, kKeep}}},
      .forward_joints = {kKeep, kKeep},
      .inverse_joints = {kKeep, kKeep},
      .inverse_actuators = {{{0, kKeep}, {1, kKeep}}},
      .forward_network = 0,
  };
  const ParallelLinkage linkage_{{&kGeometry, &kWeights, &kConvention, kNetworks}};
};

TEST_F(DeadCentreLinkage, BothDirectionsFailWithTheSingularMatrixError) {
  EXPECT_THROW(linkage_.inverse(JointValues{}), LinkageSingularError);
  EXPECT_THROW(linkage_.forward(ActuatorValues{}), LinkageSingularError);
  // Away from dead centre the same linkage converts.
  EXPECT_NO_THROW(linkage_.forward(ActuatorValues{{20.0, -20.0}, {}, {}}));
}

TEST_F(DeadCentreLinkage, WithoutSideEveryConversionFailsButTheNetworkWorks) {
  // Geometry and convention are what make a side; the weights alone are enough for the network.
  const ParallelLinkage no_side{{nullptr, &kWeights, nullptr, kNetworks}};
  EXPECT_FALSE(no_side.has_side());
  EXPECT_THROW(no_side.forward(ActuatorValues{}), LinkageNoSideError);
  EXPECT_THROW(no_side.inverse(JointValues{}), LinkageNoSideError);
  EXPECT_THROW(no_side.geometry(), LinkageNoSideError);
  EXPECT_EQ(no_side.fk_nnfit(0, 0.1, 0.2)[0], 0.0);

  // Without weights even the network call is refused, with the same error type as a missing side.
  const ParallelLinkage nothing{{nullptr, nullptr, nullptr, kNetworks}};
  EXPECT_THROW(nothing.fk_nnfit(0, 0.1, 0.2), LinkageNoSideError);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
