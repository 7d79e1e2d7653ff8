#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"
#include "velmora_qvx/sdk/core/constants.hpp"
#include "velmora_qvx/sdk/core/key_error.hpp"
#include "velmora_qvx/sdk/core/messages.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/protocol.hpp"
#include "velmora_qvx/sdk/core/python_value_text.hpp"
#include "velmora_qvx/sdk/core/task_command.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/server_internal.hpp"

// The server's queryables other than the arm motions: robot information, servo on and off,
// set home and reboot, gains, modes, transforms and the kinematics services; and the service
// convention they share.
namespace velmora_qvx::sdk {

using base::log_bytes;
using base::log_text;
using namespace server_detail;

//---- what the server's files share ----

namespace server_detail {

std::string error_text(const std::exception& e) {
  if (dynamic_cast<const KeyError*>(&e)) return "'" + std::string(e.what()) + "'";
  return e.what();
}

std::string vector_text(std::span<const double> v, int decimals) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    double x = v[i];
    if (x == 0.0) x = 0.0;  // no "-0.000"
    std::string s = fmt::format("{:.{}f}", x, decimals);
    if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);
    out += (i ? " " : "") + s;
  }
  return out + "]";
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string last_segment(std::string_view key) {
  const auto pos = key.rfind('/');
  return std::string(pos == std::string_view::npos ? key : key.substr(pos + 1));
}

bool pause(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool is_servo_off_payload(std::span<const std::uint8_t> payload) {
  // fixstr, str 8, str 16 and str 32, each holding the three bytes "OFF".
  static constexpr std::array<std::uint8_t, 4> kFix{0xa3, 'O', 'F', 'F'};
  static constexpr std::array<std::uint8_t, 5> kStr8{0xd9, 3, 'O', 'F', 'F'};
  static constexpr std::array<std::uint8_t, 6> kStr16{0xda, 0, 3, 'O', 'F', 'F'};
  static constexpr std::array<std::uint8_t, 8> kStr32{0xdb, 0, 0, 0, 3, 'O', 'F', 'F'};
  const auto is = [&](const auto& form) { return std::ranges::equal(payload, form); };
  return is(kFix) || is(kStr8) || is(kStr16) || is(kStr32);
}

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

namespace {

// What a service's worker thread keeps of its log lines.
struct ServiceLog {
  base::LogRateLimit receipts;
  base::LogRateLimit refusals;
  std::string refused_key;  // the key of the spell's first refusal
};
thread_local ServiceLog service_log;

// The info line of a receipt, at most one a second per service.
void log_receipt_info(const zn::Query& query) {
  std::size_t unwritten = 0;
  if (!service_log.receipts.allow(base::LogRateLimit::Clock::now(), unwritten)) return;
  std::string line = ">> [Queryable] Received Query on '" + log_text(query.selector()) + "'";
  if (unwritten) line += fmt::format(" ({} more received since the last line)", unwritten);
  logger().info(line);
}

}  // namespace

void log_receipt(const zn::Query& query) {
  log_receipt_info(query);
  std::string line = ">> [Queryable] Received Query '" + log_text(query.selector()) + "'";
  if (query.value()) line += " with value: " + log_bytes(*query.value());
  logger().debug(line);
}

void log_refused(const zn::Query& query, const std::string& line) {
  if (service_log.refusals.failed(base::LogRateLimit::Clock::now())) {
    service_log.refused_key = log_text(query.key_expr());
    logger().error(log_text(line, 1024));
  }
}

void log_answered() {
  if (service_log.refusals.spell_failures() == 0) return;
  if (const auto n = service_log.refusals.succeeded(base::LogRateLimit::Clock::now())) {
    logger().info(
        fmt::format("'{}' answers again, {} requests refused before", service_log.refused_key, n));
  }
}

void reply(const zn::Query& query, const Value& value) {
  query.reply(query.key_expr(), msgpack_numpy::pack(value));
  log_answered();
}

void reply_failure(const zn::Query& query, const std::string& text) {
  log_refused(query, text);
  query.reply_error(text);
}

namespace {

// The texts of the services that follow the convention. An empty failure text means
// "Failed service call on '<selector>': ", and such a service names itself by its selector in
// the log line of a missing value.
struct ServiceTexts {
  std::string_view name;
  std::string_view failure;      // the reply's text before the error's
  std::string_view failure_log;  // the log line's, when it differs from the reply's
};
constexpr ServiceTexts kServiceTexts[] = {
    {"enable", "Failed to enable: ", "Failed to enable or disable: "},
    {"forward_kinematics", "Failed to get forward kinematics: ", ""},
    {"inverse_kinematics", "Failed to get inverse kinematics: ", ""},
    {"movej", "", ""},
    {"movel", "", ""},
};

const ServiceTexts& service_texts(std::string_view name) {
  for (const auto& t : kServiceTexts) {
    if (t.name == name) return t;
  }
  throw std::logic_error("no texts for the service " + std::string(name));
}

}  // namespace

void serve(zn::Query& query, std::string_view name,
           const std::function<void(const Value& request)>& handler,
           const std::function<bool()>& refused) {
  const ServiceTexts& texts = service_texts(name);
  log_receipt(query);
  const bool by_selector = texts.failure.empty();
  if (!query.value()) {
    log_refused(query, by_selector
                           ? "[Service] i'" + std::string(query.selector()) + "': INVALID VALUE"
                           : "[Service] " + std::string(name) + ": INVALID VALUE");
    query.reply_error("Invalid value.");
    return;
  }
  if (refused && refused()) return;
  try {
    handler(msgpack_numpy::unpack(*query.value()));
  } catch (const std::exception& e) {
    const std::string failure =
        by_selector ? "Failed service call on '" + std::string(query.selector()) + "': "
                    : std::string(texts.failure);
    if (texts.failure_log.empty()) {
      reply_failure(query, failure + error_text(e));
    } else {
      log_refused(query, std::string(texts.failure_log) + error_text(e));
      query.reply_error(failure + error_text(e));
    }
  }
}

void serve_setting(zn::Query& query, std::string_view failure,
                   const std::function<std::vector<std::uint8_t>()>& read,
                   const std::function<void(const Value& request)>& write) {
  if (!query.value()) {
    query.reply(query.key_expr(), read());
    log_answered();
    return;
  }
  try {
    const Value decoded = msgpack_numpy::unpack(*query.value());
    log_receipt_info(query);
    logger().debug(">> [Queryable] Received Query '" + log_text(query.selector()) +
                   "' with value: " + log_text(python_repr(decoded)));
    write(decoded);
    query.reply(query.key_expr(), read());
    log_answered();
  } catch (const std::exception& e) {
    reply_failure(query, std::string(failure) + error_text(e));
  }
}

}  // namespace server_detail

//---- services ----

namespace {
Value matrix_value(const Eigen::Matrix4d& m) { return NdArray::from_matrix(m); }
}  // namespace

void RobotServer::service_info_callback(zn::Query& query) {
  Value::Map info;
  for (const auto& [k, v] : control_system().get_info()) info.emplace_back(k, v);
  reply(query, Value(std::move(info)));
}

void RobotServer::service_enable_callback(EnableRequest& request, std::stop_token stop) {
  zn::Query& query = request.query;
  const std::uint64_t offs_before = request.offs_before;
  serve(query, "enable", [&](const Value& cmd) {
    const auto task = [&](velmora_core::TaskId id) {
      return control_system().robot_control_set_task_command(id) ==
             velmora_core::FunctionResult::SUCCESS;
    };
    if (cmd.is_str() && cmd.as_str() == "ON") {
      // An "OFF" received after this request wins over it: it is looked for before the hold,
      // in every pause, at the hand-over and before the answer, so the servos never come on
      // after it and "OK" never follows it.
      no_off_since(offs_before);
      auto& robot_object = robot_interface();
      // An impedance mode that is on ends here, in the modes and gains it had saved: left on,
      // its law would drive the upper body back towards the last sample's targets once the
      // servos are on.
      hold_at_rest(measured_posture_deg());
      servo_on_pause(stop, std::chrono::milliseconds(100), offs_before);
      // The robot reports a refused servo on as a failed request; the robot says why.
      const auto refused = [&] {
        const std::string why = robot_object.task_refusal(TaskCommand::TASK_SERVO_ON);
        return why.empty() ? std::string("servo on was refused") : "servo on was refused: " + why;
      };
      if (!hand_servo_on(offs_before)) {
        logger().warning("Failed to enable: " + log_text(refused()));
        servo_on_pause(stop, std::chrono::milliseconds(100), offs_before);
        if (!hand_servo_on(offs_before)) throw std::runtime_error(refused());
      }
      servo_on_pause(stop, std::chrono::milliseconds(100), offs_before);
      update_states();
      // "OK" only for servos that are on: each device is asked. A robot that came only partly
      // on is switched off again. An "OFF" that comes meanwhile ends the read-back at its next
      // round: none would confirm after it, and the "ON"s sent after it would wait it out. Each
      // round asks only those that have not confirmed yet: asking all of them again every round
      // never ends on devices slow to answer their JSON.
      const std::vector<std::string> off = robot_object.actuators_not_confirming(
          true, std::chrono::milliseconds(500), [&] { return servo_offs_.load() != offs_before; });
      no_off_since(offs_before);
      if (!off.empty()) {
        std::string names;
        for (const auto& ip : off) names += (names.empty() ? "" : ", ") + ip;
        task(TaskCommand::TASK_SERVO_OFF);
        throw std::runtime_error("servo on not confirmed by: " + names);
      }
      logger().info("Servo on");
    } else if (cmd.is_str() && cmd.as_str() == "OFF") {
      // Normally taken on receipt (service_servo_off); here only for a form of "OFF" that its
      // bytes did not tell.
      servo_off_now();
    } else {
      log_refused(query, "[Service] enable: INVALID VALUE " + python_str(cmd));
      query.reply_error("Invalid value " + python_str(cmd) + ".");
      return;
    }
    reply(query, ServiceStatus::OK);
  });
}

void RobotServer::service_servo_off(zn::Query& query) {
  serve(query, "enable", [&](const Value&) {
    servo_off_now();
    reply(query, ServiceStatus::OK);
  });
}

void RobotServer::servo_off_now() {
  // The impedance mode ends first, so no law drives the joints while their servos are off and
  // the actuators are left holding where they are in the modes it saved.
  try {
    impedance_->servo_off();
  } catch (const std::exception& e) {
    logger().error("Failed to leave the impedance mode: " + log_text(e.what()));
  }
  std::uint64_t offs = 0;
  std::string refused;
  {
    // One step with the count: an "ON" that checked before it has handed its TASK_SERVO_ON over
    // already, so this one follows it; one that checks after it hands nothing over.
    std::lock_guard lock(enable_mutex_);
    offs = ++servo_offs_;
    try {
      if (control_system().robot_control_set_task_command(TaskCommand::TASK_SERVO_OFF) !=
          velmora_core::FunctionResult::SUCCESS) {
        refused = "the robot refused TASK_SERVO_OFF";
      }
    } catch (const std::exception& e) {
      refused = e.what();
    }
  }
  enable_cv_.notify_all();
  enable_worker_->refuse_waiting([offs](const EnableRequest& r) { return r.offs_before < offs; },
                                 "Failed to enable: " + std::string(kOffCameAfter));
  if (!refused.empty()) throw std::runtime_error(refused);
  logger().info("Servo off");
}

void RobotServer::no_off_since(std::uint64_t offs_before) const {
  if (servo_offs_.load() != offs_before) throw std::runtime_error(kOffCameAfter.data());
}

void RobotServer::servo_on_pause(std::stop_token stop, std::chrono::nanoseconds d,
                                 std::uint64_t offs_before) {
  {
    std::unique_lock lock(enable_mutex_);
    enable_cv_.wait_for(lock, stop, d, [&] { return servo_offs_.load() != offs_before; });
  }
  if (stop.stop_requested()) throw std::runtime_error(kClosingText.data());
  no_off_since(offs_before);
}

bool RobotServer::hand_servo_on(std::uint64_t offs_before) {
  std::lock_guard lock(enable_mutex_);
  no_off_since(offs_before);
  return control_system().robot_control_set_task_command(TaskCommand::TASK_SERVO_ON) ==
         velmora_core::FunctionResult::SUCCESS;
}

void RobotServer::service_motor_callback(zn::Query& query, std::stop_token stop) {
  log_receipt(query);
  const std::string motor_cmd = last_segment(query.key_expr());
  logger().info(log_text(motor_cmd));
  const std::string failure = "Failed service call on '" + std::string(query.selector()) + "': ";
  // The wait before the reply: from the request for a set home, from the restart for a reboot.
  auto waited = std::chrono::steady_clock::now() + options_.motor_wait;
  try {
    if (motor_cmd == "set_home") {
      // "OK" only for offsets that were stored: the task runs in the loop's next tick, and its
      // outcome is awaited within the wait.
      auto& robot_object = robot_interface();
      const auto runs = robot_object.task_outcome(TaskCommand::TASK_SET_HOME).runs;
      if (control_system().robot_control_set_task_command(TaskCommand::TASK_SET_HOME) !=
          velmora_core::FunctionResult::SUCCESS) {
        throw std::runtime_error("the robot refused TASK_SET_HOME");
      }
      logger().info("Waiting for set home...");
      // Once the wait is out, a request the loop has not begun to run is withdrawn, so nothing
      // is stored after the reply says it did not run; a run under way (reading the encoders
      // takes a while) ends within its tick, and its outcome is the answer.
      bool under_way = false;
      auto outcome = robot_object.task_outcome(TaskCommand::TASK_SET_HOME);
      for (; outcome.runs == runs;
           outcome = robot_object.task_outcome(TaskCommand::TASK_SET_HOME)) {
        if (!under_way && std::chrono::steady_clock::now() >= waited) {
          if (robot_object.withdraw_task_command(TaskCommand::TASK_SET_HOME)) {
            // It may have ended just before it was withdrawn.
            outcome = robot_object.task_outcome(TaskCommand::TASK_SET_HOME);
            if (outcome.runs == runs) throw std::runtime_error("the set-home task did not run");
            break;
          }
          under_way = true;
        }
        if (!pause(stop, std::chrono::milliseconds(10))) {
          query.reply_error(kClosingText);
          return;
        }
      }
      if (!outcome.succeeded) throw std::runtime_error("set home failed: " + outcome.error);
    } else if (motor_cmd == "reboot") {
      auto& robot_object = robot_interface();
      std::vector<std::string> ips;
      for (const auto& a : robot_object.actuators) ips.push_back(a->ip);
      auto hardware = hardware_interface();
      if (!hardware) throw std::runtime_error("no hardware interface");
      const auto rebooted = hardware->zd_vdr_set_servo_reboot_group(ips);
      waited = std::chrono::steady_clock::now() + options_.motor_wait;
      {
        // Restarted actuators come up disabled: the robot's actuators forget what they sent, so
        // the next servo on reaches them. Also when some did not answer, since they may have
        // restarted all the same.
        std::lock_guard tick(robot_object.tick_mutex);
        for (const auto& a : robot_object.actuators) a->forget_sent();
      }
      if (rebooted != velmora_core::FunctionResult::SUCCESS) {
        throw std::runtime_error("not every actuator acknowledged the reboot");
      }
      logger().info("Waiting for reboot...");
    } else {
      logger().info("Invalid motor command: " + log_text(motor_cmd));
      query.reply_error("INVALID");
      return;
    }
  } catch (const std::exception& e) {
    reply_failure(query, failure + error_text(e));
    return;
  }
  if (!pause(stop, waited - std::chrono::steady_clock::now())) {
    query.reply_error(kClosingText);
    return;
  }
  reply(query, Value(Value::Map{{"status", ServiceStatus::OK}}));
}

void RobotServer::service_gains_callback(zn::Query& query) {
  serve_setting(
      query, "Failed to set gains: ", [&] { return pack_gains(); },
      [&](const Value& decoded) {
        std::vector<std::pair<std::string, Value>> gains;
        if (decoded.is_map()) {
          for (const auto& [k, v] : decoded.as_map()) {
            if (!k.is_str()) throw std::invalid_argument("gain names must be texts");
            gains.emplace_back(k.as_str(), v);
          }
        } else if (decoded.is_array()) {
          for (const auto& pair : decoded.as_array()) {
            if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_str()) {
              throw std::invalid_argument(
                  "dictionary update sequence element has the wrong form; 2 is required");
            }
            const auto& name = pair.as_array()[0].as_str();
            const auto it = std::find_if(gains.begin(), gains.end(),
                                         [&](const auto& g) { return g.first == name; });
            if (it != gains.end()) {
              it->second = pair.as_array()[1];
            } else {
              gains.emplace_back(name, pair.as_array()[1]);
            }
          }
        } else {
          throw std::invalid_argument(
              fmt::format("cannot convert '{}' object to a dictionary", python_type(decoded)));
        }
        request_gains(gains);
      });
}

void RobotServer::service_modes_callback(zn::Query& query) {
  serve_setting(
      query, "Failed to set modes: ", [&] { return pack_modes(); },
      [&](const Value& decoded) {
        std::vector<int> modes;
        if (decoded.is_array()) {
          for (const auto& m : decoded.as_array()) {
            // Anything but an integer can be no mode: refused whole like an unknown mode.
            modes.push_back(m.type() == Value::Type::kInt && m.as_int() >= -1000 &&
                                    m.as_int() <= 1000
                                ? static_cast<int>(m.as_int())
                                : -1);
          }
        } else if (decoded.is_ndarray()) {
          const auto& nd = decoded.as_ndarray();
          for (std::size_t i = 0; i < nd.size(); ++i) {
            const double x = nd.at(i);
            modes.push_back(std::isfinite(x) && x == std::floor(x) && std::abs(x) <= 1000
                                ? static_cast<int>(x)
                                : -1);
          }
        } else {
          throw std::invalid_argument(
              fmt::format("'{}' object is not iterable", python_type(decoded)));
        }
        request_control_modes(modes);
      });
}

void RobotServer::service_tf_callback(zn::Query& query) {
  log_receipt(query);
  const auto segments = split(query.key_expr(), '/');
  const auto tf = std::find(segments.begin(), segments.end(), "tf");
  if (tf == segments.end()) {
    query.reply_error("INVALID QUERY: " + python_list({}));
    return;
  }
  const std::vector<std::string> tf_query(tf + 1, segments.end());
  const auto joint_vector = [&]() -> std::optional<Eigen::VectorXd> {
    if (!query.value()) return std::nullopt;
    const Value q = msgpack_numpy::unpack(*query.value());
    if (q.is_nil()) return std::nullopt;
    return protocol::finite_vector(q, "q");
  };
  if (tf_query.size() == 1 && tf_query[0] == "list") {
    Value::Array names;
    for (const auto& n : robot_->link_names()) names.emplace_back(n);
    reply(query, Value(std::move(names)));
    return;
  }
  if (tf_query.size() == 1 || tf_query.size() == 2) {
    try {
      const auto q = joint_vector();
      const Eigen::Matrix4d pose =
          tf_query.size() == 1 ? robot_->get_transform(tf_query[0], std::string(BASE_LINK), q)
                               : robot_->get_transform(tf_query[1], tf_query[0], q);
      reply(query, matrix_value(pose));
    } catch (const std::exception& e) {
      reply_failure(query, "Failed to get transform: " + error_text(e));
    }
    return;
  }
  log_refused(query, "Invalid tf query: " + python_list(tf_query));
  query.reply_error("INVALID QUERY: " + python_list(tf_query));
}

void RobotServer::service_forward_kinematics_callback(zn::Query& query) {
  serve(query, "forward_kinematics", [&](const Value& request) {
    if (!request.is_map()) {
      throw std::invalid_argument(
          fmt::format("forward_kinematics() argument after ** must be a mapping, not {}",
                      python_type(request)));
    }
    const Value* chain_names = nullptr;
    std::optional<Eigen::VectorXd> q;
    for (const auto& [k, v] : request.as_map()) {
      const std::string key = k.is_str() ? k.as_str() : python_repr(k);
      if (key == "chain_names") {
        chain_names = &v;
      } else if (key == "q") {
        if (!v.is_nil()) q = protocol::finite_vector(v, "q");
      } else {
        throw std::invalid_argument("forward_kinematics() got an unexpected keyword argument " +
                                    base::str_repr(key));
      }
    }
    if (!chain_names) {
      throw std::invalid_argument(
          "forward_kinematics() missing 1 required positional argument: 'chain_names'");
    }
    std::vector<std::string> chains;
    for (const auto& c : chain_names->as_array()) chains.push_back(c.as_str());
    Value::Array poses;
    for (const auto& pose : robot_->forward_kinematics(chains, q)) {
      poses.push_back(matrix_value(pose));
    }
    reply(query, Value(std::move(poses)));
  });
}

void RobotServer::service_inverse_kinematics_callback(zn::Query& query, std::stop_token stop) {
  serve(query, "inverse_kinematics", [&](const Value& request) {
    if (!request.is_map()) {
      throw std::invalid_argument(
          fmt::format("'{}' object is not subscriptable", python_type(request)));
    }
    const auto required = [&](const char* key) -> const Value& {
      const Value* v = request.find(key);
      if (!v) throw KeyError(key);
      return *v;
    };
    double dt = ctrl_dt;
    if (const Value* v = request.find("dt")) dt = protocol::finite_number(*v, "dt");
    // A step longer than a second or not forward in time is no integration step.
    if (!(dt > 0.0 && dt <= 1.0)) throw std::invalid_argument("dt must lie in (0, 1] s");
    std::vector<std::string> chains;
    for (const auto& c : required("chain_names").as_array()) chains.push_back(c.as_str());
    // A target is a numeric array: its shape says whether it holds 7 values or a 4x4 matrix. A
    // plain list has no shape to say it and is refused, like any other value without one.
    std::vector<std::optional<PoseTarget>> targets;
    std::optional<std::size_t> shapeless;  // the first target without a shape
    std::string shapeless_type;
    for (const auto& t : required("targets").as_array()) {
      if (!t.is_nil() && !t.is_ndarray() && !shapeless) {
        shapeless = targets.size();
        shapeless_type = python_type(t);
      }
      if (t.is_nil() || !t.is_ndarray()) {
        targets.emplace_back();
        continue;
      }
      const auto& nd = t.as_ndarray();
      PoseTarget target{nd.shape(), {}};
      for (std::size_t i = 0; i < nd.size(); ++i) target.values.push_back(nd.at(i));
      targets.emplace_back(std::move(target));
    }
    const double threshold =
        protocol::finite_number(required("convergence_threshold"), "convergence_threshold");
    bool move = false;
    if (const Value* v = request.find("move"); v && !v->is_nil()) move = v->as_bool();
    double factor = 1.0;
    if (move) {
      if (const Value* v = request.find("velocity_scaling_factor")) {
        factor = protocol::finite_number(*v, "velocity_scaling_factor");
      }
      // Each iterate is one small step: a factor beyond 10 would play the path back as a jump.
      if (!(factor > 0.0 && factor <= 10.0)) {
        throw std::invalid_argument("velocity_scaling_factor must lie in (0, 10]");
      }
    }
    if (shapeless && *shapeless < chains.size()) {
      // The chains before it take their targets first, as they do ahead of a target of the
      // wrong shape. (One beyond the last chain is never paired: the solve refuses the counts.)
      const auto n = static_cast<std::ptrdiff_t>(*shapeless);
      robot_->set_task_targets(
          std::vector<std::string>(chains.begin(), chains.begin() + n),
          std::vector<std::optional<PoseTarget>>(targets.begin(), targets.begin() + n));
      throw std::invalid_argument(
          fmt::format("'{}' object has no attribute 'shape' (a target is a numeric array of "
                      "shape (7,) or (4, 4))",
                      shapeless_type));
    }
    const auto result =
        robot_->inverse_kinematics(chains, targets, dt, 10000, threshold, options_.ik_time_limit);
    if (result.path.empty()) throw std::runtime_error("the solver took no step");
    reply(query, Value(result.path.back()));
    if (!move) return;
    for (const auto& point : result.path) {
      _set_command(ControlInterfaces::POSITION,
                   std::vector<double>(point.data(), point.data() + point.size()), false, true);
      if (!pause(stop, seconds(dt / factor))) throw std::runtime_error(kClosingText.data());
    }
    logger().info("Inverse kinematics goal reached.");
  });
}
}  // namespace velmora_qvx::sdk
