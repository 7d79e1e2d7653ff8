// Start-time lateness of the fixed-rate scheduler: how long after its absolute deadline each
// tick begins, on the real monotonic clock. Prints p50, p99, p99.9 and max over the run.
//
//   bench_scheduler_lateness [--rate HZ] [--seconds S] [--work-us US] [--fifo PRIORITY]
//
// --work-us spins that long inside every tick, as a control tick's work would; --fifo runs
// the loop thread under SCHED_FIFO at that priority (when the system allows it).
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string>
#include <vector>

#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace {

using namespace std::chrono;

double arg(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  }
  return fallback;
}

double percentile_us(std::vector<nanoseconds>& v, double p) {
  if (v.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return duration<double, std::micro>(v[k]).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = arg(argc, argv, "--rate", 400.0);
  const double seconds = arg(argc, argv, "--seconds", 10.0);
  const auto work =
      duration_cast<nanoseconds>(duration<double, std::micro>(arg(argc, argv, "--work-us", 0.0)));
  const auto period = duration_cast<nanoseconds>(duration<double>(1.0 / rate));
  const auto ticks = static_cast<std::size_t>(seconds * rate);

  const int fifo = static_cast<int>(arg(argc, argv, "--fifo", 0));
  if (fifo > 0) {
    sched_param param{};
    param.sched_priority = fifo;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
      std::printf("SCHED_FIFO %d refused (%s); running with the default policy\n", fifo,
                  std::strerror(errno));
    }
  }

  velmora_qvx::sdk::FixedRateScheduler scheduler;
  std::vector<nanoseconds> lateness;
  lateness.reserve(ticks);
  std::stop_source stop;
  scheduler.schedule(
      [&](const velmora_qvx::sdk::Tick& t) {
        lateness.push_back(t.started - t.deadline);
        const auto until = scheduler.clock().now() + work;
        while (scheduler.clock().now() < until) {
        }
        if (lateness.size() >= ticks) stop.request_stop();
      },
      period);
  scheduler.run(stop.get_token());

  const auto stats = scheduler.stats(0);
  std::vector<nanoseconds> sorted = lateness;
  const double p50 = percentile_us(sorted, 50.0);
  const double p99 = percentile_us(sorted, 99.0);
  const double p999 = percentile_us(sorted, 99.9);
  const double max_us =
      duration<double, std::micro>(*std::max_element(lateness.begin(), lateness.end())).count();
  std::printf(
      "fixed-rate scheduler at %.1f Hz, %zu ticks over %.1f s, %.0f us of work per tick%s\n", rate,
      lateness.size(), static_cast<double>(lateness.size()) / rate,
      duration<double, std::micro>(work).count(), fifo > 0 ? ", SCHED_FIFO" : "");
  std::printf(
      "start lateness: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us; "
      "skipped periods %llu\n",
      p50, p99, p999, max_us, static_cast<unsigned long long>(stats.skipped));
  return 0;
}
