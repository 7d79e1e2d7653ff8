// One control-model tick per iteration: a stand controller tick, the nohla walker's policy
// tick (observation, encoder, actor) and hold tick, a gait generator step and the CPG-stack
// walkers' policy tick per variant and hold tick. The walker runs networks of a realistic size
// (actor 321-512-256-128-23, encoder 3600-256-128-4, ELU between layers) with random weights, on
// one intra-op thread as in the control loop. Counters:
//   allocs_per_tick    heap allocations inside the timed loop, per tick
//   policy_period_use  the policy tick's time as a fraction of the 10 ms policy period
// and a one-layer row pass over weights of three sizes (the rate at which it reads them).
#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "random_script_mlp.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/nn/dense_mlp.hpp"
#include "velmora_core/nn/script_network.hpp"
#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"
#include "velmora_qvx/algorithm/gait_generator.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_rl_walk.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_stand.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora_qvx::algorithm;
using velmora_core::AlgorithmStage;

void allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(velmora_bench::allocations() - before),
                         benchmark::Counter::kAvgIterations);
}

// A stand tick of the whole-body QV1 controller, over whole sequences (switch-on, capture, 200
// move ticks, finish, hold); its progress lines are silenced.
void BM_StandTick(benchmark::State& state) {
  velmora_core::Logger::instance().state = velmora_core::Logger::STATE_OFF;
  qv1::AlgorithmQV1StandControlModel model({.dt = 0.01});
  const std::vector<double> q(32, 0.1);
  velmora_core::StandCommand out;
  model.run({.joint_measured_position_urdf = q, .joint_measured_velocity_urdf = q}, out);
  const std::size_t before = velmora_bench::allocations();
  for (auto _ : state) {
    if (model.stage == AlgorithmStage::STAGE_FINISH) model.stage = AlgorithmStage::STAGE_INIT;
    model.run({.joint_measured_position_urdf = q, .joint_measured_velocity_urdf = q}, out);
    benchmark::DoNotOptimize(out.joint_pd_control_target.data());
  }
  allocations(state, before);
  velmora_core::Logger::instance().state = velmora_core::Logger::STATE_ON;
}
BENCHMARK(BM_StandTick);

using velmora_bench::save_random_mlp;

struct WalkerRig {
  fs::path dir = fs::temp_directory_path() / ("velmora_bench_walker_" + std::to_string(::getpid()));
  std::unique_ptr<qv1::nohla::AlgorithmQV1NohlaRLWalkControlModel> walker;
  std::vector<double> q, dq;
  velmora_core::WalkCommand out;

  explicit WalkerRig(int decimation) {
    at::set_num_threads(1);
    torch::manual_seed(3);
    save_random_mlp(dir / "qv1/nohla/actor.pt", {321, 512, 256, 128, 23});
    save_random_mlp(dir / "qv1/nohla/encoder.pt", {3600, 256, 128, 4});
    walker = std::make_unique<qv1::nohla::AlgorithmQV1NohlaRLWalkControlModel>(
        NohlaWalkSettings{.dt = 0.01 / decimation, .warmup_period = 0.0, .network_directory = dir});
    fs::remove_all(dir);
    q.assign(walker->joint_default_position.begin(), walker->joint_default_position.end());
    dq.assign(23, 0.1);
    tick();  // the warm-up
  }
  velmora_core::WalkMeasurement measurement() {
    return {.joint_measured_position_urdf = q,
            .joint_measured_velocity_urdf = dq,
            .init_output = walker->joint_default_position,
            .commands = {0.3, 0.0, 0.1}};
  }
  void tick() { walker->run(measurement(), out); }
};

// A policy tick: dead band, buffers, encoder window and pass, observation, actor pass, targets.
void BM_WalkerPolicyTick(benchmark::State& state) {
  WalkerRig rig(1);
  const std::size_t before = velmora_bench::allocations();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rig.tick();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(rig.out.joint_pd_control_target.data());
  }
  allocations(state, before);
  state.counters["policy_period_use"] =
      benchmark::Counter(seconds / 0.01, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WalkerPolicyTick)->Unit(benchmark::kMicrosecond);

// One pass of networks of the walkers' size on one thread: an actor 490-512-256-128-12 and an
// encoder 150-256-128-4 (arg 1: the nohla walker's 321-512-256-128-23 and 3600-256-128-4).
// "torch" is the module's own forward, whose time is mostly the BLAS underneath (run with
// LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/blas for the reference BLAS, .../openblas-pthread for
// OpenBLAS; Debian's libblas.so.3 alternative picks one); "rows" is the walkers' path
// (ScriptNetwork, which runs a plain layer stack one row at a time on its own copy of the weights).
void BM_WalkerSizeMlp(benchmark::State& state) {
  at::set_num_threads(1);
  torch::manual_seed(5);
  const bool nohla = state.range(0) == 1;
  const bool rows = state.range(1) == 1;
  const std::vector<int64_t> actor_sizes = nohla ? std::vector<int64_t>{321, 512, 256, 128, 23}
                                                 : std::vector<int64_t>{490, 512, 256, 128, 12};
  const std::vector<int64_t> encoder_sizes =
      nohla ? std::vector<int64_t>{3600, 256, 128, 4} : std::vector<int64_t>{150, 256, 128, 4};
  state.SetLabel(rows ? "rows" : "torch");
  const fs::path dir =
      fs::temp_directory_path() / ("velmora_bench_mlp_" + std::to_string(::getpid()));
  save_random_mlp(dir / "actor.pt", actor_sizes);
  save_random_mlp(dir / "encoder.pt", encoder_sizes);
  auto actor = torch::jit::load((dir / "actor.pt").string());
  auto encoder = torch::jit::load((dir / "encoder.pt").string());
  auto actor_rows = velmora_core::nn::ScriptNetwork::load(dir / "actor.pt", actor_sizes.front(),
                                                          actor_sizes.back());
  auto encoder_rows = velmora_core::nn::ScriptNetwork::load(
      dir / "encoder.pt", encoder_sizes.front(), encoder_sizes.back());
  fs::remove_all(dir);
  const auto obs = torch::randn({1, actor_sizes.front()});
  const auto history = torch::randn({1, encoder_sizes.front()});
  std::vector<float> action(actor_sizes.back()), latent(encoder_sizes.back());
  std::string error;
  c10::InferenceMode guard;
  const std::size_t before = velmora_bench::allocations();
  for (auto _ : state) {
    if (rows) {
      encoder_rows.forward(
          {history.data_ptr<float>(), static_cast<std::size_t>(encoder_sizes.front())}, latent,
          error);
      actor_rows.forward({obs.data_ptr<float>(), static_cast<std::size_t>(actor_sizes.front())},
                         action, error);
      benchmark::DoNotOptimize(latent.data());
      benchmark::DoNotOptimize(action.data());
    } else {
      auto l = encoder.forward({history}).toTensor();
      auto a = actor.forward({obs}).toTensor();
      benchmark::DoNotOptimize(l.data_ptr());
      benchmark::DoNotOptimize(a.data_ptr());
    }
  }
  allocations(state, before);
}
BENCHMARK(BM_WalkerSizeMlp)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

// One row through one fully connected layer (1024 inputs, no activation) whose float32 weights
// take the argument's KiB: 256 KiB stay in a core's L2 cache, 5 MiB (the size of the nohla
// walker's two networks) in the shared L3 cache, 64 MiB only in memory. bytes_per_second is the
// rate the weights are read at: the same rate at every size would mean the pass is bound by its
// arithmetic; a rate that falls with the size means it waits on the cache or memory holding
// the weights, and that rate is the bound of a pass over that many weights.
void BM_DenseRowBandwidth(benchmark::State& state) {
  const std::int64_t bytes = state.range(0) << 10;
  constexpr Eigen::Index kInputs = 1024;
  const Eigen::Index outputs = bytes / (Eigen::Index{sizeof(float)} * kInputs);
  std::vector<velmora_core::nn::DenseMlp::Layer> layers(1);
  layers[0].weight = velmora_core::nn::DenseMlp::Matrix::Random(outputs, kInputs);
  layers[0].bias = Eigen::VectorXf::Zero(outputs);
  velmora_core::nn::DenseMlp mlp(std::move(layers));
  const std::vector<float> input(kInputs, 0.5f);
  std::vector<float> output(static_cast<std::size_t>(outputs));
  for (auto _ : state) {
    mlp.forward(input, output);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_DenseRowBandwidth)->Arg(256)->Arg(5 << 10)->Arg(64 << 10);

// A hold tick at a 400 Hz control rate (decimation 4): three of every four control ticks.
void BM_WalkerHoldTick(benchmark::State& state) {
  WalkerRig rig(4);
  rig.tick();  // a policy tick; the next three hold
  const std::size_t before = velmora_bench::allocations();
  for (auto _ : state) {
    if (rig.walker->decimation_count % 4 == 0) rig.walker->decimation_count += 1;
    rig.tick();
    benchmark::DoNotOptimize(rig.out.joint_pd_control_target.data());
  }
  allocations(state, before);
}
BENCHMARK(BM_WalkerHoldTick);

// One gait generator step of the walkers' generator (one environment, two feet, walking).
void BM_GaitGeneratorStep(benchmark::State& state) {
  GaitGenerator gait(
      {.num_envs = 1, .num_feet = 2, .dt = 0.02, .frequency = 1.25, .device = "cpu"});
  gait.set_walk_pattern();
  GaitBatch<float> x;
  gait.get_x_norm(all_envs, x);
  const std::size_t before = velmora_bench::allocations();
  for (auto _ : state) {
    gait.step();
    gait.get_x_norm(all_envs, x);
    benchmark::DoNotOptimize(x.values.data());
  }
  allocations(state, before);
}
BENCHMARK(BM_GaitGeneratorStep);

// A CPG-stack walker's policy tick per variant (gait steps, dead band, patterns, frame and
// stack, actor pass, clip, targets), with an actor of a realistic size (stack-512-256-128-n, ELU
// between layers, random weights) on one intra-op thread; policy_period_use is the share of the
// 20 ms policy period.
void BM_CpgStackPolicyTick(benchmark::State& state) {
  at::set_num_threads(1);
  torch::manual_seed(9);
  const auto& variant = *cpg_stack_variants()[state.range(0)];
  state.SetLabel(variant.module);
  const int n = static_cast<int>(variant.robot_joints.size());
  const int stack = 10 * (9 + 3 * n + 4);
  const fs::path dir =
      fs::temp_directory_path() / ("velmora_bench_cpg_" + std::to_string(::getpid()));
  save_random_mlp(dir / variant.model_dir / variant.default_model_file, {stack, 512, 256, 128, n});
  CpgStackWalkerOf walker(variant, {.dt = 0.02, .warmup_period = 0.0, .network_directory = dir});
  const std::vector<double> q(walker.joint_default_position.begin(),
                              walker.joint_default_position.end());
  const std::vector<double> dq(n, 0.1);
  velmora_core::WalkCommand out;
  const velmora_core::WalkMeasurement m{.joint_measured_position_urdf = q,
                                        .joint_measured_velocity_urdf = dq,
                                        .init_output = q,
                                        .commands = {0.3, 0.0, 0.1}};
  walker.run(m, out);  // the warm-up loads the actor
  fs::remove_all(dir);
  walker.run(m, out);  // the first policy tick seeds the action
  const std::size_t before = velmora_bench::allocations();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    walker.run(m, out);  // decimation 1: every call a policy tick
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(out.joint_pd_control_target.data());
  }
  allocations(state, before);
  state.counters["policy_period_use"] =
      benchmark::Counter(seconds / 0.02, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CpgStackPolicyTick)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// A CPG-stack walker's hold tick (decimation 4 at a 200 Hz control rate).
void BM_CpgStackHoldTick(benchmark::State& state) {
  at::set_num_threads(1);
  const auto& variant = kLowerLimbCpgStack;
  const fs::path dir =
      fs::temp_directory_path() / ("velmora_bench_cpg_hold_" + std::to_string(::getpid()));
  save_random_mlp(dir / variant.model_dir / variant.default_model_file, {490, 512, 256, 128, 12});
  CpgStackWalkerOf walker(variant, {.dt = 0.005, .warmup_period = 0.0, .network_directory = dir});
  const std::vector<double> q(walker.joint_default_position.begin(),
                              walker.joint_default_position.end());
  const std::vector<double> dq(12, 0.1);
  velmora_core::WalkCommand out;
  const velmora_core::WalkMeasurement m{.joint_measured_position_urdf = q,
                                        .joint_measured_velocity_urdf = dq};
  walker.run(m, out);
  fs::remove_all(dir);
  walker.run(m, out);  // a policy tick; the next three hold
  const std::size_t before = velmora_bench::allocations();
  for (auto _ : state) {
    if (walker.decimation_count % 4 == 0) walker.decimation_count += 1;
    walker.run(m, out);
    benchmark::DoNotOptimize(out.joint_pd_control_target.data());
  }
  allocations(state, before);
}
BENCHMARK(BM_CpgStackHoldTick);

}  // namespace

BENCHMARK_MAIN();
