#pragma once

#include "velmora_qvx/algorithm/qv1/state_estimator/estimator.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/robot_data.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velmora_qvx::algorithm::qv1::state_estimator {

// Number of whitespace-separated columns of a recorded estimator log line.
inline constexpr int kLogColumns = 46;

// Reads a recorded log: column 0 is not read, columns 1-12 joint angles (rad), 13-24 joint rates
// (rad/s), 25-36 joint torques (N·m), 37-39 the IMU's three angles, 40-42 angular rates, 43-45
// accelerometer (m/s², with gravity's sign as the robot publishes imu/acceleration: a base at
// rest and upright reads (0, 0, -9.81)). The IMU angles are remapped to roll = column 39, pitch =
// -column 38 and yaw = 0 (column 37 is discarded). Blank lines and text after '#' are skipped.
// Throws std::runtime_error "FILE:LINE: ..." when a line does not hold exactly 46 decimal numbers,
// or holds one in a column that is read (all but 0 and 37) that is not finite (nan, inf, an
// overflow) or beyond 1e6 in magnitude; and when the file cannot be read or holds no sample.
RobotDataLog read_txt(const std::filesystem::path& txt_path);

// The estimator's outputs per replayed sample.
struct ReplaySeries {
  std::vector<double> x_vel;
  std::vector<double> y_vel;
  std::vector<double> z_vel;
  std::vector<double> z_height;
};

// Feeds every sample of `log` to `estimator` in order, one estimation cycle each.
ReplaySeries replay(Estimator& estimator, const RobotDataLog& log);

// Writes the series as `<prefix>.csv` (columns "sample", "x vel", "y vel", "z vel",
// "z_height") and a gnuplot script `<prefix>.gp` that renders `<prefix>.png`: four stacked
// panels titled after the series, with grids. Each file is written whole or not at all, and a
// failed write leaves no temporary file behind.
void write_series(const ReplaySeries& series, const std::filesystem::path& prefix);

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
