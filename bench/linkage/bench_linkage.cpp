// Forward and inverse conversion per call for every linkage variant. A robot converts up to ten
// linkages every control tick, both ways. The counter allocs_per_call counts heap allocations
// made inside the timed loop; the hot path must make none.
#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"

#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t1.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t2.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t3.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_head_qv1_t2.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t1.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t3.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

using namespace velmora_qvx::algorithm::qv1;

// A few poses inside every variant's working range, cycled so no result can be hoisted.
constexpr std::array<std::array<double, 2>, 4> kAngles{
    {{5.0, -3.0}, {-12.0, 7.5}, {18.0, 2.0}, {-4.0, -15.0}}};

// Only the input type is named by the caller; Solver is deduced from the argument. The solver
// arrives already built, and the temporary passed in lives until this call returns, so its
// construction is neither timed nor counted.
template <class Actuators, class Solver>
void forward(benchmark::State& state, const Solver& solver) {
  std::size_t i = 0;
  // Read once before the loop, so the difference taken after it covers the iterations and not the
  // solver's setup.
  const std::size_t before = velmora_bench::allocations();
  for (auto _ : state) {
    // The index wraps at four: the sixth iteration has i = 5, and 5 % 4 = 1 picks {-12.0, 7.5}.
    const auto& a = kAngles[i++ % kAngles.size()];
    // Only the first two values change with the pose; the other four are the same in every
    // iteration.
    Actuators actuators{a[0], a[1], 10.0, -4.0, 1.5, 0.5};
    // The compiler must assume the input was changed here, so it cannot work out the conversion
    // ahead of time from the constants.
    benchmark::DoNotOptimize(actuators);
    auto result = solver.forward(actuators);
    benchmark::DoNotOptimize(result);
  }
  // kAvgIterations divides the total by the iteration count: 2000 allocations over 1000 iterations
  // show as 2, while a single one shows as 0.001, so even a one-off allocation keeps the figure
  // above zero.
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(velmora_bench::allocations() - before),
                         benchmark::Counter::kAvgIterations);
}

// The same measurement for the other direction. The pose pairs are used directly as joint values,
// not taken from a forward result, so the two benchmarks are independent and do not check a round
// trip.
template <class Joints, class Solver>
void inverse(benchmark::State& state, const Solver& solver) {
  std::size_t i = 0;
  const std::size_t before = velmora_bench::allocations();
  for (auto _ : state) {
    const auto& a = kAngles[i++ % kAngles.size()];
    Joints joints{a[0], a[1], 10.0, -4.0, 1.5, 0.5};
    benchmark::DoNotOptimize(joints);
    auto result = solver.inverse(joints);
    benchmark::DoNotOptimize(result);
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(velmora_bench::allocations() - before),
                         benchmark::Counter::kAvgIterations);
}

using zd_parallel_ankle_qv1_t1::ParallelAnkle;
namespace t2 = zd_parallel_ankle_qv1_t2;
namespace t3 = zd_parallel_ankle_qv1_t3;
using zd_parallel_head_qv1_t2::ParallelHead;
namespace wrist_t1 = zd_parallel_wrist_qv1_t1;
namespace wrist_t3 = zd_parallel_wrist_qv1_t3;

// The unqualified ParallelAnkle is the T1 class; T2 and T3 use the same class name and need their
// namespace alias.
void BM_AnkleT1Forward(benchmark::State& s) {
  forward<UpperLowerActuators>(s, ParallelAnkle("left"));
}
void BM_AnkleT1Inverse(benchmark::State& s) { inverse<AnkleJoints>(s, ParallelAnkle("left")); }
void BM_AnkleT2Forward(benchmark::State& s) {
  forward<UpperLowerActuators>(s, t2::ParallelAnkle("left"));
}
void BM_AnkleT2Inverse(benchmark::State& s) { inverse<AnkleJoints>(s, t2::ParallelAnkle("left")); }
void BM_AnkleT3Forward(benchmark::State& s) {
  forward<UpperLowerActuators>(s, t3::ParallelAnkle("left"));
}
void BM_AnkleT3Inverse(benchmark::State& s) { inverse<AnkleJoints>(s, t3::ParallelAnkle("left")); }
// The head solver takes no side and has its own actuator type, where ankles and wrists share
// UpperLowerActuators.
void BM_NeckT2Forward(benchmark::State& s) { forward<NeckActuators>(s, ParallelHead()); }
void BM_NeckT2Inverse(benchmark::State& s) { inverse<NeckJoints>(s, ParallelHead()); }
void BM_WristT1Forward(benchmark::State& s) {
  forward<UpperLowerActuators>(s, wrist_t1::ParallelWrist("left"));
}
void BM_WristT1Inverse(benchmark::State& s) {
  inverse<WristJoints>(s, wrist_t1::ParallelWrist("left"));
}
void BM_WristT3Forward(benchmark::State& s) {
  forward<UpperLowerActuators>(s, wrist_t3::ParallelWrist("left"));
}
void BM_WristT3Inverse(benchmark::State& s) {
  inverse<WristJoints>(s, wrist_t3::ParallelWrist("left"));
}

}  // namespace

// The function name becomes the benchmark's name, so --benchmark_filter=Inverse runs just the six
// inverse conversions.
BENCHMARK(BM_AnkleT1Forward);
BENCHMARK(BM_AnkleT1Inverse);
BENCHMARK(BM_AnkleT2Forward);
BENCHMARK(BM_AnkleT2Inverse);
BENCHMARK(BM_AnkleT3Forward);
BENCHMARK(BM_AnkleT3Inverse);
BENCHMARK(BM_NeckT2Forward);
BENCHMARK(BM_NeckT2Inverse);
BENCHMARK(BM_WristT1Forward);
BENCHMARK(BM_WristT1Inverse);
BENCHMARK(BM_WristT3Forward);
BENCHMARK(BM_WristT3Inverse);
BENCHMARK_MAIN();
