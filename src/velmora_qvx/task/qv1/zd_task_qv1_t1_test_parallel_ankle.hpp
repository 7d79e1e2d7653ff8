// A diagnostic task for the QV1 revisions with parallel ankles: each tick converts both ankles'
// actuator readings to pitch and roll with the robot's own solvers and prints the four angles on
// standard output. It commands nothing and changes nothing on the robot.
//
// The robot provides: `joint_group_measured_position`, `joint_group_measured_velocity`,
// `joint_group_measured_kinetic` (joint space: the ankles' "up" actuators at 4 and 10, "lower"
// at 5 and 11) and `parallel_ankle_left` and `parallel_ankle_right` (objects or pointers with a
// `forward` from the two actuators to pitch and roll). The task's model, the QV1 base model, is
// handed to the task manager and never run.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task::qv1::zd_task_qv1_t1_test_parallel_ankle {

// "ankle position = \n" and a line of the four angles, each rounded to one decimal (ties to
// even) and written as Python writes floats: " 1.2 -4.6 7.0 0.0\n".
std::string ankle_position_record(double left_pitch, double left_roll, double right_pitch,
                                  double right_roll);
// Writes the record to standard output.
void print_ankle_position(const std::string& record);

namespace detail {
template <class T>
auto& deref(T& v) {
  if constexpr (requires { *v; }) {
    return *v;
  } else {
    return v;
  }
}

// The argument type of a solver's `forward(const P&) const`.
template <class C, class R, class P>
P forward_argument(R (C::*)(const P&) const);

// (pitch, roll) and their rates and torques from one ankle's "up" and "lower" actuator values,
// through either solver interface: the linkage solvers' keyword records, or a pair of slots
// (first slot "up" and pitch, second slot "lower" and roll).
template <class Solver>
std::array<std::array<double, 2>, 3> ankle_forward(const Solver& solver,
                                                   const std::array<double, 2>& position,
                                                   const std::array<double, 2>& velocity,
                                                   const std::array<double, 2>& torque) {
  if constexpr (requires { solver.forward(algorithm::qv1::UpperLowerActuators{}); }) {
    const algorithm::qv1::AnkleJoints j = solver.forward({
        .joint_position_up_deg = position[0],
        .joint_position_lower_deg = position[1],
        .joint_velocity_up_deg = velocity[0],
        .joint_velocity_lower_deg = velocity[1],
        .joint_torque_up = torque[0],
        .joint_torque_lower = torque[1],
    });
    return {{{j.ankle_position_pitch_deg, j.ankle_position_roll_deg},
             {j.ankle_velocity_pitch_deg, j.ankle_velocity_roll_deg},
             {j.ankle_torque_pitch, j.ankle_torque_roll}}};
  } else {
    using Pair = decltype(forward_argument(&Solver::forward));
    Pair in{};
    in.position = {position[0], position[1]};
    in.velocity = {velocity[0], velocity[1]};
    in.torque = {torque[0], torque[1]};
    const Pair out = solver.forward(in);
    return {{{out.position[0], out.position[1]},
             {out.velocity[0], out.velocity[1]},
             {out.torque[0], out.torque[1]}}};
  }
}
}  // namespace detail

template <class Robot>
FunctionResult task_test_parallel_ankle_function_legacy(Robot& self) {
  // Working copies: the robot's own vectors stay as measured.
  std::vector<double> position(std::begin(self.joint_group_measured_position),
                               std::end(self.joint_group_measured_position));
  std::vector<double> velocity(std::begin(self.joint_group_measured_velocity),
                               std::end(self.joint_group_measured_velocity));
  std::vector<double> kinetic(std::begin(self.joint_group_measured_kinetic),
                              std::end(self.joint_group_measured_kinetic));
  const auto convert = [&](const auto& solver, std::size_t up, std::size_t lower) {
    const auto j = detail::ankle_forward(
        solver, {self.joint_group_measured_position[up], self.joint_group_measured_position[lower]},
        {self.joint_group_measured_velocity[up], self.joint_group_measured_velocity[lower]},
        {self.joint_group_measured_kinetic[up], self.joint_group_measured_kinetic[lower]});
    position[up] = j[0][0];
    position[lower] = j[0][1];
    velocity[up] = j[1][0];
    velocity[lower] = j[1][1];
    kinetic[up] = j[2][0];
    kinetic[lower] = j[2][1];
  };
  convert(detail::deref(self.parallel_ankle_left), 4, 5);
  convert(detail::deref(self.parallel_ankle_right), 10, 11);
  print_ankle_position(ankle_position_record(position[4], position[5], position[10], position[11]));
  return FunctionResult::SUCCESS;
}

template <class Robot>
FunctionResult task_test_parallel_ankle_function_zenoh(Robot&) {
  return FunctionResult::SUCCESS;
}

template <class Robot>
TaskTicks task_test_parallel_ankle_ticks(Robot& self) {
  return {[&self](const std::shared_ptr<void>&) {
            return task_test_parallel_ankle_function_legacy(self);
          },
          [&self](const std::shared_ptr<void>&) {
            return task_test_parallel_ankle_function_zenoh(self);
          }};
}

// Adds the task to the task list, with the tick `ticks` binds for it.
template <class Robot>
FunctionResult add_task_test_parallel_ankle(Robot& self, const TaskTickTable& ticks,
                                            TaskFunctionType type = TaskFunctionType::LEGACY) {
  register_task(
      self,
      {.id = menu::TaskMenuQV1::TASK_TEST_PARALLEL_ANKLE,
       .name = "test_parallel_ankle",
       .make_model =
           [] { return std::make_shared<algorithm::qv1::AlgorithmQV1BaseControlModel>(); },
       .ticks = ticks.find(menu::TaskMenuQV1::TASK_TEST_PARALLEL_ANKLE)},
      type);
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv1::zd_task_qv1_t1_test_parallel_ankle
