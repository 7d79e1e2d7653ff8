/*
 * Exercises LoopManager on a manual clock, which makes rates and sleeps exact. An iteration runs
 * from start() to end(), optionally followed by a sleep for the rest of the period; its rate and
 * any overrun are known only at the next start(), so a test needs one more start than the number
 * of rates it expects. The averages, extrema, debug output, equality and text form are all checked
 * against that same recorded state.
 */
#include "velmora_qvx/sdk/core/loop_manager.hpp"

#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora_qvx::sdk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A manager on virtual time; the program "started" at 0.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The clock must be declared above the loop, since members are initialised in that order and the
  // loop takes the clock. The 100 Hz target makes the period 10 ms.
  LoopManager loop{"loop", 100.0, clock};
};

TEST(LoopManager, NewAndFirstStartMeasureNothing) {
  Fixture f;
  EXPECT_EQ(f.loop.num_loops, 0);
  EXPECT_FALSE(f.loop.curr_rate_hz());
  // NaN is unequal even to itself, so these need isnan and not a comparison.
  EXPECT_TRUE(std::isnan(f.loop.avg_rate_hz()));
  EXPECT_TRUE(std::isnan(f.loop.std_exec_rate_hz()));
  // The inverted infinities let the first measured rate become both minimum and maximum without a
  // special case.
  EXPECT_EQ(f.loop.rate_extrema.min, INFINITY);
  EXPECT_EQ(f.loop.rate_extrema.max, -INFINITY);

  f.loop.end();  // before any start: nothing changes
  EXPECT_EQ(f.loop.exec_time_s(), 0.0);

  f.loop.start();
  EXPECT_EQ(f.loop.num_loops, 1);
  EXPECT_TRUE(f.loop.curr_rate_history.empty());
  EXPECT_EQ(f.loop.sleep_time_s(), 0.0);
}

TEST(LoopManager, RatesFromStartToStartAndExecutionFromStartToEnd) {
  Fixture f;
  f.loop.start();
  f.clock->advance(4ms);
  f.loop.end();
  f.clock->advance(6ms);
  f.loop.start();
  // The 10 ms from start to start give 100 Hz, while the 4 ms from start to end give 250 Hz. The
  // remaining 6 ms count as sleep time although sleep() was never called.
  EXPECT_THAT(f.loop.curr_rate_history, ElementsAre(::testing::DoubleNear(100.0, 1e-9)));
  EXPECT_NEAR(f.loop.rate_extrema.min, 100.0, 1e-9);
  EXPECT_NEAR(f.loop.rate_extrema.max, 100.0, 1e-9);
  EXPECT_THAT(f.loop.exec_rate_history, ElementsAre(::testing::DoubleNear(250.0, 1e-9)));
  EXPECT_NEAR(f.loop.sleep_time_s(), 0.006, 1e-12);

  // Without an end between two starts no execution rate is recorded.
  Fixture g;
  g.loop.start();
  g.clock->advance(10ms);
  g.loop.start();
  EXPECT_TRUE(g.loop.exec_rate_history.empty());
}

TEST(LoopManager, HistoriesKeepTheLatestHundred) {
  Fixture f;
  f.loop.start();
  // The gaps grow from 1 to 101 ms, so each rate is different and shows which one was dropped. The
  // 1000 Hz of the 1 ms gap leaves the history, and the 500 Hz of the 2 ms gap becomes its front.
  for (int i = 1; i <= 101; ++i) {
    f.clock->advance(std::chrono::milliseconds(i));
    f.loop.start();
  }
  ASSERT_EQ(f.loop.curr_rate_history.size(), 100u);
  EXPECT_NEAR(f.loop.curr_rate_history.front(), 1000.0 / 2, 1e-6);
  EXPECT_NEAR(*f.loop.curr_rate_hz(), 1000.0 / 101, 1e-6);
  EXPECT_NEAR(f.loop.rate_extrema.max, 1000.0, 1e-6);  // the dropped first rate stays
}

TEST(LoopManager, MissedLoopsCountAfterTheGracePeriodAndWarnOnce) {
  velmora_test::LogCapture capture;
  Fixture f;
  auto overrun = [&] {
    f.loop.start();
    f.clock->advance(20ms);  // twice the 10 ms period
    f.loop.end();
  };
  overrun();
  overrun();  // at 0.02 s: within the grace period
  EXPECT_EQ(f.loop.missed_loops, 0);

  // An iteration is judged at the next start; the three starts after the grace period each
  // find the iteration before them overran.
  f.clock->advance(5s);
  overrun();
  overrun();
  overrun();
  // The starts at 5.04, 5.06 and 5.08 s judge the iterations begun at 0.02, 5.04 and 5.06 s. The
  // last iteration overran too but is not counted, as no start follows it.
  EXPECT_EQ(f.loop.missed_loops, 3);
  int warnings = 0;
  for (const auto& line : capture.lines()) {
    if (line.starts_with("WARNING")) {
      ++warnings;
      EXPECT_THAT(line, HasSubstr("Missed target loop rate of 100.00 Hz for loop. Currently "));
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST(LoopManager, SleepWaitsOutThePeriodFromTheLatestStart) {
  Fixture f;
  f.loop.sleep();  // before any start: 0.01 s
  EXPECT_EQ(f.clock->now(), 10ms);

  f.loop.start();
  f.clock->advance(3ms);
  // The loop started at 10 ms and worked until 13 ms, so 7 ms of sleep remain.
  f.loop.end_with_sleep();
  EXPECT_EQ(f.clock->now(), 20ms);

  f.loop.start();
  f.clock->advance(15ms);  // overran
  // The period ended at 30 ms and the clock already shows 35 ms, so there is nothing to wait for
  // and the clock stays put.
  f.loop.sleep();
  EXPECT_EQ(f.clock->now(), 35ms);
}

TEST(LoopManager, DebugPrintEveryNLoops) {
  velmora_test::LogCapture capture;
  Fixture f;
  f.loop.debug_print();  // at 0 loops
  EXPECT_THAT(
      capture.lines(),
      ElementsAre("DEBUG ------------ LoopManager loop 0 --------------",
                  "DEBUG Current rate: nan Hz", "DEBUG Average rate: nan Hz",
                  "DEBUG Std rate: nan Hz", "DEBUG Min rate: inf Hz", "DEBUG Max rate: -inf Hz",
                  "DEBUG Execution rate: nan Hz", "DEBUG Std execution rate: nan Hz",
                  "DEBUG Missed loops: 0 / 0", "DEBUG Sleep time: 0.000000 s"));
  // Loops 1 to 49 print nothing. The fiftieth start brings the count to 50, and the next block of
  // ten lines appears.
  for (int i = 0; i < 49; ++i) {
    f.loop.start();
    f.clock->advance(10ms);
    f.loop.debug_print();
  }
  EXPECT_EQ(capture.lines().size(), 10u);
  f.loop.start();
  f.loop.debug_print();
  ASSERT_EQ(capture.lines().size(), 20u);
  EXPECT_EQ(capture.lines()[10], "DEBUG ------------ LoopManager loop 50 --------------");
  EXPECT_EQ(capture.lines()[11], "DEBUG Current rate: 100.00 Hz");
}

TEST(LoopManager, MonitorWrapsAFunctionAsOneLoop) {
  Fixture f;
  int seen = 0;
  // The wrapper passes its arguments on but drops the function's result, hence the void check
  // below. Each call is 2 ms of work and 8 ms of sleep.
  auto wrapped = f.loop.monitor()([&](int x) {
    seen = x;
    f.clock->advance(2ms);
    return 42;
  });
  static_assert(std::is_void_v<decltype(wrapped(1))>);
  wrapped(7);
  wrapped(8);
  EXPECT_EQ(seen, 8);
  EXPECT_EQ(f.loop.num_loops, 2);
  EXPECT_EQ(f.clock->now(), 20ms);  // each call slept out its 10 ms period

  // The exception leaves the wrapper before its sleep, and the caller receives it unchanged.
  auto failing = f.loop.monitor()([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing(), std::runtime_error);
  EXPECT_EQ(f.clock->now(), 20ms);  // no sleep after the error
}

TEST(LoopManager, RecordEqualityAndTextForm) {
  EXPECT_EQ(Extrema{}, Extrema{});
  Extrema e;
  e.update(2.5);
  EXPECT_NE(e, Extrema{});
  EXPECT_EQ(to_string(Extrema{}), "Extrema(min=inf, max=-inf)");
  EXPECT_EQ(to_string(e), "Extrema(min=2.5, max=2.5)");

  // The two fixtures own separate clocks and still compare equal, so the clock object is not part
  // of equality. The recorded times are, which is why both clocks are moved by the same amount
  // below.
  Fixture a, b;
  EXPECT_EQ(a.loop, b.loop);
  // A start that has not happened prints as None, whereas the end time begins as 0.0.
  EXPECT_EQ(to_string(a.loop),
            "LoopManager(name='loop', target_frequency=100.0, curr_rate_history=deque([], "
            "maxlen=100), exec_rate_history=deque([], maxlen=100), rate_extrema=Extrema(min=inf, "
            "max=-inf), num_loops=0, missed_loops=0, _ts_loop_start=None, _ts_loop_end=0.0, "
            "_last_ts_loop_start=None, _exec_time_s=0.0, _sleep_time_s=0.0)");
  // Every field counts, the timing state included.
  a.loop.start();
  EXPECT_NE(a.loop, b.loop);
  b.loop.start();
  EXPECT_EQ(a.loop, b.loop);
  a.clock->advance(10ms);
  b.clock->advance(10ms);
  a.loop.start();
  b.loop.start();
  EXPECT_EQ(a.loop, b.loop);
  EXPECT_NE(to_string(a.loop).find("curr_rate_history=deque([100.0], maxlen=100)"),
            std::string::npos)
      << to_string(a.loop);
  b.loop.name = "other";
  EXPECT_NE(a.loop, b.loop);
}

}  // namespace
}  // namespace velmora_qvx::sdk
