/*
 * Follows a recorded log from text to plot: read_txt turns it into a RobotDataLog, replay feeds
 * that to an Estimator, and write_series stores the resulting velocities and height as a table and
 * a plot script. The reader tests fill temporary files with numbers that name their own column, so
 * a wrong mapping shows up as a wrong number. The replay tests synthesise a log from a known
 * motion, send it through the same reader and compare the output with that motion.
 */
#include "leg_fixture.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/estimator.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/replay.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/tool.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

#include <pinocchio/multibody/model.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <unistd.h>

namespace velmora_qvx::algorithm::qv1::state_estimator {
namespace {

// One log line whose column k holds base + k.
std::string numbered_line(double base, int columns = kLogColumns) {
  std::ostringstream line;
  // The stream prints six significant digits by default, so whole numbers such as 1045 come out
  // exactly; a base that needs more digits would be rounded.
  for (int k = 0; k < columns; ++k) line << (k ? " " : "") << base + k;
  return line.str() + "\n";
}

// `line` with its column `column` replaced by `token`.
std::string with_column(const std::string& line, int column, const std::string& token) {
  std::istringstream in(line);
  std::string out, word;
  // Splitting on white space drops the line's own newline, which is why one is added back below. A
  // column past the end leaves the values unchanged.
  for (int k = 0; in >> word; ++k) out += (k ? " " : "") + (k == column ? token : word);
  return out + "\n";
}

// Reads through stream buffer iterators, which keep spaces and newlines, so the result can be
// compared character by character. A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReadTxt, MapsTheRecordersColumnsAndTheImuAngles) {
  const auto path = testing::write_temp_file(
      "log", "# recorded\n" + numbered_line(0.0) + "\n" + numbered_line(1000.0));
  const RobotDataLog log = read_txt(path);
  std::filesystem::remove(path);
  // The comment line and the blank line between the samples do not count as rows.
  ASSERT_EQ(log.len, 2u);
  for (int j = 0; j < kLegJoints; ++j) {
    // Row 1 was written with base 1000, so its column k holds 1000 + k. Positions therefore start
    // at column 1, velocities at 13 and torques at 25, twelve columns each.
    EXPECT_EQ(log.positions(1, j), 1001 + j);
    EXPECT_EQ(log.velocities(1, j), 1013 + j);
    EXPECT_EQ(log.torques(1, j), 1025 + j);
  }
  // Roll from column 39, pitch from column 38 negated, no yaw; rates and accelerations as logged.
  const double expected_imu[] = {1039, -1038, 0, 1040, 1041, 1042, 1043, 1044, 1045};
  for (int j = 0; j < kImuValues; ++j) EXPECT_EQ(log.imu(1, j), expected_imu[j]) << j;
  EXPECT_EQ(log.imu(0, 1), -38);
}

TEST(ReadTxt, RefusesALogThatIsNotAFullTable) {
  struct Case {
    const char* name;
    std::string text;
  };
  // A full row has 46 columns, 0 to 45, and one too few or too many is refused. In "a word" the
  // leading 0 becomes x, which puts the word in column 0: that column must still hold a number.
  const Case cases[] = {
      {"45 columns", numbered_line(0.0, 45) + numbered_line(1.0, 45)},
      {"one short line", numbered_line(0.0) + numbered_line(1.0, 40)},
      {"47 columns", numbered_line(0.0, 47)},
      {"a word", "x" + numbered_line(0.0).substr(1)},
      {"no samples", "# nothing recorded\n\n"},
  };
  for (const Case& c : cases) {
    const auto path = testing::write_temp_file("bad_log", c.text);
    EXPECT_THROW(read_txt(path), std::runtime_error) << c.name;
    std::filesystem::remove(path);
  }
  EXPECT_THROW(read_txt(std::filesystem::temp_directory_path() / "no_such_log.txt"),
               std::runtime_error);
}

// A sample that is not a plain finite number is refused with the file and line: one NaN would
// make every later estimate NaN, and a NaN joint angle breaks the kinematics.
TEST(ReadTxt, RefusesSamplesThatAreNotFiniteDecimalNumbers) {
  // The first group parses as numbers but is not finite or lies beyond 1e6; 1e400, too large for a
  // double, belongs there too. Hexadecimal and decimal commas are not accepted as numbers at all.
  const std::pair<const char*, const char*> cases[] = {
      {"nan", "not a finite sample within 1e6"},
      {"-inf", "not a finite sample within 1e6"},
      {"infinity", "not a finite sample within 1e6"},
      {"1e300", "not a finite sample within 1e6"},
      {"1e400", "not a finite sample within 1e6"},
      {"0x1p3", "not a number"},
      {"1,5", "not a number"},
  };
  for (const auto& [token, error] : cases) {
    // The bad value stands in the IMU's roll column of the second sample (line 3).
    const auto path =
        testing::write_temp_file("bad_sample", "# header\n" + numbered_line(0.0) +
                                                   with_column(numbered_line(1.0), 39, token));
    try {
      read_txt(path);
      ADD_FAILURE() << token << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path.string() + ":3: " + error + ": \"" + token + "\"");
    }
    std::filesystem::remove(path);
  }
  // Signed and exponent forms of ordinary values still read.
  const auto path = testing::write_temp_file("signs", "+1.5e-3 " + numbered_line(0.0).substr(2));
  // Cutting two characters removes the leading "0 ", so the signed token takes column 0 and the
  // row keeps its 46 columns.
  EXPECT_EQ(read_txt(path).len, 1u);
  std::filesystem::remove(path);
}

// Column 0 (the recorder's time stamp) and column 37 (the IMU's yaw) are never read: any number
// they hold, however large, changes nothing. A word is still no number.
TEST(ReadTxt, ColumnsThatAreNotReadTakeAnyNumber) {
  const std::string first = numbered_line(0.0), second = numbered_line(1.0);
  const auto plain_path = testing::write_temp_file("plain", first + second);
  const RobotDataLog plain = read_txt(plain_path);
  std::filesystem::remove(plain_path);
  // The altered line is the second sample, and the log is compared exactly with one read from the
  // unaltered text. A number may thus be huge or not finite here, although the same token is
  // refused in a column that is read.
  for (const int column : {0, 37}) {
    for (const char* token : {"1718000000.125", "-2e6", "1e400", "nan", "-inf"}) {
      SCOPED_TRACE(std::to_string(column) + ": " + token);
      const auto path =
          testing::write_temp_file("unread", first + with_column(second, column, token));
      const RobotDataLog log = read_txt(path);
      std::filesystem::remove(path);
      EXPECT_EQ(log.len, plain.len);
      EXPECT_TRUE(log.positions == plain.positions);
      EXPECT_TRUE(log.velocities == plain.velocities);
      EXPECT_TRUE(log.torques == plain.torques);
      EXPECT_TRUE(log.imu == plain.imu);
    }
    const auto path = testing::write_temp_file("unread_word", with_column(first, column, "t0"));
    EXPECT_THROW(read_txt(path), std::runtime_error) << column;
    std::filesystem::remove(path);
  }
}

std::shared_ptr<const pinocchio::Model> lower_limb_model() {
  return read_urdf(
      velmora_robot_descriptions::find_robot_description("QV1LowerLimb").urdf_path.string());
}

TEST(LowerLimbDescription, HasTheLegJointsInRobotOrderAndTheEstimatorsFrames) {
  const auto model = lower_limb_model();
  const char* const leg[] = {"hip_roll",   "hip_yaw",     "hip_pitch",
                             "knee_pitch", "ankle_pitch", "ankle_roll"};
  ASSERT_EQ(model->nv, kLegJoints);
  for (int j = 0; j < kLegJoints; ++j) {
    // Pinocchio keeps index 0 for the fixed "universe" joint, so leg joint j has the name at j +
    // 1. Joints 0 to 5 belong to the left leg and 6 to 11 to the right, so j = 8 must be
    // r_hip_pitch.
    EXPECT_EQ(model->names[static_cast<std::size_t>(j + 1)],
              std::string(j < 6 ? "l_" : "r_") + leg[j % 6]);
  }
  EXPECT_NO_THROW(Estimator{model});
}

// The replays run on the test's own two-leg model and on the robot's lower-limb description.
class Replay : public ::testing::TestWithParam<const char*> {
 protected:
  ReplaySeries run(const testing::SyntheticMotion& motion) {
    const auto model =
        std::string(GetParam()) == "fixture" ? testing::leg_model() : lower_limb_model();
    const auto path = testing::write_temp_file("replay", testing::synthesise_log(*model, motion));
    const RobotDataLog log = read_txt(path);
    std::filesystem::remove(path);
    // A new estimator for each run keeps the filter and stance state of one motion out of the
    // next.
    Estimator estimator{model};
    ReplaySeries series = replay(estimator, log);
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(series.x_vel.size(), static_cast<std::size_t>(motion.samples));
    EXPECT_EQ(series.z_height.size(), static_cast<std::size_t>(motion.samples));
    return series;
  }
};

INSTANTIATE_TEST_SUITE_P(Models, Replay, ::testing::Values("fixture", "QV1LowerLimb"));

TEST_P(Replay, RobotStandingStillKeepsZeroVelocityAndItsHeight) {
  testing::SyntheticMotion still;
  still.samples = 2000;  // 5 s
  still.angle_noise_rad = 1e-4;
  still.rate_noise_rad_s = 0.02;
  still.torque_noise_nm = 0.2;
  still.accel_noise_m_s2 = 0.05;
  const ReplaySeries s = run(still);
  const double height = testing::right_foot_height(still, 0);
  // The bounds hold from the first sample, with no settling time, because the true velocity equals
  // the filter's zero start. The noise is what they have to absorb.
  for (std::size_t i = 0; i < s.x_vel.size(); ++i) {
    ASSERT_LT(std::abs(s.x_vel[i]), 0.01) << i;
    ASSERT_LT(std::abs(s.y_vel[i]), 0.01) << i;
    ASSERT_LT(std::abs(s.z_vel[i]), 0.02) << i;
    ASSERT_NEAR(s.z_height[i], height, 1e-3) << i;
  }
}

TEST_P(Replay, ConstantBaseVelocityIsRecoveredOnceTheFilterSettles) {
  testing::SyntheticMotion walk;
  walk.base_velocity = {0.08, -0.04, -0.02};
  // With the feet planted, the hips move 0.08 * 4 = 0.32 m forward, which takes the feet from 0.16
  // m to -0.16 m relative to them. Changing the velocity or the sample count moves this end point,
  // and the legs must still reach it.
  walk.left_foot_start = {0.16, 0.02, -0.70};
  walk.right_foot_start = {0.16, -0.18, -0.70};
  walk.samples = 1600;  // 4 s, feet from 0.16 m ahead of the hips to 0.16 m behind
  const ReplaySeries s = run(walk);
  // The horizontal gain starts near 4.5e-5 per 2.5 ms and settles near 0.0067: after 3 s the
  // start-up error is below 0.1 mm/s.
  for (std::size_t i = 1200; i < s.x_vel.size(); ++i) {
    // Each step multiplies the start-up error by one minus the gain. With the gain growing from
    // 4.5e-5 to 0.0067, about 6.6e-4 of it is left after 1200 steps, or 0.05 mm/s of the 0.08 m/s.
    // Starting the check earlier would need a wider tolerance.
    ASSERT_NEAR(s.x_vel[i], 0.08, 1e-4) << i;
    ASSERT_NEAR(s.y_vel[i], -0.04, 1e-4) << i;
    ASSERT_NEAR(s.z_vel[i], -0.02, 1e-4) << i;
  }
  // The height must be exact from sample 0 on, when the velocities have not yet settled, so it may
  // not depend on the filter's slow start.
  for (int i : {0, 800, 1599}) {
    EXPECT_NEAR(s.z_height[static_cast<std::size_t>(i)], testing::right_foot_height(walk, i), 1e-9);
  }
}

TEST(WriteSeries, WritesATableAndAFourPanelPlotScript) {
  ReplaySeries series;
  series.x_vel = {0.1, 0.2};
  series.y_vel = {0.0, -0.5};
  series.z_vel = {1.5, 2.5};
  series.z_height = {0.75, 0.76};
  const auto prefix = std::filesystem::temp_directory_path() / "velmora_replay_series";
  write_series(series, prefix);
  // The extension is appended to the prefix text rather than replacing one, so a prefix that
  // contains a dot keeps its full name.
  auto with = [&prefix](const char* ext) { return std::filesystem::path(prefix.string() + ext); };
  // Values are written with 17 significant digits, enough to read back the same double; that is
  // why 0.1 appears as 0.10000000000000001.
  EXPECT_EQ(read_file(with(".csv")),
            "sample,x vel,y vel,z vel,z_height\n0,0.10000000000000001,0,1.5,0.75\n"
            "1,0.20000000000000001,-0.5,2.5,0.76000000000000001\n");
  const std::string script = read_file(with(".gp"));
  EXPECT_NE(script.find("set multiplot layout 4,1"), std::string::npos);
  for (const char* title : {"'x vel'", "'y vel'", "'z vel'", "'z_height'"}) {
    EXPECT_NE(script.find(std::string("set title ") + title), std::string::npos) << title;
  }
  // The sample number is column 1 of the table, which puts z_height in column 5. Reordering the
  // table's columns must go with a change in the script.
  EXPECT_NE(script.find("using 1:5"), std::string::npos);
  std::filesystem::remove(with(".csv"));
  std::filesystem::remove(with(".gp"));
}

TEST(WriteSeries, AFailedWriteLeavesNoTemporaryFile) {
  ReplaySeries series;
  series.x_vel = series.y_vel = series.z_vel = series.z_height = {0.0};
  // The table's name is taken by a folder: the rename fails and the temporary goes.
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora_replay_out_" + std::to_string(::getpid()));
  // This creates the parent folder too, so the temporary file can be written and the failure comes
  // at the rename.
  std::filesystem::create_directories(dir / "out.csv");
  EXPECT_THROW(write_series(series, dir / "out"), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv.tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::state_estimator
