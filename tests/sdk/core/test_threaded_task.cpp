#include "velmora_qvx/sdk/core/threaded_task.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora_qvx::sdk {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// Records its hooks; behaviour of each pass is set by the test.
class Recorder : public ThreadedTask {
 public:
  explicit Recorder(std::shared_ptr<ManualClock> clock, std::string name = "recorder")
      : ThreadedTask(std::move(name), 100.0, false, clock), clock_(std::move(clock)) {}
  ~Recorder() override {
    stop();
    join();
  }

  std::function<void(Recorder&)> on_start = [](Recorder&) {};
  std::function<void(Recorder&, int)> on_pass = [](Recorder&, int) {};

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::chrono::nanoseconds> pass_times() const {
    std::lock_guard lock(mutex_);
    return pass_times_;
  }
  int passes() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pass_times_.size());
  }

 protected:
  void on_startup() override {
    note("startup");
    on_start(*this);
  }
  void handle() override {
    int n;
    {
      std::lock_guard lock(mutex_);
      pass_times_.push_back(clock_->now());
      n = static_cast<int>(pass_times_.size());
    }
    note("handle");
    on_pass(*this, n);
  }
  void on_shutdown() override { note("shutdown"); }

 private:
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    const std::string tag = what + (running() ? "+running" : "");
    if (events_.empty() || events_.back() != tag) events_.push_back(tag);
  }

  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::chrono::nanoseconds> pass_times_;
};

TEST(ThreadedTask, RunsHooksInOrderOnTheTargetPeriod) {
  velmora_test::LogCapture capture;
  auto clock = std::make_shared<ManualClock>();
  Recorder task(clock, "pacer");
  task.on_pass = [](Recorder& t, int n) {
    if (n == 5) t.stop();
  };
  task.start();
  task.join();

  EXPECT_EQ(task.events(),
            (std::vector<std::string>{"startup+running", "handle+running", "shutdown"}));
  const auto times = task.pass_times();
  ASSERT_EQ(times.size(), 5u);
  for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], 10ms * k);
  EXPECT_EQ(task.loop.num_loops, 5);
  EXPECT_NEAR(*task.loop.curr_rate_hz(), 100.0, 1e-9);
  EXPECT_FALSE(task.running());
  EXPECT_FALSE(task.error());
  EXPECT_THAT(capture.lines(), Contains("TRACE Starting thread: pacer"));
  EXPECT_THAT(capture.lines(), Contains("TRACE Stopping thread: pacer"));
}

TEST(ThreadedTask, AStopBeforeStartOrDuringStartupRunsNoPassButShutsDown) {
  auto clock = std::make_shared<ManualClock>();
  Recorder early(clock);
  early.stop();  // before the thread exists: must not be lost
  early.start();
  early.join();
  EXPECT_EQ(early.passes(), 0);
  EXPECT_EQ(early.events(), (std::vector<std::string>{"startup+running", "shutdown"}));

  Recorder from_startup(clock);
  from_startup.on_start = [](Recorder& t) { t.stop(); };
  from_startup.start();
  from_startup.join();
  EXPECT_EQ(from_startup.passes(), 0);
  EXPECT_EQ(from_startup.events(), (std::vector<std::string>{"startup+running", "shutdown"}));
}

TEST(ThreadedTask, AStopFromAnotherThreadEndsTheLoopAfterThePassUnderWay) {
  auto clock = std::make_shared<ManualClock>();
  Recorder task(clock);
  std::atomic<bool> in_pass{false};
  std::atomic<bool> release{false};
  task.on_pass = [&](Recorder&, int n) {
    if (n == 3) {
      in_pass = true;
      while (!release) std::this_thread::yield();
    }
  };
  task.start();
  while (!in_pass) std::this_thread::yield();
  EXPECT_TRUE(task.running());
  task.stop();
  EXPECT_TRUE(task.stopped());
  release = true;
  task.join();
  EXPECT_EQ(task.passes(), 3);
  EXPECT_EQ(task.events().back(), "shutdown");
}

TEST(ThreadedTask, AnErrorEndsTheThreadButShutdownStillRuns) {
  velmora_test::LogCapture capture;
  auto clock = std::make_shared<ManualClock>();
  Recorder task(clock, "faulty");
  task.on_pass = [](Recorder&, int n) {
    if (n == 2) throw std::runtime_error("sensor lost");
  };
  task.start();
  task.join();
  EXPECT_EQ(task.passes(), 2);
  EXPECT_FALSE(task.running());
  EXPECT_EQ(task.events().back(), "shutdown");
  ASSERT_TRUE(task.error());
  EXPECT_THROW(std::rethrow_exception(task.error()), std::runtime_error);
  EXPECT_THAT(capture.lines(), Contains("ERROR Thread faulty failed: sensor lost"));
}

class CallsBase : public ThreadedTask {
 public:
  CallsBase() : ThreadedTask("base", 10.0, true, std::make_shared<ManualClock>()) {}
  ~CallsBase() override {
    stop();
    join();
  }

 protected:
  void on_startup() override {}
  void handle() override { ThreadedTask::handle(); }
  void on_shutdown() override {}
};

TEST(ThreadedTask, BaseHooksAreNotImplementedAndStartingTwiceFails) {
  CallsBase task;
  EXPECT_TRUE(task.daemon());
  task.start();
  task.join();
  ASSERT_TRUE(task.error());
  try {
    std::rethrow_exception(task.error());
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ThreadedTask.handle is not implemented");
  }
  EXPECT_THROW(task.start(), std::logic_error);
}

}  // namespace
}  // namespace velmora_qvx::sdk
