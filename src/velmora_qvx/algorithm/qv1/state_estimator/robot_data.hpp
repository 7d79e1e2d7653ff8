#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <optional>

namespace velmora_qvx::algorithm::qv1::state_estimator {

inline constexpr int kLegJoints = 12;
inline constexpr int kImuValues = 9;

using LegVector = Eigen::Matrix<double, kLegJoints, 1>;
using ImuVector = Eigen::Matrix<double, kImuValues, 1>;

// One control cycle of sensor readings handed to the estimator. Joint order is the lower-limb
// model's: left hip roll, hip yaw, hip pitch, knee, ankle pitch, ankle roll, then the right leg.
// `imu` holds roll, pitch, yaw (rad), three angular rates (carried along, not read), and the
// accelerometer along the sensor's x, y, z (m/s²). Every field starts absent; the owner fills
// them before handing the record on. Fixed-size storage: filling a record never allocates.
struct RobotData {
  std::optional<LegVector> positions;   // rad
  std::optional<LegVector> velocities;  // rad/s
  std::optional<LegVector> torques;     // N·m
  std::optional<ImuVector> imu;
  std::optional<std::size_t> len;  // number of samples held: 1 for a snapshot
};

// One element of each array of a log, selected by a (row, column) pair.
struct RobotDataElement {
  double positions;
  double velocities;
  double torques;
  double imu;
};

// A whole recorded log: row i of every matrix is sample i.
struct RobotDataLog {
  Eigen::Matrix<double, Eigen::Dynamic, kLegJoints> positions;
  Eigen::Matrix<double, Eigen::Dynamic, kLegJoints> velocities;
  Eigen::Matrix<double, Eigen::Dynamic, kLegJoints> torques;
  Eigen::Matrix<double, Eigen::Dynamic, kImuValues> imu;
  std::optional<std::size_t> len;  // number of samples, set by whoever reads the log

  // Sample `row` as a snapshot; its `len` stays absent, as for any selection of a log.
  // Throws std::out_of_range beyond the log.
  RobotData operator[](std::size_t row) const;
  // Element `col` of sample `row` of each array; a column of 9 to 11 is beyond `imu` and throws
  // std::out_of_range like any index outside an array.
  RobotDataElement at(std::size_t row, std::size_t col) const;
  // Rows [first, last) as a shorter log (empty when first >= last); its `len` stays absent.
  RobotDataLog rows(std::size_t first, std::size_t last) const;
};

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
