// Writing a figure as a PNG through gnuplot (run without a shell), whole or not at all.
#pragma once

#include <filesystem>
#include <string>

namespace velmora_qvx::base {

// A path, or a title, as a gnuplot single-quoted string ('' stands for one quote).
std::string gnuplot_string(const std::filesystem::path& path);

// Where the script given to render_png(png, ...) must write its image.
std::filesystem::path temporary_png(const std::filesystem::path& png);

// Runs `script` through gnuplot, then moves its image from temporary_png(png) to `png`. Throws
// std::runtime_error when gnuplot cannot run or fails; nothing is left at `png` then.
void render_png(const std::filesystem::path& png, const std::string& script);

}  // namespace velmora_qvx::base
