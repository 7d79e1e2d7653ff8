// A program run by a test as a separate process: its arguments, its standard output and error
// (read as they come, from pipes or from a pseudo-terminal when the test needs a terminal), its
// signals and its exit status. A process still running when the object goes is killed.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {

class ChildProcess {
 public:
  // Exit status of a process ended by a signal: 128 + the signal, as shells report it.
  static constexpr int kSignalBase = 128;

  // Starts `exe` with `args`. With `terminal` both outputs go to one pseudo-terminal (read
  // through out()), so the program sees a terminal on standard output and error.
  ChildProcess(std::string exe, std::vector<std::string> args, bool terminal = false,
               std::vector<std::string> environment = {}) {
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (terminal) {
      winsize size{};
      size.ws_row = 40;
      size.ws_col = 120;
      pid_ = ::forkpty(&out_fd_, nullptr, nullptr, &size);
    } else {
      if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
      pid_ = ::fork();
    }
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    started_ = std::chrono::steady_clock::now();
    if (pid_ == 0) {
      if (!terminal) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
      }
      for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> argv;
      for (auto& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    if (!terminal) {
      ::close(out_pipe[1]);
      ::close(err_pipe[1]);
      out_fd_ = out_pipe[0];
      err_fd_ = err_pipe[0];
    }
    reader_ = std::thread([this] { read_outputs(); });
  }

  ~ChildProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int signal) { ::kill(pid_, signal); }
  pid_t pid() const { return pid_; }
  // Writes to a terminal process's input.
  void type(std::string_view text) {
    [[maybe_unused]] auto n = ::write(out_fd_, text.data(), text.size());
  }

  // The exit status (128 + signal when a signal ended it) once the process has ended, waiting
  // up to `timeout`; none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
      // Reaped only once seen ended and its times read: a process that ended between a look and
      // a reap would leave no times.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        note_times_at_exit();
        int raw = 0;
        if (::waitpid(pid_, &raw, 0) == pid_) {
          status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : kSignalBase + WTERMSIG(raw);
          // The outputs are complete once the reader has drained them.
          if (reader_.joinable()) reader_.join();
          return status_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // Waits up to `timeout` until `done` holds for the standard output read so far.
  bool wait_for_out(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done(out())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done(out());
  }

  // Once wait() has seen the process end: how long it took less the time its main thread was
  // ready to run but waited for a processor. A loaded machine stretches a program's wall time by
  // that wait; what remains is its own work and whatever it paused or blocked for, so a bound on
  // it says "answered at once" whatever the load.
  std::optional<std::chrono::nanoseconds> time_not_waiting_for_a_processor() const {
    return time_not_waiting_for_a_processor_;
  }

  std::string out() const {
    std::lock_guard guard(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard guard(mutex_);
    return err_;
  }

 private:
  // Read while the ended process is still a zombie, before it is reaped: the scheduler's count
  // of its time spent runnable but not running (/proc/PID/schedstat: run, wait, slices in ns).
  void note_times_at_exit() {
    const auto ended = std::chrono::steady_clock::now();
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/schedstat");
    long long run_ns = 0;
    long long wait_ns = 0;
    if (!(stat >> run_ns >> wait_ns)) return;
    time_not_waiting_for_a_processor_ = ended - started_ - std::chrono::nanoseconds(wait_ns);
  }

  void read_outputs() {
    std::vector<pollfd> fds;
    fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    std::size_t open = fds.size();
    char buffer[4096];
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {  // end of the pipe, or EIO once a terminal's process is gone
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard guard(mutex_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::nanoseconds> time_not_waiting_for_a_processor_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
};

// The processes whose parent is `parent`.
inline std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> out;
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.insert(pid);
  }
  ::closedir(proc);
  return out;
}

}  // namespace velmora_test
