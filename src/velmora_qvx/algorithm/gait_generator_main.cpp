// velmora-qvx-gait-generator-demo: runs the gait generator's 10 s demonstration and writes its
// trace as CSV and, through gnuplot, a PNG of y and the phase against the step index.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/algorithm/gait_generator_demo.hpp"
#include "velmora_qvx/base/gnuplot_png.hpp"

namespace {

namespace fs = std::filesystem;

// Written whole or not at all.
void write_file_atomically(const fs::path& file, const std::string& text) {
  // The temporary sits beside its target so that the rename stays within one filesystem, and the
  // process id keeps concurrent runs apart.
  const fs::path tmp =
      file.parent_path() / fmt::format(".{}.tmp{}", file.filename().string(), ::getpid());
  {
    // The inner scope closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing forces buffered bytes out, so a full disk shows up in the stream state tested next.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, file);
}

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "Runs the gait generator's demonstration and writes its trace and plot."};
  std::string csv_path = "gait_generator.csv";
  std::string png_path = "gait_generator.png";
  // A fresh seed for each run unless --seed overwrites it.
  std::uint64_t seed = std::random_device{}();
  app.add_option("--csv", csv_path, "trace: step, x, y, phase, foot height")->capture_default_str();
  app.add_option("--png", png_path, "plot of y and phase (gnuplot)")->capture_default_str();
  app.add_option("--seed", seed, "seed of the random start phase");
  // A returned status means the program ends here with that exit code, before anything is computed
  // or written.
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  try {
    const auto trace = velmora_qvx::algorithm::run_gait_generator_demo(seed);
    // Absolute paths give the temporary file a real parent directory and let the script name the
    // CSV independently of the working directory.
    const fs::path csv = fs::absolute(csv_path);
    const fs::path png = fs::absolute(png_path);
    // The CSV has to be in place before rendering, because the script reads it.
    write_file_atomically(csv, velmora_qvx::algorithm::gait_demo_csv(trace));
    fmt::print("trace: {}\n", csv.string());
    // The script draws into the temporary PNG name, while render_png is handed the final one.
    velmora_qvx::base::render_png(png, velmora_qvx::algorithm::gait_demo_gnuplot_script(
                                           csv, velmora_qvx::base::temporary_png(png)));
    fmt::print("plot: {}\n", png.string());
  } catch (const std::exception& e) {
    fmt::print(stderr, "velmora-qvx-gait-generator-demo: {}\n", e.what());
    return 1;
  }
  return 0;
}
