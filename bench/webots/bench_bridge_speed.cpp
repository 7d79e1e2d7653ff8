// Speed of the simulation bridges on MuJoCo at 1 ms steps: one iteration is 0.1 s of simulated
// time; the counter sim_s_per_wall_s is the simulated time per second of wall time. Each bridge
// runs its STAND task, and each walking bridge also its (last) walking task, on stand-in networks
// made here (zero actors; the nowhla bridge's stand-in walkers and hip-roll actuator network).
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "velmora_core/webots/mujoco_backend.hpp"
#include "velmora_core/webots/sim_world.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_lower_limb.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nohla.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nowhla.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_simple.hpp"
#include "velmora_qvx/webots/qv2/zd_webots_qv2.hpp"
#include "velmora_qvx/webots/qvmini1/zd_webots_qvmini1.hpp"
#include "velmora_qvx/webots/qvtiny1/zd_webots_qvtiny1.hpp"
#include "velmora_qvx/webots/stand_in_walker.hpp"

namespace {

using namespace velmora_qvx::webots;
using velmora_core::webots::load_sim_world;
using velmora_core::webots::make_mujoco_backend;
using velmora_core::webots::SimBackend;

// The stand-in networks, in a folder removed when the program ends.
struct NetworkFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("bench_bridge_networks_" + std::to_string(::getpid()));
  NetworkFolder() { write_stand_in_networks(path); }
  ~NetworkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& networks() {
  static const NetworkFolder folder;
  return folder.path;
}

qv1::NowhlaBridgeOptions options() {
  qv1::NowhlaBridgeOptions o;
  o.network_directory = networks();
  o.stand_in_walkers = stand_in_walker_factory(networks());
  o.actuators.directory = networks() / "actuators";
  return o;
}

using Make = std::function<std::unique_ptr<SimBridge>(std::shared_ptr<SimBackend>)>;

void BM_BridgeSpeed(benchmark::State& state, std::string world, Make make, bool walking) {
  auto bridge = make(make_mujoco_backend(load_sim_world(world)));
  bridge->console = [](const std::string&) {};
  if (walking)
    bridge->task_selected = bridge->task_assigned = static_cast<int>(bridge->tasks.size()) - 1;
  if (!bridge->start()) {
    state.SkipWithError(bridge->last_error().c_str());
    return;
  }
  for (auto _ : state) {
    for (int s = 0; s < 100; ++s) {
      if (!bridge->step()) {
        state.SkipWithError(bridge->last_error().c_str());
        return;
      }
    }
  }
  state.counters["sim_s_per_wall_s"] = benchmark::Counter(
      0.1 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const int registered = [] {
  struct Row {
    const char* name;
    const char* world;
    Make make;
    bool walking;
  };
  const Row rows[] = {
      {"WebotsQV1", "QV1", [](auto w) { return std::make_unique<qv1::WebotsQV1>(1, w); }, false},
      {"WebotsQV2", "QV2T1", [](auto w) { return std::make_unique<qv2::WebotsQV2>(1, w); }, false},
      {"WebotsQVMini1", "QVMini1",
       [](auto w) { return std::make_unique<qvmini1::WebotsQVMini1>(1, w); }, false},
      {"WebotsQVTiny1", "QVTiny1",
       [](auto w) { return std::make_unique<qvtiny1::WebotsQVTiny1>(1, w); }, false},
      {"WebotsQV1Simple", "QV1Simple",
       [](auto w) { return std::make_unique<qv1::WebotsQV1Simple>(1, w, options()); }, true},
      {"WebotsQV1LowerLimb", "QV1LowerLimb",
       [](auto w) { return std::make_unique<qv1::WebotsQV1LowerLimb>(1, w, options()); }, true},
      {"WebotsQV1Nohla", "QV1Nohla",
       [](auto w) { return std::make_unique<qv1::WebotsQV1Nohla>(1, w, options()); }, true},
      // The nowhla policies read training checkpoints, which no program here writes: stand-ins.
      {"WebotsQV1Nowhla", "QV1Nowhla",
       [](auto w) {
         auto o = options();
         o.walkers = o.stand_in_walkers;
         return std::make_unique<qv1::WebotsQV1Nowhla>(1, w, o);
       },
       true},
  };
  for (const auto& row : rows) {
    benchmark::RegisterBenchmark((std::string("BM_BridgeSpeed/") + row.name + "/STAND").c_str(),
                                 BM_BridgeSpeed, row.world, row.make, false)
        ->Unit(benchmark::kMillisecond);
    if (row.walking) {
      benchmark::RegisterBenchmark((std::string("BM_BridgeSpeed/") + row.name + "/walking").c_str(),
                                   BM_BridgeSpeed, row.world, row.make, true)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
