// velmora-qvx as a new operator meets it: everything it does is found from its help pages, then
// tried against a robot server that `velmora-qvx run` starts on the simulated devices of a QV1
// T1 (hosted by this test on a loopback subnet of its own): the exit statuses, what each command
// prints, and how `run` ends on Ctrl-C.
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "devices/loopback_segment.hpp"
#include "support/child_process.hpp"
#include "support/loopback_sockets.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

namespace {

using velmora_test::ChildProcess;
using namespace std::chrono_literals;

// The built program, which these tests start as a real process and judge only by exit status,
// output and effects.
const std::string kExe = VELMORA_QVX_EXE;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs one command line to its end and collects what it printed.
Outcome velmora_qvx(std::vector<std::string> args, std::chrono::seconds timeout = 60s) {
  ChildProcess process(kExe, std::move(args));
  const auto status = process.wait(timeout);
  // -1 stands for a process that had not ended within the timeout; it matches no status the tests
  // expect.
  return {status.value_or(-1), process.out(), process.err()};
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind() lets the system pick a free one, which
  // getsockname() then reports.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The names listed in a help page's section `heading` (CLI11 writes them indented, one a line).
std::set<std::string> listed(const std::string& help, const std::string& heading) {
  std::set<std::string> names;
  const auto at = help.find(heading);
  // A missing heading gives an empty set, which then fails the caller's comparison.
  if (at == std::string::npos) return names;
  std::istringstream lines(help.substr(at + heading.size()));
  std::string line;
  // Drops the rest of the heading's own line, so that the loop starts at the first entry.
  std::getline(lines, line);
  // After the indentation it accepts an option, a lower-case word or a word in capitals, and only
  // that first item is kept: an indented line "run  Run the robot server." gives "run".
  const std::regex entry(R"(^\s+(-[-\w,!]+|[a-z][\w-]*|[A-Z]+)\b)");
  // A blank line ends the section, so entries of the next one are not picked up.
  while (std::getline(lines, line) && !line.empty()) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) names.insert(m[1]);
  }
  return names;
}

//---- without a server ---------------------------------------------------------------------

TEST(VelmoraQvxProgram, HelpPagesNameEveryCommandAndOption) {
  const Outcome bare = velmora_qvx({});
  EXPECT_EQ(bare.status, 0);
  const Outcome help = velmora_qvx({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(bare.out, help.out);
  const auto commands = listed(help.out, "Subcommands:");
  // Compared as a whole set, so a command that is added or removed has to be changed here too.
  EXPECT_EQ(commands, (std::set<std::string>{"run", "calibrate", "disable", "enable", "states"}))
      << help.out;
  for (const auto& command : commands) {
    const Outcome page = velmora_qvx({command, "--help"});
    EXPECT_EQ(page.status, 0) << command;
    const std::string options = page.out;
    EXPECT_NE(options.find("--namespace"), std::string::npos) << command;
    if (command == "run") {
      for (const char* o : {"CONFIG", "--freq", "--verbose", "--no-verbose", "--visualize",
                            "--no-visualize", "--listen"}) {
        EXPECT_NE(options.find(o), std::string::npos) << o;
      }
    } else {
      // The help page shows the default beside the option's type, so this checks the default as
      // well as the name.
      EXPECT_NE(options.find("--ip TEXT=localhost"), std::string::npos) << options;
      EXPECT_NE(options.find("--port"), std::string::npos) << options;
    }
  }
}

TEST(VelmoraQvxProgram, WrongCommandLinesExitTwoAndNothingRuns) {
  // 70000 is above 65535, the highest TCP port; the other lines have an unknown command, a missing
  // argument or a bad or missing value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"start"},
                                               {"run"},
                                               {"run", "x.yaml", "--freq", "fast"},
                                               {"states", "--ip"},
                                               {"enable", "--port", "70000"}}) {
    const Outcome run = velmora_qvx(args);
    EXPECT_EQ(run.status, 2) << args.front();
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
  }
}

TEST(VelmoraQvxProgram, CommandsWithoutAServerFailWithTheReason) {
  // A port with no listener keeps the test away from a real server that may be running on the
  // default one.
  const std::string port = std::to_string(free_port());
  for (const char* command : {"enable", "disable", "calibrate", "states"}) {
    const Outcome run = velmora_qvx({command, "--ip", "127.0.0.1", "--port", port});
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_NE(run.err.find("Error: Cannot reach the robot server at tcp/127.0.0.1:" + port),
              std::string::npos)
        << command << ": " << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST(VelmoraQvxProgram, RunWithAConfigurationThatCannotBeLoadedExitsOne) {
  const Outcome run = velmora_qvx({"run", "/nonexistent/robot.yaml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: "), std::string::npos) << run.err;
}

//---- against a server ---------------------------------------------------------------------

class AgainstServer : public ::testing::Test {
 protected:
  // Runs once for the whole suite: it starts the simulated devices, writes a configuration that
  // points at them, starts `run` on it and returns when a client can read the joints. The tests
  // share this one server, so what one of them changes is seen by the next.
  static void SetUpTestSuite() {
    // The process id in the folder and the namespace keeps two runs of this program on one machine
    // apart.
    dir_ =
        std::filesystem::temp_directory_path() / ("velmora-qvx-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    namespace_ = "t" + std::to_string(::getpid());
    port_ = std::to_string(free_port());

    std::ifstream in(std::filesystem::path(VELMORA_SOURCE_DIR) / "config/qv1_t1_server.yaml");
    std::stringstream yaml;
    yaml << in.rdbuf();
    // Loaded into this process only, to build the devices; the server reads its own edited copy
    // from config_.
    velmora_core::gl_config().load_string(yaml.str());
    const auto* revision = velmora_qvx::robot::qv1::qv1_revision("T1");
    ASSERT_TRUE(revision);
    const auto devices = velmora_qvx::robot::qv1::qv1_simulated_devices(
        *revision, velmora_core::gl_config().parameters());
    // Kept on the heap so that the devices go on running between tests, until TearDownTestSuite
    // stops them.
    segment_ =
        new velmora_devices::LoopbackSegment(velmora_devices::start_loopback_segment(devices));
    // Offsets stored for the encoders' present angles, so the robot comes up calibrated and
    // accepts servo on.
    {
      std::ofstream offsets(dir_ / "sensor_offset.json");
      // The first encoder writes the opening brace and later ones a comma, which gives one JSON
      // object of address and angle pairs.
      const char* separator = "{";
      for (const auto& d : devices.profiles) {
        if (d.type != "abs_encoder") continue;
        // The simulated position is in radians and the file holds degrees: pi/2 is written as 90.
        offsets << separator << '"' << d.ip << "\": " << d.position * 180.0 / std::numbers::pi;
        separator = ", ";
      }
      offsets << "}\n";
    }

    // The shipped configuration with its devices on this test's subnet, its offsets in the
    // test's folder and the server on a free port.
    std::string text = yaml.str();
    // regex_replace returns the text unchanged when nothing matches, so these three patterns have
    // to follow the wording of the shipped file. If a line there is reworded, the server would
    // keep the shipped value.
    text = std::regex_replace(text, std::regex(R"(wire: 127\.0\.0\.0/24)"),
                              "wire: " + segment_->wire_network);
    text = std::regex_replace(text, std::regex(R"(data_path: \./sensor_offset\.json)"),
                              "data_path: " + (dir_ / "sensor_offset.json").string());
    text =
        std::regex_replace(text, std::regex(R"(tcp/127\.0\.0\.1:7447)"), "tcp/127.0.0.1:" + port_);
    config_ = dir_ / "robot.yaml";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server process opens it.
    std::ofstream(config_) << text;

    server_ = new ChildProcess(kExe, {"run", config_.string(), "--namespace", namespace_});
    const auto until = std::chrono::steady_clock::now() + 60s;
    // wait(0ms) only polls: it gives a status once the server has ended, which stops the loop
    // early instead of using up the minute.
    while (std::chrono::steady_clock::now() < until && !server_->wait(0ms)) {
      // A joint row means the whole chain works, from the devices through the server to a client;
      // an answer with headings alone is not enough.
      if (client({"states"}).out.find("joint/position") != std::string::npos) return;
    }
    FAIL() << "the server never published its states\n" << server_->out() << server_->err();
  }

  static void TearDownTestSuite() {
    // The server goes before the simulated devices it talks to.
    delete server_;
    server_ = nullptr;
    // Setup can stop before the segment exists, so the pointer is checked; deleting a null pointer
    // does nothing.
    if (segment_ && segment_->sim) segment_->sim->stop();
    delete segment_;
    segment_ = nullptr;
    // The configuration is global to this process and would otherwise stay loaded for later
    // suites.
    velmora_core::gl_config().clear();
    std::filesystem::remove_all(dir_);
  }

  static Outcome client(std::vector<std::string> args) {
    // Added at the end, so callers give the command first and its connection options follow it.
    args.insert(args.end(), {"--namespace", namespace_, "--ip", "127.0.0.1", "--port", port_});
    return velmora_qvx(std::move(args));
  }

  // Static because the suite's setup and teardown are static and all tests share these values.
  static inline std::filesystem::path dir_;
  static inline std::filesystem::path config_;
  static inline std::string namespace_;
  static inline std::string port_;
  static inline velmora_devices::LoopbackSegment* segment_ = nullptr;
  static inline ChildProcess* server_ = nullptr;
};

TEST_F(AgainstServer, StatesPrintsTheRobotsReadingsInRadians) {
  // Fails cleanly when setup stopped early, leaving server_ null, or when the server has since
  // ended.
  ASSERT_TRUE(server_ && !server_->wait(0ms));
  const Outcome run = client({"states"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Current 🤖 states (in radians )"), std::string::npos);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "not a terminal: no redrawing";
  std::smatch row;
  // The character class has no line break or box line in it, so the match needs the whole vector
  // in one unwrapped row.
  ASSERT_TRUE(std::regex_search(run.out, row, std::regex(R"(│ joint/position +│ \[([-0-9. ]+)\])")))
      << run.out;
  std::istringstream values(row[1].str());
  int count = 0;
  // The limit is just above pi: a joint left in degrees, say at 90, would fail. Extraction stops
  // at the end of the row, so count is the number of joints.
  for (double v; values >> v; ++count) EXPECT_LT(std::abs(v), 3.15);
  EXPECT_EQ(count, 32);
  for (const char* key : {"joint/velocity", "joint/effort", "joint/current", "imu/quat"}) {
    EXPECT_NE(run.out.find(key), std::string::npos) << key;
  }
}

TEST_F(AgainstServer, EnableAndDisableSucceedSilently) {
  ASSERT_TRUE(server_ && !server_->wait(0ms));
  // In this order the robot is left disabled for the tests that follow.
  for (const char* command : {"enable", "disable"}) {
    const Outcome run = client({command});
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST_F(AgainstServer, CalibrateWaitsForSetHomeAndSavesTheOffsets) {
  ASSERT_TRUE(server_ && !server_->wait(0ms));
  // This is the server's data_path. With the file from setup gone, finding it afterwards proves
  // that calibration wrote it.
  std::filesystem::remove(dir_ / "sensor_offset.json");
  const Outcome run = client({"calibrate"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Waiting for set home..."), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sensor_offset.json"));
}

TEST_F(AgainstServer, AnotherNamespaceHasNoReadings) {
  ASSERT_TRUE(server_ && !server_->wait(0ms));
  // Not run through client(), which would append this suite's own namespace.
  const Outcome run =
      velmora_qvx({"states", "--namespace", "nobody", "--ip", "127.0.0.1", "--port", port_});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("joint/position"), std::string::npos);
  EXPECT_NE(run.out.find("┃ Type"), std::string::npos);
}

TEST_F(AgainstServer, StatesOnATerminalRedrawsUntilCtrlC) {
  ASSERT_TRUE(server_ && !server_->wait(0ms));
  // With a terminal as its output the program picks the live form, which runs until it is
  // interrupted.
  ChildProcess live(kExe,
                    {"states", "--namespace", namespace_, "--ip", "127.0.0.1", "--port", port_},
                    /*terminal=*/true);
  // Frames drawn over each other, until the readings are in one (the client's first frames can
  // come before its first state sample on a busy machine).
  ASSERT_TRUE(live.wait_for_out(
      [](const std::string& shown) {
        // The row has to come after an erase sequence, which proves that frames replace each
        // other.
        const auto redrawn = shown.find("\x1b[J");
        return redrawn != std::string::npos &&
               shown.find("joint/position", redrawn) != std::string::npos;
      },
      20s))
      << live.out();
  live.signal(SIGINT);
  // Ctrl-C is the normal way out of the live table, so the status is 0, unlike `run` below.
  EXPECT_EQ(live.wait(10s), 0);
  const std::string shown = live.out();
  EXPECT_NE(shown.find("joint/position"), std::string::npos);
  EXPECT_NE(shown.find("Ctrl-C to quit"), std::string::npos);
  EXPECT_NE(shown.rfind("\x1b[?25h"), std::string::npos) << "the cursor is shown again";
}

// A client only dials the server, and the server listens where its file says (loopback here):
// neither has a socket bound off loopback while `states` reads the published state.
TEST_F(AgainstServer, NoSocketOfTheServerOrAClientIsBoundOffLoopback) {
  ASSERT_TRUE(server_ && !server_->wait(0ms));
  ChildProcess live(kExe,
                    {"states", "--namespace", namespace_, "--ip", "127.0.0.1", "--port", port_},
                    /*terminal=*/true);
  // Once a joint row is shown the client is connected and reading, so its sockets exist when they
  // are listed.
  ASSERT_TRUE(live.wait_for_out(
      [](const std::string& shown) { return shown.find("joint/position") != std::string::npos; },
      20s))
      << live.out();
  EXPECT_EQ(velmora_test::sockets_bound_off_loopback(live.pid()), std::vector<std::string>{});
  EXPECT_EQ(velmora_test::sockets_bound_off_loopback(server_->pid()), std::vector<std::string>{});
  live.signal(SIGINT);
  EXPECT_EQ(live.wait(10s), 0);
}

// Last: ends the server.
TEST_F(AgainstServer, ZzRunEndsOnCtrlCWithTheServosOff) {
  ASSERT_TRUE(server_ && !server_->wait(0ms));

  server_->signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT, the usual status for a program ended by Ctrl-C.
  EXPECT_EQ(server_->wait(30s), 130);
  // Both streams are joined, so the test does not depend on which one the message goes to.
  EXPECT_NE((server_->out() + server_->err()).find("RobotServer closing..."), std::string::npos)
      << server_->out() << server_->err();
}

}  // namespace
