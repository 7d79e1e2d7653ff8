// The viewer's page in a real browser: headless Chromium opens the page of a robot model drawn
// in the viewer and saves a screenshot (viewer_screenshot.png in the test's folder). Skipped
// where no Chromium is installed (VELMORA_CHROMIUM names another browser binary).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "velmora_qvx/viewer/visualizer.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

extern char** environ;

namespace {

std::string chromium() {
  const char* set = std::getenv("VELMORA_CHROMIUM");
  return set != nullptr && *set != '\0' ? set : "/usr/bin/chromium";
}

// Runs `args` to its end; its exit status, or -1.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens `url` in headless Chromium for `budget_ms` of page time, saves the screenshot as `name`
// in the test's folder and gives how many more grey pixels its middle holds than its side.
long grey_on_page(const std::string& url, const std::string& name, int budget_ms) {
  const auto profile = std::filesystem::temp_directory_path() /
                       ("velmora-viewer-browser-" + std::to_string(::getpid()));
  const auto screenshot = std::filesystem::current_path() / name;
  std::filesystem::remove(screenshot);
  const int status =
      // The shot is taken once the page has run for the budget in the browser's virtual time,
      // which waits for the page's fetches and messages: a plain timeout takes it when the page
      // has loaded, before the scene has come over its websocket, and on a loaded machine that
      // showed a part of the robot or none. A browser that hangs is ended.
      run({"/usr/bin/timeout", "-s", "KILL", "90", chromium(), "--headless", "--no-sandbox",
           "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--enable-unsafe-swiftshader",
           "--user-data-dir=" + profile.string(), "--window-size=1024,768",
           "--virtual-time-budget=" + std::to_string(budget_ms),
           "--screenshot=" + screenshot.string(), url});
  std::filesystem::remove_all(profile);
  EXPECT_EQ(status, 0);
  if (status != 0 || !std::filesystem::exists(screenshot)) return 0;
  // The robot's grey bodies stand in the middle of meshcat's blue backdrop: count the grey
  // pixels of the middle quarter against those of a quarter at the side, where only the
  // backdrop's grid lines are grey (with the project's Python imaging library, a dependency of
  // meshcat).
  const auto count = std::filesystem::current_path() / "viewer_grey_pixels.txt";
  const std::string script =
      "import sys; import numpy as np; from PIL import Image\n"
      "im = np.asarray(Image.open(sys.argv[1]).convert('RGB')).astype(int)\n"
      "h, w, _ = im.shape\n"
      "def grey(x0):\n"
      "    b = im[h // 4:h * 3 // 4, x0:x0 + w // 4]\n"
      "    r, g, bl = b[..., 0], b[..., 1], b[..., 2]\n"
      "    return int(((r > 100) & (abs(r - g) < 16) & (abs(g - bl) < 16)).sum())\n"
      "open(sys.argv[2], 'w').write(str(grey(w * 3 // 8) - grey(0)))\n";
  EXPECT_EQ(run({VELMORA_TEST_PYTHON, "-c", script, screenshot.string(), count.string()}), 0);
  std::ifstream in(count);
  long grey = 0;
  in >> grey;
  return grey;
}

// The page shows the robot. A loaded machine can take longer than the first budget to fetch
// the page's scripts and draw the scene, so the shot is taken again with more page time.
void expect_robot_on_page(const std::string& url, const std::string& name) {
  long grey = 0;
  for (const int budget_ms : {5000, 15000, 30000}) {
    grey = grey_on_page(url, name, budget_ms);
    // A whole QV1 standing at the origin adds about 10900 grey pixels at this window size,
    // one drawn without its legs about 6900.
    if (grey > 8500) break;
  }
  EXPECT_GT(grey, 8500) << "the screenshot shows no robot, or not all of it: " << name;
}

}  // namespace

TEST(ViewerInBrowser, ThePageShowsTheRobot) {
  if (::access(chromium().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no browser at " << chromium();
  }
  const auto robot = velmora_robot_descriptions::loaders::load_robot_description("QV1T2");
  velmora_qvx::viewer::MeshcatVisualizer viz(robot.model, &robot.collision_model,
                                             &robot.visual_model);
  viz.initViewer(velmora_qvx::viewer::ViewerSettings::from_environment(), true);
  viz.display(robot.q0);
  expect_robot_on_page(viz.viewer().url(), "viewer_screenshot.png");
}

// velmora-qvx-server on the simulated QV1 T1 with `visualize: true` in its robot_config: the
// viewer's address is printed, the page shows the robot the server keeps up to date, and a
// Ctrl-C (reaching the server and the viewer's server alike, as from a terminal) still ends
// the program normally, the viewer's server with it.
TEST(ViewerInBrowser, TheRobotServerWithVisualizeShowsItsRobot) {
  if (::access(chromium().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no browser at " << chromium();
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmora-viewer-server-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ifstream in(std::filesystem::path(VELMORA_CONFIG_DIR) / "qv1_t1_server.yaml");
    std::ofstream out(dir / "server.yaml");
    for (std::string line; std::getline(in, line);) {
      if (line.find("data_path:") != std::string::npos) {
        line = "  data_path: " + (dir / "sensor_offset.json").string();
      }
      if (line == "  visualize: false") line = "  visualize: true";
      out << line << "\n";
    }
  }
  velmora_test::ChildProcess server(
      VELMORA_SERVER_EXE, {"--config", (dir / "server.yaml").string(), "--listen",
                           "tcp/127.0.0.1:" + std::to_string(velmora_test::free_tcp_port()),
                           "--namespace", "viz", "--simulate"});
  const std::regex address(R"(following URL:\n(http://127\.0\.0\.1:\d+/static/)\n)");
  std::smatch found;
  ASSERT_TRUE(server.wait_for_out(
      [](const std::string& out) {
        return out.find("You can start playing with the robot right now.") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << server.out() << server.err();
  const std::string out = server.out();
  ASSERT_TRUE(std::regex_search(out, found, address)) << out;
  expect_robot_on_page(found[1], "viewer_server_screenshot.png");

  // The viewer's server is the program's child.
  std::vector<int> children;
  std::ifstream list("/proc/" + std::to_string(server.pid()) + "/task/" +
                     std::to_string(server.pid()) + "/children");
  for (int pid; list >> pid;) children.push_back(pid);
  ASSERT_EQ(children.size(), 1u);
  ::kill(children[0], SIGINT);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(std::chrono::seconds(30)), 0) << server.err();
  EXPECT_NE(::kill(children[0], 0), 0);
  std::filesystem::remove_all(dir);
}
