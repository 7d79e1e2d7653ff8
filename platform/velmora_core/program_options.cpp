/*
 * Wraps CLI11 so that a program declares, parses and reads its command line through small
 * forwarding types. ProgramOptions drives a CLI::App and hands out ProgramOption pointers that it
 * owns; a ValueCheck stores a closure that adds a CLI11 validator once ProgramOption::check runs
 * it. Declarations come first, then the parse, which writes into variables bound by reference, so
 * those must still be alive. Both ways of parsing turn CLI11's parse errors into an optional
 * status, where no value means go on.
 */
#include "velmora_core/program_options.hpp"

#include <cstdio>
#include <iostream>
#include <utility>

#include <CLI/CLI.hpp>

#include "velmora_core/logger.hpp"

namespace velmora_core {

//---- value checks ---------------------------------------------------------------------------

ValueCheck::ValueCheck(std::function<std::string(const std::string&)> check)
    : apply_([check = std::move(check)](CLI::Option& option) { option.check(check); }) {}

// The default constructor is private, so each factory is a friend that fills apply_ itself; an
// empty one would throw when check() calls it.
ValueCheck positive_number() {
  ValueCheck check;
  check.apply_ = [](CLI::Option& option) { option.check(CLI::PositiveNumber); };
  return check;
}

ValueCheck non_negative_number() {
  ValueCheck check;
  check.apply_ = [](CLI::Option& option) { option.check(CLI::NonNegativeNumber); };
  return check;
}

ValueCheck range(int min, int max) {
  ValueCheck check;
  check.apply_ = [min, max](CLI::Option& option) { option.check(CLI::Range(min, max)); };
  return check;
}

// The bounds' type picks the overload: range(0, 1) checks as int, range(0.0, 1.0) comes here, and
// range(0, 1.0) is ambiguous and does not compile.
ValueCheck range(double min, double max) {
  ValueCheck check;
  check.apply_ = [min, max](CLI::Option& option) { option.check(CLI::Range(min, max)); };
  return check;
}

ValueCheck is_member(std::vector<std::string> members) {
  ValueCheck check;
  check.apply_ = [members = std::move(members)](CLI::Option& option) {
    option.check(CLI::IsMember(members));
  };
  return check;
}

//---- one option -----------------------------------------------------------------------------

ProgramOption* ProgramOption::required() {
  option_->required();
  return this;
}

ProgramOption* ProgramOption::capture_default_str() {
  option_->capture_default_str();
  return this;
}

ProgramOption* ProgramOption::check(const ValueCheck& check) {
  check.apply_(*option_);
  return this;
}

ProgramOption* ProgramOption::check(std::function<std::string(const std::string&)> check) {
  option_->check(std::move(check));
  return this;
}

ProgramOption* ProgramOption::needs(ProgramOption* other) {
  option_->needs(other->option_);
  return this;
}

std::size_t ProgramOption::count() const { return option_->count(); }

std::string ProgramOption::text() const { return option_->as<std::string>(); }

//---- a command line -------------------------------------------------------------------------

ProgramOptions::ProgramOptions(std::string description, std::string name)
    : owned_(std::make_unique<CLI::App>(std::move(description), std::move(name))),
      app_(owned_.get()) {}

// The parent's CLI::App owns the subcommand, so owned_ stays empty here and this object must not
// be used after the parent is gone.
ProgramOptions::ProgramOptions(CLI::App* subcommand) : app_(subcommand) {}

// Defined where CLI::App is complete: the header only declares it, and unique_ptr needs the full
// type to delete it.
ProgramOptions::~ProgramOptions() = default;

// A deque leaves its elements in place when it grows at the end, so pointers handed out earlier
// stay valid as long as this object lives.
ProgramOption* ProgramOptions::keep(CLI::Option* option) { return &options_.emplace_back(option); }

// The body is visible only here, so a value type works in other sources only if it is instantiated
// below; another type compiles there but fails to link.
template <typename T>
ProgramOption* ProgramOptions::add_option(std::string name, T& value, std::string description) {
  return keep(app_->add_option(std::move(name), value, std::move(description)));
}

template ProgramOption* ProgramOptions::add_option(std::string, std::string&, std::string);
template ProgramOption* ProgramOptions::add_option(std::string, std::vector<std::string>&,
                                                   std::string);
template ProgramOption* ProgramOptions::add_option(std::string, int&, std::string);
template ProgramOption* ProgramOptions::add_option(std::string, unsigned&, std::string);
template ProgramOption* ProgramOptions::add_option(std::string, std::uint16_t&, std::string);
template ProgramOption* ProgramOptions::add_option(std::string, std::int64_t&, std::string);
template ProgramOption* ProgramOptions::add_option(std::string, std::uint64_t&, std::string);
template ProgramOption* ProgramOptions::add_option(std::string, double&, std::string);
template ProgramOption* ProgramOptions::add_option(std::string, std::optional<std::string>&,
                                                   std::string);
template ProgramOption* ProgramOptions::add_option(std::string, std::optional<std::int64_t>&,
                                                   std::string);

ProgramOption* ProgramOptions::add_flag(std::string name, bool& value, std::string description) {
  return keep(app_->add_flag(std::move(name), value, std::move(description)));
}

ProgramOptions* ProgramOptions::add_subcommand(std::string name, std::string description) {
  CLI::App* subcommand = app_->add_subcommand(std::move(name), std::move(description));
  subcommands_.push_back(std::unique_ptr<ProgramOptions>(new ProgramOptions(subcommand)));
  return subcommands_.back().get();
}

void ProgramOptions::require_subcommand(int count) { app_->require_subcommand(count); }

// CLI11 reads a max of 0 as no upper limit: (1, 0) asks for at least one. Both must be 0 or more,
// since the cast turns a negative into a huge count.
void ProgramOptions::require_subcommand(int min, int max) {
  app_->require_subcommand(static_cast<std::size_t>(min), static_cast<std::size_t>(max));
}

// Subcommands copy this setting when they are added, so it must be called before add_subcommand to
// reach them.
void ProgramOptions::fallthrough() { app_->fallthrough(); }

std::size_t ProgramOptions::count(const std::string& name) const {
  const CLI::Option* option = app_->get_option_no_throw(name);
  return option == nullptr ? 0 : option->count();
}

bool ProgramOptions::parsed() const { return app_->parsed(); }

// Each hit adds a new wrapper, so two lookups of one name give different pointers to the same
// CLI11 option.
ProgramOption* ProgramOptions::option(const std::string& name) {
  CLI::Option* option = app_->get_option_no_throw(name);
  return option == nullptr ? nullptr : keep(option);
}

std::string ProgramOptions::help() const { return app_->help(); }

std::string ProgramOptions::name() const { return app_->get_name(); }

std::optional<int> ProgramOptions::parse_or_exit(int argc, const char* const* argv) {
  return parse_or_exit(argc, argv, std::cout, std::cerr);
}

std::optional<int> ProgramOptions::parse_or_exit(int argc, const char* const* argv,
                                                 std::ostream& out, std::ostream& err) {
  try {
    // --help also arrives as a ParseError, with exit code 0, so it returns 0, while a code such as
    // 106 returns 2.
    app_->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (105 to 111 for the kinds of wrong argument) are not the programs':
    // every wrong argument is status 2.
    return app_->exit(e, out, err) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

//---- the programs' common command line ------------------------------------------------------

ProgramOption* add_log_level_option(ProgramOptions& app, std::string& level) {
  return app
      .add_option("--log-level", level,
                  "lowest level written: trace, debug, info, success, warning or error")
      ->capture_default_str()
      ->check([](const std::string& name) -> std::string {
        return velmora_qvx::base::logger_level_from_name(name)
                   ? std::string()
                   : "unknown log level \"" + name + "\"";
      });
}

std::optional<int> parse_program_arguments(ProgramOptions& options, int argc, char** argv) {
  CLI::App& app = *options.app_;
  std::string level = "info";
  // Looked up before the option is added, or it would always be found. A program that declared its
  // own --log-level applies the value itself.
  const bool own_level = app.get_option_no_throw("--log-level") == nullptr;
  if (own_level) add_log_level_option(options, level);
  try {
    // Both help requests derive from ParseError, so they are caught first; otherwise they would
    // end with status 2.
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
    // Keeps what follows the last slash: in "/opt/bin/tool" it is at 8, so the name starts at 9,
    // "tool". With no slash, npos + 1 wraps to 0 and the whole name stays.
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
