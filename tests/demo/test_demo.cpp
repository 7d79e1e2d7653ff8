// The demonstrations' printed values: error statistics, the tracking targets, the server-side
// tracking and zero-gravity runs against a recording robot, the wrist and ankle solver runs and
// the wrist figure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t2.hpp"
#include "velmora_qvx/base/gnuplot_png.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/demo/ankle_demo.hpp"
#include "velmora_qvx/demo/impedance_demos.hpp"
#include "velmora_qvx/demo/position_error_metrics.hpp"
#include "velmora_qvx/demo/wrist_demo.hpp"

namespace {

using namespace velmora_qvx::demo;
using velmora_qvx::base::render_png;
namespace fs = std::filesystem;

constexpr double kRad = std::numbers::pi / 180.0;

// std::getline drops the newline and yields no extra entry after a final one, so "a\nb\n" gives 2
// lines. The exact line counts below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Searching backwards from position 0 can only match at index 0, so a head found later in the line
// does not count.
bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

//---- PositionErrorMetrics ---------------------------------------------------------------------

TEST(PositionErrorMetrics, StatisticsOfKnownSeries) {
  struct Case {
    std::vector<double> errors;
    double rmse, max_error, mean_error, std_deviation;
  };
  // For {3, 4} the root mean square is sqrt((9 + 16) / 2) = sqrt(12.5) and the deviation around
  // the mean 3.5 is 0.5. The negative series show that the maximum is taken over absolute values
  // while the mean keeps its sign: {-2, 0, 0, 0} gives 2 and -0.5, with variance 1 - 0.25 = 0.75.
  const Case cases[] = {
      // Population deviation: the sample form would give about 1.414.
      {{1.0, -1.0}, 1.0, 1.0, 0.0, 1.0},
      {{3.0, 4.0}, 3.5355339059327378, 4.0, 3.5, 0.5},
      {{-0.25}, 0.25, 0.25, -0.25, 0.0},
      {{-2.0, 0.0, 0.0, 0.0}, 1.0, 2.0, -0.5, std::sqrt(0.75)},
  };
  for (const auto& c : cases) {
    PositionErrorMetrics m{c.errors};
    m.calculate_metrics();
    EXPECT_DOUBLE_EQ(m.rmse, c.rmse);
    EXPECT_EQ(m.max_error, c.max_error);
    EXPECT_DOUBLE_EQ(m.mean_error, c.mean_error);
    EXPECT_DOUBLE_EQ(m.std_deviation, c.std_deviation);
  }
}

// The four statistics start at distinct nonzero values, so any write before the throw, even a
// reset to zero, would show.
TEST(PositionErrorMetrics, EmptySeriesThrowsAndKeepsTheStatistics) {
  PositionErrorMetrics m{{}, 1.5, 2.5, 3.5, 4.5};
  try {
    m.calculate_metrics();
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error array is empty, cannot calculate metrics.");
  }
  EXPECT_EQ(m.rmse, 1.5);
  EXPECT_EQ(m.max_error, 2.5);
  EXPECT_EQ(m.mean_error, 3.5);
  EXPECT_EQ(m.std_deviation, 4.5);
}

TEST(PositionErrorMetrics, DisplaysFourLinesInShortestForm) {
  std::ostringstream fresh;
  PositionErrorMetrics{}.display_metrics(fresh);
  // Whole numbers keep their ".0", and the other values print just enough digits to read back as
  // the same double.
  EXPECT_EQ(fresh.str(), "RMSE: 0.0\nMax Error: 0.0\nMean Error: 0.0\nStandard Deviation: 0.0\n");

  PositionErrorMetrics m{{3.0, 4.0}};
  m.calculate_metrics();
  std::ostringstream out;
  m.display_metrics(out);
  EXPECT_EQ(out.str(),
            "RMSE: 3.5355339059327378\nMax Error: 4.0\nMean Error: 3.5\nStandard Deviation: 0.5\n");
}

//---- tracking targets -------------------------------------------------------------------------

TEST(ImpedanceTrackTargets, StepsOfTheSwing) {
  struct Case {
    int k;
    double position_deg;  // magnitude on entries 6 to 10
    double velocity_deg;  // per step, signed as on entry 7
    double tolerance_deg;
  };
  // The rows agree with a position of 15 * (1 - cos(0.01 k)) degrees and its change per step, 0.15
  // * sin(0.01 k). Step 157 is near a quarter period, where the rate peaks at half the swing. Step
  // 314 is near the half period, where the position peaks at 30 degrees and the rate is almost
  // zero.
  const Case cases[] = {
      {0, 0.0, 0.0, 1e-12},
      {157, 14.99, 0.15, 0.01},
      {314, 30.0, 0.0, 1e-3},
      {3999, 24.89, 0.15 * std::sin(0.01 * 3999), 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    const TrackTargets t = impedance_track_targets(c.k);
    ASSERT_EQ(t.position.size(), 20);
    ASSERT_EQ(t.velocity.size(), 20);
    EXPECT_NEAR(t.position[7], c.position_deg * kRad, c.tolerance_deg * kRad);
    // The rate goes out per second over the 7 ms tracking step, as the impedance law reads it.
    EXPECT_NEAR(t.velocity[7], c.velocity_deg * kRad / 0.007, c.tolerance_deg * kRad / 0.007);
    // Entry 7 swings against the other four. Negating a double is exact, so these comparisons need
    // no tolerance.
    for (const int i : {6, 8, 9, 10}) {
      EXPECT_EQ(t.position[i], -t.position[7]);
      EXPECT_EQ(t.velocity[i], -t.velocity[7]);
    }
    for (int i = 0; i < 20; ++i) {
      if (i >= 6 && i <= 10) continue;
      EXPECT_EQ(t.position[i], 0.0) << i;
      EXPECT_EQ(t.velocity[i], 0.0) << i;
    }
  }
  // The largest rate: 0.15 degrees per step, 0.002618 rad per step.
  EXPECT_NEAR(impedance_track_targets(157).velocity[7] * 0.007, 0.002618, 1e-6);
}

// Step 314 is about half a period, where the swing peaks at 100 degrees, or 1.7453 rad. Seven
// joints go negative and three positive; the other ten of the 20 entries must be exactly zero at
// every step sampled.
TEST(ServerTrackTargets, RaisedCosineOnTenArmJoints) {
  EXPECT_TRUE(server_track_targets(0).isZero(1e-15));
  const Eigen::VectorXd t = server_track_targets(314);
  for (const int i : {6, 8, 9, 10, 13, 14, 16}) EXPECT_NEAR(t[i], -1.7453, 1e-4) << i;
  for (const int i : {7, 15, 17}) EXPECT_NEAR(t[i], 1.7453, 1e-4) << i;
  for (const int k : {0, 314, 1000, 5999}) {
    const Eigen::VectorXd v = server_track_targets(k);
    for (const int i : {0, 1, 2, 3, 4, 5, 11, 12, 18, 19}) EXPECT_EQ(v[i], 0.0) << k << " " << i;
  }
}

//---- runs against a recording robot -----------------------------------------------------------

// Measures each commanded upper-body target short by `lag` on every joint; records the calls.
class RecordingRobot : public DemoRobot {
 public:
  explicit RecordingRobot(std::ostringstream& out, double lag = 0.0) : out_(out), lag_(lag) {
    // Joint i starts at 0.01 * i rad, so no two joints share a value and a slice taken at the
    // wrong offset cannot pass unnoticed.
    measured_ = Eigen::VectorXd::LinSpaced(32, 0.0, 0.31);
  }
  void set_enable(bool enable) override { events.push_back(enable ? "enable" : "enable off"); }
  Eigen::VectorXd joint_positions() override { return measured_; }
  void move_upper_body_gravity_compensation(const Eigen::VectorXd& position) override {
    moves.push_back(position);
    // Only entries 12 to 31 follow the command; the first 12 keep their starting values. The
    // position must have 20 entries to fit the segment.
    measured_.segment(12, 20) = position.array() - lag_;
  }
  void disable() override {
    // The event carries the number of lines printed so far, which ties the moment of disabling to
    // the output and not just to the other robot calls.
    events.push_back("disable after " + std::to_string(lines_of(out_.str()).size()) + " lines");
  }

  std::vector<std::string> events;
  std::vector<Eigen::VectorXd> moves;

 private:
  // Held by reference to see the output as it grows, so the stream must outlive the robot.
  std::ostringstream& out_;
  double lag_;
  Eigen::VectorXd measured_;
};

// The empty sleep lets thousands of steps run without real waiting. The context keeps a pointer to
// the stream, which must therefore outlive the run.
DemoContext quick(std::ostringstream& out) {
  DemoContext c;
  c.out = &out;
  c.sleep = [](double) {};
  return c;
}

TEST(ServerImpedanceControl, TracksReportsTenBlocksThenDisables) {
  std::ostringstream out;
  RecordingRobot robot(out, 0.125);
  test_server_impedance_control(robot, quick(out));

  const auto lines = lines_of(out.str());
  // One line for each of the 6000 steps, the closing line, then ten reports of four statistics and
  // a separator: 6051 lines.
  ASSERT_EQ(lines.size(), 6000u + 1u + 10u * 5u);
  // The first target is all zeros. Looking for nonzero digits accepts any spelling of zero, such
  // as "0." or "-0.", but rejects a small residue like 1e-17.
  EXPECT_EQ(lines[0].find_first_of("123456789"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[314], vector_text(server_track_targets(314)));
  EXPECT_EQ(lines[6000], "progress ending......");
  for (int b = 0; b < 10; ++b) {
    const auto* block = &lines[6001 + 5 * b];
    // Every tracked joint lags by the same 0.125 rad.
    EXPECT_TRUE(starts_with(block[0], "RMSE: 0.12")) << block[0];
    // Rounding in the subtraction may print 0.125 or 0.1249..., so only the common prefix is
    // compared.
    EXPECT_TRUE(starts_with(block[1], "Max Error: 0.12")) << block[1];
    // The positive sign fixes the error as target minus measured, since the robot reads 0.125
    // below each command.
    EXPECT_TRUE(starts_with(block[2], "Mean Error: 0.12")) << block[2];
    EXPECT_TRUE(starts_with(block[3], "Standard Deviation: ")) << block[3];
    // The label is 20 characters long, so the number starts there. A constant error has no spread,
    // and what remains is rounding.
    EXPECT_LT(std::stod(block[3].substr(20)), 1e-9);
    EXPECT_EQ(block[4], "-------------------");
  }
  ASSERT_EQ(robot.moves.size(), 6000u);
  EXPECT_EQ(robot.moves[0].cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(robot.moves[314], server_track_targets(314));
  // Disabling comes after all 6051 lines, hence after the last report.
  EXPECT_EQ(robot.events, (std::vector<std::string>{"enable", "disable after 6051 lines"}));
}

// With no lag the robot measures exactly what it was told, so commanding the measured pose must
// leave it where it began. Equal first and last pose lines show that no drift builds up over the
// run.
TEST(ZeroGravity, HoldsTheMeasuredPoseTenThousandTimesThenDisables) {
  std::ostringstream out;
  RecordingRobot robot(out);
  test_zero_gravity(robot, quick(out));
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 10001u);
  const Eigen::VectorXd first = Eigen::VectorXd::LinSpaced(32, 0.0, 0.31).segment(12, 20);
  EXPECT_EQ(lines[0], vector_text(first));
  EXPECT_EQ(lines[9999], lines[0]);
  EXPECT_EQ(lines[10000], "progress ending......");
  ASSERT_EQ(robot.moves.size(), 10000u);
  EXPECT_EQ(robot.moves.front(), first);
  EXPECT_EQ(robot.events, (std::vector<std::string>{"enable", "disable after 10001 lines"}));
}

TEST(ZeroGravity, AStopEndsTheLoopWithoutClosingOrDisabling) {
  std::ostringstream out;
  RecordingRobot robot(out);
  DemoContext c = quick(out);
  int polls = 0;
  // The first three polls let the run go on and the fourth stops it. Three printed lines then mean
  // that each step polls before it prints.
  c.stop_requested = [&] { return ++polls > 3; };
  EXPECT_THROW(test_zero_gravity(robot, c), DemoInterrupted);
  EXPECT_EQ(lines_of(out.str()).size(), 3u);
  // An interrupted run leaves the robot enabled; disabling belongs to the normal end only.
  EXPECT_EQ(robot.events, (std::vector<std::string>{"enable"}));
}

TEST(ZeroGravity, ARobotReportingTooFewJointsEndsTheRunBeforeAnyMove) {
  struct Short : RecordingRobot {
    using RecordingRobot::RecordingRobot;
    // The upper body is entries 12 to 31, so a 12-entry reading has none of it. The run must throw
    // before it commands a pose.
    Eigen::VectorXd joint_positions() override { return Eigen::VectorXd::Zero(12); }
  };
  std::ostringstream out;
  Short robot(out);
  EXPECT_THROW(test_zero_gravity(robot, quick(out)), std::runtime_error);
  EXPECT_TRUE(robot.moves.empty());
}

//---- wrist --------------------------------------------------------------------------------------

TEST(WristDemo, CommandsTimesAndActuatorTable) {
  std::ostringstream out;
  const WristDemoTables tables = run_wrist_demo(out);
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 4000u);
  for (const auto& line : lines) {
    ASSERT_TRUE(starts_with(line, "Time: ")) << line;
    // The number follows the six characters of "Time: ", which the assertion above has already
    // confirmed.
    EXPECT_GE(std::stod(line.substr(6)), 0.0) << line;
  }
  ASSERT_EQ(tables.cmd.size(), 4000u);
  ASSERT_EQ(tables.record.size(), 4000u);
  // The values agree with 15 * sin(0.025 i) degrees: step 100 gives 15 * sin(2.5) = 8.97708. Roll
  // and pitch receive the same command.
  const std::pair<int, double> commands[] = {
      {0, 0.0}, {63, 14.99987}, {100, 8.97708}, {3999, -7.91645}};
  for (const auto& [i, deg] : commands) {
    EXPECT_NEAR(tables.cmd[i][0], deg, 1e-5) << i;
    EXPECT_EQ(tables.cmd[i][1], tables.cmd[i][0]) << i;
  }
  const velmora_qvx::algorithm::qv1::zd_parallel_wrist_qv1_t2::ParallelWrist right("right");
  // The same solver on the same inputs must reproduce the recorded angles bit for bit, upper
  // actuator first, hence the exact comparison.
  for (const int i : {63, 100, 3999}) {
    const auto a = right.inverse({.wrist_position_roll_deg = tables.cmd[i][0],
                                  .wrist_position_pitch_deg = tables.cmd[i][1]});
    EXPECT_EQ(tables.record[i][0], a.joint_position_up_deg) << i;
    EXPECT_EQ(tables.record[i][1], a.joint_position_lower_deg) << i;
  }
}

TEST(WristDemo, FigureHasTheTitleAxesLegendAndGridAndIsWritten) {
  WristDemoTables tables;
  for (int i = 0; i < 50; ++i) {
    tables.cmd.push_back({wrist_demo_command(i), wrist_demo_command(i)});
    tables.record.push_back({2.0 * wrist_demo_command(i), -wrist_demo_command(i)});
  }
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("wrist-demo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path png = dir / "it's.png";  // a quote in the name must not break the script
  const std::string script = wrist_demo_gnuplot_script(tables, png);
  for (const char* piece : {"set title 'Command Data (cmd)'", "set xlabel 'Time step'",
                            "set ylabel 'Value'", "set grid", "size 100in,6in"}) {
    EXPECT_NE(script.find(piece), std::string::npos) << piece;
  }
  // Legend order: cmd[0], record[0], cmd[1], record[1].
  const auto c0 = script.find("title 'cmd[0]'");
  const auto r0 = script.find("title 'record[0]'");
  const auto c1 = script.find("title 'cmd[1]'");
  const auto r1 = script.find("title 'record[1]'");
  // npos is the largest position, so once the last title is known to be found, the strictly rising
  // order below proves the other three were found too.
  ASSERT_NE(r1, std::string::npos);
  EXPECT_LT(c0, r0);
  EXPECT_LT(r0, c1);
  EXPECT_LT(c1, r1);

  render_png(png, script);
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  // A PNG file starts with one non-text byte followed by these three letters. The buffer starts
  // zeroed, so a file that cannot be read fails the comparison.
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  // The figure must be the only entry, so rendering may leave no script or temporary file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  fs::remove_all(dir);
}

//---- ankle --------------------------------------------------------------------------------------

TEST(AnkleDemo, PrintsPairsOfTripsThenTheMeanTime) {
  std::ostringstream out;
  const double mean = test_parallel_ankle_qv1_t1(out, 7);
  const auto lines = lines_of(out.str());
  // Each of 1000 trips prints a "1" line with the drawn angles and a "2" line with the angles that
  // came back; the mean time closes the output.
  ASSERT_EQ(lines.size(), 2001u);
  for (int i = 0; i < 1000; ++i) {
    double p1 = 0, r1 = 0, p2 = 0, r2 = 0;
    // The leading digit is part of the format, so a line with the wrong label converts nothing and
    // the count of 2 fails.
    ASSERT_EQ(std::sscanf(lines[2 * i].c_str(), "1 %lf %lf", &p1, &r1), 2) << lines[2 * i];
    ASSERT_EQ(std::sscanf(lines[2 * i + 1].c_str(), "2 %lf %lf", &p2, &r2), 2);
    EXPECT_TRUE(p1 >= -60.0 && p1 <= 30.0) << p1;
    EXPECT_TRUE(r1 >= -25.0 && r1 <= 25.0) << r1;
    // Back from the fitted forward network: close, not equal.
    EXPECT_NEAR(p2, p1, 1.0) << i;
    EXPECT_NEAR(r2, r1, 1.0) << i;
  }
  // The returned mean is formatted the same way as the printed one, so the two must match to the
  // last digit.
  EXPECT_EQ(lines[2000], "calculate time:  " + velmora_qvx::base::float_repr(mean));
  EXPECT_GT(mean, 0.0);
}

// Without a seed argument two runs must not repeat the same sequence; comparing the first drawn
// pair is enough.
TEST(AnkleDemo, UnseededRunsDrawDifferentAngles) {
  std::ostringstream a;
  std::ostringstream b;
  test_parallel_ankle_qv1_t1(a);
  test_parallel_ankle_qv1_t1(b);
  EXPECT_NE(lines_of(a.str())[0], lines_of(b.str())[0]);
}

}  // namespace
