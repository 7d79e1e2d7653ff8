/*
 * Checks the records that carry joint and IMU samples: a State starts zeroed, a RobotData starts
 * empty, and a RobotDataLog can be cut by row, by single element or by range of rows. The log
 * tests fill the arrays with numbers that encode their own position, so an index that is off by
 * one reads as a different number.
 */
#include "velmora_qvx/algorithm/qv1/state_estimator/robot_data.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora_qvx::algorithm::qv1::state_estimator {
namespace {

TEST(State, StartsAtZeroWithoutContactAndRecordsShareNothing) {
  State a;
  State b;
  // Both objects exist before a is changed, so storage shared between them would show up in b
  // below.
  for (const Vector6d* v : {&a.pos, &a.vel, &a.acc, &a.tor, &a.dtau}) {
    EXPECT_TRUE(v->isZero(0.0));
  }
  EXPECT_FALSE(a.contact_state[0]);
  EXPECT_FALSE(a.contact_state[1]);
  a.pos(5) = 1.0;
  a.contact_state[1] = true;
  EXPECT_EQ(b.pos(5), 0.0);
  EXPECT_FALSE(b.contact_state[1]);
}

TEST(RobotData, NewRecordHasEveryFieldAbsent) {
  const RobotData d;
  EXPECT_FALSE(d.positions || d.velocities || d.torques || d.imu || d.len);
}

// Every value of the log encodes where it sits: field*1000 + row*100 + column.
RobotDataLog numbered_log(int rows) {
  RobotDataLog log;
  log.positions.resize(rows, kLegJoints);
  log.velocities.resize(rows, kLegJoints);
  log.torques.resize(rows, kLegJoints);
  log.imu.resize(rows, kImuValues);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < kLegJoints; ++c) {
      // Torque row 2, column 5 holds 3205. The code stays unique for up to ten rows; with an
      // eleventh, position (10, 0) would be 2000, the same as velocity (0, 0).
      log.positions(r, c) = 1000 + 100 * r + c;
      log.velocities(r, c) = 2000 + 100 * r + c;
      log.torques(r, c) = 3000 + 100 * r + c;
      if (c < kImuValues) log.imu(r, c) = 4000 + 100 * r + c;
    }
  }
  log.len = static_cast<std::size_t>(rows);
  return log;
}

TEST(RobotDataLog, RowSelectsOneSampleOfEveryArrayWithoutLength) {
  const RobotDataLog log = numbered_log(3);
  const RobotData row = log[2];
  ASSERT_TRUE(row.positions && row.velocities && row.torques && row.imu);
  EXPECT_FALSE(row.len);
  for (int c = 0; c < kLegJoints; ++c) {
    EXPECT_EQ((*row.positions)(c), 1200 + c);
    EXPECT_EQ((*row.velocities)(c), 2200 + c);
    EXPECT_EQ((*row.torques)(c), 3200 + c);
  }
  for (int c = 0; c < kImuValues; ++c) EXPECT_EQ((*row.imu)(c), 4200 + c);
  EXPECT_EQ(log.len, 3u);
  EXPECT_THROW(log[3], std::out_of_range);
}

TEST(RobotDataLog, PairSelectsOneNumberPerArrayAndRangeAShorterLog) {
  const RobotDataLog log = numbered_log(4);
  // One column index serves all four arrays, so the nine IMU columns set the limit, and 8 is the
  // last valid one.
  const RobotDataElement e = log.at(0, 8);
  EXPECT_EQ(e.positions, 1008);
  EXPECT_EQ(e.velocities, 2008);
  EXPECT_EQ(e.torques, 3008);
  EXPECT_EQ(e.imu, 4008);
  // Columns 9 to 11 exist for the joints but not for the IMU.
  EXPECT_THROW(log.at(0, 9), std::out_of_range);
  EXPECT_THROW(log.at(4, 0), std::out_of_range);

  // The end row is excluded: rows 1 and 2 are taken and renumbered from 0, so imu(1, 8) is the old
  // row 2, 4208.
  const RobotDataLog part = log.rows(1, 3);
  ASSERT_EQ(part.positions.rows(), 2);
  EXPECT_EQ(part.torques(0, 5), 3105);
  EXPECT_EQ(part.imu(1, 8), 4208);
  EXPECT_FALSE(part.len);
  // A range whose start lies after its end gives an empty log instead of an exception.
  EXPECT_EQ(log.rows(3, 1).positions.rows(), 0);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::state_estimator
