// Baseline: a 6x32 Jacobian times a joint velocity, the size of one arm task per tick.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>

static void BM_JacobianTimesVelocity(benchmark::State& state) {
  const Eigen::MatrixXd J = Eigen::MatrixXd::Random(6, 32);
  const Eigen::VectorXd v = Eigen::VectorXd::Random(32);
  for (auto _ : state) {
    Eigen::VectorXd twist = J * v;
    benchmark::DoNotOptimize(twist.data());
  }
}
BENCHMARK(BM_JacobianTimesVelocity);
BENCHMARK_MAIN();
