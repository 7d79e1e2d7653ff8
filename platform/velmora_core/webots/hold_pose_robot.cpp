/*
 * Fills the robot frame's names and counts from the simulator's motor list and sets an all-zero
 * target. Joints, position sensors and targets share that list's order.
 */
#include "velmora_core/webots/hold_pose_robot.hpp"

namespace velmora_core::webots {

HoldPoseRobot::HoldPoseRobot(double sim_dt, std::shared_ptr<SimBackend> simulator)
    : WebotsRobot(sim_dt, std::move(simulator)) {
  // The accessor needs this->, since the parameter of the same name hides it and has already been
  // moved from.
  robot_name = this->simulator().robot_name();
  joints_name = this->simulator().motor_names();
  num_of_joints = static_cast<int>(joints_name.size());
  for (const auto& name : joints_name) joint_position_sensors_name.push_back(name + "_sensor");
  num_of_joint_position_sensors = num_of_joints;
  imus_name = {"inertial unit"};
  gyros_name = {"gyro"};
  accelerometers_name = {"accelerometer"};
  num_of_imus = num_of_gyros = num_of_accelerometers = 1;
  joint_pd_control_target = Eigen::VectorXd::Zero(num_of_joints);
}

}  // namespace velmora_core::webots
