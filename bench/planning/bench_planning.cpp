// Per-step costs of arm motion planning: one trajectory-smoother step, one ruckig step, one
// Cartesian sample turned into joints by inverse kinematics, and a whole Cartesian plan. The
// counter allocs_per_call counts heap allocations (C++ and the Rust binding alike, through
// malloc) per iteration, to say what of this could run inside a control tick.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/robot_operation.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Every heap allocation of the process goes through malloc, calloc or realloc (operator new,
// Eigen's aligned allocator and Rust's global allocator included).
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc and calls it while it starts, before anything of this program is
// ready: replacing it there crashes the program before main. Its allocator counts through a
// hook instead, installed with the first counter. (GCC ships no header declaring it; the
// sanitizer's runtime exports it.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void count_allocation(const volatile void*, std::size_t) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void count_nothing(const volatile void*) {}
void start_counting() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(count_allocation, count_nothing) != 0;
  (void)installed;
}
}  // namespace
#else
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* malloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}
namespace {
void start_counting() {}
}  // namespace
#endif

namespace {

using namespace velmora_qvx::algorithm::qv1::robot_operation;
using velmora_qvx::sdk::PoseTarget;
using velmora_qvx::sdk::Robot;

class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), before_(start()) {}
  ~AllocationCounter() {
    state_.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(g_allocations - before_), benchmark::Counter::kAvgIterations);
  }

 private:
  static std::size_t start() {
    start_counting();
    return g_allocations;
  }
  benchmark::State& state_;
  std::size_t before_;
};

// One arm of the robot server: 7 axes at 0.005 s, alternating between two far targets so that
// every step is a working step; a new target is taken (and a trajectory calculated) about
// once per 400 steps.
void BM_SmootherStep(benchmark::State& state) {
  velmora_core::Logger::instance().state = velmora_core::Logger::STATE_OFF;  // its debug lines
  TrajectorySmoother smoother(7, 0.005);
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(7);
  const Eigen::VectorXd far = Eigen::VectorXd::Constant(7, 1.5);
  bool outward = true;
  AllocationCounter counter(state);
  for (auto _ : state) {
    if (!smoother.working() && smoother.targets().empty()) {
      smoother.set_target(outward ? far : zero, zero, zero);
      outward = !outward;
    }
    benchmark::DoNotOptimize(smoother.update());
  }
}
BENCHMARK(BM_SmootherStep);

// One raw ruckig cycle of 7 axes: update plus pass_to_input, restarted when a motion ends.
void BM_RuckigStep(benchmark::State& state) {
  namespace ruckig = velmora_ffi::ruckig;
  const std::size_t n = 7;
  ruckig::Ruckig generator(n, 0.005);
  ruckig::InputParameter input(n);
  ruckig::OutputParameter output(n);
  input.max_velocity.assign(n, 5.0);
  input.max_acceleration.assign(n, 10.0);
  input.max_jerk.assign(n, 50.0);
  double target = 1.5;
  AllocationCounter counter(state);
  for (auto _ : state) {
    if (generator.update(input, output) == ruckig::Result::Working) {
      output.pass_to_input(input);
    } else {
      input.target_position.assign(n, target = -target);
    }
    benchmark::DoNotOptimize(output.new_position.data());
  }
}
BENCHMARK(BM_RuckigStep);

// One sample of the jerk-limited normalised plan (the sequence restarted when it ends).
void BM_SCurvePlanSample(benchmark::State& state) {
  auto plan = s_curve_motion_plan(1.0, 0, 0, 0.5, 1.0, 5.0, 0.005);
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto value = plan.next();
    if (!value) plan = s_curve_motion_plan(1.0, 0, 0, 0.5, 1.0, 5.0, 0.005);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SCurvePlanSample);

// A whole Cartesian straight line of 0.3 m at the server's defaults (0.005 s per pose).
void BM_CartesianGenerate(benchmark::State& state) {
  CartesianTrajectoryGenerator generator;
  generator.max_velocity = 0.2;
  generator.max_acceleration = 0.5;
  generator.max_jerk = 2.0;
  Eigen::VectorXd start(7), target(7);
  start << 0.3, 0.2, 0.1, 0, 0, 0, 1;
  target << 0.4, 0.0, 0.3, 0, 0.3826834323650898, 0, 0.9238795325112867;
  std::size_t poses = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    const auto trajectory = generator.generate(start, target);
    poses = trajectory.size();
    benchmark::DoNotOptimize(trajectory.data());
  }
  state.counters["poses"] = static_cast<double>(poses);
}
BENCHMARK(BM_CartesianGenerate)->Unit(benchmark::kMicrosecond);

// The server's Cartesian step: one pose of a planned line handed to an inverse-kinematics
// context of the kinematic model (left arm), one step of 0.005 s.
void BM_CartesianStepWithIK(benchmark::State& state) {
  velmora_core::Logger::instance().state = velmora_core::Logger::STATE_OFF;
  Robot robot(velmora_qvx::sdk::testing::qv1_config());
  robot.set_q_real(velmora_qvx::sdk::testing::qv1_left_arm_bent());
  const Eigen::VectorXd start =
      velmora_qvx::sdk::testing::xyzquat(robot.forward_kinematics({"left_arm"})[0]);
  Eigen::VectorXd target = start;
  target.head<3>() += Eigen::Vector3d(0.05, -0.03, 0.04);
  CartesianTrajectoryGenerator generator;
  generator.max_velocity = 0.2;
  const auto poses = generator.generate(start, target);
  auto context = robot.make_inverse_kinematics_context({"left_arm"}, 1e-5);
  std::size_t i = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    context.set_targets({PoseTarget::xyzquat(poses[i])});
    benchmark::DoNotOptimize(context.step(0.005));
    i = (i + 1) % poses.size();
  }
  state.counters["poses"] = static_cast<double>(poses.size());
}
BENCHMARK(BM_CartesianStepWithIK)->Unit(benchmark::kMicrosecond);

// One sample of a dual-arm straight-line move: both hand targets built on the end-effector
// model and one inverse-kinematics step towards them.
void BM_MoveLineSample(benchmark::State& state) {
  const std::string urdf =
      velmora_robot_descriptions::find_robot_description("QV1T2").urdf_path.string();
  RobotOperation robot("T2", urdf, 200);
  Eigen::VectorXd q = Eigen::VectorXd::Zero(14);
  q[3] = -1.2;
  q[10] = -1.2;
  const auto [left, right] = robot.forward_kinematics(q);
  robot.resetq(q);
  Eigen::Matrix4d left_end = left, right_end = right;
  left_end(0, 3) += 0.05;
  right_end(2, 3) += 0.05;
  double a = 0.0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    Eigen::Matrix4d l = left, r = right;
    l.topRightCorner<3, 1>() += a * (left_end - left).topRightCorner<3, 1>();
    r.topRightCorner<3, 1>() += a * (right_end - right).topRightCorner<3, 1>();
    benchmark::DoNotOptimize(robot.inverse_kinematics(l, r));
    a = a >= 1.0 ? 0.0 : a + 0.01;
  }
}
BENCHMARK(BM_MoveLineSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
