/*
 * Copies parts out of a recorded log: one sample as a snapshot, one element of each array, or a
 * run of rows as a new log. The row count of `positions` stands for the whole log, so the other
 * three matrices must hold as many rows; the stored `len` is not consulted.
 */
#include "velmora_qvx/algorithm/qv1/state_estimator/robot_data.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora_qvx::algorithm::qv1::state_estimator {

namespace {

void check_row(std::size_t row, Eigen::Index rows) {
  if (row >= static_cast<std::size_t>(rows)) {
    throw std::out_of_range("index " + std::to_string(row) + " is out of bounds for a log of " +
                            std::to_string(rows) + " samples");
  }
}

}  // namespace

RobotData RobotDataLog::operator[](std::size_t row) const {
  check_row(row, positions.rows());
  const auto r = static_cast<Eigen::Index>(row);
  RobotData sample;
  sample.positions = positions.row(r).transpose();
  sample.velocities = velocities.row(r).transpose();
  sample.torques = torques.row(r).transpose();
  sample.imu = imu.row(r).transpose();
  return sample;
}

RobotDataElement RobotDataLog::at(std::size_t row, std::size_t col) const {
  check_row(row, positions.rows());
  // The IMU array is the narrowest, so this one test bounds all four: column 8 passes, column 9
  // throws although it is a valid joint.
  if (col >= static_cast<std::size_t>(kImuValues)) {
    throw std::out_of_range("index " + std::to_string(col) + " is out of bounds for the " +
                            std::to_string(kImuValues) + " IMU values");
  }
  const auto r = static_cast<Eigen::Index>(row);
  const auto c = static_cast<Eigen::Index>(col);
  return {positions(r, c), velocities(r, c), torques(r, c), imu(r, c)};
}

RobotDataLog RobotDataLog::rows(std::size_t first, std::size_t last) const {
  const auto n = static_cast<std::size_t>(positions.rows());
  // Bounds outside the log shrink instead of throwing. With 10 rows, rows(8, 15) gives rows 8 and
  // 9, and rows(12, 5) moves both ends to 10 and gives none.
  first = std::min(first, n);
  last = std::clamp(last, first, n);
  const auto f = static_cast<Eigen::Index>(first);
  const auto count = static_cast<Eigen::Index>(last - first);
  RobotDataLog part;
  part.positions = positions.middleRows(f, count);
  part.velocities = velocities.middleRows(f, count);
  part.torques = torques.middleRows(f, count);
  part.imu = imu.middleRows(f, count);
  return part;
}

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
