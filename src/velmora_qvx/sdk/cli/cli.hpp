// The operator's command line `velmora-qvx`: `run` starts the robot server in the foreground;
// `enable`, `disable`, `calibrate` and `states` act on a running server through a short-lived
// client.
//
// Exit statuses follow the usual command-line conventions: 0 done, 1 the command failed (its
// message on standard error), 2 the command line is wrong (usage on standard error), 130
// interrupted. The server and the client are reached through `CliBackend`, so the commands can
// be driven without either.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "velmora_qvx/sdk/core/value.hpp"

namespace velmora_qvx::sdk::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

//---- what the commands are given ----------------------------------------------------------

struct RunOptions {
  std::string config;
  // Absent: the server's own default.
  std::optional<std::string> namespace_;
  int freq = 400;
  bool verbose = false;
  bool visualize = false;
  // Endpoints to listen on; empty: the configuration's, else the robot's.
  std::vector<std::string> listen;
};

struct ClientOptions {
  // Absent: the client's own default.
  std::optional<std::string> namespace_;
  std::string ip = "localhost";
  int port = 7447;
};

// One published reading: sensor type ("joint"), sensor name ("position") and the value (a
// number or an array of numbers; anything else cannot be shown).
struct StateEntry {
  std::string type;
  std::string name;
  Value reading;
};

//---- what the commands use ----------------------------------------------------------------

// A connection to a running robot server.
class CliClient {
 public:
  virtual ~CliClient() = default;
  // Switches every motor on (true) or off (false).
  virtual void set_enable(bool enable) = 0;
  // Calibrates the joint sensors and stores the offsets; returns when the server is done.
  virtual void calibrate_sensors() = 0;
  // One consistent copy of the latest readings, in the order they first arrived.
  virtual std::vector<StateEntry> states() = 0;
  virtual void close() = 0;
};

class CliBackend {
 public:
  virtual ~CliBackend() = default;
  // Connects to the server; throws when it cannot.
  virtual std::unique_ptr<CliClient> connect(const ClientOptions& options) = 0;
  // Builds the server and runs its loop in the calling thread until it is closed (the
  // process's interrupt closes it). Returns true when an interrupt ended it. Throws when the
  // server cannot be built or its loop fails.
  virtual bool run_server(const RunOptions& options) = 0;
};

// Where the commands write, and what they know of the terminal.
struct Console {
  Console(std::ostream& out, std::ostream& err) : out(out), err(err) {}

  std::ostream& out;
  std::ostream& err;
  bool out_is_terminal = false;
  bool err_is_terminal = false;
  // Columns of the terminal; tables wider than this are wrapped when out is a terminal.
  int width = 80;
  // Set when the operator interrupts a live view (Ctrl-C); none: nothing interrupts.
  const std::atomic<bool>* interrupted = nullptr;
  // Makes an interrupt set `interrupted` instead of ending the process; called by a live view
  // before it begins (elsewhere an interrupt ends the process at once).
  std::function<void()> catch_interrupts;
  // The refresh period of the live states table.
  std::chrono::milliseconds refresh{100};
  // The pause before the states are first read.
  std::chrono::milliseconds first_read_pause{100};
};

// Parses the command line, runs one command and returns the process's exit status.
int run_cli(int argc, const char* const* argv, CliBackend& backend, Console& console);

//---- the states table ---------------------------------------------------------------------

// `value` rounded to three decimals, an exact half to the even neighbour.
double round3(double value);

// The text of one reading as the table shows it: joint positions and velocities converted
// from degrees to radians, every value rounded to three decimals; a number as a decimal
// number, an array in square brackets. Throws ValueTypeError for a reading that is not
// numeric.
std::string reading_text(const StateEntry& entry);

// The whole table, title and headings included, each line ending in a newline. With a
// `max_width` the Data column wraps so no line is wider (in terminal columns).
std::string states_table(const std::vector<StateEntry>& entries,
                         std::optional<int> max_width = std::nullopt);

}  // namespace velmora_qvx::sdk::cli
