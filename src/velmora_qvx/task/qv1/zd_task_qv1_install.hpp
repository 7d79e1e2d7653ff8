// The task sets of the QV1 robots: which ticks a QV1 robot binds in its tick table and which
// tasks it registers, for the robots' task set-up to call.
//
//   RobotQV1::_init_task    install_qv1_base_tasks(*this): stand and PD stand
//   RobotQV1T1::_init_task  install_qv1_t1_tasks(*this): stand and PD stand again, nohla stand,
//                           nohla walking; with the lower-limb or simple walking configuration
//                           also install_qv1_subset_tasks: that configuration's stand and walking
// Set home the robots bind and register themselves.
#pragma once

#include <exception>
#include <string>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/task/qv1/lower_limb/zd_task_qv1_lower_limb_rl_walk.hpp"
#include "velmora_qvx/task/qv1/lower_limb/zd_task_qv1_lower_limb_stand.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_rl_walk.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_stand.hpp"
#include "velmora_qvx/task/qv1/simple/zd_task_qv1_simple_rl_walk.hpp"
#include "velmora_qvx/task/qv1/simple/zd_task_qv1_simple_stand.hpp"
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
// without walking networks (none are shipped) still stands: the walking task is then left out
// with one info line; networks that are there but cannot be used are an error line. Neither
// ends the robot's construction.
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
  } catch (const algorithm::NetworkFileMissing& e) {
    velmora_core::Logger::instance().print_info(
        "TASK_NOHLA_RL_WALK left out (its networks are optional): " + std::string(e.what()));
  } catch (const std::exception& e) {
    velmora_core::Logger::instance().print_error("TASK_NOHLA_RL_WALK not registered: " +
                                                 std::string(e.what()));
  }
}

// The walking configurations whose models drive part of the legs.
enum class Qv1SubsetConfiguration { LOWER_LIMB, SIMPLE };

// Binds and registers that configuration's stand and walking tasks (1030 and 1031, or 1040 and
// 1041). The walker loads its network on its first warm-up tick, so a robot without one still
// registers the task (its ticks then fail with the load error); a walker the robot's period
// cannot run is left out with an error line instead of ending the robot's construction.
template <class Robot>
void install_qv1_subset_tasks(Robot& robot, Qv1SubsetConfiguration configuration) {
  namespace ll_stand = lower_limb::zd_task_qv1_lower_limb_stand;
  namespace ll_walk = lower_limb::zd_task_qv1_lower_limb_rl_walk;
  namespace s_stand = simple::zd_task_qv1_simple_stand;
  namespace s_walk = simple::zd_task_qv1_simple_rl_walk;
  const bool lower = configuration == Qv1SubsetConfiguration::LOWER_LIMB;
  const auto stand_id = lower ? ll_stand::kOptions.id : s_stand::kOptions.id;
  const auto walk_id = lower ? ll_walk::kOptions.id : s_walk::kOptions.id;
  robot.task_ticks.bind(stand_id, lower ? ll_stand::task_lower_limb_stand_ticks(robot)
                                        : s_stand::task_simple_stand_ticks(robot));
  robot.task_ticks.bind(walk_id, lower ? ll_walk::task_lower_limb_rl_walk_ticks(robot)
                                       : s_walk::task_simple_rl_walk_ticks(robot));
  if (lower) {
    ll_stand::add_task_lower_limb_stand(robot, robot.task_ticks);
  } else {
    s_stand::add_task_simple_stand(robot, robot.task_ticks);
  }
  try {
    if (lower) {
      ll_walk::add_task_lower_limb_rl_walk(robot, robot.task_ticks);
    } else {
      s_walk::add_task_simple_rl_walk(robot, robot.task_ticks);
    }
  } catch (const std::exception& e) {
    velmora_core::Logger::instance().print_error(std::string(menu::TaskMenuQV1::name(walk_id)) +
                                                 " not registered: " + e.what());
  }
}

}  // namespace velmora_qvx::task::qv1
