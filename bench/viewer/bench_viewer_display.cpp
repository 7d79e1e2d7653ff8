// One display of the QV1 T1 in meshcat's real server (loopback): what the robot server's tick
// pays for each update_display when `visualize` is set, against its 2.5 ms period at 400 Hz.
#include <benchmark/benchmark.h>

#include <pinocchio/multibody/geometry.hpp>

#include "velmora_qvx/viewer/visualizer.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

namespace {

void BM_DisplayQv1T1(benchmark::State& state) {
  const auto robot = velmora_robot_descriptions::loaders::load_robot_description("QV1T1");
  velmora_qvx::viewer::MeshcatVisualizer viz(robot.model, &robot.collision_model,
                                             &robot.visual_model);
  viz.initViewer(velmora_qvx::viewer::ViewerSettings::from_environment(), true);
  Eigen::VectorXd q = robot.q0;
  double angle = 0.0;
  for (auto _ : state) {
    q.setConstant(0.1 * std::sin(angle += 0.01));
    viz.display(q);
  }
  state.counters["geometries"] = static_cast<double>(robot.visual_model.geometryObjects.size());
}
BENCHMARK(BM_DisplayQv1T1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
