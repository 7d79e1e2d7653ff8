// The velmora-sim program's command line: what a run could not carry out is refused before the
// run starts, a bridge's tasks can be listed, and a bridge that recorded nothing says so and
// leaves no folder behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_networks.hpp"

namespace {

using ::testing::HasSubstr;
using velmora_test::ChildProcess;
using velmora_test::TempDir;

// What one finished run left behind: its exit status and the complete text of its two output
// streams, kept apart so that a test can require one of them to be empty.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the program to its end, for at most 120 seconds. When the wait yields no status, -1 stands
// in; it equals neither the 0 nor the 2 the tests expect, so such a run fails its check. The
// output is read after the wait, not while the program may still be writing.
Outcome velmora_sim(std::vector<std::string> args) {
  ChildProcess program(VELMORA_SIM_PROGRAM, std::move(args));
  const auto status = program.wait(std::chrono::seconds(120));
  return {status.value_or(-1), program.out(), program.err()};
}

TEST(VelmoraSim, RefusesWhatTheRunCouldNotCarryOutBeforeItStarts) {
  TempDir dir("velmora_sim_refusals");
  const auto folder = dir.path().string();
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // first run. It is the non-folder parent in the "/file/records" case and the one entry expected
  // at the end.
  std::ofstream(dir.path() / "file") << "not a folder";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A part of the error text, matched as a substring. With --duration 2 the last step starts at
    // 1.999 s, so an event at 2 comes one 0.001 s step too late.
    std::string message;
  };
  // Each run that went ahead would last half a simulated second.
  const Case cases[] = {
      {"a task the bridge has not",
       {"--bridge", "WebotsQV1", "--duration", "0.5", "--at", "1:RL_WALK"},
       "--at 1:RL_WALK: WebotsQV1 has no task RL_WALK (its tasks: IDLE, STAND)"},
      {"an event after the last step",
       {"--bridge", "WebotsQV1", "--duration", "2", "--at", "2:IDLE"},
       "--at 2:IDLE: the run's last step starts at 1.999 s"},
      {"a time that is no number",
       {"--bridge", "WebotsQV1", "--duration", "0.5", "--at", "soon:IDLE"},
       "--at soon:IDLE: the time is no number of seconds >= 0"},
      {"a stick beyond full deflection",
       {"--bridge", "WebotsQV1Simple", "--duration", "0.5", "--stick", "0:0,1.5,0"},
       "--stick 0:0,1.5,0: a deflection is no number in [-1, 1]"},
      {"a script beside the gamepad",
       {"--bridge", "WebotsQV1", "--duration", "0.5", "--gamepad", "--at", "0:IDLE"},
       "give them or --gamepad, not both"},
      {"a plot in a folder that does not exist",
       {"--bridge", "WebotsQV1", "--duration", "0.5", "--png", "/nonexistent/dir/x.png"},
       "no folder /nonexistent/dir"},
      {"a trace onto a folder",
       {"--bridge", "WebotsQV1", "--duration", "0.5", "--csv", folder},
       folder + " is a folder"},
      {"records under a file",
       {"--bridge", "WebotsQV1", "--duration", "0.5", "--record", folder + "/file/records"},
       folder + "/file is not a folder"},
      {"records without a bridge",
       {"QV1", "--duration", "0.5", "--record", folder + "/records"},
       "--at, --stick and --record need a bridge"},
  };
  for (const auto& c : cases) {
    // The cases share the checks below, so a failure needs the name to tell which one it was.
    SCOPED_TRACE(c.name);
    const Outcome run = velmora_sim(c.args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("velmora-sim: error: "));
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(run.out, "");  // refused before the run: no step, no summary
  }
  // Checked once after all the cases: a trace, plot or records folder created here by any refused
  // run would show up as a second entry.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::ElementsAre("file"));
}

TEST(VelmoraSim, ListsTheTasksABridgeTakes) {
  const Outcome simple = velmora_sim({"--list-tasks", "WebotsQV1Simple"});
  EXPECT_EQ(simple.status, 0) << simple.err;
  // Whole-text equality pins the order of the tasks, one per line, and rules out a heading.
  EXPECT_EQ(simple.out, "IDLE\nSTAND\nRL_AIRTIME\nRL_CPG_STACK\nRL_CPG_STACK_DIC\n");
  const Outcome unknown = velmora_sim({"--list-tasks", "WebotsQV9"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("WebotsQV9"));
}

TEST(VelmoraSim, ABridgeThatRecordedNothingSaysSoAndLeavesNoFolder) {
  TempDir dir("velmora_sim_record");
  // Only the path is made here, not the folder, so if it exists after the run the program created
  // it.
  const auto records = dir.path() / "records";
  const Outcome run = velmora_sim({"--bridge", "WebotsQVTiny1", "--sim-dt", "5", "--duration",
                                   "0.05", "--record", records.string()});
  // Having nothing to record is no failure: the run still ends with 0.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("record: WebotsQVTiny1 recorded nothing; nothing written to " +
                                 records.string() + "\n"));
  EXPECT_FALSE(std::filesystem::exists(records));
}

}  // namespace
