// Timing probe for the state-latency measurement (state_latency.py): a bare zenoh publisher of
// the robot server's generation, or a bare subscriber, stamping with CLOCK_MONOTONIC (the clock
// Python's time.monotonic() reads on the same host).
//
//   state_latency_probe publish --listen tcp/127.0.0.1:P --key K [--freq 400] [--seconds 5]
//       publishes 32 float64 values as msgpack-numpy writes them, as the server's joint state,
//       at real-time priority with congestion drop; value 0 is the monotonic time of the put.
//   state_latency_probe listen --connect tcp/127.0.0.1:P --key K [--seconds 5]
//       prints one line per sample received: the monotonic receive time and value 0.
//
// Loopback endpoints only, scouting off.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include "velmora_core/program_options.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/ndarray.hpp"

namespace {

namespace zn = velmora_ffi::zenoh;
using velmora_qvx::sdk::NdArray;
namespace msgpack_numpy = velmora_qvx::sdk::msgpack_numpy;

double monotonic_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<zn::ConfigEntry> loopback(const std::string& listen, const std::string& connect) {
  std::vector<zn::ConfigEntry> config{{"mode", R"("peer")"},
                                      {"scouting/multicast/enabled", "false"},
                                      {"scouting/gossip/enabled", "false"},
                                      {"listen/endpoints", "[\"" + listen + "\"]"}};
  if (!connect.empty()) config.push_back({"connect/endpoints", "[\"" + connect + "\"]"});
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"state latency probe", "state_latency_probe"};
  std::string key, listen = "tcp/127.0.0.1:0", connect;
  double freq = 400.0, seconds = 5.0;
  auto* publish = app.add_subcommand("publish", "bare publisher");
  publish->add_option("--listen", listen)->required();
  publish->add_option("--key", key)->required();
  publish->add_option("--freq", freq);
  publish->add_option("--seconds", seconds);
  auto* listen_cmd = app.add_subcommand("listen", "bare subscriber");
  listen_cmd->add_option("--connect", connect)->required();
  listen_cmd->add_option("--key", key)->required();
  listen_cmd->add_option("--seconds", seconds);
  app.require_subcommand(1);
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  if (publish->parsed()) {
    auto session = zn::Session::open(loopback(listen, {}));
    auto publisher =
        session.declare_publisher(key, zn::Priority::real_time, zn::CongestionControl::drop);
    std::printf("ready\n");
    std::fflush(stdout);
    Eigen::VectorXd values = Eigen::VectorXd::LinSpaced(32, -90.0, 90.0);
    const auto period = std::chrono::duration<double>(1.0 / freq);
    const auto start = std::chrono::steady_clock::now();
    for (long k = 1;
         std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++k) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<std::chrono::nanoseconds>(k * period));
      values[0] = monotonic_s();
      publisher.put(msgpack_numpy::pack(NdArray::from_vector(values)));
    }
    return 0;
  }

  std::mutex mutex;
  std::vector<std::pair<double, double>> received;
  received.reserve(static_cast<std::size_t>(seconds * 2000));
  auto session = zn::Session::open(loopback(listen, connect));
  auto subscriber = session.declare_subscriber(key, [&](const zn::SampleView& s) {
    const double t = monotonic_s();
    double stamp = 0.0;
    try {
      stamp = msgpack_numpy::unpack(s.payload).to_vector()[0];
    } catch (...) {
    }
    std::lock_guard lock(mutex);
    received.emplace_back(t, stamp);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  subscriber.undeclare();
  std::lock_guard lock(mutex);
  for (const auto& [t, stamp] : received) std::printf("%.9f %.9f\n", t, stamp);
  return 0;
}
