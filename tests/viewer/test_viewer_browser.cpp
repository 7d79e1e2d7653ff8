// The viewer's page in a real browser: headless Chromium opens the page of a robot model drawn
// in the viewer and saves a screenshot (viewer_screenshot.png in the test's folder). Skipped
// where no Chromium is installed (VELMORA_CHROMIUM names another browser binary).

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  const std::string url = viz.viewer().url();

  const auto profile = std::filesystem::temp_directory_path() /
                       ("velmora-viewer-browser-" + std::to_string(::getpid()));
  const auto screenshot = std::filesystem::current_path() / "viewer_screenshot.png";
  std::filesystem::remove(screenshot);
  const int status =
      run({chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
           "--no-first-run", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--enable-unsafe-swiftshader", "--user-data-dir=" + profile.string(),
           "--window-size=1024,768", "--virtual-time-budget=8000",
           "--screenshot=" + screenshot.string(), url});
  std::filesystem::remove_all(profile);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(std::filesystem::exists(screenshot));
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
  ASSERT_EQ(run({VELMORA_TEST_PYTHON, "-c", script, screenshot.string(), count.string()}), 0);
  std::ifstream in(count);
  long grey = 0;
  in >> grey;
  // The QV1 T2 standing at the origin adds about 10000 grey pixels at this window size.
  EXPECT_GT(grey, 5000) << "the screenshot shows no robot: " << screenshot;
}
