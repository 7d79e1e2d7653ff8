// What every program's command line has in common: `--log-level` (the lowest level the console
// writes; info, or VELMORA_LOG_LEVEL, unless told otherwise), `--help` that prints at once, and a
// wrong argument that ends the program with status 2 and one line saying what is wrong.
//
//   CLI::App app{"What the program does", "program-name"};
//   ...options...
//   if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "velmora_core/logger.hpp"

namespace velmora_core {

// Parses `argv` into `app`, with a `--log-level` option added unless `app` has one. Returns the
// status to end the program with (0 after --help, 2 after a wrong argument, the reason on
// standard error), or nullopt to go on, the console at the chosen level.
inline std::optional<int> parse_program_arguments(CLI::App& app, int argc, char** argv) {
  std::string level = "info";
  const bool own_level = app.get_option_no_throw("--log-level") == nullptr;
  if (own_level) {
    app.add_option("--log-level", level,
                   "lowest level written: trace, debug, info, success, warning or error")
        ->capture_default_str()
        ->check([](const std::string& name) -> std::string {
          return velmora_qvx::base::logger_level_from_name(name)
                     ? std::string()
                     : "unknown log level \"" + name + "\"";
        });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    // CLI11 names an unnamed app after argv[0], a path.
    std::string name = app.get_name();
    if (name.empty() && argc > 0) name = argv[0];
    name = name.substr(name.find_last_of('/') + 1);
    std::fprintf(stderr, "%s: error: %s\nRun with --help for more information.\n", name.c_str(),
                 e.what());
    return 2;
  }
  // Without the option the console keeps the level it started with (info, or the environment's
  // VELMORA_LOG_LEVEL).
  if (own_level && app.count("--log-level") > 0) Logger::instance().set_level(level);
  return std::nullopt;
}

}  // namespace velmora_core
