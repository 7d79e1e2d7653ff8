// The motor service on loopback devices: how fast the polling thread goes round the devices,
// and how long a query takes over zenoh from a querier on the same machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "motor_rig.hpp"

namespace {

using velmora_qvx::sdk::motor::testing::AbsentIdProbers;
using velmora_qvx::sdk::motor::testing::MotorRig;
using velmora_qvx::sdk::motor::testing::Segment;
using namespace std::chrono_literals;

std::vector<Segment::Device> actuators(int count) {
  std::vector<Segment::Device> devices;
  for (int id = 1; id <= count; ++id) devices.push_back({id});
  return devices;
}

// One iteration is one polling pass: every device asked once, then the pause. Arguments:
// number of devices, pause in microseconds (8333 is the service's 1/120 s).
void BM_PollPass(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const double pause_s = static_cast<double>(state.range(1)) * 1e-6;
  MotorRig rig(actuators(devices), pause_s);
  rig.server->discover();
  rig.server->start();
  const auto first = rig.server->passes();
  while (rig.server->passes() < first + 3) std::this_thread::sleep_for(1ms);  // settle
  const auto start_passes = rig.server->passes();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto seen = rig.server->passes();
    while (rig.server->passes() == seen) std::this_thread::yield();
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double passes = static_cast<double>(rig.server->passes() - start_passes);
  rig.server->stop();
  state.counters["passes_per_s"] = passes / elapsed;
  state.counters["readings_per_s"] = passes * devices / elapsed;
}
BENCHMARK(BM_PollPass)
    ->Args({1, 8333})
    ->Args({8, 8333})
    ->Args({30, 8333})
    ->Args({30, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One read-back query (reading reply and status reply) or set-point query (status reply)
// over zenoh, with polling running.
void BM_QueryRoundTrip(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  MotorRig rig(actuators(8));
  rig.server->discover();
  rig.server->start();
  const std::vector<std::uint8_t> value{0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0};  // 1.5
  for (auto _ : state) {
    const auto replies =
        write ? rig.get("qv/motor/position/3", value) : rig.get("qv/motor/position/3");
    if (replies.all.empty()) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(replies);
  }
  rig.server->stop();
}
BENCHMARK(BM_QueryRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Polling while clients probe absent devices: each probe ("info" on an id no device has)
// waits out its whole reply time-out. Exchanges with different devices do not wait for each
// other, so the poll rate should hold. Argument: number of probing clients, each on its own
// thread and absent id. Counters: passes_per_s of the poll, probes_per_s of all clients.
void BM_PollWhileProbingAbsentIds(benchmark::State& state) {
  const int probers_count = static_cast<int>(state.range(0));
  MotorRig rig(actuators(12));
  rig.server->discover();
  rig.server->start();
  const auto first = rig.server->passes();
  while (rig.server->passes() < first + 3) std::this_thread::sleep_for(1ms);  // settle

  AbsentIdProbers probers(rig, probers_count);
  std::this_thread::sleep_for(100ms);  // every prober is waiting on its absent device
  const auto start_passes = rig.server->passes();
  const auto start_probes = probers.probes();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto seen = rig.server->passes();
    while (rig.server->passes() == seen) std::this_thread::sleep_for(100us);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double passes = static_cast<double>(rig.server->passes() - start_passes);
  const double probed = static_cast<double>(probers.probes() - start_probes);
  rig.server->stop();
  state.counters["passes_per_s"] = passes / elapsed;
  state.counters["probes_per_s"] = probed / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // A probe takes a reply time-out, so the poll rate beside probing needs seconds of passes to
  // mean anything; a run that names its own minimal time (the smoke run: does it run at all)
  // keeps that time here too.
  bool min_time_given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark_min_time")) min_time_given = true;
  }
  auto* probing =
      benchmark::RegisterBenchmark("BM_PollWhileProbingAbsentIds", BM_PollWhileProbingAbsentIds)
          ->Arg(0)
          ->Arg(4)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  if (!min_time_given) probing->MinTime(2.0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
