// The two-process launcher's sequence with stand-in programs: the main program starts first,
// the countdown writes its four lines after the start wait, then the test peer starts once and
// the function returns with both still running; a stop during a wait ends it with the main
// program started and no peer.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velmora_qvx/demo/impedance_demos.hpp"
#include "velmora_qvx/demo/launch_scripts.hpp"

namespace {

using namespace velmora_qvx::demo;

// With WNOHANG, waitpid returns 0 only for a child that has not ended. For an ended child it
// returns the pid and also reaps it, so the pid must not be used afterwards.
bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The blocking wait reaps the killed child, so no zombie outlives the test. The pid must be
// positive: kill with -1 signals every process the caller may signal, which is why the tests
// assert the pid first.
void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(MainZenohAppLaunch, CountsDownThenStartsThePeerAndLeavesBothRunning) {
  velmora_test::LogCapture log;
  std::vector<double> pauses;
  ZenohAppProcesses started;
  test_main_zenoh_app({.main_program = {"/bin/sleep", {"30"}},
                       .test_peer = {"/bin/sleep", {"30"}},
                       .start_wait_s = 20.0,
                       .pause =
                           [&](double s) {
                             // Each wait is recorded instead of slept, and returning true lets the
                             // launch go on.
                             pauses.push_back(s);
                             return true;
                           }},
                      started);
  ASSERT_GT(started.main_program, 0);
  ASSERT_TRUE(started.process_app_handler.has_value());
  EXPECT_TRUE(running(started.main_program));
  EXPECT_TRUE(running(*started.process_app_handler));
  // The start wait of 20 s comes first, then one second for each of three countdown steps, then a
  // final 3 s.
  EXPECT_EQ(pauses, (std::vector<double>{20.0, 1.0, 1.0, 1.0, 3.0}));
  const std::vector<std::string> expected = {"sleep 3 seconds to start app process...",
                                             "sleep 3 seconds...", "sleep 2 seconds...",
                                             "sleep 1 seconds..."};
  std::vector<std::string> countdown;
  for (const auto& line : log.lines()) {
    // Cutting each line at "sleep " drops whatever the logger puts in front of the message and
    // skips unrelated lines.
    const auto at = line.find("sleep ");
    if (at != std::string::npos) countdown.push_back(line.substr(at));
  }
  EXPECT_EQ(countdown, expected) << log.text();
  end(started.main_program);
  end(*started.process_app_handler);
}

// A pause that returns false means stop. The main program's pid is already in the output argument
// when the exception leaves, so the caller can still end that process.
TEST(MainZenohAppLaunch, AStopDuringTheStartWaitLeavesNoPeer) {
  ZenohAppProcesses started;
  EXPECT_THROW(test_main_zenoh_app({.main_program = {"/bin/sleep", {"30"}},
                                    .test_peer = {"/bin/sleep", {"30"}},
                                    .start_wait_s = 20.0,
                                    .pause = [](double) { return false; }},
                                   started),
               DemoInterrupted);
  ASSERT_GT(started.main_program, 0);
  EXPECT_FALSE(started.process_app_handler.has_value());
  end(started.main_program);
}

TEST(MainZenohAppLaunch, AProgramThatCannotStartIsAnError) {
  ZenohAppProcesses started;
  EXPECT_THROW(test_main_zenoh_app({.main_program = {"/nonexistent/program", {}},
                                    .test_peer = {"/bin/true", {}},
                                    .start_wait_s = 0.0,
                                    .pause = [](double) { return true; }},
                                   started),
               std::runtime_error);
  // A failed start leaves the pid at its unset value, so there is no process to end.
  EXPECT_EQ(started.main_program, -1);
}

}  // namespace
