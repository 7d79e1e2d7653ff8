// What every program's command line has in common: `--log-level` (the lowest level the console
// writes; info, or VELMORA_LOG_LEVEL, unless told otherwise), `--help` that prints at once, and a
// wrong argument that ends the program with status 2 and one line saying what is wrong.
//
//   velmora_core::ProgramOptions app{"What the program does", "program-name"};
//   app.add_option("--config", config_path, "robot configuration")->required();
//   if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
//
// The parser underneath is CLI11, a large header-only library: it is compiled here once instead
// of in every program, so programs see only these declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace velmora_core {

// A check of an option's value; the help shows what it accepts.
class ValueCheck {
 public:
  // A check by a function: an empty text accepts the value, any other is the reason it does not.
  explicit ValueCheck(std::function<std::string(const std::string&)> check);

 private:
  friend class ProgramOption;
  friend ValueCheck positive_number();
  friend ValueCheck non_negative_number();
  friend ValueCheck range(int min, int max);
  friend ValueCheck range(double min, double max);
  friend ValueCheck is_member(std::vector<std::string> members);
  ValueCheck() = default;
  std::function<void(CLI::Option&)> apply_;
};

ValueCheck positive_number();
ValueCheck non_negative_number();
// Inclusive bounds; the help names the type of the bounds (INT or FLOAT).
ValueCheck range(int min, int max);
ValueCheck range(double min, double max);
ValueCheck is_member(std::vector<std::string> members);

// One option of a command line; the calls chain as the option is declared.
class ProgramOption {
 public:
  explicit ProgramOption(CLI::Option* option) : option_(option) {}
  ProgramOption* required();
  // The help shows the value the option has when it is declared.
  ProgramOption* capture_default_str();
  ProgramOption* check(const ValueCheck& check);
  ProgramOption* check(std::function<std::string(const std::string&)> check);
  // The option is accepted only together with `other`.
  ProgramOption* needs(ProgramOption* other);
  // How often the option was given.
  std::size_t count() const;
  // The value as given, as text.
  std::string text() const;

 private:
  CLI::Option* option_;
};

// A command line (or one of its subcommands): its options, flags and subcommands.
class ProgramOptions {
 public:
  explicit ProgramOptions(std::string description = "", std::string name = "");
  ~ProgramOptions();
  ProgramOptions(const ProgramOptions&) = delete;
  ProgramOptions& operator=(const ProgramOptions&) = delete;

  // An option with a value; `name` is "--long", "-s,--long" or a positional name. The value
  // types are std::string, std::vector<std::string>, int, unsigned, std::uint16_t, std::int64_t,
  // std::uint64_t, double, std::optional<std::string> and std::optional<std::int64_t>.
  template <typename T>
  ProgramOption* add_option(std::string name, T& value, std::string description = "");
  // A flag; a name "!--no-x" beside "--x" sets the value false.
  ProgramOption* add_flag(std::string name, bool& value, std::string description = "");
  ProgramOptions* add_subcommand(std::string name, std::string description = "");
  // Exactly `count` subcommands, or between `min` and `max` (0: any number).
  void require_subcommand(int count);
  void require_subcommand(int min, int max);
  // Options a subcommand does not know are looked for in its parent.
  void fallthrough();

  // After parsing: how often an option was given (0 for an unknown name), whether this
  // subcommand was given.
  std::size_t count(const std::string& name) const;
  bool parsed() const;
  // The option of that name, or nullptr.
  ProgramOption* option(const std::string& name);

  std::string help() const;
  std::string name() const;

  // Parses `argv`. On --help or a wrong argument, writes the help to `out` (standard output) or
  // the error and a hint to `err` (standard error) and returns the status to end the program
  // with: 0 after --help, 2 after a wrong argument; nullopt to go on.
  std::optional<int> parse_or_exit(int argc, const char* const* argv);
  std::optional<int> parse_or_exit(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err);

 private:
  friend std::optional<int> parse_program_arguments(ProgramOptions&, int, char**);
  explicit ProgramOptions(CLI::App* subcommand);
  ProgramOption* keep(CLI::Option* option);

  std::unique_ptr<CLI::App> owned_;
  CLI::App* app_;
  std::deque<ProgramOption> options_;
  std::deque<std::unique_ptr<ProgramOptions>> subcommands_;
};

// `--log-level` into `level` (one of trace, debug, info, success, warning, error), for a program
// that sends the level somewhere else than the framework's console.
ProgramOption* add_log_level_option(ProgramOptions& app, std::string& level);

// Parses `argv` into `app`, with a `--log-level` option added unless `app` has one. Returns the
// status to end the program with (0 after --help, 2 after a wrong argument, the reason on
// standard error), or nullopt to go on, the console at the chosen level.
std::optional<int> parse_program_arguments(ProgramOptions& app, int argc, char** argv);

}  // namespace velmora_core
