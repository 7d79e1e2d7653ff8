// The command line on a fake backend: parsing and help, the values each command hands on,
// exit statuses and messages of failures, the states table and its live form, the progress
// display of long waits.
#include "velmora_qvx/sdk/cli/cli.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace velmora_qvx::sdk::cli {
namespace {

// Shared notebook between a test and the fakes. The test scripts behaviour through states,
// on_states, fail_at and run_interrupted, then reads log, run and connect once run_cli has
// returned. FakeBackend and FakeClient hold references to the same object, so log keeps the order
// of steps across both, and a test that calls cli() several times keeps adding to it unless it
// clears log.
struct Calls {
  std::vector<std::string> log;
  std::optional<RunOptions> run;
  std::optional<ClientOptions> connect;
  std::vector<std::vector<StateEntry>> states;  // one per states() call; the last repeats
  std::function<void()> on_states;              // runs at every states() call
  std::optional<std::string> fail_at;           // "connect", "run", "set_enable", ...
  bool run_interrupted = false;
};

class FakeClient : public CliClient {
 public:
  explicit FakeClient(Calls& calls) : calls_(calls) {}
  void set_enable(bool enable) override {
    // The failure comes before the log entry, so a step that failed leaves no trace of its own in
    // log.
    maybe_fail("set_enable");
    calls_.log.push_back(enable ? "set_enable(true)" : "set_enable(false)");
  }
  void calibrate_sensors() override {
    maybe_fail("calibrate_sensors");
    calls_.log.push_back("calibrate_sensors");
  }
  // Plays back the scripted frames in order. With frames A and B, the first call returns A and
  // drops it, and every later call returns B, so a refresh loop never runs out of frames. With
  // nothing scripted there are no readings.
  std::vector<StateEntry> states() override {
    calls_.log.push_back("states");
    // The hook runs inside the read, which lets a test change something, such as an interrupt
    // flag, at an exact number of reads.
    if (calls_.on_states) calls_.on_states();
    if (calls_.states.empty()) return {};
    auto out = calls_.states.front();
    if (calls_.states.size() > 1) calls_.states.erase(calls_.states.begin());
    return out;
  }
  // Logged by the explicit call and not by a destructor, so "close" in log means the command
  // itself closed the client.
  void close() override { calls_.log.push_back("close"); }

 private:
  // The text is the same whichever step fails, which is why the calibrate case further down also
  // expects "Failed to enable".
  void maybe_fail(const std::string& at) {
    if (calls_.fail_at == at) throw std::runtime_error("Failed to enable: servo fault");
  }
  Calls& calls_;
};

class FakeBackend : public CliBackend {
 public:
  explicit FakeBackend(Calls& calls) : calls_(calls) {}
  std::unique_ptr<CliClient> connect(const ClientOptions& options) override {
    // Options and log entry are recorded before the failure is raised, so a refused connection
    // still shows what was asked for.
    calls_.connect = options;
    calls_.log.push_back("connect");
    if (calls_.fail_at == "connect") {
      throw std::runtime_error("No robot server answers at localhost:7447");
    }
    return std::make_unique<FakeClient>(calls_);
  }
  bool run_server(const RunOptions& options) override {
    calls_.run = options;
    calls_.log.push_back("run_server");
    if (calls_.fail_at == "run") {
      // std::throw_with_nested attaches the exception being handled at that moment, so the outer
      // error has to be thrown from inside the catch block. The inner one is what the command line
      // prints as the cause.
      try {
        throw std::runtime_error("bad file: no such file");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("Failed to load robot config."));
      }
    }
    return calls_.run_interrupted;
  }

 private:
  Calls& calls_;
};

class CliTest : public ::testing::Test {
 protected:
  // Runs one command line in this process against a new FakeBackend and returns its exit status.
  int cli(std::vector<std::string> args) {
    // The program name takes the place of argv[0]. It goes in before the pointers are collected,
    // because inserting moves the strings and would leave earlier c_str() pointers dangling.
    args.insert(args.begin(), "velmora-qvx");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    // out() and err() show the latest run only. calls_ is not reset here.
    out_.str("");
    err_.str("");
    // These two waits are overwritten on each call, while other console_ settings a test makes,
    // such as width or out_is_terminal, stay in force.
    console_.first_read_pause = std::chrono::milliseconds(0);
    console_.refresh = std::chrono::milliseconds(1);
    FakeBackend backend(calls_);
    return run_cli(static_cast<int>(argv.size()), argv.data(), backend, console_);
  }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

  Calls calls_;
  std::ostringstream out_, err_;
  // Declared after the streams because members are constructed in declaration order and the
  // console is given both of them.
  Console console_{out_, err_};
};

//---- help and usage -----------------------------------------------------------------------

TEST_F(CliTest, NoArgumentsShowsTheHelpPageWithEveryCommand) {
  EXPECT_EQ(cli({}), kExitOk);
  for (const char* text : {"run", "Run the robot server.", "calibrate",
                           "Calibrate the robot sensors and save the offsets to a file", "disable",
                           "Disable all the motors.", "enable", "Enable all the motors.", "states",
                           "Print the current robot states."}) {
    EXPECT_NE(out().find(text), std::string::npos) << text;
  }
  // An empty log shows that the help page is printed without touching the backend.
  EXPECT_TRUE(calls_.log.empty());
}

TEST_F(CliTest, EveryCommandHasHelpWithItsOptions) {
  struct Case {
    const char* command;
    std::vector<const char*> texts;
  };
  for (const Case& c :
       {Case{"run",
             {"CONFIG", "Path to the config file", "--namespace", "Namespace for the robot",
              "--freq", "Main loop frequency in hz. defaults to 400hz.", "--no-verbose",
              "Print internal debug info", "--no-visualize", "Visualize the robot in meshcat",
              "--listen"}},
        Case{"calibrate",
             {"--namespace", "--ip", "IP address of the robot server.", "localhost", "--port",
              "7447"}},
        Case{"disable", {"Disable all the motors.", "--ip", "--port"}},
        Case{"enable", {"Enable all the motors.", "--ip", "--port"}},
        Case{"states", {"Print the current robot states.", "--ip", "--port"}}}) {
    EXPECT_EQ(cli({c.command, "--help"}), kExitOk) << c.command;
    for (const char* text : c.texts) {
      EXPECT_NE(out().find(text), std::string::npos) << c.command << ": " << text;
    }
  }
  EXPECT_EQ(cli({"--help"}), kExitOk);
  EXPECT_TRUE(calls_.log.empty());
}

TEST_F(CliTest, ArgumentErrorsExitTwoWithUsageOnStandardError) {
  // One line for each way to get it wrong: unknown command, missing CONFIG, a value that is not a
  // number, unknown option, stray argument, port out of range, unknown log level, option without
  // its value, and an option with no command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"bogus"},
                                               {"run"},
                                               {"run", "cfg.yaml", "--freq", "fast"},
                                               {"run", "cfg.yaml", "--bogus"},
                                               {"enable", "--bogus"},
                                               {"states", "extra"},
                                               {"enable", "--port", "0"},
                                               {"calibrate", "--port", "http"},
                                               {"--log-level", "loud", "enable"},
                                               {"enable", "--log-level"},
                                               {"--verbose"}}) {
    EXPECT_EQ(cli(args), kExitUsage) << args.front();
    EXPECT_FALSE(err().empty()) << args.front();
    EXPECT_TRUE(out().empty()) << args.front();
  }
  EXPECT_TRUE(calls_.log.empty());
}

//---- run ----------------------------------------------------------------------------------

TEST_F(CliTest, RunHandsTheDefaultsOn) {
  // The second line spells out the negative flags and has to give the same result as leaving them
  // out.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "cfg.yaml"},
        {"run", "cfg.yaml", "--no-verbose", "--no-visualize"}}) {
    EXPECT_EQ(cli(args), kExitOk);
    // A fatal check, since the lines below dereference the optional.
    ASSERT_TRUE(calls_.run);
    EXPECT_EQ(calls_.run->config, "cfg.yaml");
    EXPECT_FALSE(calls_.run->namespace_);
    EXPECT_EQ(calls_.run->freq, 400);
    EXPECT_FALSE(calls_.run->verbose);
    EXPECT_FALSE(calls_.run->visualize);
    EXPECT_TRUE(calls_.run->listen.empty());
  }
}

TEST_F(CliTest, RunHandsEveryOptionOn) {
  EXPECT_EQ(cli({"run", "robot.yaml", "--namespace", "abc", "--freq", "200", "--verbose",
                 "--visualize", "--listen", "tcp/127.0.0.1:7999"}),
            kExitOk);
  ASSERT_TRUE(calls_.run);
  EXPECT_EQ(calls_.run->namespace_, "abc");
  EXPECT_EQ(calls_.run->freq, 200);
  EXPECT_TRUE(calls_.run->verbose);
  EXPECT_TRUE(calls_.run->visualize);
  EXPECT_EQ(calls_.run->listen, std::vector<std::string>{"tcp/127.0.0.1:7999"});
}

TEST_F(CliTest, RunFailureExitsOneWithTheErrorAndItsCause) {
  calls_.fail_at = "run";
  EXPECT_EQ(cli({"run", "missing.yaml"}), kExitFailure);
  // Compared as a whole: the outer error comes first, its nested cause follows on an indented
  // line, and nothing else is written.
  EXPECT_EQ(err(), "Error: Failed to load robot config.\n  caused by: bad file: no such file\n");
}

TEST_F(CliTest, RunEndedByAnInterruptExitsNonZero) {
  calls_.run_interrupted = true;
  EXPECT_EQ(cli({"run", "cfg.yaml"}), kExitInterrupted);
}

//---- client commands ----------------------------------------------------------------------

TEST_F(CliTest, ClientCommandsConnectActAndClose) {
  struct Case {
    const char* command;
    std::vector<std::string> calls;
  };
  // The expected log fixes the order as well as the calls: connect, the one action, then close.
  for (const Case& c : {Case{"enable", {"connect", "set_enable(true)", "close"}},
                        Case{"disable", {"connect", "set_enable(false)", "close"}},
                        Case{"calibrate", {"connect", "calibrate_sensors", "close"}}}) {
    calls_.log.clear();
    EXPECT_EQ(cli({c.command, "--namespace", "abc", "--ip", "10.0.0.2", "--port", "7500"}),
              kExitOk);
    EXPECT_EQ(calls_.log, c.calls) << c.command;
    ASSERT_TRUE(calls_.connect);
    EXPECT_EQ(calls_.connect->namespace_, "abc");
    EXPECT_EQ(calls_.connect->ip, "10.0.0.2");
    EXPECT_EQ(calls_.connect->port, 7500);
    EXPECT_TRUE(out().empty()) << c.command;
  }
}

TEST_F(CliTest, TheLogLevelGoesBeforeOrAfterTheCommand) {
  // Covers both positions of the option and both lower and upper case level names.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--log-level", "warning", "enable"},
        {"enable", "--log-level", "ERROR", "--port", "7500"}}) {
    calls_.log.clear();
    EXPECT_EQ(cli(args), kExitOk) << args.front() << err();
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"connect", "set_enable(true)", "close"}));
  }
  // The logger is a single object for the whole process, so a level set by these runs would carry
  // over into later tests.
  velmora_qvx::sdk::Logger::instance().set_level("info");
}

TEST_F(CliTest, ClientDefaultsAreTheLocalServer) {
  EXPECT_EQ(cli({"enable"}), kExitOk);
  ASSERT_TRUE(calls_.connect);
  // Leaving out --namespace gives an empty optional, not an empty string.
  EXPECT_FALSE(calls_.connect->namespace_);
  EXPECT_EQ(calls_.connect->ip, "localhost");
  EXPECT_EQ(calls_.connect->port, 7447);
}

TEST_F(CliTest, FailuresExitOneWithTheMessageOnStandardError) {
  struct Case {
    const char* fail_at;
    const char* command;
    const char* message;
  };
  // The first four cases fail before any client exists; the last two fail on a client that is
  // already connected.
  for (const Case& c : {Case{"connect", "enable", "No robot server answers at localhost:7447"},
                        Case{"connect", "disable", "No robot server answers at localhost:7447"},
                        Case{"connect", "calibrate", "No robot server answers at localhost:7447"},
                        Case{"connect", "states", "No robot server answers at localhost:7447"},
                        Case{"set_enable", "enable", "Failed to enable: servo fault"},
                        Case{"calibrate_sensors", "calibrate", "Failed to enable: servo fault"}}) {
    calls_.fail_at = c.fail_at;
    calls_.log.clear();
    EXPECT_EQ(cli({c.command}), kExitFailure) << c.command;
    // Searched for and not compared whole, because progress text for the connection goes to the
    // same stream.
    EXPECT_NE(err().find(std::string("Error: ") + c.message + "\n"), std::string::npos) << err();
    EXPECT_TRUE(out().empty());
    // Holds for the connected cases too: after a failed action no explicit close() is made, and
    // the client just goes away with its unique_ptr.
    EXPECT_EQ(std::count(calls_.log.begin(), calls_.log.end(), "close"), 0);
  }
}

TEST_F(CliTest, ServerTextInAnErrorIsEscaped) {
  calls_.fail_at = "connect";
  class Hostile : public FakeBackend {
   public:
    using FakeBackend::FakeBackend;
    std::unique_ptr<CliClient> connect(const ClientOptions&) override {
      // Printed raw, the escape sequence would clear the operator's screen and the line break
      // would pass for a separate message.
      throw std::runtime_error("bad\x1b[2Jreply\nsecond line");
    }
  };
  // run_cli is called directly because cli() builds its own FakeBackend. The count passed below
  // has to match this list.
  std::vector<const char*> argv{"velmora-qvx", "states"};
  Calls calls;
  Hostile backend(calls);
  EXPECT_EQ(run_cli(2, argv.data(), backend, console_), kExitFailure);
  // The doubled backslashes are literal characters in the output; only the last \n is a real line
  // end.
  EXPECT_NE(err().find("Error: bad\\x1b[2Jreply\\nsecond line\n"), std::string::npos) << err();
}

//---- states -------------------------------------------------------------------------------

std::vector<StateEntry> sample_states() {
  // Joint positions and velocities are in degrees here. The order matches the expected texts in
  // ReadingText, so a new entry needs a partner there.
  return {{"joint", "position", Value(Eigen::VectorXd::Constant(2, 180.0))},
          {"joint", "velocity", Value(Eigen::Vector3d(90.0, -180.0, 0.0))},
          {"joint", "effort", Value(1.23456)},
          {"imu", "quat", Value(Eigen::Vector4d(0.70710678, 0.0, -0.0000001, 0.70710678))},
          {"base", "estimate_xyz", Value(Value::Array{Value(0.0625), Value(0.1875)})},
          {"joint", "current", Value(180.0)},
          {"joint", "count", Value(7)}};
}

TEST(ReadingText, ConvertsJointAnglesAndRoundsHalfToEven) {
  const auto entries = sample_states();
  // 180 degrees become 3.142 and 90 become 1.571, but joint/current stays 180.0 because it is no
  // angle. 0.0625 and 0.1875 are exact ties in binary and go to the even digit, 0.062 and 0.188.
  // The tiny negative quaternion part comes out as 0.000 without a minus sign.
  const std::vector<std::string> expected = {"[3.142 3.142]",
                                             "[1.571 -3.142 0.000]",
                                             "1.235",
                                             "[0.707 0.000 0.000 0.707]",
                                             "[0.062 0.188]",
                                             "180.0",
                                             "7"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(reading_text(entries[i]), expected[i]) << entries[i].type << "/" << entries[i].name;
  }
  EXPECT_EQ(reading_text({"joint", "position", Value(180.0)}), "3.142");
  EXPECT_THROW(reading_text({"joint", "position", Value("ninety")}), ValueTypeError);
}

TEST_F(CliTest, StatesPrintsTheTableOnceWhenNotATerminal) {
  calls_.states = {sample_states()};
  EXPECT_EQ(cli({"states"}), kExitOk);
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"connect", "states", "close"}));
  const std::string table = out();
  EXPECT_NE(table.find("Current 🤖 states (in radians )"), std::string::npos);
  EXPECT_NE(table.find("┃ Type"), std::string::npos);
  EXPECT_NE(table.find("┃ Data"), std::string::npos);
  const auto row = table.find("│ joint/position ");
  ASSERT_NE(row, std::string::npos) << table;
  // Cuts out the single row, so the data is checked on the same line as its key.
  const std::string line = table.substr(row, table.find('\n', row) - row);
  EXPECT_NE(line.find("│ [3.142 3.142]"), std::string::npos) << line;
  EXPECT_NE(table.find("imu/quat"), std::string::npos);
  EXPECT_EQ(table.find("\x1b"), std::string::npos);
}

TEST_F(CliTest, StatesWithNoReadingsPrintsTitleAndHeadingsOnly) {
  EXPECT_EQ(cli({"states"}), kExitOk);
  const std::string table = out();
  EXPECT_EQ(table, states_table({}));
  // These five lines plus the footer make the six that the live form moves up over in the terminal
  // test.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5);
  EXPECT_EQ(calls_.log.back(), "close");
}

TEST_F(CliTest, StatesWithAReadingThatCannotBeShownPrintsNoTable) {
  // The first reading alone could be shown, so empty output proves that no partial table is
  // printed before the second one fails.
  calls_.states = {{{"joint", "position", Value(180.0)}, {"joint", "mode", Value("PD")}}};
  EXPECT_EQ(cli({"states"}), kExitFailure);
  EXPECT_TRUE(out().empty());
  EXPECT_NE(err().find("Error: cannot round a str reading (joint/mode)"), std::string::npos);
}

TEST_F(CliTest, StatesRefreshesInPlaceOnATerminalUntilInterrupted) {
  std::atomic<bool> interrupted{false};
  console_.out_is_terminal = true;
  console_.interrupted = &interrupted;
  console_.width = 60;
  calls_.states = {{}, sample_states(), sample_states()};
  int reads = 0;
  calls_.on_states = [&] {
    // The third read raises the flag that ends the loop. Without it the last frame would repeat
    // for ever.
    if (++reads == 3) interrupted = true;
  };
  EXPECT_EQ(cli({"states"}), kExitOk);
  EXPECT_EQ(calls_.log.back(), "close");
  const std::string shown = out();
  // The first frame (no rows: 5 lines and the footer) is wiped before the second is drawn.
  EXPECT_NE(shown.find("\x1b[6F\x1b[J"), std::string::npos);
  // Searching backwards from position 0 makes this a starts-with test: the cursor is hidden before
  // anything is drawn, and the next check finds it shown again.
  EXPECT_EQ(shown.rfind("\x1b[?25l", 0), 0u);
  EXPECT_NE(shown.find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(shown.find("Ctrl-C to quit"), std::string::npos);
}

TEST(StatesTable, WrapsTheDataColumnToTheWidth) {
  // 32 values of five characters each need at least 160 columns, so they cannot fit on one line of
  // 50.
  std::vector<StateEntry> entries{{"joint", "position", Value(Eigen::VectorXd::Zero(32))}};
  const std::string table = states_table(entries, 50);
  std::istringstream lines(table);
  int zeros = 0;
  for (std::string line; std::getline(lines, line);) {
    int width = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped, so a three-byte box line counts once.
    for (unsigned char c : line) width += (c & 0xC0) != 0x80;
    EXPECT_LE(width, 50) << line;
    for (std::size_t at = line.find("0.000"); at != std::string::npos;
         at = line.find("0.000", at + 1)) {
      ++zeros;
    }
  }
  // Every value has to be found whole, so wrapping may neither drop one nor split it across two
  // lines.
  EXPECT_EQ(zeros, 32);
}

TEST(StatesTable, SensorNamesFromTheServerAreEscaped) {
  const std::string table = states_table({{"joint\x1b[2J", "position", Value(1.0)}});
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_NE(table.find("joint\\x1b[2J/position"), std::string::npos);
}

//---- progress display ---------------------------------------------------------------------

TEST_F(CliTest, LongWaitsSayWhatTheyWaitFor) {
  EXPECT_EQ(cli({"calibrate"}), kExitOk);
  EXPECT_NE(err().find("Connecting to the robot server at localhost:7447"), std::string::npos);
  EXPECT_NE(err().find("Waiting for set home...\n"), std::string::npos);

  // The run above wrote plain lines; from here on the error stream counts as a terminal and the
  // display is redrawn in place.
  console_.err_is_terminal = true;
  class Slow : public FakeBackend {
   public:
    using FakeBackend::FakeBackend;
    std::unique_ptr<CliClient> connect(const ClientOptions& options) override {
      // Long enough for the display to be drawn while the connection is still pending.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return FakeBackend::connect(options);
    }
  };
  Calls calls;
  Slow backend(calls);
  std::vector<const char*> argv{"velmora-qvx", "enable"};
  EXPECT_EQ(run_cli(2, argv.data(), backend, console_), kExitOk);
  // Redrawn in place and wiped at the end.
  const std::string shown = err();
  EXPECT_GE(std::count(shown.begin(), shown.end(), '\r'), 2) << shown;
  EXPECT_NE(shown.find("Connecting to the robot server"), std::string::npos);
  // The five bytes are a carriage return and the four-byte sequence that erases the line, so no
  // progress text is left behind.
  EXPECT_EQ(shown.substr(shown.size() - 5), "\r\x1b[2K");
}

}  // namespace
}  // namespace velmora_qvx::sdk::cli
