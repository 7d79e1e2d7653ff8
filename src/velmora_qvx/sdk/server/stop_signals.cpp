#include "velmora_qvx/sdk/server/stop_signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

namespace velmora_qvx::sdk {

namespace {

std::atomic<int> g_stop_fd{-1};
// Set by the handler: a lock-free atomic is what a handler may touch.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) {
  g_stop_requested = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(g_stop_fd.load(), &one, sizeof one);
}

void write_one(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

StopSignals::StopSignals() {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  finish_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0 || finish_fd_ < 0) {
    const int error = errno;
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (finish_fd_ >= 0) ::close(finish_fd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  g_stop_fd = stop_fd_;
  g_stop_requested = false;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Also replaces an ignored SIGINT (a shell's background job).
  sigaction(SIGINT, &action, &previous_int_);
  sigaction(SIGTERM, &action, &previous_term_);
  // Left to its default, a hang-up would end the program with the servos on.
  sigaction(SIGHUP, &action, &previous_hup_);
  // Left to its default, a write to an output whose reader has gone (`make run | tee log`, tee
  // ended by the same Ctrl-C) would end the program before the servos are off; ignored, the
  // write fails and the stop goes on. It stays ignored for the rest of the process: the last
  // lines are written once this object has gone.
  std::signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &previous_int_, nullptr);
  sigaction(SIGTERM, &previous_term_, nullptr);
  sigaction(SIGHUP, &previous_hup_, nullptr);
  g_stop_fd = -1;
  ::close(stop_fd_);
  ::close(finish_fd_);
}

bool StopSignals::stop_requested() const { return g_stop_requested.load() || interrupted(); }

StopSignals::Watch StopSignals::watch(std::function<void()> on_stop) {
  return Watch(*this, std::move(on_stop));
}

bool StopSignals::wait() {
  std::array<pollfd, 2> fds{{{stop_fd_, POLLIN, 0}, {finish_fd_, POLLIN, 0}}};
  while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
  }
  return (fds[0].revents & POLLIN) != 0;
}

void StopSignals::finish() { write_one(finish_fd_); }

StopSignals::Watch::Watch(StopSignals& signals, std::function<void()> on_stop)
    : signals_(signals), thread_([this, on_stop = std::move(on_stop)] {
        if (!signals_.wait()) return;
        signals_.interrupted_ = true;
        on_stop();
      }) {}

StopSignals::Watch::~Watch() {
  signals_.finish();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmora_qvx::sdk
