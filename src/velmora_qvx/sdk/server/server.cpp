#include "velmora_qvx/sdk/server/server.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <thread>

#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_smoother.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"
#include "velmora_qvx/robot/humanoid_robot.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/core/joint_layout.hpp"
#include "velmora_qvx/sdk/core/task_command.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"
#include "velmora_qvx/sdk/server/server_internal.hpp"
#include "velmora_qvx_client/robot_client.hpp"

// The server's construction, keys and lifecycle. The tick, the command record, the services
// and the arm planning are in server_tick.cpp, server_commands.cpp, server_services.cpp and
// server_planning.cpp.
namespace velmora_qvx::sdk {

namespace ro = algorithm::qv1::robot_operation;
using base::log_text;
using namespace server_detail;

namespace {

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

}  // namespace

//---- construction ----

RobotServer::Prepared RobotServer::prepare(const std::string& config_path, bool verbose,
                                           const std::optional<std::string>& ns,
                                           const RobotServerOptions& options) {
  if (verbose) Logger::instance().set_level("trace");
  // The whole file first: a setting it gets wrong (a misspelt section, a listen endpoint that is
  // not a list) must not leave the server listening where the defaults say.
  Prepared prepared{load_server_configuration(config_path), {}, {}};
  const std::vector<std::string> listen =
      listen_endpoints(prepared.configuration, options.listen, options.simulated_devices);
  // The namespace the client package's robot client takes by default.
  prepared.prefix = ns ? *ns : velmora_qvx_client::RobotClient::_retrieve_namespace();
  Logger::instance().success("RobotServer start with namespace: " + log_text(prepared.prefix));
  // Endpoints go into the configuration as JSON text, so a quote in one cannot end the list.
  prepared.zenoh_config = {{"scouting/multicast/enabled", "false"},
                           {"scouting/gossip/enabled", "false"},
                           {"listen/endpoints", nlohmann::json(listen).dump()}};
  prepared.zenoh_config.insert(prepared.zenoh_config.end(), options.zenoh_config.begin(),
                               options.zenoh_config.end());
  return prepared;
}

RobotServer::RobotServer(const std::string& config, int freq_, std::optional<std::string> ns,
                         bool visualize, bool start_, bool verbose, RobotServerOptions options)
    // `options` by reference: the arguments' order of evaluation is not fixed, and prepare()
    // reads it.
    : RobotServer(prepare(config, verbose, ns, options), config, freq_, visualize, start_,
                  options) {}

RobotServer::RobotServer(Prepared prepared, const std::string& config, int freq_, bool visualize,
                         bool start_, const RobotServerOptions& options)
    // The session opens while the robot comes up; the keys are declared once it is open.
    : ZenohSession(prepared.prefix, prepared.zenoh_config, OpenInBackground{}),
      freq(freq_),
      config_path(config),
      robot_name(std::move(prepared.configuration.robot_name)),
      joint_names(std::move(prepared.configuration.joint_names)),
      options_(options),
      config_(std::move(prepared.configuration.file)) {
  if (!options_.clock) options_.clock = monotonic_clock();
  const base::LogRateLimit spell(options_.log_quiet_time);
  step_spells_.fill(spell);
  for (auto& s : command_spells_) s.limit = spell;
  impedance_spell_.limit = spell;
  // The setters' refusals end at the first request taken, however soon: each request is
  // answered, and a refused one is answered with the settings in force, so the log is the only
  // place that says why. A spell kept open past a taken request would swallow the next refusal.
  for (FailureSpell* s : {&gain_key_spell_, &gain_value_spell_, &modes_length_spell_,
                          &mode_value_spell_, &mode_conflict_spell_, &mode_impedance_spell_}) {
    s->limit = base::LogRateLimit(base::LogRateLimit::Clock::duration::zero());
  }
  try {
    build(visualize);
  } catch (...) {
    // Whatever failed after the robot came up leaves its servos off.
    servo_off_quietly();
    for (auto& [name, worker] : workers_) worker->stop();
    if (enable_worker_) enable_worker_->stop();
    subscribers_.clear();
    services_.clear();
    throw;
  }
  if (start_) start();
}

void RobotServer::build(bool visualize) {
  if (prefix().empty()) {
    throw VelmoraBaseException("The namespace must not be empty: keys would begin with '/'.");
  }
  // Models and planners (the configuration was read and checked before the session opened).
  try {
    YAML::Node robot_config = YAML::Clone((*config_)["robot_config"]);
    if (visualize) robot_config["visualize"] = true;
    robot_ = std::make_unique<Robot>(robot_config);
    impedance_bridge_ = make_impedance_bridge(*this);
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
  driven_robot_ = velmora_core::RobotInterface::get().instance;
  number_of_joint_ = static_cast<std::size_t>(robot_object.number_of_joint);
  states = JointsStates::default_(number_of_joint_);
  control_commands_ = velmora_core::ControlRecord::zeros(number_of_joint_);
  // One mode per slot of the 32-joint layout, whatever the robot's size: clients read and
  // write the list whole.
  control_commands_.control_mode.assign(joint_layout::kJoints, static_cast<int>(ControlMode::PD));
  // The robot's own per-joint gains are the record's initial gains.
  if (const auto* humanoid = dynamic_cast<const robot::HumanoidRobot*>(&robot_object)) {
    control_commands_.position_control_kp = humanoid->joint_position_control_kp;
    control_commands_.velocity_control_kp = humanoid->joint_velocity_control_kp;
    control_commands_.velocity_control_ki = humanoid->joint_velocity_control_ki;
    control_commands_.pd_control_kp = humanoid->joint_pd_control_kp;
    control_commands_.pd_control_kd = humanoid->joint_pd_control_kd;
    // The ticks run from run() on; the bounds stay what the robot was built with.
    pd_stiffness_ = humanoid->pd_stiffness_table(1.0 / freq);
    linkage_reach_bound_ = humanoid->linkage_reach_bound();
  } else {
    logger().warning("The robot keeps no gain table: the record's gains start at zero.");
  }
  declare_keys();
  logger().success("RobotServer OK!");
}

void RobotServer::declare_keys() {
  namespace keys = protocol;
  // Requests refused unrun (a full queue, a closing server) come on zenoh's threads, as fast as a
  // client sends them: at most one line a second per service says so.
  const auto refusal = [] {
    struct RefusalLines {
      std::mutex mutex;
      base::LogRateLimit limit;
    };
    return [lines = std::make_shared<RefusalLines>()](zn::Query& query, const std::string& text) {
      std::size_t unwritten = 0;
      bool write = false;
      {
        std::lock_guard lock(lines->mutex);
        write = lines->limit.allow(base::LogRateLimit::Clock::now(), unwritten);
      }
      if (write) {
        logger().warning(log_text(text) + " (" + log_text(query.selector()) + ")" +
                         (unwritten
                              ? fmt::format(" ({} more refused since the last line)", unwritten)
                              : std::string()));
      }
      query.reply_error(text);
    };
  };
  const auto report = [](const std::string& service, const std::exception& e) {
    logger().error("Service '" + service + "' failed: " + log_text(e.what()));
  };
  const auto worker = [&](const std::string& name, Worker::Handler handler) {
    workers_[name] =
        std::make_unique<Worker>(name, options_.service_queue_limit, std::string(kClosingText),
                                 std::move(handler), refusal(), report);
  };
  const auto plain = [](auto method, RobotServer* self) {
    return [self, method](zn::Query& q, std::stop_token) { (self->*method)(q); };
  };
  const auto stoppable = [](auto method, RobotServer* self) {
    return [self, method](zn::Query& q, std::stop_token stop) { (self->*method)(q, stop); };
  };
  worker("info", plain(&RobotServer::service_info_callback, this));
  enable_worker_ = std::make_unique<ServiceWorker<EnableRequest>>(
      "enable", options_.service_queue_limit, std::string(kClosingText),
      [this](EnableRequest& r, std::stop_token stop) { service_enable_callback(r, stop); },
      [refuse = refusal()](EnableRequest& r, const std::string& text) { refuse(r.query, text); },
      report);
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
  subscribers_["control"] =
      session().declare_subscriber(ns + std::string(keys::kJointCommandKey) + "*",
                                   [this](const zn::SampleView& s) { ctrl_callback(s); });
  subscribers_["impedance"] =
      session().declare_subscriber(ns + std::string(keys::kImpedanceKey),
                                   [this](const zn::SampleView& s) { impedance_callback(s); });
  const std::pair<const char*, std::string> served[] = {
      {"info", std::string(keys::kInfoKey)},
      {"enable", std::string(keys::kEnableKey)},
      {"set_home", std::string(keys::kSetHomeKey)},
      {"reboot", std::string(keys::kRebootKey)},
      {"gains", std::string(keys::kGainsKey)},
      {"modes", std::string(keys::kModesKey)},
      {"tf", std::string(keys::kTfKey) + "/**"},
      {"forward_kinematics", std::string(keys::kForwardKinematicsKey)},
      {"inverse_kinematics", std::string(keys::kInverseKinematicsKey)},
      {"movej", std::string(keys::kMovejKey)},
      {"movel", std::string(keys::kMovelKey)},
  };
  for (const auto& [name, suffix] : served) {
    if (std::string_view(name) == "enable") {
      // "OFF" is told from the rest by its bytes alone, so nothing else is decoded on zenoh's
      // thread; every other request, "ON" among them, waits its turn with the count of "OFF"s
      // received before it.
      services_[name] = session().declare_queryable(ns + suffix, [this](zn::Query q) {
        if (q.value() && is_servo_off_payload(*q.value())) {
          service_servo_off(q);
          return;
        }
        enable_worker_->post({std::move(q), servo_offs_.load()});
      });
      continue;
    }
    Worker* w = workers_.at(name).get();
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
  _frequency_log = false;
  frequency_count_ = 0;
  frequency_count_reset_time_ = options_.clock->now();
  FixedRateScheduler scheduler(options_.clock);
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
  // Once: a stop signal's close() and the destructor's would otherwise say it all twice and
  // pause twice. One that failed midway is run again whole.
  if (closed_) return;
  if (ctrl_sys_init_) {
    control_system().robot_control_set_task_command(TaskCommand::TASK_SERVO_OFF);
  }
  logger().warning("RobotServer closing...");
  stop_event_.request_stop();
  // A request held open (a motion, the set-home wait) is released: its pauses end and it
  // answers with an error; waiting requests are refused.
  for (auto& [name, worker] : workers_) worker->stop();
  if (enable_worker_) enable_worker_->stop();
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
    // The run's tally, once: what a run on a loaded machine is judged by.
    const TickFailures failed = tick_failures();
    logger().info(fmt::format(
        "RobotServer: {} ticks run; failed ticks: {} state updates (a device did not answer), "
        "{} task steps, {} output steps",
        ticks(), failed.read, failed.algorithm, failed.write));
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
  closed_ = true;
}

}  // namespace velmora_qvx::sdk
