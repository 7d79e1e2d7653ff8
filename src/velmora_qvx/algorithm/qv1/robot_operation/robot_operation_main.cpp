// Self-test and demonstration of the arm operations on the QV1 T2 model: a joint move of both
// arms, then a dual-arm straight-line move of the hands from where the joint move left them,
// both played back in the 3-D viewer with the two targets marked.

#include <cmath>
#include <exception>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/robot_operation.hpp"
#include "velmora_qvx/viewer/shapes.hpp"
#include "velmora_qvx/viewer/visualizer.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace {

using velmora_qvx::algorithm::qv1::robot_operation::RobotOperation;

// Homogeneous pose with a rotation of z1 radians about the y axis and the translation (x, y, z) in
// its last column. At z1 = -pi/2, c is about 0 and s is -1, so the hand's x axis points along the
// parent's +z and its z axis along the parent's -x.
Eigen::Matrix4d hand_target(double z1, double x, double y, double z) {
  const double c = std::cos(z1);
  const double s = std::sin(z1);
  Eigen::Matrix4d m;
  m << c, 0, s, x,  //
      0, 1, 0, y,   //
      -s, 0, c, z,  //
      0, 0, 0, 1;
  return m;
}

// Gives the exit status; exceptions pass through to main. The straight-line move is planned from
// the joint move's last sample, so the two can be played back to back without a jump.
int run(const std::string& urdf_path) {
  RobotOperation robot("T2", urdf_path, 100);

  // Fourteen values are seven per arm, so indices 3 and 10 (7 + 3) are the same joint in each arm.
  const std::vector<double> zeros(14, 0.0);
  std::vector<double> target_positions(14, 0.0);
  target_positions[3] = -1.57;
  target_positions[10] = -1.57;
  // The step of 0.01 s is the inverse of the 100 given to the constructor. Playback waits on
  // robot.rate, so changing one without the other would show the motion at the wrong speed.
  const auto [result_positions, result_velocities] = robot.MoveJoints(
      zeros, zeros, zeros, target_positions, zeros, zeros, std::vector<double>(14, 0.5),
      std::vector<double>(14, 2.5), std::vector<double>(14, 5.0), 0.01);
  // Must come before back(), which is undefined on an empty vector.
  if (result_positions.empty()) {
    std::cerr << "The joint move returned no samples" << std::endl;
    return 1;
  }
  const std::vector<double>& last = result_positions.back();
  // The assignment to a VectorXd copies the mapped values, so q_now does not depend on the
  // sample's storage.
  const Eigen::VectorXd q_now = Eigen::Map<const Eigen::VectorXd>(last.data(), 14);
  // MoveLine gets both these start poses and q_now, and they must describe the same configuration.
  const auto [startpoint_l, startpoint_r] = robot.forward_kinematics(q_now);

  const double z1 = -90 * std::numbers::pi / 180;
  const Eigen::Matrix4d endpoint_l = hand_target(z1, 0.25, 0.2, 0.0);
  const Eigen::Matrix4d endpoint_r = hand_target(z1, 0.42, -0.1, 0.1);
  const auto result =
      robot.MoveLine(startpoint_l, endpoint_l, 0.0, 0.0, 0.1, 0.5, 0.1, startpoint_r, endpoint_r,
                     0.0, 0.0, 0.1, 0.5, 0.1, q_now, 0.01);
  if (result.is_error()) {
    std::cerr << "MoveLine should not return an error" << std::endl;
    return 1;
  }
  if (result.joints.empty()) {
    std::cerr << "MoveLine should return a list of joint positions" << std::endl;
    return 1;
  }
  std::cout << "MoveLine dual-arm test passed" << std::endl;

  const auto& model = robot.robot();
  const auto viz = velmora_qvx::viewer::start_meshcat_visualizer(
      model.model, &model.collision_model, &model.visual_model);
  // The planning part has already passed and printed so; from here on status 1 concerns the
  // viewer.
  if (!viz) {
    std::cout << "Meshcat visualizer not started" << std::endl;
    return 1;
  }
  viz->display(robot.q());
  auto& scene = viz->viewer();
  try {
    // The names are the keys that set_transform uses below to place the markers, so they must
    // match exactly.
    velmora_qvx::viewer::shapes::frame(scene, "left_ee_transform_target", {.opacity = 1.0});
    velmora_qvx::viewer::shapes::frame(scene, "right_ee_transform_target", {.opacity = 1.0});
    std::cout << "Meshcat frames created successfully" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Error creating Meshcat frames: " << e.what() << std::endl;
    return 1;
  }
  // The targets are given in the torso's frame: the markers carry them into the base's.
  scene.set_transform("left_ee_transform_target",
                      robot.get_transform("link_torso", "base") * endpoint_l);
  scene.set_transform("right_ee_transform_target",
                      robot.get_transform("link_torso", "base") * endpoint_r);

  // Both moves played back at the rate they were planned at, one sample per tick.
  const auto show = [&](const Eigen::VectorXd& arms) {
    // The first seven entries are the floating base (position, then quaternion). The arms fill
    // indices 13 to 26, and the other joints stay at zero. An all-zero quaternion would be no
    // rotation, hence the 1.0 below.
    Eigen::VectorXd q = Eigen::VectorXd::Zero(39);
    q[6] = 1.0;  // the floating base's identity orientation, scalar last
    q.segment(13, 14) = arms;
    viz->display(q);
    robot.rate.sleep();
  };
  // The joint move goes first because the line starts at its last sample.
  for (const auto& sample : result_positions) {
    show(Eigen::Map<const Eigen::VectorXd>(sample.data(), 14));
  }
  for (const auto& sample : result.joints) show(sample);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app(
      "Arm-operation self-test on the QV1 T2 model: a jerk-limited joint move of both arms "
      "(fourth joint of each arm to -1.57 rad), then a dual-arm straight-line move of the hands "
      "to two fixed poses; prints \"MoveLine dual-arm test passed\" when the straight-line move "
      "gives a non-empty list of joint vectors, and exits with status 1 otherwise.\n"
      "Then it marks the two targets in the meshcat 3-D viewer, whose address on 127.0.0.1 is "
      "printed (ports: VELMORA_VIEWER_ZMQ_PORT, VELMORA_VIEWER_WEB_PORT; a free port each by "
      "default), and plays both moves back there at 100 Hz. Exit status 1 when the viewer "
      "cannot be set up.");
  // The option writes into this string, so it keeps the installed path unless --urdf is given.
  std::string urdf_path =
      velmora_robot_descriptions::find_robot_description("QV1T2").urdf_path.string();
  app.add_option("--urdf", urdf_path,
                 "URDF of a QV1-layout robot (default: the installed QV1T2 description)");
  // A returned status ends the program before a robot is built.
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  try {
    return run(urdf_path);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
