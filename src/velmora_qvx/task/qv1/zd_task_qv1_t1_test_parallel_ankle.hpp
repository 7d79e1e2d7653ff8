// A diagnostic task for the QV1 revisions with parallel ankles: each tick converts both ankles'
// actuator readings to pitch and roll with the robot's own solvers and prints the four angles on
// standard output. It commands nothing and changes nothing on the robot.
//
// The robot provides: `joint_group_measured_position`, `joint_group_measured_velocity`,
// `joint_group_measured_kinetic` (joint space: the ankles' "up" actuators at 4 and 10, "lower"
// at 5 and 11), `parallel_ankle_left` and `parallel_ankle_right` (objects or pointers with
// `forward`), `algorithm_test_parallel_ankle_model` (never run) and `task_ticks`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velmora_qvx/algorithm/qv1/linkage_solvers.hpp"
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
    const algorithm::qv1::AnkleJoints j = solver.forward({
        .joint_position_up_deg = self.joint_group_measured_position[up],
        .joint_position_lower_deg = self.joint_group_measured_position[lower],
        .joint_velocity_up_deg = self.joint_group_measured_velocity[up],
        .joint_velocity_lower_deg = self.joint_group_measured_velocity[lower],
        .joint_torque_up = self.joint_group_measured_kinetic[up],
        .joint_torque_lower = self.joint_group_measured_kinetic[lower],
    });
    position[up] = j.ankle_position_pitch_deg;
    position[lower] = j.ankle_position_roll_deg;
    velocity[up] = j.ankle_velocity_pitch_deg;
    velocity[lower] = j.ankle_velocity_roll_deg;
    kinetic[up] = j.ankle_torque_pitch;
    kinetic[lower] = j.ankle_torque_roll;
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
  return {[&self] { return task_test_parallel_ankle_function_legacy(self); },
          [&self] { return task_test_parallel_ankle_function_zenoh(self); }};
}

// Adds the task to the task list.
template <class Robot>
FunctionResult add_task_test_parallel_ankle(Robot& self,
                                            TaskFunctionType type = TaskFunctionType::LEGACY) {
  using Model = typename decltype(self.algorithm_test_parallel_ankle_model)::element_type;
  return register_task(
      self,
      {.id = menu::TaskMenuQV1::TASK_TEST_PARALLEL_ANKLE,
       .name = "test_parallel_ankle",
       .make_model =
           [&self] {
             self.algorithm_test_parallel_ankle_model = std::make_shared<Model>();
             return std::shared_ptr<void>(self.algorithm_test_parallel_ankle_model);
           },
       .ticks = self.task_ticks.find(menu::TaskMenuQV1::TASK_TEST_PARALLEL_ANKLE)},
      type);
}

}  // namespace velmora_qvx::task::qv1::zd_task_qv1_t1_test_parallel_ankle
