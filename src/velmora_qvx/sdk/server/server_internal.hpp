// What the robot server's source files share and no one else needs: the service convention,
// replies, pauses and the small texts of its log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/core/value.hpp"

namespace velmora_qvx::algorithm::qv1 {
class ImpedanceServer;
}
namespace velmora_qvx::sdk {
class RobotServer;
}

namespace velmora_qvx::sdk::server_detail {

namespace zn = velmora_ffi::zenoh;

inline Logger& logger() { return Logger::instance(); }

inline constexpr double kRadToDeg = 180.0 / std::numbers::pi;
inline constexpr double kDegToRad = std::numbers::pi / 180.0;

inline constexpr std::string_view kClosingText = "Server is closing.";
// Why an "ON" did not switch the servos on: an "OFF" was received after it.
inline constexpr std::string_view kOffCameAfter = "an \"OFF\" came after this \"ON\"";

// Whether a control/enable payload is the text "OFF" in one of MessagePack's text forms, with
// nothing after it: what decoding it would give "OFF", read without decoding.
bool is_servo_off_payload(std::span<const std::uint8_t> payload);

// The text of an error as a Python peer reads it: a missing key or name in single quotes.
std::string error_text(const std::exception& e);
// A vector in the fixed-point form of log lines ("[0.000 1.500]"), no "-0.000".
std::string vector_text(std::span<const double> v, int decimals = 3);
std::vector<std::string> split(std::string_view text, char sep);
std::string last_segment(std::string_view key);

// Sleeps for `d` unless `stop` is requested first; true when the whole pause passed.
bool pause(std::stop_token stop, std::chrono::nanoseconds d);
std::chrono::nanoseconds seconds(double s);

// Log lines of requests, bounded for a client that floods a service. Each service runs on a
// worker thread of its own (service_worker.hpp), so what these keep per thread is per service
// ("OFF", taken on zenoh's threads, keeps its own on each of them).
//
// ">> [Queryable] Received Query on '<selector>'" (info, at most one a second, with the count of
// those not written since), and with the raw value (debug, every one).
void log_receipt(const zn::Query& query);
// A request refused for what it carries or lacks: `line` (escaped and bounded) at error level
// when it starts a spell of refusals on its service; the spell's further refusals are counted
// and said when a request is answered a second after the last of them.
void log_refused(const zn::Query& query, const std::string& line);
// A request answered normally (ends a spell of refusals, see log_refused).
void log_answered();
// The reply (log_answered).
void reply(const zn::Query& query, const Value& value);
// The error reply, logged through log_refused.
void reply_failure(const zn::Query& query, const std::string& text);

// The service convention: the receipt logged; a request without a value refused with
// "Invalid value." (logged as "[Service] <name>: INVALID VALUE"); the value decoded and handed
// to `handler`, which replies itself; whatever it throws (a decoding error too) answered with
// the service's failure text followed by the error's text, and logged. The service's texts
// come from one table by `name`. `refused`, when given, runs once the value is there and
// before it is decoded; true means it has answered the request itself and nothing more is done.
void serve(zn::Query& query, std::string_view name,
           const std::function<void(const Value& request)>& handler,
           const std::function<bool()>& refused = {});

// The convention of a setting read and written at one key (gains, modes): a request without a
// value is answered with `read()`; a value is decoded, logged (">> [Queryable] Received Query
// on '<selector>'", and with the value at debug level), handed to `write`, and answered with
// `read()` as it is afterwards. Whatever fails (the decoding too) is answered with `failure`
// followed by the error's text, and logged.
void serve_setting(zn::Query& query, std::string_view failure,
                   const std::function<std::vector<std::uint8_t>()>& read,
                   const std::function<void(const Value& request)>& write);

// The upper-body impedance mode's view of the server: the command record, the joint states and
// the command path, only through the server's own operations (each takes its lock itself).
std::unique_ptr<algorithm::qv1::ImpedanceServer> make_impedance_bridge(RobotServer& server);

}  // namespace velmora_qvx::sdk::server_detail
