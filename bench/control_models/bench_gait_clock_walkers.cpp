// One tick of each gait-clock walking policy, with networks of their real sizes and random
// weights on one intra-op thread, as in the control loop:
//   nowhla walk   actor 80-512-256-128-20, encoder 150-512-256-128-4 (model_3500.pt)
//   nowhla stair  actor 201-512-256-128-20, the same encoder (model_1600.pt)
//   airtime       actor 39-512-256-128-10 (walk_model.pt); policy tick and hold tick
//   yq            TorchScript actor 898-512-256-128-21 at its full history; policy and hold tick
// Counters:
//   allocs_per_tick    heap allocations inside the timed loop, per tick
//   policy_period_use  the tick's time as a share of the 20 ms policy period of each policy
//                      (the nowhla bridge steps its policy every 20 simulator steps of 1 ms,
//                      the airtime network runs every 0.02 s, the yq clock advances 0.02 s)
#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "random_script_mlp.hpp"
#include "velmora_qvx/algorithm/qv1/nowhla/zd_algorithm_qv1_nowhla_rl_walk.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk.hpp"
#include "velmora_qvx/algorithm/qv1/yq/zd_algorithm_qv1_yq_rl_walk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora_qvx::algorithm::qv1;

constexpr double kPolicyPeriod = 0.02;  // s

fs::path scratch_dir(const char* name) {
  return fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
}

// The layout's parameters "<prefix>.<2k>.weight|bias" of an MLP with random weights.
void add_mlp(c10::Dict<std::string, at::Tensor>& p, const std::string& prefix,
             const std::vector<int64_t>& sizes) {
  for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
    const auto name = prefix + "." + std::to_string(2 * k);
    p.insert(name + ".weight",
             torch::randn({sizes[k + 1], sizes[k]}) / std::sqrt(static_cast<double>(sizes[k])));
    p.insert(name + ".bias", torch::zeros({sizes[k + 1]}));
  }
}

// A checkpoint of an actor-critic (and an encoder when `encoder_in` > 0) with random weights.
void save_checkpoint(const fs::path& file, int64_t actor_in, int64_t critic_in, int64_t actions,
                     int64_t encoder_in = 0) {
  fs::create_directories(file.parent_path());
  c10::Dict<std::string, at::Tensor> model;
  add_mlp(model, "actor", {actor_in, 512, 256, 128, actions});
  add_mlp(model, "critic", {critic_in, 512, 256, 128, 1});
  model.insert("std", torch::ones({actions}));
  c10::impl::GenericDict root(c10::StringType::get(), c10::AnyType::get());
  root.insert("model_state_dict", model);
  if (encoder_in > 0) {
    c10::Dict<std::string, at::Tensor> encoder;
    add_mlp(encoder, "encoder", {encoder_in, 512, 256, 128, 4});
    root.insert("encoder_state_dict", encoder);
  }
  const auto bytes = torch::jit::pickle_save(root);
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void report(benchmark::State& state, std::size_t allocations_before, double seconds) {
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(velmora_bench::allocations() - allocations_before),
                         benchmark::Counter::kAvgIterations);
  state.counters["policy_period_use"] =
      benchmark::Counter(seconds / kPolicyPeriod, benchmark::Counter::kAvgIterations);
}

// Times `tick` per iteration.
template <class Tick>
void timed_loop(benchmark::State& state, Tick tick) {
  const std::size_t before = velmora_bench::allocations();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tick();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  report(state, before, seconds);
}

// A nowhla policy tick (encoder histories and pass, observation, actor pass, clip, targets):
// 0 the walk policy, 1 the stair policy with its 121 height samples.
void BM_NowhlaPolicyTick(benchmark::State& state) {
  at::set_num_threads(1);
  at::manual_seed(11);
  const bool stair = state.range(0) == 1;
  state.SetLabel(stair ? "stair" : "walk");
  const auto file = scratch_dir("velmora_bench_nowhla") / "model.pt";
  save_checkpoint(file, stair ? 201 : 80, stair ? 205 : 521, 20, 150);
  std::unique_ptr<nowhla::AlgorithmQV1NowhlaRLWalkEncoderControlModel> model;
  const ACWalkSettings settings{.dt = kPolicyPeriod, .model_file_path = file};
  if (stair) {
    model = std::make_unique<nowhla::AlgorithmQV1NowhlaRLStairEncoderControlModel>(settings);
  } else {
    model = std::make_unique<nowhla::AlgorithmQV1NowhlaRLWalkEncoderControlModel>(settings);
  }
  model->gait_phase_ratio = &model->gait_phase_ratio_walk;
  const std::vector<double> q(model->joint_default_position.begin(),
                              model->joint_default_position.end());
  const std::vector<double> dq(20, 0.1);
  const std::vector<double> heights(121, 0.0);
  ACWalkMeasurement m{.init_output = q,
                      .commands = {0.3, 0.0, 0.1},
                      .base_measured_xyz_to_world = {0.0, 0.0, 0.9},
                      .base_measured_xyz_vel_to_world = {0.3, 0.0, 0.0},
                      .joint_measured_position_urdf = q,
                      .joint_measured_velocity_urdf = dq};
  if (stair) m.measured_surround_heights = std::span<const double>(heights);
  ACWalkCommand out;
  model->run(m, out);  // loads the checkpoint, starts the clock
  model->run(m, out);
  fs::remove_all(file.parent_path());
  timed_loop(state, [&] {
    model->run(m, out);
    benchmark::DoNotOptimize(out.joint_pd_control_target.data());
  });
}
BENCHMARK(BM_NowhlaPolicyTick)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

struct AirtimeRig {
  std::unique_ptr<simple::AlgorithmQV1SimpleRLAirtimeControlModel> model;
  std::vector<double> q, dq;
  velmora_core::WalkCommand out;
  velmora_core::WalkMeasurement m;

  explicit AirtimeRig(double decimation) {
    at::set_num_threads(1);
    at::manual_seed(13);
    const auto file = scratch_dir("velmora_bench_airtime") / "walk_model.pt";
    save_checkpoint(file, 39, 168, 10);
    model = std::make_unique<simple::AlgorithmQV1SimpleRLAirtimeControlModel>(
        simple::AirtimeWalkSettings{
            .dt = kPolicyPeriod / decimation, .decimation = decimation, .model_file_path = file});
    q.assign(model->joint_default_position.begin(), model->joint_default_position.end());
    dq.assign(10, 0.1);
    m = {.joint_measured_position_urdf = q,
         .joint_measured_velocity_urdf = dq,
         .commands = {0.3, 0.0, 0.1}};
    model->run(m, out);  // the warm-up loads the checkpoint
    fs::remove_all(file.parent_path());
    model->run(m, out);  // the first policy tick seeds the action
  }
};

// An airtime policy tick (decimation 1): observation, actor pass, per-joint clip, targets.
void BM_AirtimePolicyTick(benchmark::State& state) {
  AirtimeRig rig(1.0);
  timed_loop(state, [&] {
    rig.model->run(rig.m, rig.out);
    benchmark::DoNotOptimize(rig.out.joint_pd_control_target.data());
  });
}
BENCHMARK(BM_AirtimePolicyTick)->Unit(benchmark::kMicrosecond);

// An airtime hold tick (decimation 4).
void BM_AirtimeHoldTick(benchmark::State& state) {
  AirtimeRig rig(4.0);
  timed_loop(state, [&] {
    if (rig.model->decimation_count % 4 == 0) rig.model->decimation_count += 1;
    rig.model->run(rig.m, rig.out);
    benchmark::DoNotOptimize(rig.out.joint_pd_control_target.data());
  });
}
BENCHMARK(BM_AirtimeHoldTick);

struct YQRig {
  std::unique_ptr<yq::AlgorithmQV1YQRLWalkControlModel> model;
  std::vector<double> q, dq;
  velmora_core::WalkCommand out;
  yq::YQWalkMeasurement m;

  explicit YQRig(double decimation) {
    at::set_num_threads(1);
    at::manual_seed(17);
    const auto file = scratch_dir("velmora_bench_yq") / "yq_rl_walk.pt";
    velmora_bench::save_random_mlp(file, {898, 512, 256, 128, 21},
                                   velmora_bench::MlpInput::ZERO_PADDED);
    model = std::make_unique<yq::AlgorithmQV1YQRLWalkControlModel>(yq::YQWalkSettings{
        .dt = kPolicyPeriod, .decimation = decimation, .actor_model_file_path = file});
    q.assign(model->joint_default_position.begin(), model->joint_default_position.end());
    dq.assign(23, 0.1);
    m = {.joint_measured_position_urdf = q,
         .joint_measured_velocity_urdf = dq,
         .commands = {0.3, 0.0, 0.1},
         .base_rpy = {0.01, -0.02, 0.0},
         .base_ang_vel = {0.0, 0.0, 0.1}};
    // Fill the history: from the eleventh policy tick on the row has its full 898 values.
    for (int k = 0; k < 11 * static_cast<int>(decimation); ++k) model->run(m, out);
    fs::remove_all(file.parent_path());
  }
};

// A yq policy tick at the full history: frame, ring, row of 898, actor pass, clip, targets.
void BM_YQPolicyTick(benchmark::State& state) {
  YQRig rig(1.0);
  timed_loop(state, [&] {
    rig.model->run(rig.m, rig.out);
    benchmark::DoNotOptimize(rig.out.joint_pd_control_target.data());
  });
}
BENCHMARK(BM_YQPolicyTick)->Unit(benchmark::kMicrosecond);

// A yq hold tick (decimation 4).
void BM_YQHoldTick(benchmark::State& state) {
  YQRig rig(4.0);
  timed_loop(state, [&] {
    if (rig.model->decimation_count % 4 == 0) rig.model->decimation_count += 1;
    rig.model->run(rig.m, rig.out);
    benchmark::DoNotOptimize(rig.out.joint_pd_control_target.data());
  });
}
BENCHMARK(BM_YQHoldTick);

}  // namespace
