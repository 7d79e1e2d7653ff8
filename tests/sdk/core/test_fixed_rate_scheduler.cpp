/*
 * Drives FixedRateScheduler on virtual time, which moves when a job advances the clock or the
 * scheduler sleeps, so the expected times are exact and no test really waits. Jobs are scheduled
 * first, then run() executes them on the calling thread until a stop is requested through the
 * source of its token. The jobs or the clock make that request themselves, because run() has no
 * other normal way to end here. Afterwards the tests compare the recorded ticks and the
 * statistics.
 */
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_qvx::sdk {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kPeriod400Hz = 2500us;

TEST(FixedRateScheduler, RunsOnAbsoluteDeadlinesWithoutDrift) {
  auto clock = std::make_shared<ManualClock>(5s);
  FixedRateScheduler scheduler(clock);
  std::stop_source stop;
  std::vector<Tick> ticks;
  scheduler.schedule(
      [&](const Tick& t) {
        ticks.push_back(t);
        clock->advance(700us);  // the work itself takes time
        // A stop requested inside a job lets that job finish and prevents the next tick, so
        // exactly 100 are recorded.
        if (ticks.size() == 100) stop.request_stop();
      },
      kPeriod400Hz);
  scheduler.run(stop.get_token());

  ASSERT_EQ(ticks.size(), 100u);
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    EXPECT_EQ(ticks[k].index, k);
    // Deadlines are counted from the start time, so tick 99 is due at 5 s + 247.5 ms. If the 700
    // us of work were added to each period, it would start at 5 s + 316.8 ms instead.
    EXPECT_EQ(ticks[k].deadline, 5s + kPeriod400Hz * static_cast<int>(k));
    EXPECT_EQ(ticks[k].started, ticks[k].deadline);
  }
  EXPECT_EQ(scheduler.stats(0).ticks, 100u);
  EXPECT_EQ(scheduler.stats(0).skipped, 0u);
}

TEST(FixedRateScheduler, InterleavesJobsOfDifferentPeriodsInOrder) {
  auto clock = std::make_shared<ManualClock>();
  FixedRateScheduler scheduler(clock);
  std::stop_source stop;
  std::string order;
  scheduler.schedule([&] { order += 'c'; }, kPeriod400Hz);  // control job
  scheduler.schedule(
      [&] {
        order += 'm';  // communication job
        if (clock->now() >= 20ms) stop.request_stop();
      },
      10ms);
  // The control slots at 2.5, 5, 7.5 and 10 ms give the four letters between the first two
  // communication runs.
  scheduler.run(stop.get_token());
  // Due together at 0, 10 and 20 ms: the job added first runs first.
  EXPECT_EQ(order, "cmccccmccccm");
}

TEST(FixedRateScheduler, OverrunRunsLateOnceThenDropsWholePeriodsAndKeepsTheGrid) {
  auto clock = std::make_shared<ManualClock>();
  FixedRateScheduler scheduler(clock);
  std::stop_source stop;
  std::vector<Tick> ticks;
  scheduler.schedule(
      [&](const Tick& t) {
        ticks.push_back(t);
        // Multiplying before dividing keeps the fraction: 2.5 ms * 26 / 10 is 6.5 ms, while 26 /
        // 10 alone would truncate to 2.
        if (t.index == 2) clock->advance(kPeriod400Hz * 26 / 10);  // 2.6 periods of work
        if (ticks.size() == 5) stop.request_stop();
      },
      kPeriod400Hz);
  scheduler.run(stop.get_token());

  ASSERT_EQ(ticks.size(), 5u);
  // Tick 2 starts at 5.0 ms and ends at 11.5 ms: the slot at 7.5 ms, whose whole period
  // has passed, is dropped; the slot at 10.0 ms runs at once, late; 12.5 ms is on time.
  EXPECT_EQ(ticks[2].deadline, 5000us);
  EXPECT_EQ(ticks[3].deadline, 10000us);
  EXPECT_EQ(ticks[3].started, 11500us);
  EXPECT_EQ(ticks[4].deadline, 12500us);
  EXPECT_EQ(ticks[4].started, 12500us);
  EXPECT_EQ(scheduler.stats(0).skipped, 1u);

  // An overrun shorter than a period runs the next slot at once, late.
  auto clock2 = std::make_shared<ManualClock>();
  FixedRateScheduler late(clock2);
  std::vector<Tick> late_ticks;
  std::stop_source stop2;
  late.schedule(
      [&](const Tick& t) {
        late_ticks.push_back(t);
        // The slot at 2.5 ms is found at 3 ms, only 0.5 ms late, so it is kept. The next one, at 5
        // ms, is on time again, which leaves 500 us as the greatest lateness.
        if (t.index == 0) clock2->advance(3ms);
        if (late_ticks.size() == 3) stop2.request_stop();
      },
      kPeriod400Hz);
  late.run(stop2.get_token());
  EXPECT_EQ(late_ticks[1].deadline, 2500us);
  EXPECT_EQ(late_ticks[1].started, 3ms);
  EXPECT_EQ(late_ticks[2].started, 5ms);
  EXPECT_EQ(late.stats(0).max_lateness, 500us);
  EXPECT_EQ(late.stats(0).skipped, 0u);
}

// Counts the sleeps and asks for a stop at the third one.
class StoppingClock : public ManualClock {
 public:
  // Copies of a stop_source share one stop state, so a request made through this copy reaches the
  // token given to run().
  explicit StoppingClock(std::stop_source s) : stop_(std::move(s)) {}
  void sleep_until(nanoseconds deadline) override {
    // The length must be taken before the base call, which moves now() on to the deadline.
    longest = std::max(longest, deadline - now());
    if (++sleeps == 3) stop_.request_stop();
    ManualClock::sleep_until(deadline);
  }
  int sleeps = 0;
  nanoseconds longest{0};

 private:
  std::stop_source stop_;
};

TEST(FixedRateScheduler, StopIsSeenWithinASliceEvenForSlowJobs) {
  std::stop_source stop;
  auto clock = std::make_shared<StoppingClock>(stop);
  FixedRateScheduler scheduler(clock);
  int runs = 0;
  scheduler.schedule([&] { ++runs; }, 1s);
  scheduler.run(stop.get_token());
  EXPECT_EQ(runs, 1);  // only the run at t0
  EXPECT_EQ(clock->sleeps, 3);
  // The next run is 1 s away, so the wait has to be cut into slices. The stop requested in the
  // third sleep is noticed before a fourth begins.
  EXPECT_LE(clock->longest, FixedRateScheduler::kMaxSleepSlice);
  EXPECT_LE(clock->now(), 3 * FixedRateScheduler::kMaxSleepSlice);
}

TEST(FixedRateScheduler, StopBeforeRunRunsNothingAndBadJobsAreRefused) {
  FixedRateScheduler scheduler(std::make_shared<ManualClock>());
  int runs = 0;
  std::stop_source stop;
  scheduler.schedule([&] { ++runs; }, 1ms);
  stop.request_stop();
  scheduler.run(stop.get_token());
  EXPECT_EQ(runs, 0);

  EXPECT_THROW(scheduler.schedule([] {}, 0ms), std::invalid_argument);
  // An empty function is refused when it is added, not when it would first be called.
  EXPECT_THROW(scheduler.schedule(std::function<void()>{}, 1ms), std::invalid_argument);

  std::stop_source stop2;
  FixedRateScheduler nested(std::make_shared<ManualClock>());
  nested.schedule(
      [&] {
        // The stop is requested first so that run() would still end if the nested schedule() did
        // not throw; the test would then fail rather than hang.
        stop2.request_stop();
        nested.schedule([] {}, 1ms);
      },
      1ms);
  EXPECT_THROW(nested.run(stop2.get_token()), std::logic_error);
}

}  // namespace
}  // namespace velmora_qvx::sdk
