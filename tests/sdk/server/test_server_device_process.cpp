// velmora-qvx-server on devices that run as a process of their own (velmora-qv1-devices), as on a
// robot: the test reads the devices' own servo state over the device protocol, apart from the
// server. Whatever signal stops the server, every actuator reports itself disabled afterwards;
// devices that vanish and come back are noticed, and only a client's "ON" enables them again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/value.hpp"

namespace {

using velmora_test::ChildProcess;
using namespace std::chrono_literals;
namespace zn = velmora_ffi::zenoh;

// Runs per signal: a servo-off step that raced the end of the loop lost about every second run.
constexpr int kRunsPerSignal = 6;

// A shipped server configuration on the loopback subnet `prefix` ("127.a.b."), its offsets in
// `dir`.
std::string configuration(const std::filesystem::path& dir, const std::string& prefix) {
  std::ifstream in(std::filesystem::path(VELMORA_CONFIG_DIR) / "qv1_t1_server.yaml");
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.find("data_path:") != std::string::npos) {
      line = "  data_path: " + (dir / "sensor_offset.json").string();
    }
    if (const auto at = line.find("wire: 127.0.0.0/24"); at != std::string::npos) {
      line.replace(at, 18, "wire: " + prefix + "0/24");
    }
    text += line + "\n";
  }
  return text;
}

// The devices' own answers to GET "/", read on a socket of the test's own.
class DeviceProbe {
 public:
  explicit DeviceProbe(std::string prefix) : prefix_(std::move(prefix)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~DeviceProbe() { ::close(fd_); }

  // Every device that answers on the subnet, by wire address: its root information.
  std::map<std::string, nlohmann::json> roots(std::chrono::milliseconds wait = 300ms) {
    const std::string request = R"({"method": "GET", "reqTarget": "/", "property": ""})";
    for (int host = 1; host < 255; ++host) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(2334);
      ::inet_pton(AF_INET, (prefix_ + std::to_string(host)).c_str(), &to.sin_addr);
      ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::map<std::string, nlohmann::json> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    char buffer[2048];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      // Once answers come, a short lull means every device has answered.
      const auto wait_ms = out.empty() ? left.count() : std::min<long>(left.count(), 50);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait_ms)) <= 0) break;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      auto reply = nlohmann::json::parse(buffer, buffer + n, nullptr, false);
      if (reply.is_discarded() || !reply.contains("enabled")) continue;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      out[text] = std::move(reply);
    }
    return out;
  }

  // How many actuators answer, and how many of them report themselves enabled.
  struct Count {
    int answering = 0;
    int enabled = 0;
  };
  Count actuators() {
    Count c;
    for (const auto& [ip, root] : roots()) {
      if (root.value("type", "") != "actuator" || !root["enabled"].is_boolean()) continue;
      ++c.answering;
      c.enabled += root["enabled"].get<bool>() ? 1 : 0;
    }
    return c;
  }

  // actuators(), again until all 32 answer and `enabled` of them report themselves enabled, or
  // `timeout` passed (a loaded machine can be slow to answer).
  Count actuators_once(int enabled, std::chrono::milliseconds timeout = 3s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    Count c = actuators();
    while ((c.answering != 32 || c.enabled != enabled) &&
           std::chrono::steady_clock::now() < until) {
      c = actuators();
    }
    return c;
  }

 private:
  std::string prefix_;
  int fd_ = -1;
};

class ServerOnDeviceProcess : public ::testing::Test {
 protected:
  // One rig: a subnet, a configuration, a port. `salt` keeps rigs of one test apart.
  struct Rig {
    std::filesystem::path dir;
    std::string prefix;
    std::string config;
    std::string endpoint;

    Rig(const std::string& name, unsigned salt) {
      dir = std::filesystem::temp_directory_path() /
            ("server-devices-" + std::to_string(::getpid()) + "-" + name);
      std::filesystem::create_directories(dir);
      const unsigned index = (static_cast<unsigned>(::getpid()) * 31u + salt * 97u) % (200u * 256u);
      prefix = "127." + std::to_string(20 + index / 256) + "." + std::to_string(index % 256) + ".";
      config = (dir / "server.yaml").string();
      std::ofstream(config) << configuration(dir, prefix);
      endpoint = "tcp/127.0.0.1:" + std::to_string(velmora_test::free_tcp_port());
    }
    ~Rig() { std::filesystem::remove_all(dir); }

    std::unique_ptr<ChildProcess> devices() const {
      auto d = std::make_unique<ChildProcess>(VELMORA_DEVICES_EXE,
                                              std::vector<std::string>{"--config", config});
      const bool up = d->wait_for_out(
          [](const std::string& out) {
            return out.find("simulated devices on") != std::string::npos;
          },
          20s);
      EXPECT_TRUE(up) << d->out() << d->err();
      return d;
    }
    // The server up and ready; started again on a new port when another process took the
    // port between its choice and the server's listening.
    std::unique_ptr<ChildProcess> server(std::vector<std::string> extra) {
      std::unique_ptr<ChildProcess> s;
      for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<std::string> args{"--config", config,        "--listen",
                                      endpoint,   "--namespace", "dev"};
        args.insert(args.end(), extra.begin(), extra.end());
        s = std::make_unique<ChildProcess>(VELMORA_SERVER_EXE, args);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
          if (s->out().find("You can start playing with the robot right now.") !=
              std::string::npos) {
            return s;
          }
          if (s->wait(100ms)) break;  // it ended without serving
        }
        if (s->err().find("Address already in use") == std::string::npos) break;
        endpoint = "tcp/127.0.0.1:" + std::to_string(velmora_test::free_tcp_port());
      }
      ADD_FAILURE() << "the server did not come up\n" << s->out() << s->err();
      return s;
    }
  };
};

// Whatever signal ends the server, it ends with status 0 only after every actuator switched its
// servo off, and the devices say so themselves.
TEST_F(ServerOnDeviceProcess, EverySignalLeavesEveryActuatorDisabled) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  // One rig per signal, side by side.
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < std::size(cases); ++k) {
    threads.emplace_back([&, k] {
      const Case& c = cases[k];
      Rig rig(c.name, k);
      const auto devices = rig.devices();
      DeviceProbe probe(rig.prefix);
      for (int run = 0; run < kRunsPerSignal; ++run) {
        const auto server = rig.server({"--set-home", "--servo-on"});
        const auto on = probe.actuators_once(32);
        EXPECT_EQ(on.answering, 32) << c.name << " run " << run;
        EXPECT_EQ(on.enabled, 32) << c.name << " run " << run << ": servo on before the signal";
        server->signal(c.signal);
        EXPECT_EQ(server->wait(20s), 0) << c.name << " run " << run << "\n" << server->err();
        EXPECT_NE(server->out().find("stopped, servos off."), std::string::npos) << c.name;
        const auto off = probe.actuators_once(0);
        EXPECT_EQ(off.answering, 32) << c.name << " run " << run;
        EXPECT_EQ(off.enabled, 0) << c.name << " run " << run << ": enabled after the server ended";
      }
    });
  }
  for (auto& t : threads) t.join();
}

// A server killed with SIGKILL leaves its actuators enabled (the devices have no command
// timeout). The next server switches them off before its first tick and says so once; one that
// then switches nothing on (here: no calibration, so no stand task) leaves every one off.
TEST_F(ServerOnDeviceProcess, AServerStartedOnEnabledActuatorsSwitchesThemOff) {
  Rig rig("killed", 11);
  const auto devices = rig.devices();
  DeviceProbe probe(rig.prefix);
  {
    const auto killed = rig.server({"--set-home", "--servo-on"});
    ASSERT_EQ(probe.actuators_once(32).enabled, 32);
    killed->signal(SIGKILL);
    killed->wait(5s);
  }
  ASSERT_EQ(probe.actuators_once(32).enabled, 32) << "left enabled by the killed server";
  std::filesystem::remove(rig.dir / "sensor_offset.json");

  const auto next = rig.server({});
  const std::string out = next->out();
  EXPECT_EQ(probe.actuators_once(0).enabled, 0) << out;
  const std::string said = "32 actuators are enabled at start";
  const auto at = out.find(said);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(said, at + 1), std::string::npos) << out;
  EXPECT_LT(at, out.find("RobotServer OK!")) << "before the server's loop";
  next->signal(SIGINT);
  EXPECT_EQ(next->wait(20s), 0) << next->err();
}

// The devices process killed: the server names it when asked for "ON" and ends with a non-zero
// status naming the devices that could not confirm servo off.
TEST_F(ServerOnDeviceProcess, LostDevicesAreNoticedAndOnlyAnExplicitOnEnablesThemAgain) {
  Rig rig("lost", 7);
  auto devices = rig.devices();
  DeviceProbe probe(rig.prefix);
  const auto server = rig.server({"--set-home", "--servo-on"});
  ASSERT_EQ(probe.actuators_once(32).enabled, 32);

  auto client = zn::Session::open({{"mode", R"("peer")"},
                                   {"scouting/multicast/enabled", "false"},
                                   {"scouting/gossip/enabled", "false"},
                                   {"listen/endpoints", R"(["tcp/127.0.0.1:0"])"},
                                   {"connect/endpoints", "[\"" + rig.endpoint + "\"]"}});
  const auto enable = [&](const std::string& value) {
    const auto payload = velmora_qvx::sdk::msgpack_numpy::pack(velmora_qvx::sdk::Value(value));
    auto replies = client.get("dev/control/enable", payload, 10s);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? zn::Reply{} : replies.front();
  };
  // "ON" once the server has heard from every device again (it is refused until then).
  const auto enable_when_answering = [&] {
    zn::Reply reply;
    for (int i = 0; i < 50; ++i) {
      reply = enable("ON");
      if (reply.ok) break;
      std::this_thread::sleep_for(100ms);
    }
    return reply;
  };
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string kSilentOff = "servo off: devices do not answer while the servos are on";

  // Frozen devices: the server switches every servo off; when they answer again (still enabled,
  // since they missed what was sent meanwhile) they are switched off, not left on.
  devices->signal(SIGSTOP);
  ASSERT_TRUE(server->wait_for_out(
      [&](const std::string& out) { return count(out, kSilentOff) >= 1; }, 10s))
      << server->out();
  std::this_thread::sleep_for(100ms);
  devices->signal(SIGCONT);
  ASSERT_TRUE(server->wait_for_out(
      [](const std::string& out) { return out.find("answers again") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.actuators_once(0).enabled, 0) << "devices that answer again stay off";

  // "ON" enables them again, and the devices say so.
  auto reply = enable_when_answering();
  EXPECT_TRUE(reply.ok) << reply.payload_text();
  EXPECT_EQ(probe.actuators_once(32).enabled, 32);

  // Killed devices: "ON" is refused, naming them.
  devices->signal(SIGKILL);
  devices->wait(5s);
  ASSERT_TRUE(server->wait_for_out(
      [&](const std::string& out) { return count(out, kSilentOff) >= 2; }, 10s))
      << server->out();
  reply = enable("ON");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.payload_text().find("Failed to enable: "), std::string::npos);
  EXPECT_NE(reply.payload_text().find("devices do not answer: 192.168.137."), std::string::npos)
      << reply.payload_text();

  // Restarted devices come up disabled and stay so until "ON", which then enables every one
  // (once the server heard from all of them: until then it is refused).
  devices = rig.devices();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(probe.actuators().enabled, 0);
  reply = enable_when_answering();
  EXPECT_TRUE(reply.ok) << reply.payload_text();
  EXPECT_EQ(probe.actuators_once(32).enabled, 32);

  server->signal(SIGINT);
  EXPECT_EQ(server->wait(20s), 0) << server->err();
  EXPECT_EQ(probe.actuators_once(0).enabled, 0);

  // A server whose devices are gone when it stops says which could not confirm servo off.
  const auto second = rig.server({"--set-home", "--servo-on"});
  devices->signal(SIGKILL);
  devices->wait(5s);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(20s), 1);
  EXPECT_NE(second->err().find("velmora-qvx-server: servo off not confirmed by: 192.168.137."),
            std::string::npos)
      << second->err();
  EXPECT_EQ(second->out().find("stopped, servos off."), std::string::npos);
}

}  // namespace
