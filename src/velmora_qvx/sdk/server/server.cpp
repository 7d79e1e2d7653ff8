#include "velmora_qvx/sdk/server/server.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <numbers>
#include <thread>

#include "velmora_core/config.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_ik_path.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_smoother.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/base/structured_logger.hpp"
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"
#include "velmora_qvx/robot/humanoid_robot.hpp"
#include "velmora_qvx/sdk/core/constants.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/core/key_error.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/core/messages.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/task_command.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::sdk {

namespace zn = velmora_ffi::zenoh;
namespace ro = algorithm::qv1::robot_operation;
using base::log_bytes;
using base::log_text;

namespace {

Logger& logger() { return Logger::instance(); }

constexpr double kRadToDeg = 180.0 / std::numbers::pi;
constexpr double kDegToRad = std::numbers::pi / 180.0;

// Wrist bounds of a position command (rad): each angle pulled 1e-5 rad inwards.
struct WristBound {
  std::size_t joint;
  double lower, upper;
};
constexpr double kWristMargin = 0.00001;
const WristBound kWristBounds[] = {
    {23, -50.0 * kDegToRad + kWristMargin, 55.0 * kDegToRad - kWristMargin},
    {24, -35.0 * kDegToRad + kWristMargin, 35.0 * kDegToRad - kWristMargin},
    {30, -50.0 * kDegToRad + kWristMargin, 55.0 * kDegToRad - kWristMargin},
    {31, -35.0 * kDegToRad + kWristMargin, 35.0 * kDegToRad - kWristMargin},
};
// The wrist indices are those of the 32-joint layout; other layouts have no wrist there.
constexpr std::size_t kWristLayoutJoints = 32;

constexpr std::size_t kControlModeEntries = 32;
const char* const kGainNames[] = {"position_control_kp", "velocity_control_kp",
                                  "velocity_control_ki", "pd_control_kp", "pd_control_kd"};

constexpr std::string_view kClosingText = "Server is closing.";

std::vector<double>* gain_entry(velmora_core::ControlRecord& record, std::string_view name) {
  if (name == "position_control_kp") return &record.position_control_kp;
  if (name == "velocity_control_kp") return &record.velocity_control_kp;
  if (name == "velocity_control_ki") return &record.velocity_control_ki;
  if (name == "pd_control_kp") return &record.pd_control_kp;
  if (name == "pd_control_kd") return &record.pd_control_kd;
  return nullptr;
}

std::vector<double>& command_entry(velmora_core::ControlRecord& record, ControlInterfaces type) {
  switch (type) {
    case ControlInterfaces::POSITION:
      return record.position;
    case ControlInterfaces::VELOCITY:
      return record.velocity;
    case ControlInterfaces::EFFORT:
      return record.effort;
    case ControlInterfaces::CURRENT:
      break;
  }
  return record.current;
}

// The text of an error as a Python peer reads it: a missing key or name in single quotes.
std::string error_text(const std::exception& e) {
  if (dynamic_cast<const KeyError*>(&e)) return "'" + std::string(e.what()) + "'";
  return e.what();
}

// Python's name of a decoded value's type, for the texts of type errors.
std::string_view py_type(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNil:
      return "NoneType";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kInt:
    case Value::Type::kUint:
      return "int";
    case Value::Type::kFloat:
      return "float";
    case Value::Type::kStr:
      return "str";
    case Value::Type::kBin:
      return "bytes";
    case Value::Type::kArray:
      return "list";
    case Value::Type::kMap:
      return "dict";
    case Value::Type::kNdArray:
      return "ndarray";
  }
  return "object";
}

std::string py_repr(const Value& v);

// str() of a decoded value, as Python prints it (a text as itself).
std::string py_str(const Value& v) {
  if (v.is_str()) return v.as_str();
  return py_repr(v);
}

std::string py_repr(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNil:
      return "None";
    case Value::Type::kBool:
      return v.as_bool() ? "True" : "False";
    case Value::Type::kInt:
      return std::to_string(v.as_int());
    case Value::Type::kUint:
      return std::to_string(v.as_uint());
    case Value::Type::kFloat:
      return base::float_repr(v.as_double());
    case Value::Type::kStr:
      return base::str_repr(v.as_str());
    case Value::Type::kBin:
      return base::bytes_repr(v.as_bytes());
    case Value::Type::kArray: {
      std::string out = "[";
      const auto& a = v.as_array();
      for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + py_repr(a[i]);
      return out + "]";
    }
    case Value::Type::kMap: {
      std::string out = "{";
      const auto& m = v.as_map();
      for (std::size_t i = 0; i < m.size(); ++i) {
        out += (i ? ", " : "") + py_repr(m[i].first) + ": " + py_repr(m[i].second);
      }
      return out + "}";
    }
    case Value::Type::kNdArray: {
      const auto& nd = v.as_ndarray();
      std::string out = "array([";
      for (std::size_t i = 0; i < nd.size(); ++i) {
        out += (i ? ", " : "") + base::float_repr(nd.at(i));
      }
      return out + "])";
    }
  }
  return "?";
}

// A list of texts as Python prints it: ['a', 'b'].
std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", " : "") + base::str_repr(items[i]);
  }
  return out + "]";
}

// A vector in the 3-decimal fixed-point form of log lines.
std::string vector_text(std::span<const double> v, int decimals = 3) {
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

// A joint vector of a request: numbers only, every one finite.
Eigen::VectorXd finite_vector(const Value& v, std::string_view what) {
  Eigen::VectorXd out = v.to_vector();
  for (Eigen::Index i = 0; i < out.size(); ++i) {
    if (!std::isfinite(out[i])) {
      throw std::invalid_argument(fmt::format("{} holds a value that is not finite", what));
    }
  }
  return out;
}

double finite_number(const Value& v, std::string_view what) {
  const double x = v.as_double();
  if (!std::isfinite(x)) throw std::invalid_argument(fmt::format("{} is not finite", what));
  return x;
}

// Sleeps for `d` unless `stop` is requested first; true when the whole pause passed.
bool pause(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// msgpack-numpy's map of a 1-D "<f8" array, written into `out` (reused from tick to tick):
// binary keys nd, type, kind, shape, data; integers and lengths in their smallest form.
void pack_f8_array(std::vector<std::uint8_t>& out, std::span<const double> values) {
  out.clear();
  const auto bin_key = [&](std::string_view k) {
    out.push_back(0xc4);
    out.push_back(static_cast<std::uint8_t>(k.size()));
    out.insert(out.end(), k.begin(), k.end());
  };
  const auto be = [&](std::uint64_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  const std::uint64_t n = values.size();
  out.push_back(0x85);
  bin_key("nd");
  out.push_back(0xc3);
  bin_key("type");
  out.insert(out.end(), {0xa3, '<', 'f', '8'});
  bin_key("kind");
  out.insert(out.end(), {0xc4, 0x00});
  bin_key("shape");
  out.push_back(0x91);
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xff) {
    out.push_back(0xcc), be(n, 1);
  } else if (n <= 0xffff) {
    out.push_back(0xcd), be(n, 2);
  } else {
    out.push_back(0xce), be(n, 4);
  }
  bin_key("data");
  const std::uint64_t bytes = n * 8;
  if (bytes <= 0xff) {
    out.push_back(0xc4), be(bytes, 1);
  } else if (bytes <= 0xffff) {
    out.push_back(0xc5), be(bytes, 2);
  } else {
    out.push_back(0xc6), be(bytes, 4);
  }
  const std::size_t at = out.size();
  out.resize(at + bytes);
  std::memcpy(out.data() + at, values.data(), bytes);  // little-endian host
}

// The control system brought up for the server's configuration file: the file goes into the
// framework's configuration store, and the robot selection builds the robot it names. Once the
// process has its robot, a later bring-up changes nothing. A pair that selects no robot
// reaches the caller as RobotSelectionError.
velmora_qvx::control_system::ControlSystemQV& bring_up_control_system(
    const std::string& config_path) {
  using velmora_core::FunctionResult;
  auto& cs = velmora_qvx::control_system::ControlSystemQV::get();
  if (cs.robot_interface) return cs;
  if (cs.load_config(config_path) != FunctionResult::SUCCESS) {
    throw std::runtime_error("cannot load " + log_text(config_path));
  }
  if (cs.check_robot_interface() != FunctionResult::SUCCESS) {
    throw std::runtime_error("no robot for " + log_text(config_path));
  }
  return cs;
}

void log_receipt(const zn::Query& query) {
  logger().info(">> [Queryable] Received Query on '" + log_text(query.selector()) + "'");
  std::string line = ">> [Queryable] Received Query '" + log_text(query.selector()) + "'";
  if (query.value()) line += " with value: " + log_bytes(*query.value());
  logger().debug(line);
}

void reply(const zn::Query& query, const Value& value) {
  query.reply(query.key_expr(), msgpack_numpy::pack(value));
}

void reply_failure(const zn::Query& query, const std::string& text) {
  logger().error(log_text(text, 1024));
  query.reply_error(text);
}

Value matrix_value(const Eigen::Matrix4d& m) { return NdArray::from_matrix(m); }

// The arm planner's joint ranges are those of the 32-joint layout: on a robot of another size
// they would plan for the wrong joints, so arm motions are refused there.
constexpr std::size_t kArmLayoutJoints = 32;
bool refuse_arm_motion(const zn::Query& query, std::size_t joints) {
  if (joints == kArmLayoutJoints) return false;
  reply_failure(query, fmt::format("Arm motion refused: the arm planner needs a robot of {} "
                                   "joints, this one has {}.",
                                   kArmLayoutJoints, joints));
  return true;
}

}  // namespace

//---- ControlInterfaces, JointsStates ----

std::string_view value(ControlInterfaces c) {
  switch (c) {
    case ControlInterfaces::POSITION:
      return "position";
    case ControlInterfaces::VELOCITY:
      return "velocity";
    case ControlInterfaces::EFFORT:
      return "effort";
    case ControlInterfaces::CURRENT:
      break;
  }
  return "current";
}

std::optional<ControlInterfaces> control_interfaces_from_value(std::string_view text) {
  for (auto c : {ControlInterfaces::POSITION, ControlInterfaces::VELOCITY,
                 ControlInterfaces::EFFORT, ControlInterfaces::CURRENT}) {
    if (text == value(c)) return c;
  }
  return std::nullopt;
}

JointsStates JointsStates::default_(std::size_t n) {
  return {std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
          std::vector<double>(n, 0.0)};
}

void JointsStates::update(std::span<const double> position_, std::span<const double> velocity_,
                          std::span<const double> effort_, std::span<const double> current_) {
  const auto copy = [](std::vector<double>& to, std::span<const double> from, const char* name) {
    if (from.size() != to.size()) {
      throw std::invalid_argument(
          fmt::format("{} has {} values, the record {}", name, from.size(), to.size()));
    }
    std::copy(from.begin(), from.end(), to.begin());
  };
  copy(position, position_, "position");
  copy(velocity, velocity_, "velocity");
  copy(effort, effort_, "effort");
  copy(current, current_, "current");
}

std::string JointsStates::to_string() const {
  return "position: " + vector_text(position) + "\nvelocity: " + vector_text(velocity) +
         "\neffort: " + vector_text(effort) + "\ncurrent: " + vector_text(current);
}

//---- service workers ----

// One thread per queryable: requests wait in a short queue and run one at a time, so a slow
// service holds neither zenoh's threads nor any other key.
class RobotServer::ServiceWorker {
 public:
  using Handler = std::function<void(zn::Query&, std::stop_token)>;

  ServiceWorker(std::string name, std::size_t limit, Handler handler)
      : name_(std::move(name)), limit_(limit), handler_(std::move(handler)) {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~ServiceWorker() { stop(); }

  void post(zn::Query query) {
    std::string refused;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        refused = std::string(kClosingText);
      } else if (queue_.size() >= limit_) {
        refused = "Server busy: too many pending requests on '" + name_ + "'.";
      } else {
        queue_.push_back(std::move(query));
        cv_.notify_one();
        return;
      }
    }
    logger().warning(log_text(refused) + " (" + log_text(query.selector()) + ")");
    try {
      query.reply_error(refused);
    } catch (const std::exception&) {
    }
  }

  // Refuses what waits, interrupts what runs (its pauses end) and waits for the thread.
  void stop() {
    std::deque<zn::Query> waiting;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      waiting.swap(queue_);
    }
    thread_.request_stop();
    for (auto& q : waiting) {
      try {
        q.reply_error(kClosingText);
      } catch (const std::exception&) {
      }
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void loop(std::stop_token stop) {
    while (true) {
      std::optional<zn::Query> query;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (stop.stop_requested()) return;
        query.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      try {
        handler_(*query, stop);
      } catch (const std::exception& e) {
        logger().error("Service '" + name_ + "' failed: " + log_text(e.what()));
      }
    }
  }

  std::string name_;
  std::size_t limit_;
  Handler handler_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<zn::Query> queue_;
  bool stopping_ = false;
  std::jthread thread_;
};

//---- the impedance mode's view of the server ----

// The upper-body impedance mode reaches the command record, the joint states and the command
// path only through the server's own operations (each takes its lock itself).
class RobotServer::ImpedanceBridge final : public algorithm::qv1::ImpedanceServer {
 public:
  explicit ImpedanceBridge(RobotServer& server) : server_(server) {}

  algorithm::qv1::ControlSettings control_settings() override {
    const auto record = server_.control_commands_copy();
    algorithm::qv1::ControlSettings settings;
    for (int m : record.control_mode) settings.control_mode.push_back(static_cast<ControlMode>(m));
    settings.gains = {{"position_control_kp", record.position_control_kp},
                      {"velocity_control_kp", record.velocity_control_kp},
                      {"velocity_control_ki", record.velocity_control_ki},
                      {"pd_control_kp", record.pd_control_kp},
                      {"pd_control_kd", record.pd_control_kd}};
    return settings;
  }
  void set_control_modes(const std::vector<ControlMode>& modes) override {
    std::vector<int> values;
    for (auto m : modes) values.push_back(static_cast<int>(m));
    server_.set_control_modes(values);
  }
  void set_gains(const algorithm::qv1::GainMap& gains) override {
    std::vector<std::pair<std::string, Value>> entries;
    for (const auto& [name, values] : gains)
      entries.emplace_back(name, NdArray::from_doubles(values));
    server_.set_gains(entries);
  }
  void set_command(const std::string& command_type, const Eigen::VectorXd& command, bool degrees,
                   bool clip_positions) override {
    const auto type = control_interfaces_from_value(command_type);
    if (!type) throw CommandRejected("unknown command type " + log_text(command_type));
    server_._set_command(*type,
                         std::vector<double>(command.data(), command.data() + command.size()),
                         degrees, clip_positions);
  }
  algorithm::qv1::MeasuredJoints joint_states() override {
    std::lock_guard lock(server_.state_lock);
    const auto n = static_cast<Eigen::Index>(server_.states.position.size());
    return {Eigen::Map<const Eigen::VectorXd>(server_.states.position.data(), n),
            Eigen::Map<const Eigen::VectorXd>(server_.states.velocity.data(), n)};
  }

 private:
  RobotServer& server_;
};

//---- construction ----

std::vector<zn::ConfigEntry> RobotServer::zenoh_config(const std::string& config_path,
                                                       const RobotServerOptions& options) {
  std::vector<std::string> listen = options.listen;
  if (listen.empty()) {
    // The file's setting, read here because the session opens before the file is loaded;
    // an unreadable file keeps the default and fails later with the configuration's text.
    try {
      const YAML::Node file = YAML::LoadFile(config_path);
      if (const auto section = file["robot_server"]; section && section["listen"]) {
        for (const auto& e : section["listen"]) listen.push_back(e.as<std::string>());
      }
    } catch (const std::exception&) {
    }
  }
  if (listen.empty()) listen.push_back("tcp/0.0.0.0:7447");
  std::string endpoints = "[";
  for (std::size_t i = 0; i < listen.size(); ++i) {
    endpoints += (i ? "," : "") + std::string("\"") + listen[i] + "\"";
  }
  endpoints += "]";
  std::vector<zn::ConfigEntry> config{{"scouting/multicast/enabled", "false"},
                                      {"scouting/gossip/enabled", "false"},
                                      {"listen/endpoints", endpoints}};
  config.insert(config.end(), options.zenoh_config.begin(), options.zenoh_config.end());
  return config;
}

namespace {
// The logging level and the namespace, settled before the session opens.
std::string prepare_namespace(bool verbose, const std::optional<std::string>& ns) {
  if (verbose) Logger::instance().set_level("trace");
  // The namespace the client package's robot client takes by default.
  std::string name = ns ? *ns : velmora_qvx_client::RobotClient::_retrieve_namespace();
  Logger::instance().success("RobotServer start with namespace: " + log_text(name));
  return name;
}
}  // namespace

RobotServer::RobotServer(const std::string& config, int freq_, std::optional<std::string> ns,
                         bool visualize, bool start_, bool verbose, RobotServerOptions options)
    : ZenohSession(prepare_namespace(verbose, ns), zenoh_config(config, options)),
      freq(freq_),
      config_path(config),
      options_(std::move(options)) {
  try {
    build(visualize, verbose);
  } catch (...) {
    // Whatever failed after the robot came up leaves its servos off.
    servo_off_quietly();
    for (auto& [name, worker] : workers_) worker->stop();
    subscribers_.clear();
    services_.clear();
    throw;
  }
  if (start_) start();
}

void RobotServer::build(bool visualize, bool /*verbose*/) {
  if (prefix().empty()) {
    throw VelmoraBaseException("The namespace must not be empty: keys would begin with '/'.");
  }
  // Configuration.
  try {
    config_ = std::make_unique<YAML::Node>(YAML::LoadFile(config_path));
    const YAML::Node robot_section = (*config_)["robot"];
    robot_name =
        robot_section["name"].as<std::string>() + robot_section["mechanism"].as<std::string>();
    joint_names = (*config_)["robot_config"]["joint_names"].as<std::vector<std::string>>();
  } catch (const std::exception&) {
    std::throw_with_nested(VelmoraBaseException("Failed to load robot config."));
  }
  // Models and planners.
  try {
    YAML::Node robot_config = YAML::Clone((*config_)["robot_config"]);
    if (visualize) robot_config["visualize"] = true;
    robot_ = std::make_unique<Robot>(robot_config);
    impedance_bridge_ = std::make_unique<ImpedanceBridge>(*this);
    impedance_ = std::make_unique<algorithm::qv1::UpbodyImpedanceController>(*impedance_bridge_,
                                                                             *robot_, *config_);
    left_smoother_ = std::make_unique<ro::TrajectorySmoother>(7, ctrl_dt);
    right_smoother_ = std::make_unique<ro::TrajectorySmoother>(7, ctrl_dt);
    cartesian_ = std::make_unique<ro::CartesianTrajectoryGenerator>(ctrl_dt);
  } catch (const std::exception& e) {
    logger().debug("Robot model: " + log_text(e.what()));
    std::throw_with_nested(
        VelmoraBaseException("Failed to initialize robot. Please check the urdf path."));
  }
  // Control system.
  try {
    auto& cs = control_system();
    logger().info("Control system initialized " + fmt::format("{}", static_cast<void*>(&cs)));
    std::string info;
    for (const auto& [k, v] : cs.get_info()) info += (info.empty() ? "" : ", ") + k + ": " + v;
    logger().info("{" + info + "}");
  } catch (const std::exception& e) {
    // The cause (a configuration naming no robot, a robot that cannot be built) is what the
    // operator has to fix, so it is said at error level, not only carried by the exception.
    logger().error("Failed to initialize control system: " + log_text(e.what(), 1024));
    std::throw_with_nested(VelmoraBaseException("Failed to initialize control system."));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (control_system().sdk_mode(freq) != velmora_core::FunctionResult::SUCCESS) {
    throw VelmoraBaseException("Failed to initialize control system.");
  }

  auto& robot_object = robot_interface();
  number_of_joint_ = static_cast<std::size_t>(robot_object.number_of_joint);
  states = JointsStates::default_(number_of_joint_);
  control_commands_ = velmora_core::ControlRecord::zeros(number_of_joint_);
  control_commands_.control_mode.assign(kControlModeEntries, static_cast<int>(ControlMode::PD));
  // The robot's own per-joint gains are the record's initial gains.
  if (const auto* humanoid = dynamic_cast<const robot::HumanoidRobot*>(&robot_object)) {
    control_commands_.position_control_kp = humanoid->joint_position_control_kp;
    control_commands_.velocity_control_kp = humanoid->joint_velocity_control_kp;
    control_commands_.velocity_control_ki = humanoid->joint_velocity_control_ki;
    control_commands_.pd_control_kp = humanoid->joint_pd_control_kp;
    control_commands_.pd_control_kd = humanoid->joint_pd_control_kd;
  } else {
    logger().warning("The robot keeps no gain table: the record's gains start at zero.");
  }
  declare_keys();
  logger().success("RobotServer OK!");
}

void RobotServer::declare_keys() {
  const auto worker = [this](const std::string& name, ServiceWorker::Handler handler) {
    workers_[name] =
        std::make_unique<ServiceWorker>(name, options_.service_queue_limit, std::move(handler));
  };
  const auto plain = [](auto method, RobotServer* self) {
    return [self, method](zn::Query& q, std::stop_token) { (self->*method)(q); };
  };
  const auto stoppable = [](auto method, RobotServer* self) {
    return [self, method](zn::Query& q, std::stop_token stop) { (self->*method)(q, stop); };
  };
  worker("info", plain(&RobotServer::service_info_callback, this));
  worker("enable", stoppable(&RobotServer::service_enable_callback, this));
  worker("set_home", stoppable(&RobotServer::service_motor_callback, this));
  worker("reboot", stoppable(&RobotServer::service_motor_callback, this));
  worker("gains", plain(&RobotServer::service_gains_callback, this));
  worker("modes", plain(&RobotServer::service_modes_callback, this));
  worker("tf", plain(&RobotServer::service_tf_callback, this));
  worker("forward_kinematics", plain(&RobotServer::service_forward_kinematics_callback, this));
  worker("inverse_kinematics", stoppable(&RobotServer::service_inverse_kinematics_callback, this));
  worker("movej", plain(&RobotServer::service_movej_callback, this));
  worker("movel", plain(&RobotServer::service_movel_callback, this));

  const std::string& ns = prefix();
  subscribers_["control"] = session().declare_subscriber(
      ns + "/control/joints/*", [this](const zn::SampleView& s) { ctrl_callback(s); });
  subscribers_["impedance"] = session().declare_subscriber(
      ns + "/control/impedance", [this](const zn::SampleView& s) { impedance_callback(s); });
  const std::pair<const char*, const char*> keys[] = {
      {"info", "/robot/info"},
      {"enable", "/control/enable"},
      {"set_home", "/control/set_home"},
      {"reboot", "/control/reboot"},
      {"gains", "/control/gains"},
      {"modes", "/control/modes"},
      {"tf", "/tf/**"},
      {"forward_kinematics", "/forward_kinematics"},
      {"inverse_kinematics", "/inverse_kinematics"},
      {"movej", "/control/movej"},
      {"movel", "/control/movel"},
  };
  for (const auto& [name, suffix] : keys) {
    ServiceWorker* w = workers_.at(name).get();
    services_[name] =
        session().declare_queryable(ns + suffix, [w](zn::Query q) { w->post(std::move(q)); });
  }
}

RobotServer::~RobotServer() {
  try {
    close();
  } catch (const std::exception& e) {
    std::cerr << "RobotServer: close failed: " << e.what() << '\n';
  }
}

//---- framework objects ----

velmora_qvx::control_system::ControlSystemQV& RobotServer::control_system() {
  if (!ctrl_sys_init_) {
    auto& cs = bring_up_control_system(config_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctrl_sys_init_ = true;
    return cs;
  }
  return velmora_qvx::control_system::ControlSystemQV::get();
}

velmora_core::RobotTORVI& RobotServer::robot_interface() {
  auto robot = velmora_core::RobotInterface::get().instance;
  if (!robot) throw std::logic_error("no robot: the control system is not up");
  return *robot;
}

std::shared_ptr<velmora_core::Hardware> RobotServer::hardware_interface() {
  return velmora_core::HardwareInterface::get().instance();
}

ro::TrajectorySmoother& RobotServer::smoother(Sides side) {
  return side == Sides::LEFT ? *left_smoother_ : *right_smoother_;
}

//---- lifecycle ----

void RobotServer::start() {
  if (freq <= 0) throw std::invalid_argument("The server frequency must be positive.");
  frequency_count_ = 0;
  frequency_count_reset_time_ = std::chrono::steady_clock::now();
  FixedRateScheduler scheduler;
  scheduler.schedule([this] { _spin(); }, seconds(1.0 / freq));
  std::lock_guard running(loop_mutex_);
  loop_thread_ = std::this_thread::get_id();
  struct Ended {
    RobotServer& server;
    ~Ended() { server.loop_thread_ = std::thread::id{}; }
  } ended{*this};
  scheduler.run(stop_event_.get_token());
}

void RobotServer::servo_off_quietly() noexcept {
  if (!ctrl_sys_init_) return;
  try {
    auto robot = velmora_core::RobotInterface::get().instance;
    if (robot) robot->servo_off_and_confirm();
  } catch (...) {
  }
}

std::vector<std::string> RobotServer::servo_off_unconfirmed() const {
  // A close() under way (on a stop signal's thread, say) is waited for.
  std::lock_guard closing(close_mutex_);
  std::lock_guard lock(servo_off_mutex_);
  return servo_off_unconfirmed_;
}

void RobotServer::close() {
  std::lock_guard closing(close_mutex_);
  if (ctrl_sys_init_) {
    control_system().robot_control_set_task_command(TaskCommand::TASK_SERVO_OFF);
  }
  logger().warning("RobotServer closing...");
  stop_event_.request_stop();
  // A request held open (a motion, the set-home wait) is released: its pauses end and it
  // answers with an error; waiting requests are refused.
  for (auto& [name, worker] : workers_) worker->stop();
  // The servo-off request above acts in the output step of a tick, and the loop may end before
  // it runs one: once no tick runs any more, the servos are switched off here and every device
  // is asked whether it is off. (A close() from the loop's own thread does it at once.)
  if (ctrl_sys_init_) {
    std::unique_lock<std::timed_mutex> loop_ended(loop_mutex_, std::defer_lock);
    if (loop_thread_.load() != std::this_thread::get_id()) {
      if (!loop_ended.try_lock_for(std::chrono::seconds(2))) {
        logger().error("RobotServer: the loop did not end; servo off goes on beside it");
      }
    }
    std::vector<std::string> unconfirmed;
    if (auto robot = velmora_core::RobotInterface::get().instance) {
      unconfirmed = robot->servo_off_and_confirm();
    }
    if (!unconfirmed.empty()) {
      std::string names;
      for (const auto& ip : unconfirmed) names += (names.empty() ? "" : ", ") + ip;
      logger().error("Servo off not confirmed by: " + names);
    }
    std::lock_guard lock(servo_off_mutex_);
    servo_off_unconfirmed_ = std::move(unconfirmed);
  }
  std::this_thread::sleep_for(options_.close_pause);
  subscribers_.clear();
  services_.clear();
  {
    std::lock_guard lock(publishers_mutex_);
    session_closing_ = true;
  }
  ZenohSession::close();
}

//---- tick ----

void RobotServer::_spin() {
  if (_frequency_log) {
    ++frequency_count_;
    const auto now = std::chrono::steady_clock::now();
    if (now - frequency_count_reset_time_ > std::chrono::seconds(1)) {
      frequency_count_reset_time_ = std::chrono::steady_clock::now();
      std::cout << "server update freq: " << frequency_count_ << " hz" << std::endl;
      frequency_count_ = 0;
    }
  }
  update_states();
  ticks_.fetch_add(1, std::memory_order_relaxed);
}

// Called every tick: the robot's hooks, one copy of the state, publication from reused buffers.
void RobotServer::update_states() {
  auto& robot_object = robot_interface();
  std::vector<double> q;
  {
    // Whole ticks never overlap (the servo-on service runs one of its own).
    std::lock_guard tick(robot_object.tick_mutex);
    robot_object.control_loop_intf_update_state();
    const velmora_core::StateDict state = robot_object.control_loop_get_state();
    const auto find = [&](std::string_view key) -> std::span<const double> {
      const auto it = state.find(key);
      if (it == state.end()) return {};
      return it->second;
    };
    {
      std::lock_guard lock(state_lock);
      const auto pos = find("joint_position");
      const auto vel = find("joint_velocity");
      std::vector<double> pos_rad(pos.begin(), pos.end()), vel_rad(vel.begin(), vel.end());
      for (auto& x : pos_rad) x *= kDegToRad;
      for (auto& x : vel_rad) x *= kDegToRad;
      states.update(pos_rad, vel_rad, find("joint_effort"), find("joint_current"));
    }
    for (const auto& [key, values] : state) put_by_name(key, values);
    robot_object.control_loop_intf_algorithm();
    robot_object.control_loop_intf_output_control();
    const auto pos = find("joint_position");
    q.assign(pos.begin(), pos.end());
  }
  update_robot(q, true);
}

void RobotServer::put_by_name(const std::string& name, const std::vector<double>& values) {
  const auto underscore = name.find('_');
  const std::string key = prefix() + "/" + name.substr(0, underscore) + "/" +
                          (underscore == std::string::npos ? "" : name.substr(underscore + 1));
  std::lock_guard lock(publishers_mutex_);
  if (session_closing_) return;
  auto& buffer = publish_buffers_[key];
  pack_f8_array(buffer, values);
  auto it = publishers_.find(key);
  if (it == publishers_.end()) {
    it = publishers_
             .emplace(key, session().declare_publisher(key, zn::Priority::real_time,
                                                       zn::CongestionControl::drop))
             .first;
  }
  it->second.put(buffer);
}

void RobotServer::update_robot(const std::vector<double>& q, bool degrees) {
  robot_->set_joint_positions(joint_names, q, degrees);
  robot_->update_display();
}

//---- command record ----

void RobotServer::_set_command(ControlInterfaces command_type, std::vector<double> command,
                               bool degrees, bool clip_positions) {
  const std::size_t expected = number_of_joint_;
  if (command.size() != expected) {
    throw CommandRejected(fmt::format("{} command has {} values, the robot has {} joints",
                                      value(command_type), command.size(), expected));
  }
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (!std::isfinite(command[i])) {
      throw CommandRejected(
          fmt::format("{} command value {} is not finite", value(command_type), i));
    }
  }
  if (clip_positions && command_type == ControlInterfaces::POSITION &&
      command.size() == kWristLayoutJoints) {
    for (const auto& b : kWristBounds)
      command[b.joint] = std::clamp(command[b.joint], b.lower, b.upper);
  }
  if (!degrees && (command_type == ControlInterfaces::POSITION ||
                   command_type == ControlInterfaces::VELOCITY)) {
    for (auto& x : command) x *= kRadToDeg;
  }
  std::lock_guard lock(command_lock);
  command_entry(control_commands_, command_type) = std::move(command);
  control_system().robot_control_loop_set_control(control_commands_);
}

void RobotServer::set_control_modes(const std::vector<int>& modes) {
  std::lock_guard lock(command_lock);
  if (modes.size() != control_commands_.control_mode.size()) {
    logger().error("Incompatible modes length. Do nothing.");
    return;
  }
  // A mode the joints do not know would make the robot refuse every later command record.
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (!velmora_core::is_joint_control_mode(modes[i])) {
      logger().error(fmt::format("Invalid control mode {} for joint {}. Do nothing.", modes[i], i));
      return;
    }
  }
  control_commands_.control_mode = modes;
}

void RobotServer::set_gains(const std::vector<std::pair<std::string, Value>>& gains) {
  // The whole request is read first: one that fails (an entry without a length) changes no
  // gain, so an error reply always means nothing changed. Entries that are only unusable are
  // logged and skipped, the others stored.
  std::vector<std::pair<std::vector<double>*, Eigen::VectorXd>> accepted;
  std::lock_guard lock(command_lock);
  for (const auto& [name, gain] : gains) {
    std::vector<double>* entry = gain_entry(control_commands_, name);
    if (!entry) {
      logger().error("Invalid gain key: " + log_text(name));
      continue;
    }
    if (gain.is_nil()) {
      logger().error("Invalid gains: " + log_text(name));
      continue;
    }
    if (!gain.is_array() && !gain.is_ndarray()) {
      throw std::invalid_argument(fmt::format("object of type '{}' has no len()", py_type(gain)));
    }
    const Eigen::VectorXd v = gain.to_vector();
    bool usable = static_cast<std::size_t>(v.size()) == entry->size();
    for (Eigen::Index i = 0; usable && i < v.size(); ++i) {
      usable = std::isfinite(v[i]) && v[i] >= 0.0;
    }
    if (!usable) {
      logger().error("Invalid gains: " + log_text(name));
      continue;
    }
    accepted.emplace_back(entry, v);
  }
  for (const auto& [entry, v] : accepted) entry->assign(v.data(), v.data() + v.size());
}

velmora_core::ControlRecord RobotServer::control_commands_copy() const {
  std::lock_guard lock(command_lock);
  return control_commands_;
}

std::vector<std::uint8_t> RobotServer::pack_gains() const {
  Value::Map map;
  {
    std::lock_guard lock(command_lock);
    auto& record = const_cast<velmora_core::ControlRecord&>(control_commands_);
    for (const char* name : kGainNames) {
      map.emplace_back(name, NdArray::from_doubles(*gain_entry(record, name)));
    }
  }
  return msgpack_numpy::pack(Value(std::move(map)));
}

std::vector<std::uint8_t> RobotServer::pack_modes() const {
  Value::Array modes;
  {
    std::lock_guard lock(command_lock);
    for (int m : control_commands_.control_mode) modes.emplace_back(m);
  }
  return msgpack_numpy::pack(Value(std::move(modes)));
}

//---- subscriptions ----

void RobotServer::ctrl_callback(const zn::SampleView& sample) {
  try {
    impedance_->disable();
  } catch (const std::exception& e) {
    logger().error("Failed to leave the impedance mode: " + log_text(e.what()));
  }
  const std::string segment = last_segment(sample.key_expr);
  const auto type = control_interfaces_from_value(segment);
  if (!type) {
    logger().error("Invalid control type: " + log_text(segment));
    return;
  }
  std::vector<double> command;
  try {
    const Eigen::VectorXd v = msgpack_numpy::unpack(sample.payload).to_vector();
    command.assign(v.data(), v.data() + v.size());
    auto& structured = base::StructuredLogger::instance();
    if (structured.enabled(base::LoggerLevel::TRACE)) {
      const std::span<const double> arms = command.size() > 18
                                               ? std::span<const double>(command).subspan(18)
                                               : std::span<const double>();
      logger().trace("Received '" + log_text(sample.key_expr) + "': '" + vector_text(arms, 1) +
                     "'");
      logger().trace(fmt::format("{} {} {} bytes",
                                 sample.kind == zn::SampleKind::put ? "PUT" : "DELETE",
                                 log_text(sample.encoding), sample.payload.size()));
    }
    _set_command(*type, std::move(command), false, true);
  } catch (const std::exception& e) {
    logger().error("Invalid joint command on '" + log_text(sample.key_expr) +
                   "': " + log_text(e.what()));
  }
}

void RobotServer::impedance_callback(const zn::SampleView& sample) {
  // The upper-body mode is built on the 32-joint layout (waist, head, arms from joint 12).
  // Refused before it is switched on: on another layout its current modes would land on the
  // wrong joints.
  if (number_of_joint_ != static_cast<std::size_t>(algorithm::qv1::kNumberOfJoints)) {
    logger().error(fmt::format(
        "Impedance command refused: the upper-body impedance mode needs a robot of {} joints, "
        "this one has {}.",
        algorithm::qv1::kNumberOfJoints, number_of_joint_));
    return;
  }
  try {
    const Value decoded = msgpack_numpy::unpack(sample.payload);
    const auto msg = GravityCompensationMsg::from_value(decoded);
    const auto vector_of = [&](const NdArray& a, const char* what) {
      const Eigen::VectorXd v = finite_vector(Value(a), what);
      if (static_cast<std::size_t>(v.size()) != number_of_joint_) {
        throw std::invalid_argument(fmt::format("{} has {} values, the robot has {} joints", what,
                                                v.size(), number_of_joint_));
      }
      return v;
    };
    const Eigen::VectorXd p = vector_of(msg.position, "position");
    std::optional<Eigen::VectorXd> v, acc;
    if (msg.velocity) v = vector_of(*msg.velocity, "velocity");
    if (msg.acceleration) acc = vector_of(*msg.acceleration, "acceleration");
    impedance_->step(p, v, acc, true);
  } catch (const std::exception& e) {
    logger().error("Failed to unpack payload: " + log_text(e.what()));
  }
}

//---- services ----

void RobotServer::service_info_callback(zn::Query& query) {
  Value::Map info;
  for (const auto& [k, v] : control_system().get_info()) info.emplace_back(k, v);
  reply(query, Value(std::move(info)));
}

void RobotServer::service_enable_callback(zn::Query& query, std::stop_token stop) {
  log_receipt(query);
  if (!query.value()) {
    logger().error("[Service] enable: INVALID VALUE");
    query.reply_error("Invalid value.");
    return;
  }
  try {
    const Value cmd = msgpack_numpy::unpack(*query.value());
    const auto task = [&](velmora_core::TaskId id) {
      return control_system().robot_control_set_task_command(id) ==
             velmora_core::FunctionResult::SUCCESS;
    };
    if (cmd.is_str() && cmd.as_str() == "ON") {
      auto& robot_object = robot_interface();
      std::vector<double> hold;
      {
        std::lock_guard tick(robot_object.tick_mutex);
        robot_object.control_loop_intf_update_state();
        const auto state = robot_object.control_loop_get_state();
        const auto it = state.find("joint_position");
        if (it != state.end()) hold = it->second;
      }
      _set_command(ControlInterfaces::POSITION, hold, true, false);
      if (!pause(stop, std::chrono::milliseconds(100)))
        throw std::runtime_error(kClosingText.data());
      // The robot reports a refused servo on as a failed request; the robot says why.
      const auto refused = [&] {
        const std::string why = robot_object.task_refusal(TaskCommand::TASK_SERVO_ON);
        return why.empty() ? std::string("servo on was refused") : "servo on was refused: " + why;
      };
      if (!task(TaskCommand::TASK_SERVO_ON)) {
        logger().warning("Failed to enable: " + log_text(refused()));
        if (!pause(stop, std::chrono::milliseconds(100))) {
          throw std::runtime_error(kClosingText.data());
        }
        if (!task(TaskCommand::TASK_SERVO_ON)) throw std::runtime_error(refused());
      }
      if (!pause(stop, std::chrono::milliseconds(100)))
        throw std::runtime_error(kClosingText.data());
      update_states();
      // "OK" only for servos that are on: each device is asked. A robot that came only partly
      // on is switched off again.
      if (const auto off =
              robot_object.actuators_not_confirming(true, std::chrono::milliseconds(500));
          !off.empty()) {
        std::string names;
        for (const auto& ip : off) names += (names.empty() ? "" : ", ") + ip;
        task(TaskCommand::TASK_SERVO_OFF);
        throw std::runtime_error("servo on not confirmed by: " + names);
      }
      logger().info("Servo on");
    } else if (cmd.is_str() && cmd.as_str() == "OFF") {
      if (!task(TaskCommand::TASK_SERVO_OFF)) {
        throw std::runtime_error("the robot refused TASK_SERVO_OFF");
      }
      logger().info("Servo off");
    } else {
      logger().error("[Service] enable: INVALID VALUE " + log_text(py_str(cmd)));
      query.reply_error("Invalid value " + py_str(cmd) + ".");
      return;
    }
    reply(query, ServiceStatus::OK);
  } catch (const std::exception& e) {
    logger().error("Failed to enable or disable: " + log_text(error_text(e)));
    query.reply_error("Failed to enable: " + error_text(e));
  }
}

void RobotServer::service_motor_callback(zn::Query& query, std::stop_token stop) {
  log_receipt(query);
  const std::string motor_cmd = last_segment(query.key_expr());
  logger().info(log_text(motor_cmd));
  const std::string failure = "Failed service call on '" + std::string(query.selector()) + "': ";
  try {
    if (motor_cmd == "set_home") {
      if (control_system().robot_control_set_task_command(TaskCommand::TASK_SET_HOME) !=
          velmora_core::FunctionResult::SUCCESS) {
        throw std::runtime_error("the robot refused TASK_SET_HOME");
      }
      logger().info("Waiting for set home...");
    } else if (motor_cmd == "reboot") {
      auto& robot_object = robot_interface();
      std::vector<std::string> ips;
      for (const auto& a : robot_object.actuators) ips.push_back(a->ip);
      auto hardware = hardware_interface();
      if (!hardware) throw std::runtime_error("no hardware interface");
      const auto rebooted = hardware->zd_vdr_set_servo_reboot_group(ips);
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
  if (!pause(stop, options_.motor_wait)) {
    query.reply_error(kClosingText);
    return;
  }
  reply(query, Value(Value::Map{{"status", ServiceStatus::OK}}));
}

void RobotServer::service_gains_callback(zn::Query& query) {
  if (!query.value()) {
    query.reply(query.key_expr(), pack_gains());
    return;
  }
  try {
    const Value decoded = msgpack_numpy::unpack(*query.value());
    logger().info(">> [Queryable] Received Query on '" + log_text(query.selector()) + "'");
    logger().debug(">> [Queryable] Received Query '" + log_text(query.selector()) +
                   "' with value: " + log_text(py_repr(decoded)));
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
          fmt::format("cannot convert '{}' object to a dictionary", py_type(decoded)));
    }
    set_gains(gains);
    query.reply(query.key_expr(), pack_gains());
  } catch (const std::exception& e) {
    reply_failure(query, "Failed to set gains: " + error_text(e));
  }
}

void RobotServer::service_modes_callback(zn::Query& query) {
  if (!query.value()) {
    query.reply(query.key_expr(), pack_modes());
    return;
  }
  try {
    const Value decoded = msgpack_numpy::unpack(*query.value());
    logger().info(">> [Queryable] Received Query on '" + log_text(query.selector()) + "'");
    logger().debug(">> [Queryable] Received Query '" + log_text(query.selector()) +
                   "' with value: " + log_text(py_repr(decoded)));
    std::vector<int> modes;
    if (decoded.is_array()) {
      for (const auto& m : decoded.as_array()) {
        // Anything but an integer can be no mode: refused whole like an unknown mode.
        modes.push_back(m.type() == Value::Type::kInt && m.as_int() >= -1000 && m.as_int() <= 1000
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
      throw std::invalid_argument(fmt::format("'{}' object is not iterable", py_type(decoded)));
    }
    set_control_modes(modes);
    query.reply(query.key_expr(), pack_modes());
  } catch (const std::exception& e) {
    reply_failure(query, "Failed to set modes: " + error_text(e));
  }
}

void RobotServer::service_tf_callback(zn::Query& query) {
  log_receipt(query);
  const auto segments = split(query.key_expr(), '/');
  const auto tf = std::find(segments.begin(), segments.end(), "tf");
  if (tf == segments.end()) {
    query.reply_error("INVALID QUERY: " + py_list({}));
    return;
  }
  const std::vector<std::string> tf_query(tf + 1, segments.end());
  const auto joint_vector = [&]() -> std::optional<Eigen::VectorXd> {
    if (!query.value()) return std::nullopt;
    const Value q = msgpack_numpy::unpack(*query.value());
    if (q.is_nil()) return std::nullopt;
    return finite_vector(q, "q");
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
  logger().error("Invalid tf query: " + log_text(py_list(tf_query)));
  query.reply_error("INVALID QUERY: " + py_list(tf_query));
}

void RobotServer::service_forward_kinematics_callback(zn::Query& query) {
  log_receipt(query);
  if (!query.value()) {
    logger().error("[Service] forward_kinematics: INVALID VALUE");
    query.reply_error("Invalid value.");
    return;
  }
  try {
    const Value request = msgpack_numpy::unpack(*query.value());
    if (!request.is_map()) {
      throw std::invalid_argument(fmt::format(
          "forward_kinematics() argument after ** must be a mapping, not {}", py_type(request)));
    }
    const Value* chain_names = nullptr;
    std::optional<Eigen::VectorXd> q;
    for (const auto& [k, v] : request.as_map()) {
      const std::string key = k.is_str() ? k.as_str() : py_repr(k);
      if (key == "chain_names") {
        chain_names = &v;
      } else if (key == "q") {
        if (!v.is_nil()) q = finite_vector(v, "q");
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
  } catch (const std::exception& e) {
    reply_failure(query, "Failed to get forward kinematics: " + error_text(e));
  }
}

void RobotServer::service_inverse_kinematics_callback(zn::Query& query, std::stop_token stop) {
  log_receipt(query);
  if (!query.value()) {
    logger().error("[Service] inverse_kinematics: INVALID VALUE");
    query.reply_error("Invalid value.");
    return;
  }
  try {
    const Value request = msgpack_numpy::unpack(*query.value());
    if (!request.is_map()) {
      throw std::invalid_argument(
          fmt::format("'{}' object is not subscriptable", py_type(request)));
    }
    const auto required = [&](const char* key) -> const Value& {
      const Value* v = request.find(key);
      if (!v) throw KeyError(key);
      return *v;
    };
    double dt = ctrl_dt;
    if (const Value* v = request.find("dt")) dt = finite_number(*v, "dt");
    // A step longer than a second or not forward in time is no integration step.
    if (!(dt > 0.0 && dt <= 1.0)) throw std::invalid_argument("dt must lie in (0, 1] s");
    std::vector<std::string> chains;
    for (const auto& c : required("chain_names").as_array()) chains.push_back(c.as_str());
    std::vector<std::optional<PoseTarget>> targets;
    for (const auto& t : required("targets").as_array()) {
      if (t.is_nil()) {
        targets.emplace_back();
      } else if (t.is_ndarray()) {
        const auto& nd = t.as_ndarray();
        PoseTarget target{nd.shape(), {}};
        for (std::size_t i = 0; i < nd.size(); ++i) target.values.push_back(nd.at(i));
        targets.emplace_back(std::move(target));
      } else {
        throw std::invalid_argument(
            fmt::format("'{}' object has no attribute 'shape'", py_type(t)));
      }
    }
    const double threshold =
        finite_number(required("convergence_threshold"), "convergence_threshold");
    bool move = false;
    if (const Value* v = request.find("move"); v && !v->is_nil()) move = v->as_bool();
    double factor = 1.0;
    if (move) {
      if (const Value* v = request.find("velocity_scaling_factor")) {
        factor = finite_number(*v, "velocity_scaling_factor");
      }
      // Each iterate is one small step: a factor beyond 10 would play the path back as a jump.
      if (!(factor > 0.0 && factor <= 10.0)) {
        throw std::invalid_argument("velocity_scaling_factor must lie in (0, 10]");
      }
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
  } catch (const std::exception& e) {
    reply_failure(query, "Failed to get inverse kinematics: " + error_text(e));
  }
}

namespace {

// The vectors of one arm's joint move, checked before anything is planned: 7 values each, finite,
// the limits positive. Throws std::invalid_argument naming the first that is not.
void check_arm_request(const Eigen::VectorXd& p, const std::optional<Eigen::VectorXd>& v,
                       const std::optional<Eigen::VectorXd>& acc,
                       const std::optional<Eigen::VectorXd>& max_velocity,
                       const std::optional<Eigen::VectorXd>& max_acceleration,
                       const std::optional<Eigen::VectorXd>& max_jerk) {
  const auto count = ControlGroup::LEFT_ARM.count;
  const auto check = [&](const std::optional<Eigen::VectorXd>& x, const char* what, bool positive) {
    if (!x) return;
    if (x->size() != static_cast<Eigen::Index>(count)) {
      throw std::invalid_argument(fmt::format("{} must have {} values", what, count));
    }
    for (Eigen::Index i = 0; i < x->size(); ++i) {
      if (!std::isfinite((*x)[i]) || (positive && !((*x)[i] > 0.0))) {
        throw std::invalid_argument(
            fmt::format("{} must hold {} numbers", what, positive ? "positive finite" : "finite"));
      }
    }
  };
  check(p, "positions", false);
  check(v, "velocity", false);
  check(acc, "acceleration", false);
  check(max_velocity, "max_velocity", true);
  check(max_acceleration, "max_acceleration", true);
  check(max_jerk, "max_jerk", true);
}

}  // namespace

std::vector<RobotServer::Sample> RobotServer::generate_trajectory(
    std::string_view side, const Eigen::VectorXd& p, const std::optional<Eigen::VectorXd>& v,
    const std::optional<Eigen::VectorXd>& acc, const std::optional<Eigen::VectorXd>& max_velocity,
    const std::optional<Eigen::VectorXd>& max_acceleration,
    const std::optional<Eigen::VectorXd>& max_jerk) {
  const Sides s = sides_from_value(side);
  const ControlGroup& group = s == Sides::LEFT ? ControlGroup::LEFT_ARM : ControlGroup::RIGHT_ARM;
  const auto start = static_cast<std::size_t>(group.start);
  const auto count = static_cast<std::size_t>(group.count);
  Eigen::VectorXd position(group.count), velocity(group.count);
  {
    std::lock_guard lock(state_lock);
    if (states.position.size() < start + count) {
      throw std::out_of_range("the robot has no arm joints there");
    }
    for (std::size_t i = 0; i < count; ++i) {
      position[i] = states.position[start + i];
      velocity[i] = states.velocity[start + i];
    }
  }
  auto& sm = smoother(s);
  check_arm_request(p, v, acc, max_velocity, max_acceleration, max_jerk);
  const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(p.size());
  const Eigen::VectorXd& v_ = v ? *v : zeros;
  const Eigen::VectorXd& acc_ = acc ? *acc : zeros;
  const auto as_list = [](const Eigen::VectorXd& x) {
    return std::vector<double>(x.data(), x.data() + x.size());
  };
  if (max_velocity) sm.set_max_velocity(as_list(*max_velocity));
  if (max_acceleration) sm.set_max_acceleration(as_list(*max_acceleration));
  if (max_jerk) sm.set_max_jerk(as_list(*max_jerk));
  sm.set_target(p, v_, acc_);
  std::vector<Sample> trajectory;
  auto sequence = sm.generate_all(position, velocity);
  while (auto step = sequence.next()) {
    if (trajectory.size() >= options_.max_trajectory_samples) {
      // The motion is abandoned: a fresh smoother with the same limits starts the next plan
      // from the measured state.
      auto fresh = std::make_unique<ro::TrajectorySmoother>(7, ctrl_dt);
      fresh->set_max_velocity(sm.max_velocity());
      fresh->set_max_acceleration(sm.max_acceleration());
      fresh->set_max_jerk(sm.max_jerk());
      (s == Sides::LEFT ? left_smoother_ : right_smoother_) = std::move(fresh);
      throw std::length_error(fmt::format("the motion takes longer than {} s",
                                          options_.max_trajectory_samples * ctrl_dt));
    }
    trajectory.push_back(std::move(*step));
  }
  return trajectory;
}

void RobotServer::service_movej_callback(zn::Query& query) {
  log_receipt(query);
  const std::string selector(query.selector());
  if (!query.value()) {
    logger().error("[Service] i'" + log_text(selector) + "': INVALID VALUE");
    query.reply_error("Invalid value.");
    return;
  }
  if (refuse_arm_motion(query, number_of_joint_)) return;
  try {
    const MovejMsg msg = MovejMsg::from_value(msgpack_numpy::unpack(*query.value()));
    for (const auto& side : msg.sides) {
      if (side != "left" && side != "right") {
        reply_failure(query, "Invalid side: " + side);
        return;
      }
    }
    const auto entry = [](const std::optional<std::vector<NdArray>>& list,
                          std::size_t i) -> std::optional<Eigen::VectorXd> {
      if (!list) return std::nullopt;
      return finite_vector(Value(list->at(i)), "a vector");
    };
    // The whole request is checked before any arm's planner is touched, and a plan that fails
    // puts back the limits that earlier sides set: an error reply means no limit changed.
    struct ArmRequest {
      std::optional<Eigen::VectorXd> p, v, acc, max_velocity, max_acceleration, max_jerk;
    };
    std::vector<ArmRequest> requests;
    for (std::size_t i = 0; i < msg.sides.size(); ++i) {
      ArmRequest r{finite_vector(Value(msg.positions.at(i)), "positions"),
                   entry(msg.velocity, i),
                   entry(msg.acceleration, i),
                   entry(msg.max_velocity, i),
                   entry(msg.max_acceleration, i),
                   entry(msg.max_jerk, i)};
      check_arm_request(*r.p, r.v, r.acc, r.max_velocity, r.max_acceleration, r.max_jerk);
      requests.push_back(std::move(r));
    }
    struct Limits {
      std::vector<double> velocity, acceleration, jerk;
    };
    std::map<Sides, Limits> saved;
    for (const Sides side : {Sides::LEFT, Sides::RIGHT}) {
      const auto& sm = smoother(side);
      saved[side] = {sm.max_velocity(), sm.max_acceleration(), sm.max_jerk()};
    }
    struct PutBack {
      RobotServer& server;
      std::map<Sides, Limits>& limits;
      bool done = false;
      ~PutBack() {
        if (done) return;
        for (auto& [side, l] : limits) {
          auto& sm = server.smoother(side);
          sm.set_max_velocity(std::move(l.velocity));
          sm.set_max_acceleration(std::move(l.acceleration));
          sm.set_max_jerk(std::move(l.jerk));
        }
      }
    } put_back{*this, saved};
    Value::Array reply_list;
    for (std::size_t i = 0; i < msg.sides.size(); ++i) {
      const ArmRequest& r = requests[i];
      const auto trajectory = generate_trajectory(msg.sides[i], *r.p, r.v, r.acc, r.max_velocity,
                                                  r.max_acceleration, r.max_jerk);
      Value::Array samples;
      samples.reserve(trajectory.size());
      for (const auto& [pos, vel] : trajectory) {
        samples.emplace_back(Value::Array{Value(pos), Value(vel)});
      }
      reply_list.emplace_back(std::move(samples));
    }
    put_back.done = true;
    reply(query, Value(std::move(reply_list)));
  } catch (const std::exception& e) {
    reply_failure(query, "Failed service call on '" + selector + "': " + error_text(e));
  }
}

void RobotServer::service_movel_callback(zn::Query& query) {
  log_receipt(query);
  const std::string selector(query.selector());
  if (!query.value()) {
    logger().error("[Service] i'" + log_text(selector) + "': INVALID VALUE");
    query.reply_error("Invalid value.");
    return;
  }
  if (refuse_arm_motion(query, number_of_joint_)) return;
  try {
    const MovelMsg msg = MovelMsg::from_value(msgpack_numpy::unpack(*query.value()));
    const auto limit = [](const std::optional<double>& x, const char* what) {
      if (x && !(std::isfinite(*x) && *x > 0.0)) {
        throw std::invalid_argument(fmt::format("{} must be a positive number", what));
      }
    };
    limit(msg.max_velocity, "max_velocity");
    limit(msg.max_acceleration, "max_acceleration");
    if (msg.max_jerk && !(std::isfinite(*msg.max_jerk) && *msg.max_jerk >= 0.0)) {
      throw std::invalid_argument("max_jerk must be a number not below 0");
    }
    auto& generator = *cartesian_;
    if (msg.max_velocity) generator.max_velocity = *msg.max_velocity;
    if (msg.max_acceleration) generator.max_acceleration = *msg.max_acceleration;
    if (msg.max_jerk) generator.max_jerk = *msg.max_jerk;
    for (const auto& side : msg.sides) {
      if (side != "left" && side != "right") {
        reply_failure(query, "Invalid side: " + side);
        return;
      }
    }
    std::vector<std::string> chains;
    for (const auto& side : msg.sides) chains.push_back(side + "_arm");
    const double dt = msg.dt.value_or(ctrl_dt);
    if (!(std::isfinite(dt) && dt > 0.0 && dt <= 1.0)) {
      throw std::invalid_argument("dt must lie in (0, 1] s");
    }
    const auto pose_list = [](const std::vector<NdArray>& poses) {
      std::vector<std::string> out;
      for (const auto& p : poses) out.push_back(py_repr(Value(p)));
      return "[" + fmt::format("{}", fmt::join(out, ", ")) + "]";
    };
    logger().info("Generating trajectory for " + log_text(py_list(msg.sides)) + " from " +
                  log_text(pose_list(msg.start_poses)) + " to " +
                  log_text(pose_list(msg.end_poses)));
    std::vector<std::vector<ro::Pose7>> trajectories;
    for (std::size_t i = 0; i < chains.size(); ++i) {
      trajectories.push_back(generator.generate(finite_vector(Value(msg.start_poses.at(i)), "pose"),
                                                finite_vector(Value(msg.end_poses.at(i)), "pose"),
                                                std::nullopt, std::nullopt, dt));
      logger().info(fmt::format("Generated trajectory for {} with {} points", chains[i],
                                trajectories.back().size()));
    }
    logger().info("Start moving to target pose");
    const auto path =
        ro::follow_cartesian_trajectories(*robot_, chains, std::move(trajectories), dt, 1e-5);
    if (path.outcome == ro::CartesianIkPath::Outcome::NotConverged) {
      throw std::runtime_error("the arms did not reach the last poses");
    }
    if (path.outcome == ro::CartesianIkPath::Outcome::TimeLimitReached) {
      throw std::runtime_error("planning took longer than its time limit");
    }
    Value::Array joints;
    joints.reserve(path.path.size());
    for (const auto& q : path.path) joints.emplace_back(q);
    reply(query, Value(std::move(joints)));
  } catch (const std::exception& e) {
    reply_failure(query, "Failed service call on '" + selector + "': " + error_text(e));
  }
}

}  // namespace velmora_qvx::sdk
