// Drawing off the caller's thread: the newest configuration is drawn, those it replaced are
// not, the caller never waits for a drawing, and a viewer that fails is logged, not fatal.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "velmora_qvx/viewer/display_thread.hpp"

namespace {

using velmora_qvx::viewer::DisplayThread;

Eigen::VectorXd config(double x) { return Eigen::VectorXd::Constant(3, x); }

// A drawing that records what it draws and, while the gate is closed, does not end: a viewer
// slower than whoever posts.
class GatedDraw {
 public:
  DisplayThread::Draw draw() {
    return [this](const Eigen::VectorXd& q) {
      std::unique_lock lock(mutex_);
      drawn_.push_back(q[0]);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      if (!failure_.empty()) throw std::runtime_error(failure_);
    };
  }
  void wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  void set_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<double> drawn() {
    std::lock_guard lock(mutex_);
    return drawn_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t started_ = 0;
  std::string failure_;
  std::vector<double> drawn_;
};

TEST(DisplayThread, DrawsTheNewestConfigurationAndSkipsThoseItReplaced) {
  GatedDraw gate;
  DisplayThread display(gate.draw());
  display.post(config(0));
  gate.wait_started(1);
  // The drawing of 0 cannot end: posting goes on without waiting for it.
  for (int i = 1; i <= 50; ++i) display.post(config(i));
  gate.set_open(true);
  display.flush();
  EXPECT_EQ(gate.drawn(), (std::vector<double>{0, 50}));
  const auto counts = display.counts();
  EXPECT_EQ(counts.posted, 51u);
  EXPECT_EQ(counts.drawn, 2u);
  EXPECT_EQ(counts.failed, 0u);

  // Each later post is drawn once the viewer keeps up.
  display.post(config(51));
  display.flush();
  display.post(config(52));
  display.flush();
  EXPECT_EQ(gate.drawn(), (std::vector<double>{0, 50, 51, 52}));
}

TEST(DisplayThread, AFailingDrawingIsLoggedOnceAndDrawingGoesOn) {
  velmora_test::LogCapture log("ERROR", "%v");
  GatedDraw gate;
  gate.set_open(true);
  DisplayThread display(gate.draw());
  gate.fail_with("viewer gone");
  for (int i = 0; i < 3; ++i) {
    display.post(config(i));
    display.flush();
  }
  EXPECT_EQ(log.count("viewer gone"), 1u) << log.text();
  EXPECT_TRUE(log.contains("Viewer: the robot could not be drawn: viewer gone")) << log.text();
  // Once a drawing succeeds, the same failure is news again.
  gate.fail_with("");
  display.post(config(3));
  display.flush();
  gate.fail_with("viewer gone");
  display.post(config(4));
  display.flush();
  EXPECT_EQ(log.count("viewer gone"), 2u) << log.text();
  EXPECT_EQ(gate.drawn(), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(display.counts().failed, 4u);
}

TEST(DisplayThread, EndingLetsTheDrawingUnderWayFinishAndDrawsNothingMore) {
  GatedDraw gate;
  std::optional<DisplayThread> display(std::in_place, gate.draw());
  display->post(config(1));
  gate.wait_started(1);
  display->post(config(2));
  std::jthread end([&] { display.reset(); });
  // Time for the end to be asked before the drawing under way finishes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate.set_open(true);
  end.join();
  EXPECT_EQ(gate.drawn(), (std::vector<double>{1}));
}

}  // namespace
