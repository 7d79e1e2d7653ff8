// Replays a recorded leg-joint and IMU log through the base state estimator, offline, and writes
// the estimated base velocity and height per sample for inspection.
#include "velmora_core/program_options.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/estimator.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/replay.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/tool.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  namespace se = velmora_qvx::algorithm::qv1::state_estimator;
  velmora_core::ProgramOptions app{"Replay a recorded log through the base state estimator"};
  std::string urdf_path;
  std::string txt_path;
  std::string out_prefix = "estimator_replay";
  app.add_option("--urdf", urdf_path,
                 "lower-limb URDF of the robot (default: the QV1LowerLimb description)");
  // With a level base at rest, the estimator negates (0, 0, -9.81) and subtracts 9.81 from z,
  // giving zero acceleration; a log with +9.81 would give -19.62 instead.
  app.add_option("--log", txt_path,
                 "recorded log: 46 whitespace-separated columns per sample; columns 43-45 the "
                 "acceleration in m/s² with gravity's sign, as the robot publishes it "
                 "((0, 0, -9.81) at rest)")
      ->required();
  app.add_option("--out", out_prefix, "output prefix: <out>.csv and the gnuplot script <out>.gp")
      ->capture_default_str();
  // A returned status ends the program here with that exit code, before any input is read.
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  try {
    // An empty path stands for an option not given; the lookup sits inside the try so that its
    // exceptions are reported too.
    if (urdf_path.empty()) {
      urdf_path =
          velmora_robot_descriptions::find_robot_description("QV1LowerLimb").urdf_path.string();
    }
    const auto model = se::read_urdf(urdf_path);
    const se::RobotDataLog robot_data = se::read_txt(txt_path);
    // The log is replayed at the estimator's default period, whatever its recording rate.
    se::Estimator state_estimator(model);
    // Stance flags, foot wrenches and the filter's covariance carry over between cycles, so each
    // result depends on the samples before it. With the default 0.0025 s period, 2 m/s² adds 0.005
    // m/s to the predicted velocity per cycle.
    const se::ReplaySeries series = se::replay(state_estimator, robot_data);
    // Reached only once the whole replay has succeeded; an exception before this skips the
    // writing.
    se::write_series(series, out_prefix);
    std::cout << "replayed " << series.x_vel.size() << " samples into " << out_prefix
              << ".csv; render with: gnuplot " << out_prefix << ".gp" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "estimator replay: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
