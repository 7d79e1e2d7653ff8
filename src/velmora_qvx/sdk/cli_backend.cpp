#include "velmora_qvx/sdk/cli_backend.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "velmora_qvx/sdk/server.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::sdk::cli {

namespace {

int g_stop_fd = -1;

void on_stop_signal(int) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(g_stop_fd, &one, sizeof one);
}

// SIGINT and SIGTERM, turned into a wake-up of one waiting thread while this lives; the
// previous handlers come back after.
class StopSignals {
 public:
  StopSignals() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    finish_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0 || finish_fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    g_stop_fd = stop_fd_;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_int_);
    sigaction(SIGTERM, &action, &previous_term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
    g_stop_fd = -1;
    ::close(stop_fd_);
    ::close(finish_fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True when a stop signal came, false when finish() was called first.
  bool wait() {
    std::array<pollfd, 2> fds{{{stop_fd_, POLLIN, 0}, {finish_fd_, POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
    }
    return (fds[0].revents & POLLIN) != 0;
  }
  void finish() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(finish_fd_, &one, sizeof one);
  }

 private:
  int stop_fd_ = -1;
  int finish_fd_ = -1;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

class RobotClientAdapter : public CliClient {
 public:
  explicit RobotClientAdapter(velmora_qvx_client::RobotClientSettings settings)
      : client_(std::move(settings)) {}

  void set_enable(bool enable) override { client_.set_enable(enable); }
  void calibrate_sensors() override { client_.calibrate_sensors(); }
  std::vector<StateEntry> states() override {
    std::vector<StateEntry> out;
    const auto states = client_.states();
    for (const auto& entry : states.entries()) {
      out.push_back({entry.type, entry.name, Value(entry.reading)});
    }
    return out;
  }
  void close() override { client_.close(); }

 private:
  velmora_qvx_client::RobotClient client_;
};

class RobotBackend : public CliBackend {
 public:
  std::unique_ptr<CliClient> connect(const ClientOptions& options) override {
    velmora_qvx_client::RobotClientSettings settings;
    settings.namespace_ = options.namespace_;
    settings.server_ip = options.ip;
    settings.port = static_cast<std::uint16_t>(options.port);
    return std::make_unique<RobotClientAdapter>(std::move(settings));
  }

  bool run_server(const RunOptions& options) override {
    // Libraries start threads of their own before main (the BLAS pool among them), so a
    // blocked-signal mask cannot keep SIGINT away from every thread; a handler, whichever
    // thread runs it, only wakes the thread below, which closes the server (servos off). A
    // signal that comes while the server is being built closes it as soon as it stands.
    StopSignals signals;
    RobotServerOptions server_options;
    server_options.listen = options.listen;
    RobotServer server(options.config, options.freq, options.namespace_, options.visualize,
                       /*start=*/false, options.verbose, std::move(server_options));
    std::atomic<bool> interrupted{false};
    std::jthread closer([&] {
      if (!signals.wait()) return;
      interrupted = true;
      server.close();
    });
    struct Finish {
      StopSignals& signals;
      ~Finish() { signals.finish(); }
    } finish{signals};
    server.start();
    return interrupted.load();
  }
};

}  // namespace

std::unique_ptr<CliBackend> make_robot_backend() { return std::make_unique<RobotBackend>(); }

}  // namespace velmora_qvx::sdk::cli
