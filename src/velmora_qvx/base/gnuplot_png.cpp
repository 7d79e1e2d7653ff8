/*
 * Renders a gnuplot script into a temporary image beside the target and renames it into place only
 * after gnuplot succeeds. The script must write to the path temporary_png gives for the same
 * target, since render_png looks for the image there.
 */
#include "velmora_qvx/base/gnuplot_png.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace velmora_qvx::base {

namespace fs = std::filesystem;

namespace {

// The same directory keeps the final rename within one file system, and the process id keeps
// concurrent programs apart.
fs::path sibling(const fs::path& file, const std::string& suffix) {
  return file.parent_path() /
         ("." + file.filename().string() + ".tmp" + std::to_string(::getpid()) + suffix);
}

// gnuplot on `script`; its exit status, -1 when it cannot run.
int run_gnuplot(const fs::path& script) {
  std::string program = "gnuplot";
  std::string arg = script.string();
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; retrying collects the child instead of leaving it a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and is reported as -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string gnuplot_string(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    // Doubling the quote turns it's into 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

fs::path temporary_png(const fs::path& png) { return sibling(fs::absolute(png), ".png"); }

void render_png(const fs::path& png, const std::string& script) {
  const fs::path target = fs::absolute(png);
  const fs::path script_file = sibling(target, ".gp");
  const fs::path image = temporary_png(target);
  {
    std::ofstream out(script_file, std::ios::binary | std::ios::trunc);
    out << script;
    // Flushing first brings a buffered write error, such as a full disk, into the stream state
    // tested next.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(script_file, ignored);
      throw std::runtime_error("cannot write " + script_file.string());
    }
  }
  const int status = run_gnuplot(script_file);
  std::error_code ignored;
  fs::remove(script_file, ignored);
  // gnuplot can exit with 0 without having written the expected image, so its existence is checked
  // as well.
  if (status != 0 || !fs::exists(image)) {
    fs::remove(image, ignored);
    throw std::runtime_error(status < 0 ? "cannot run gnuplot (is gnuplot-nox installed?)"
                                        : "gnuplot failed with status " + std::to_string(status));
  }
  fs::rename(image, target);
}

}  // namespace velmora_qvx::base
