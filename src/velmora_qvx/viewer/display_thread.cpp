#include "velmora_qvx/viewer/display_thread.hpp"

#include <exception>
#include <utility>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::viewer {

DisplayThread::DisplayThread(Draw draw)
    : draw_(std::move(draw)), thread_([this](std::stop_token stop) { run(stop); }) {}

DisplayThread::~DisplayThread() {
  thread_.request_stop();
  // wake_ watches the stop token; flush() callers are released by the thread as it ends.
  if (thread_.joinable()) thread_.join();
}

void DisplayThread::post(const Eigen::VectorXd& q) {
  {
    std::lock_guard lock(mutex_);
    pending_ = q;  // same size as before: Eigen copies into the storage it has
    has_pending_ = true;
    ++counts_.posted;
  }
  wake_.notify_one();
}

void DisplayThread::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = counts_.posted;
  done_.wait(lock, [&] { return settled_ >= target; });
}

DisplayThread::Counts DisplayThread::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void DisplayThread::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Once stopping, a configuration still waiting is not drawn.
    if (!wake_.wait(lock, stop, [&] { return has_pending_; }) || stop.stop_requested()) break;
    pending_.swap(drawing_);
    has_pending_ = false;
    taken_ = counts_.posted;
    lock.unlock();
    std::string error;
    try {
      draw_(drawing_);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "unknown error";
    } catch (...) {
      error = "unknown error";
    }
    lock.lock();
    ++counts_.drawn;
    if (!error.empty()) {
      ++counts_.failed;
      if (error != last_error_) {
        base::StructuredLogger::instance().error("Viewer: the robot could not be drawn: " +
                                                 base::log_text(error));
      }
    }
    last_error_ = std::move(error);
    settled_ = taken_;
    done_.notify_all();
  }
  // Whoever waits in flush() is not left behind by a thread that has ended.
  settled_ = counts_.posted;
  done_.notify_all();
}

}  // namespace velmora_qvx::viewer
