/*
 * Drives a dual-arm model through a timed loop: demo_targets turns elapsed time into two hand
 * poses, the model solves them for the arm joints, and the result goes to the viewer and standard
 * output. The command line is parsed before the model is built, and the viewer has to be running
 * before its two named frames can be created and moved. The model's own rate and dt set both the
 * pace and the time step.
 */
#include "velmora_qvx/end_effector/end_effector_demo.hpp"

#include <cmath>
#include <exception>
#include <iostream>
#include <numbers>

#include <fmt/format.h>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/viewer/shapes.hpp"
#include "velmora_qvx/viewer/visualizer.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_qvx::end_effector {

namespace {

// `y` is the centre of the circle, not the hand's position: with y = 0.2 and t = 0 the point is
// (0.3, 0.3, 0.2).
Eigen::Matrix4d target(double z, double y, double t) {
  Eigen::Matrix4d m;
  // Rotation about the torso's y axis by z; the point runs on a circle of 0.1 m in x = 0.3 m.
  m << std::cos(z), 0, std::sin(z), 0.3,                            //
      0, 1, 0, y + 0.1 * std::cos(2.0 * t),                         //
      -std::sin(z), 0, std::cos(z), 0.2 + 0.1 * std::sin(2.0 * t),  //
      0, 0, 0, 1;
  return m;
}

}  // namespace

// The angle swings 10 degrees either side of -90, so it stays within -100 to -80. Both hands share
// angle and phase, which keeps them 0.4 m apart in y. One round takes pi seconds, about 157 cycles
// at 50 Hz.
std::pair<Eigen::Matrix4d, Eigen::Matrix4d> demo_targets(double t) {
  // Degrees to radians as a multiplication by pi, then a division by 180.
  const double z = (10 * std::sin(2.0 * t) + -90) * std::numbers::pi / 180;
  return {target(z, 0.2, t), target(z, -0.2, t)};
}

// Fixed eight decimals with single spaces between values; an empty vector gives "[]".
std::string arm_text(const Eigen::VectorXd& q) {
  std::string text = "[";
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("{:.8f}", q[i]);
  }
  return text + "]";
}

int end_effector_demo_main(
    int argc, char** argv, const std::string& program,
    const std::function<std::unique_ptr<DualArmEndEffector>(const std::string& urdf_path)>&
        make_model) {
  velmora_core::ProgramOptions app(
      "Dual-arm end-effector demonstration (" + program +
      "): two hand targets circle in front of the torso while their orientation swings; one "
      "inverse-kinematics step per cycle at 50 Hz, and each cycle prints the 14 arm joint "
      "values (radians).\n"
      "The robot and the two target frames are drawn in the meshcat 3-D viewer, whose address "
      "on 127.0.0.1 is printed at the start (ports: VELMORA_VIEWER_ZMQ_PORT, "
      "VELMORA_VIEWER_WEB_PORT; a free port each by default). Exit status 1 when the viewer "
      "cannot be set up.");
  // Looked up before parsing so that it can serve as the default that --urdf overwrites.
  std::string urdf_path =
      velmora_robot_descriptions::find_robot_description("QV1T2").urdf_path.string();
  std::optional<long> cycles;
  app.add_option("--urdf", urdf_path,
                 "URDF of a QV1-layout robot (default: the installed QV1T2 description)");
  app.add_option("--cycles", cycles, "stop after this many cycles (default: run until stopped)")
      ->check(velmora_core::positive_number());
  // A status here ends the program before a model or viewer exists.
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  const std::unique_ptr<DualArmEndEffector> model = make_model(urdf_path);
  const auto& robot = model->robot();
  const auto viz =
      viewer::start_meshcat_visualizer(robot.model, &robot.collision_model, &robot.visual_model);
  if (!viz) {
    std::cout << "Meshcat visualizer not started" << std::endl;
    return 1;
  }
  viz->display(model->q());
  auto& scene = viz->viewer();
  try {
    viewer::shapes::frame(scene, "left_ee_transform_target", {.opacity = 1.0});
    viewer::shapes::frame(scene, "right_ee_transform_target", {.opacity = 1.0});
    std::cout << "Meshcat frames created successfully" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Error creating Meshcat frames: " << e.what() << std::endl;
    return 1;
  }

  double t = 0.0;
  // Without --cycles the first test is already true, so the count is not consulted and the loop
  // has no end of its own.
  for (long cycle = 0; !cycles || cycle < *cycles; ++cycle) {
    const auto [left_target, right_target] = demo_targets(t);
    const Eigen::VectorXd target_q = model->inverse_kinematics(left_target, right_target);
    // The targets go to the viewer as they went to the solver: no change of frame.
    scene.set_transform("left_ee_transform_target", left_target);
    scene.set_transform("right_ee_transform_target", right_target);
    std::cout << arm_text(target_q) << std::endl;
    viz->display(model->q());
    // Sleeping comes last, so the solving and drawing above count towards the period instead of
    // lengthening it.
    model->rate.sleep();
    // Nominal time: late cycles slow the targets down instead of making them jump.
    t += model->dt;
  }
  return 0;
}

}  // namespace velmora_qvx::end_effector
