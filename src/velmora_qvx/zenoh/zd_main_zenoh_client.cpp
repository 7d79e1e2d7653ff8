/*
 * Runs the client side of the two-process program: it connects to the robot server, ticks the
 * robot's tasks at a fixed rate and exchanges samples on the task keys. run_if_client_process
 * takes over a start made by process_client_init and hands it to process_client, which loads the
 * configuration, builds MainZenohClient, then its tasks, then its keys, and cycles until a stop
 * signal. The order matters, since the constructor reads the configuration store, the per-task
 * keys take their names from the tasks, and the stop callbacks need publishers that are already
 * declared.
 */
#include "velmora_qvx/zenoh/zd_main_zenoh_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_rl_walk.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"
#include "velmora_qvx/sdk/server/stop_signals.hpp"
#include "velmora_qvx/zenoh/task_keys.hpp"

namespace velmora_qvx::zenoh {

namespace zn = velmora_ffi::zenoh;
using velmora_core::TaskBase;
using velmora_core::TaskFunctionType;

namespace {

velmora_core::Logger& logger() { return velmora_core::Logger::instance(); }

std::string_view payload_text(const zn::SampleView& sample) {
  return {reinterpret_cast<const char*>(sample.payload.data()), sample.payload.size()};
}

}  // namespace

ClientProcessSettings read_client_settings(const velmora_core::ConfigNode& configuration) {
  const auto section = configuration.section("zenoh_client");
  ClientProcessSettings settings;
  // Each default doubles as the fallback, so a section holding only server_port 7500 still yields
  // localhost and the default session.
  settings.server_ip = section.get("server_ip", settings.server_ip);
  settings.server_port = section.get("server_port", settings.server_port);
  settings.session = read_session_settings(section.section("session"), settings.session);
  return settings;
}

ClientProcessSettings read_client_settings() {
  return read_client_settings(velmora_core::gl_config().parameters());
}

// The members are built in declaration order: the port wraps the robot client, so that comes
// first, and the task keys' session opens only after the client has been constructed. When the
// default argument is used, the configuration store must be loaded before this runs.
MainZenohClient::MainZenohClient(const ClientProcessSettings& settings)
    : robot_client_(std::make_unique<velmora_qvx_client::RobotClient>(
          velmora_qvx_client::RobotClientSettings{.namespace_ = std::nullopt,
                                                  .server_ip = settings.server_ip,
                                                  .port = settings.server_port})),
      robot_client_port_(*robot_client_),
      session_(settings.session.open()) {
  // Set here, before update_qvx_tasks, because the nohla models are built with this period.
  control_period =
      velmora_core::gl_config().parameters().section("robot").get("algorithm_period", 0.01);
}

MainZenohClient::~MainZenohClient() {
  // The callbacks use this object and the declarations belong to the session, so both lists are
  // emptied before it closes.
  subscribers_.clear();
  publishers_.clear();
  session_.close();
}

FunctionResult MainZenohClient::update_qvx_tasks() {
  // A missing name counts as QV1. network_files uses the same default, and the two must stay in
  // step so that it lists the files of the robot built here.
  const std::string name =
      velmora_core::gl_config().parameters().section("robot").get("name", "QV1");
  if (name == "QV1") {
    update_qv1_tasks();
  } else if (name == "QV2") {
    update_qv2_tasks();
  } else {
    logger().print_error("MainZenohClient Unknown robot type");
    throw UnknownRobotType();
  }
  return FunctionResult::SUCCESS;
}

FunctionResult MainZenohClient::update_qv1_tasks() {
  task_qv1_none = TaskBase::create<task::qv1::TaskQV1None>(*this, TaskFunctionType::ZENOH);
  task_qv1_varden_control =
      TaskBase::create<task::qv1::varden::TaskQV1VardenControl>(*this, TaskFunctionType::ZENOH);
  // The callbacks reach their task through the manager, which outlives it.
  task_qv1_nohla_stand = TaskBase::create<task::qv1::nohla::TaskQV1NohlaStand>(
      *this, TaskFunctionType::ZENOH, [this] { task_on_start(*task_qv1_nohla_stand); },
      [this] { task_on_stop(*task_qv1_nohla_stand); });
  task_qv1_nohla_rl_walk = TaskBase::create<task::qv1::nohla::TaskQV1NohlaRLWalk>(
      *this, TaskFunctionType::ZENOH, [this] { task_on_start(*task_qv1_nohla_rl_walk); },
      [this] { task_on_stop(*task_qv1_nohla_rl_walk); });
  set_task_command(task_qv1_none->get_key());
  return FunctionResult::SUCCESS;
}

// Leaves the four task pointers null; update_qvx_communication checks the nohla ones for that.
FunctionResult MainZenohClient::update_qv2_tasks() { return FunctionResult::SUCCESS; }

FunctionResult MainZenohClient::task_on_start(TaskBase& task) {
  // An explicit object, since a default-constructed json value would be null rather than an empty
  // mapping.
  task.set_control(nlohmann::json::object());
  return FunctionResult::SUCCESS;
}

FunctionResult MainZenohClient::task_on_stop(TaskBase& task) {
  // ordered_json keeps the fields in insertion order, where a plain json object would sort them by
  // name.
  const nlohmann::ordered_json state = task.get_state();
  // The key is composed just as in update_qvx_communication. If that has not run, publisher finds
  // no entry and throws std::out_of_range.
  const std::string key = per_task_key(robot_client_->prefix(), task.get_name(), "/state");
  publisher(key).put(base::json_dumps(state));
  return FunctionResult::SUCCESS;
}

FunctionResult MainZenohClient::update_qvx_communication() {
  const std::string& prefix = robot_client_->prefix();
  struct ControlKey {
    std::string key;
    FunctionResult (MainZenohClient::*handler)(const zn::SampleView&);
  };
  std::vector<ControlKey> controls{
      {task_key(prefix, kTaskManagerControlSuffix),
       &MainZenohClient::_task_manager_control_callback},
      {task_key(prefix, kTaskControlSuffix), &MainZenohClient::_task_control_callback}};
  std::vector<std::string> states{task_key(prefix, kTaskManagerStateSuffix),
                                  task_key(prefix, kTaskStateSuffix)};
  // The per-task keys need the nohla tasks' names; a robot without those tasks has none.
  for (const auto& task : {std::static_pointer_cast<TaskBase>(task_qv1_nohla_stand),
                           std::static_pointer_cast<TaskBase>(task_qv1_nohla_rl_walk)}) {
    // The cast gives both pointers one type for the list and keeps null as null, so a QV2 ends
    // with two control and two state keys, a QV1 with four of each.
    if (!task) continue;
    controls.push_back({per_task_key(prefix, task->get_name(), "/control"),
                        &MainZenohClient::_task_control_callback});
    states.push_back(per_task_key(prefix, task->get_name(), "/state"));
  }
  // Control samples are best effort: zenoh's default reliability for a subscriber.
  std::vector<std::pair<std::string, zn::Subscriber>> subscribers;
  // Everything is declared into locals first: if one declaration throws, the members still hold
  // the earlier set. The handler is copied into the callback, because controls ends with this
  // method.
  for (const auto& c : controls) {
    subscribers.emplace_back(
        c.key,
        session_.declare_subscriber(
            c.key, [this, handler = c.handler](const zn::SampleView& s) { (this->*handler)(s); }));
  }
  std::vector<std::pair<std::string, zn::Publisher>> publishers;
  for (const auto& key : states) {
    publishers.emplace_back(
        key, session_.declare_publisher(key, zn::Priority::real_time, zn::CongestionControl::drop));
  }
  subscribers_ = std::move(subscribers);
  publishers_ = std::move(publishers);
  for (const auto& [key, _] : subscribers_) {
    logger().print_info("MainZenohClient subscriber: " + base::log_text(key));
  }
  for (const auto& [key, _] : publishers_) {
    logger().print_info("MainZenohClient publisher: " + base::log_text(key));
  }
  return FunctionResult::SUCCESS;
}

FunctionResult MainZenohClient::_task_manager_control_callback(const zn::SampleView& sample) {
  logger().print_debug("MainZenohClient task_manager control callback: " +
                       base::log_text(payload_text(sample)));
  return FunctionResult::SUCCESS;
}

FunctionResult MainZenohClient::_task_control_callback(const zn::SampleView& sample) {
  logger().print_debug("MainZenohClient task control callback: " +
                       base::log_text(payload_text(sample)));
  return FunctionResult::SUCCESS;
}

// The result refers to an element of publishers_ and is valid until the next
// update_qvx_communication or the destructor.
const zn::Publisher& MainZenohClient::publisher(const std::string& key) const {
  for (const auto& [k, p] : publishers_) {
    if (k == key) return p;
  }
  throw std::out_of_range("MainZenohClient: no publisher for '" + base::log_text(key) + "'");
}

void MainZenohClient::communicate() {
  const std::string& prefix = robot_client_->prefix();
  publisher(task_key(prefix, kTaskManagerStateSuffix)).put(kTaskManagerStateTest);
  publisher(task_key(prefix, kTaskStateSuffix)).put(kTaskStateTest);
}

void MainZenohClient::_spin() {
  update();
  execute();
  communicate();
}

void MainZenohClient::start(std::stop_token stop, const std::function<void()>& after_first_cycle) {
  sdk::FixedRateScheduler scheduler;
  bool first = true;
  // The callback can capture locals by reference because run works in this frame until the stop. A
  // period of 0.005 s becomes 5000000.5 and is cut to 5000000 ns, so the added half rounds to
  // nearest.
  scheduler.schedule(
      [&] {
        _spin();
        // Called after _spin, so the state texts have already been put when the process reports
        // that it serves.
        if (first && after_first_cycle) after_first_cycle();
        first = false;
      },
      std::chrono::nanoseconds(static_cast<std::int64_t>(control_period * 1e9 + 0.5)));
  scheduler.run(std::move(stop));
}

std::vector<std::filesystem::path> MainZenohClient::network_files(
    const velmora_core::ConfigNode& configuration) {
  if (configuration.section("robot").get("name", "QV1") != "QV1") return {};
  return algorithm::qv1::nohla::AlgorithmQV1NohlaRLWalkControlModel::network_files();
}

std::vector<std::string> MainZenohClient::subscriber_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, _] : subscribers_) keys.push_back(key);
  return keys;
}

std::vector<std::string> MainZenohClient::publisher_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, _] : publishers_) keys.push_back(key);
  return keys;
}

int process_client(const ServerArgs& args, int ready_fd) {
  logger().update_id("client");
  logger().print_info("Process client start...");
  // The framework's store holds the file named by --config, as in every process of the system.
  velmora_core::gl_config().load_file(args.config);
  // Taken as the first task loads its networks, before any pass.
  velmora_core::nn::set_inference_threads(2, 1);
  // Declared before the client so that a stop signal during its construction is caught too, as in
  // process_server.
  sdk::StopSignals signals;
  MainZenohClient client;
  // Only the unknown robot is turned into a status here; other exceptions pass to
  // run_if_client_process, which reports them and returns 1.
  try {
    client.update_qvx_tasks();
  } catch (const UnknownRobotType&) {
    return UnknownRobotType::status;
  }
  client.update_qvx_communication();
  std::stop_source stop;
  {
    auto watch = signals.watch([&] { stop.request_stop(); });
    client.start(stop.get_token(), [ready_fd] { say_serving(ready_fd); });
  }
  if (signals.interrupted()) logger().print_info("process_client KeyboardInterrupt...");
  return 0;
}

std::pair<ServerProcess, ServerStart> process_client_init(const ServerArgs& args, int signal_fd) {
  return start_process(kClientProcessFlag, "client", args, signal_fd);
}

std::optional<int> run_if_client_process(int argc, char** argv) {
  // Only the first argument counts; nullopt tells the caller to go on as another kind of start.
  if (argc < 2 || std::strcmp(argv[1], kClientProcessFlag) != 0) return std::nullopt;
  end_with_parent();
  ServerArgs args;
  int ready_fd = -1;
  if (const auto status = parse_process_args(kClientProcessFlag, args, ready_fd, argc, argv)) {
    return status;
  }
  try {
    return process_client(args, ready_fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client process: %s\n", base::log_text(e.what(), 1024).c_str());
    return 1;
  }
}

}  // namespace velmora_qvx::zenoh
