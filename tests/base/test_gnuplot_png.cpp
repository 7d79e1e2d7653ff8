/*
 * Checks path quoting for gnuplot scripts and the rendering of a script to a PNG. The rendering
 * tests share a fixture directory: a script that draws writes to the temporary path derived from
 * the image's path, and the image is then expected at its own path with nothing beside it.
 */
#include "velmora_qvx/base/gnuplot_png.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_qvx::base {
namespace {

namespace fs = std::filesystem;

TEST(GnuplotString, QuotesAPathSoItsQuotesCannotEndTheString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.csv", "'plain.csv'"},
      {"it's.png", "'it''s.png'"},
      {"''", "''''''"},
      {"a \"b\" $c", "'a \"b\" $c'"},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(gnuplot_string(path), quoted) << path;
}

class RenderPng : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }
  // The process id keeps test processes running at once out of each other's directory. Tests
  // within one process reuse the name, which works because TearDown removes the directory.
  fs::path dir_ = [] {
    const auto dir = fs::temp_directory_path() / ("gnuplot-png-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
  }();
};

TEST_F(RenderPng, ARenderedImageIsTheOnlyFileLeft) {
  const fs::path png = dir_ / "it's.png";
  // The apostrophe in the file name puts the quoting through gnuplot itself.
  render_png(png, "set terminal png size 64,48\nset output " + gnuplot_string(temporary_png(png)) +
                      "\nplot x\n");
  EXPECT_TRUE(fs::is_regular_file(png));
  EXPECT_GT(fs::file_size(png), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

// A script gnuplot refuses, and one it runs without drawing where it was told: an error either
// way, and nothing at the image's place or beside it.
TEST_F(RenderPng, NoImageIsAnErrorAndLeavesNothing) {
  for (const char* script : {"this is not gnuplot\n", "print 1\n"}) {
    EXPECT_THROW(render_png(dir_ / "bad.png", script), std::runtime_error) << script;
    EXPECT_TRUE(fs::is_empty(dir_)) << script;
  }
}

}  // namespace
}  // namespace velmora_qvx::base
