// The task sets of the QV1 robots: which ticks a QV1 robot binds in its tick table and which
// tasks it registers, for the robots' task set-up to call.
//
//   RobotQV1::_init_task    install_qv1_base_tasks(*this): stand and PD stand
//   RobotQV1T1::_init_task  install_qv1_t1_tasks(*this): stand and PD stand again, nohla stand,
//                           nohla walking
// Set home the robots bind and register themselves.
#pragma once

#include <exception>
#include <string>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_rl_walk.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_stand.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_stand.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_stand_pd.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_t1_stand.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_t1_stand_pd.hpp"

namespace velmora_qvx::task::qv1 {

// Stand and PD stand on any QV1 robot: the shared stand tick hands its joint-space targets to
// the robot's own output, which converts whatever linkages the robot has.
template <class Robot>
void install_qv1_base_tasks(Robot& robot) {
  using menu::TaskMenuQV1;
  // The robots bind the in-process ticks only.
  robot.task_ticks.bind(TaskMenuQV1::TASK_STAND_CONTROL,
                        TaskTicks{zd_task_qv1_stand::task_stand_ticks(robot).tick, {}});
  robot.task_ticks.bind(TaskMenuQV1::TASK_STAND_PD_CONTROL,
                        TaskTicks{zd_task_qv1_stand_pd::task_stand_pd_ticks(robot).tick, {}});
  zd_task_qv1_stand::add_task_stand(robot, robot.task_ticks);
  zd_task_qv1_stand_pd::add_task_stand_pd(robot, robot.task_ticks);
}

// The task set of the revisions with parallel ankles (T1 and those derived from it). A robot
// without usable walking networks (none are shipped) still stands: the walking task is then
// left out with an error line instead of ending the robot's construction.
template <class Robot>
void install_qv1_t1_tasks(Robot& robot) {
  using menu::TaskMenuQV1;
  namespace nohla_stand = nohla::zd_task_qv1_nohla_stand;
  namespace nohla_walk = nohla::zd_task_qv1_nohla_rl_walk;
  robot.task_ticks.bind(TaskMenuQV1::TASK_NOHLA_STAND, nohla_stand::task_nohla_stand_ticks(robot));
  robot.task_ticks.bind(TaskMenuQV1::TASK_NOHLA_RL_WALK,
                        nohla_walk::task_nohla_rl_walk_ticks(robot));
  zd_task_qv1_t1_stand::add_task_stand(robot, robot.task_ticks);
  zd_task_qv1_t1_stand_pd::add_task_stand_pd(robot, robot.task_ticks);
  nohla_stand::add_task_nohla_stand(robot, robot.task_ticks);
  try {
    nohla_walk::add_task_nohla_rl_walk(robot, robot.task_ticks);
  } catch (const std::exception& e) {
    velmora_core::Logger::instance().print_error("TASK_NOHLA_RL_WALK not registered: " +
                                                 std::string(e.what()));
  }
}

}  // namespace velmora_qvx::task::qv1
