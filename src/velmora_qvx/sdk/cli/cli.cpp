/*
 * Turns the operator's command line into one backend call and an exit status. run_cli parses the
 * arguments, then either runs the server in the calling thread or opens a client, hands it to one
 * command body and closes it. Exceptions derived from std::exception that a command raises are
 * printed as a chain on standard error and become the failure status. Waits are shown by a
 * background thread that writes to the same error stream, so a display has to be gone before
 * anything else is written there. The live states view depends on the console's interrupt flag to
 * end.
 */
#include "velmora_qvx/sdk/cli/cli.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/base/structured_logger.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"

namespace velmora_qvx::sdk::cli {

namespace {

using namespace std::chrono_literals;

// Texts from the server (sensor names, error replies) reach the terminal escaped, so they
// cannot carry control sequences.
std::string shown(std::string_view text, std::size_t limit = base::kLogTextLimit) {
  return base::log_text(text, limit);
}

// Terminal columns of UTF-8 text: one per code point, two for the emoji of the title.
int columns(std::string_view text) {
  // Counts lead bytes and skips continuation bytes (10xxxxxx). A lead byte from 0xF0 up starts a
  // four-byte sequence and counts as two columns, so "é" gives 1 and "🤖" gives 2.
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    n += byte >= 0xF0 ? 2 : 1;
  }
  return n;
}

// A count of zero or less gives an empty string, which the progress bar uses when it is entirely
// empty or entirely full.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

//---- progress display ---------------------------------------------------------------------

// Shows what a long wait is for on standard error while it lasts: on a terminal a spinner,
// the seconds so far and (when the usual length is known) a bar, redrawn in place and wiped
// at the end; otherwise one line when it begins.
class ProgressDisplay {
 public:
  ProgressDisplay(Console& console, std::string description,
                  std::optional<std::chrono::milliseconds> expected = std::nullopt)
      : console_(console), description_(std::move(description)), expected_(expected) {
    if (!console_.err_is_terminal) {
      console_.err << description_ << '\n' << std::flush;
      return;
    }
    // Started in the body, when the mutex and condition variable the thread uses already exist.
    // Off a terminal the member stays without a thread, and that is how the destructor knows there
    // is no line to wipe.
    thread_ = std::jthread([this](std::stop_token stop) { draw_until(stop); });
  }
  ~ProgressDisplay() {
    if (!thread_.joinable()) return;
    // The stop is requested before the lock is taken. The drawing thread tests for it while
    // holding the mutex, so it either sees the request or is already waiting when the notification
    // comes; otherwise the notification could be missed and the end delayed by up to a frame.
    thread_.request_stop();
    {
      std::lock_guard guard(mutex_);
      wake_.notify_all();
    }
    // Joining comes before wiping: a thread still drawing could put its line back after the wipe,
    // and both would write to the stream at once.
    thread_.join();
    console_.err << "\r\x1b[2K" << std::flush;
  }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

 private:
  void draw_until(std::stop_token stop) {
    static constexpr std::array<std::string_view, 10> kSpinner = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                                  "⠴", "⠦", "⠧", "⠇", "⠏"};
    const auto begin = std::chrono::steady_clock::now();
    for (std::size_t frame = 0; !stop.stop_requested(); ++frame) {
      const double elapsed_s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      // Each frame returns to the first column and erases the line, so a shorter text leaves no
      // tail of the longer one before it.
      std::string line =
          fmt::format("\r\x1b[2K{} {}", kSpinner[frame % kSpinner.size()], description_);
      if (expected_) {
        constexpr int kBar = 30;
        const double expected_s = std::chrono::duration<double>(*expected_).count();
        // With 10 s expected, 2.5 s elapsed gives 30 * 2.5 / 10 = 7.5, so 7 filled and 23 empty
        // cells. The clamp keeps the bar full once the wait outlasts the expected time, while the
        // seconds go on counting.
        const int filled = std::clamp(static_cast<int>(kBar * elapsed_s / expected_s), 0, kBar);
        line += fmt::format(" {}{} {:.1f}/{:.0f} s", repeat("━", filled),
                            repeat("╌", kBar - filled), elapsed_s, expected_s);
      } else {
        line += fmt::format(" {:.1f} s", elapsed_s);
      }
      console_.err << line << std::flush;
      std::unique_lock lock(mutex_);
      // Acts as the 100 ms frame timer, but a stop request ends it at once, so a short operation
      // is not held up by its display.
      wake_.wait_for(lock, 100ms, [&] { return stop.stop_requested(); });
    }
  }

  Console& console_;
  std::string description_;
  std::optional<std::chrono::milliseconds> expected_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::jthread thread_;
};

// Pauses, returning early when the operator interrupts.
void pause(const Console& console, std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    if (console.interrupted && console.interrupted->load()) return;
    // Sleeps in slices of at most 10 ms so that an interrupt is noticed soon; the last slice is
    // cut to the time remaining.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(10ms, until - std::chrono::steady_clock::now()));
  }
}

bool interrupted(const Console& console) {
  return console.interrupted && console.interrupted->load();
}

// The message of an error and of every error nested in it, one per line.
void print_error(Console& console, const std::exception& e) {
  bool cause = false;
  for (const auto& message : error_chain(e)) {
    console.err << (cause ? "  caused by: " : "Error: ") << shown(message) << '\n';
    cause = true;
  }
}

std::string server_address(const ClientOptions& options) {
  // "default" is for display: the options keep the namespace absent, and the client still chooses
  // for itself. Untouched options read "localhost:7447 (namespace default)".
  const std::string ns = options.namespace_ ? *options.namespace_ : "default";
  return fmt::format("{}:{} (namespace {})", shown(options.ip, 64), options.port, shown(ns, 64));
}

//---- commands -----------------------------------------------------------------------------

int run_command(CliBackend& backend, Console& console, const RunOptions& options) {
  try {
    return backend.run_server(options) ? kExitInterrupted : kExitOk;
  } catch (const std::exception& e) {
    print_error(console, e);
    return kExitFailure;
  }
}

// Connects, runs `body` on the client and closes it. Any failure ends the command with its
// message on standard error and the failure status.
int client_command(CliBackend& backend, Console& console, const ClientOptions& options,
                   const std::function<int(CliClient&)>& body) {
  try {
    // Declared outside the inner block so the connection outlives the display. The block ends the
    // display before the body writes or starts a display of its own, and when connecting throws,
    // the line is wiped before the error is printed.
    std::unique_ptr<CliClient> client;
    {
      ProgressDisplay progress(console,
                               "Connecting to the robot server at " + server_address(options));
      client = backend.connect(options);
    }
    const int status = body(*client);
    // Closing inside the try makes a failed close a failed command, even when the body succeeded.
    // If the body throws, this line is not reached and the client is destroyed during unwinding.
    client->close();
    return status;
  } catch (const std::exception& e) {
    print_error(console, e);
    return kExitFailure;
  }
}

int enable_command(CliClient& client, const Console& console, bool enable) {
  pause(console, 100ms);
  client.set_enable(enable);
  // Keeps the connection open a further 100 ms after the request, because client_command closes
  // the client as soon as this returns.
  pause(console, 100ms);
  return kExitOk;
}

int calibrate_command(CliClient& client, Console& console) {
  // The 10 s only scale the bar; they are no timeout. The call below blocks until the client
  // returns or throws.
  ProgressDisplay progress(console, "Waiting for set home...", 10s);
  client.calibrate_sensors();
  return kExitOk;
}

int states_command(CliClient& client, Console& console) {
  pause(console, console.first_read_pause);
  // Without an interrupt flag the loop below would have no normal end, so a terminal alone is not
  // enough; the table is then printed once, unwrapped.
  const bool live = console.out_is_terminal && console.interrupted;
  if (!live) {
    console.out << states_table(client.states()) << std::flush;
    return kExitOk;
  }
  // Redrawn in place: back to the first line of the previous drawing, wipe it, draw again.
  struct CursorShown {
    std::ostream& out;
    // Being a destructor, this also restores the cursor when reading the states throws in the
    // middle of the view.
    ~CursorShown() { out << "\x1b[?25h" << std::flush; }
  } cursor{console.out};
  // Installed before the cursor is hidden: an interrupt that still ended the process outright
  // would skip the destructor and leave the terminal without a cursor.
  if (console.catch_interrupts) console.catch_interrupts();
  console.out << "\x1b[?25l";
  int previous_lines = 0;
  while (!interrupted(console)) {
    // The new frame is complete before the old one is erased, so a slow or failing read leaves the
    // last table on screen. Wrapping to the terminal width matters for the redraw, since a line
    // the terminal folds takes more rows than its one newline accounts for.
    std::string frame = states_table(client.states(), console.width);
    frame += fmt::format("Refreshing every {} ms; Ctrl-C to quit.\n", console.refresh.count());
    if (previous_lines > 0) console.out << fmt::format("\x1b[{}F\x1b[J", previous_lines);
    console.out << frame << std::flush;
    // The frame ends in a newline, so the cursor rests one row below it, and moving up by the
    // number of newlines lands on its first row.
    previous_lines = static_cast<int>(std::count(frame.begin(), frame.end(), '\n'));
    pause(console, console.refresh);
  }
  // An interrupt is the ordinary way out of the live view, so it counts as success and not as
  // kExitInterrupted.
  return kExitOk;
}

void add_client_options(velmora_core::ProgramOptions& command, ClientOptions& options,
                        std::string& namespace_) {
  // Parsed into a plain string beside the options; run_cli copies it into the optional only when
  // the option was given, which keeps "absent" distinct from an empty name.
  command.add_option("--namespace", namespace_, "Namespace for the robot");
  command.add_option("--ip", options.ip, "IP address of the robot server.")->capture_default_str();
  command.add_option("--port", options.port, "Port of the robot server.")
      ->capture_default_str()
      ->check(velmora_core::range(1, 65535));
}

}  // namespace

//---- states table -------------------------------------------------------------------------

double round3(double value) { return std::nearbyint(value * 1000.0) / 1000.0; }

std::string reading_text(const StateEntry& entry) {
  // Both the type and the name have to match: "joint/position" is converted, while a "position" of
  // another type is only rounded.
  const bool degrees = (entry.type == "joint" || entry.type == "velocity") &&
                       (entry.name == "position" || entry.name == "velocity");
  const auto convert = [&](double v) { return round3(degrees ? v * std::numbers::pi / 180.0 : v); };
  const Value& reading = entry.reading;
  if (reading.is_number()) {
    // A converted reading takes the floating-point path even when it arrived as an integer: a
    // joint position of 90 becomes 1.5708 and shows as "1.571". Other integers are printed
    // exactly, without rounding.
    if (reading.type() == Value::Type::kFloat || degrees) {
      return base::float_repr(convert(reading.as_double()));
    }
    return reading.type() == Value::Type::kUint ? std::to_string(reading.as_uint())
                                                : std::to_string(reading.as_int());
  }
  if (reading.is_ndarray() || reading.is_array()) {
    // Elements are separated by single blanks, which are where states_table may wrap. A joint
    // position of 30 and 45 degrees reads "[0.524 0.785]", and an empty array reads "[]".
    const Eigen::VectorXd values = reading.to_vector();
    std::string out = "[";
    for (Eigen::Index i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      // Rounding first keeps a tiny negative value from showing as "-0.000".
      out += fmt::format("{:.3f}", convert(values[i]) + 0.0);
    }
    return out + "]";
  }
  throw ValueTypeError(fmt::format("cannot round a {} reading ({}/{})", reading.type_name(),
                                   shown(entry.type, 64), shown(entry.name, 64)));
}

std::string states_table(const std::vector<StateEntry>& entries, std::optional<int> max_width) {
  const std::string title = "Current 🤖 states (in radians )";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& entry : entries) {
    rows.emplace_back(shown(entry.type, 64) + "/" + shown(entry.name, 64), reading_text(entry));
  }
  // Starting from the headings keeps each column at least as wide as its title before any limit
  // applies.
  int type_width = columns("Type");
  int data_width = columns("Data");
  for (const auto& [type, data] : rows) {
    type_width = std::max(type_width, columns(type));
    data_width = std::max(data_width, columns(data));
  }
  // Borders and padding take 7 columns: "│ " + " │ " + " │".
  if (max_width) data_width = std::max(8, std::min(data_width, *max_width - type_width - 7));
  // With a limit of 80 and a type column of 14, data gets at most 80 - 14 - 7 = 59 columns. The
  // floor of 8 takes over on very narrow terminals and keeps the width positive, without which the
  // wrapping loop would cut empty pieces forever.
  const int table_width = type_width + data_width + 7;

  // Data wraps at blanks (or hard at the column edge when a word is longer).
  const auto wrap = [&](const std::string& text) {
    std::vector<std::string> lines;
    std::string rest = text;
    while (columns(rest) > data_width) {
      // The search includes the position just past a full line, so a piece may fill the column
      // exactly. At width 8, "[0.524 0.785]" is cut at index 6 into "[0.524" and "0.785]". The
      // index is in bytes, which equal columns for ASCII text.
      std::size_t cut = rest.rfind(' ', static_cast<std::size_t>(data_width));
      // A blank at the very start would yield an empty piece, so it is treated like no blank at
      // all.
      if (cut == std::string::npos || cut == 0) cut = static_cast<std::size_t>(data_width);
      lines.push_back(rest.substr(0, cut));
      rest = rest.substr(rest[cut] == ' ' ? cut + 1 : cut);
    }
    lines.push_back(rest);
    return lines;
  };
  const auto pad = [](const std::string& text, int width) {
    // Pads by columns, not bytes, so multi-byte text still lines up. The lower bound of zero stops
    // a negative difference from turning into a huge unsigned length.
    return text + std::string(static_cast<std::size_t>(std::max(0, width - columns(text))), ' ');
  };

  std::string out;
  // The title takes 31 columns, so a table of 41 indents it by 5; a table narrower than the title
  // gets no indent.
  const int title_indent = std::max(0, (table_width - columns(title)) / 2);
  out += std::string(static_cast<std::size_t>(title_indent), ' ') + title + "\n";
  out += "┏" + repeat("━", type_width + 2) + "┳" + repeat("━", data_width + 2) + "┓\n";
  out += "┃ " + pad("Type", type_width) + " ┃ " + pad("Data", data_width) + " ┃\n";
  out += "┡" + repeat("━", type_width + 2) + "╇" + repeat("━", data_width + 2) + "┩\n";
  for (const auto& [type, data] : rows) {
    const auto lines = wrap(data);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Continuation lines of a wrapped reading leave the type cell blank.
      out +=
          "│ " + pad(i == 0 ? type : "", type_width) + " │ " + pad(lines[i], data_width) + " │\n";
    }
  }
  out += "└" + repeat("─", type_width + 2) + "┴" + repeat("─", data_width + 2) + "┘\n";
  return out;
}

//---- command line -------------------------------------------------------------------------

int run_cli(int argc, const char* const* argv, CliBackend& backend, Console& console) {
  velmora_core::ProgramOptions app{"Run the robot server, or act on a running one.", "velmora-qvx"};
  // No command at all is accepted here, so that options given alone get through parsing and reach
  // the help at the end.
  app.require_subcommand(0, 1);
  // Before or after the command: the commands hand what they do not know to the application.
  app.fallthrough();
  std::string log_level;
  app.add_option("--log-level", log_level,
                 "lowest level written: trace, debug, info, success, warning or error")
      ->check([](const std::string& name) -> std::string {
        return base::logger_level_from_name(name) ? std::string()
                                                  : "unknown log level \"" + name + "\"";
      });

  // The parser writes into these variables, so they have to stay in place until parsing is over
  // and the chosen command has used them.
  RunOptions run_options;
  std::string run_namespace;
  velmora_core::ProgramOptions* run = app.add_subcommand("run", "Run the robot server.");
  run->add_option("CONFIG", run_options.config, "Path to the config file")->required();
  run->add_option("--namespace", run_namespace, "Namespace for the robot");
  run->add_option("--freq", run_options.freq, "Main loop frequency in hz. defaults to 400hz.")
      ->capture_default_str();
  run->add_flag("--verbose,!--no-verbose", run_options.verbose, "Print internal debug info");
  run->add_flag("--visualize,!--no-visualize", run_options.visualize,
                "Visualize the robot in meshcat");
  run->add_option("--listen", run_options.listen,
                  "Endpoint to listen on, repeatable (default: the config file's "
                  "robot_server.listen, else tcp/0.0.0.0:7447)");

  struct ClientCommand {
    const char* name;
    const char* help;
    ClientOptions options;
    std::string namespace_;
    velmora_core::ProgramOptions* app = nullptr;
  };
  // Each command has its own options and namespace string. The parser keeps references into the
  // elements, which a fixed array does not move.
  std::array<ClientCommand, 4> client_commands{{
      {"calibrate", "Calibrate the robot sensors and save the offsets to a file", {}, {}},
      {"disable", "Disable all the motors.", {}, {}},
      {"enable", "Enable all the motors.", {}, {}},
      {"states", "Print the current robot states.", {}, {}},
  }};
  for (auto& command : client_commands) {
    command.app = app.add_subcommand(command.name, command.help);
    add_client_options(*command.app, command.options, command.namespace_);
  }

  if (argc <= 1) {
    console.out << app.help();
    return kExitOk;
  }
  if (const auto status = app.parse_or_exit(argc, argv, console.out, console.err)) {
    // A status of 0 means parsing ended the program normally, as for help; every other status is
    // reduced to the usage status.
    return *status == 0 ? kExitOk : kExitUsage;
  }

  // Set before the command is dispatched, so the level already applies while the server is built
  // or the client connects.
  if (app.count("--log-level") > 0) Logger::instance().set_level(log_level);

  if (run->parsed()) {
    if (run->count("--namespace") > 0) run_options.namespace_ = run_namespace;
    return run_command(backend, console, run_options);
  }
  for (auto& command : client_commands) {
    if (!command.app->parsed()) continue;
    if (command.app->count("--namespace") > 0) command.options.namespace_ = command.namespace_;
    const std::string_view name = command.name;
    return client_command(backend, console, command.options, [&](CliClient& client) {
      if (name == "enable") return enable_command(client, console, true);
      if (name == "disable") return enable_command(client, console, false);
      if (name == "calibrate") return calibrate_command(client, console);
      // The states command is whatever remains, so a new entry in client_commands needs its own
      // branch above or it would print the states.
      return states_command(client, console);
    });
  }
  // Options of the application alone, without a command.
  console.err << app.help();
  return kExitUsage;
}

}  // namespace velmora_qvx::sdk::cli
