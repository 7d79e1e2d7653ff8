/*
 * Plays the far end of the client process's task keys: it subscribes to the state keys, publishes
 * on the control keys and logs what comes in. process_app drives it: the constructor opens the
 * session, update_qvx_communication declares the keys, and start then repeats _spin at a fixed
 * rate until the stop token fires. communicate finds its publishers by key in the list that
 * update_qvx_communication filled, so that call has to come before the first cycle.
 */
#include "velmora_qvx/zenoh/zd_main_zenoh_app.hpp"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"
#include "velmora_qvx/sdk/server/stop_signals.hpp"
#include "velmora_qvx/zenoh/task_keys.hpp"

namespace velmora_qvx::zenoh {

namespace zn = velmora_ffi::zenoh;
using velmora_core::FunctionResult;

namespace {

velmora_core::Logger& logger() { return velmora_core::Logger::instance(); }

// The view borrows the sample's bytes and has no terminating zero, so it must not outlive the
// payload or be used as a C string.
std::string_view payload_text(const zn::SampleView& sample) {
  return {reinterpret_cast<const char*>(sample.payload.data()), sample.payload.size()};
}

}  // namespace

MainZenohApp::MainZenohApp(const ZenohSessionSettings& session) : session_(session.open()) {}

MainZenohApp::~MainZenohApp() {
  // Subscribers go first, because their callbacks use this object; both lists are emptied before
  // the session they were declared on is closed.
  subscribers_.clear();
  publishers_.clear();
  session_.close();
}

FunctionResult MainZenohApp::update_qvx_communication() {
  const std::string& p = robot_client_prefix;
  using Handler = FunctionResult (MainZenohApp::*)(const zn::SampleView&);
  const std::vector<std::pair<std::string, Handler>> states{
      {task_key(p, kTaskManagerStateSuffix), &MainZenohApp::_task_manager_state_callback},
      {task_key(p, kTaskStateSuffix), &MainZenohApp::_task_state_callback},
      {per_task_key(p, task_qv1_nohla_stand_get_name, "/state"),
       &MainZenohApp::_task_state_callback},
      {per_task_key(p, task_qv1_nohla_rl_walk_get_name, "/state"),
       &MainZenohApp::_task_state_callback}};
  const std::vector<std::string> controls{
      task_key(p, kTaskManagerControlSuffix), task_key(p, kTaskControlSuffix),
      per_task_key(p, task_qv1_nohla_stand_get_name, "/control"),
      per_task_key(p, task_qv1_nohla_rl_walk_get_name, "/control")};
  // The new declarations are gathered in locals and moved into the members only when all have
  // succeeded, so a declaration that throws leaves the previous lists in place.
  std::vector<std::pair<std::string, zn::Subscriber>> subscribers;
  for (const auto& [key, handler] : states) {
    // The handler is copied into the callback because the states vector is gone once this method
    // returns. Its result is dropped.
    subscribers.emplace_back(
        key, session_.declare_subscriber(
                 key, [this, handler = handler](const zn::SampleView& s) { (this->*handler)(s); }));
  }
  std::vector<std::pair<std::string, zn::Publisher>> publishers;
  // With drop, a congested link loses a sample instead of holding up the control cycle.
  for (const auto& key : controls) {
    publishers.emplace_back(
        key, session_.declare_publisher(key, zn::Priority::real_time, zn::CongestionControl::drop));
  }
  subscribers_ = std::move(subscribers);
  publishers_ = std::move(publishers);
  for (const auto& [key, _] : subscribers_) {
    logger().print_info("MainZenohApp subscriber: " + base::log_text(key));
  }
  for (const auto& [key, _] : publishers_) {
    logger().print_info("MainZenohApp publisher: " + base::log_text(key));
  }
  return FunctionResult::SUCCESS;
}

FunctionResult MainZenohApp::_task_manager_state_callback(const zn::SampleView& sample) {
  logger().print_debug("MainZenohApp task_manager state callback: " +
                       base::log_text(payload_text(sample)));
  return FunctionResult::SUCCESS;
}

FunctionResult MainZenohApp::_task_state_callback(const zn::SampleView& sample) {
  logger().print_debug("MainZenohApp task state callback: " + base::log_text(payload_text(sample)));
  return FunctionResult::SUCCESS;
}

// A linear search over the declared keys. The reference points into publishers_, so it holds only
// until that list is replaced or cleared.
const zn::Publisher& MainZenohApp::publisher(const std::string& key) const {
  for (const auto& [k, p] : publishers_) {
    if (k == key) return p;
  }
  throw std::out_of_range("MainZenohApp: no publisher for '" + base::log_text(key) + "'");
}

void MainZenohApp::communicate() {
  publisher(task_key(robot_client_prefix, kTaskManagerControlSuffix)).put(kTaskManagerControlTest);
  publisher(task_key(robot_client_prefix, kTaskControlSuffix)).put(kTaskControlTest);
}

void MainZenohApp::_spin() {
  update();
  execute();
  communicate();
}

void MainZenohApp::start(std::stop_token stop) {
  sdk::FixedRateScheduler scheduler;
  // Adding 0.5 before the cast rounds to the nearest nanosecond: 0.01 s gives 10000000.5, cut to
  // 10000000.
  scheduler.schedule(
      [this] { _spin(); },
      std::chrono::nanoseconds(static_cast<std::int64_t>(control_period * 1e9 + 0.5)));
  scheduler.run(std::move(stop));
}

std::vector<std::string> MainZenohApp::subscriber_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, _] : subscribers_) keys.push_back(key);
  return keys;
}

std::vector<std::string> MainZenohApp::publisher_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, _] : publishers_) keys.push_back(key);
  return keys;
}

int process_app(const ZenohSessionSettings& session) {
  logger().update_id("app");
  logger().print_info("Process app start...");
  sdk::StopSignals signals;
  MainZenohApp app(session);
  app.update_qvx_tasks();
  app.update_qvx_communication();
  std::stop_source stop;
  {
    // The watch lives only in this block, so it has ended before the stop source it refers to is
    // destroyed.
    auto watch = signals.watch([&] { stop.request_stop(); });
    app.start(stop.get_token());
  }
  if (signals.interrupted()) logger().print_info("process_app KeyboardInterrupt...");
  return 0;
}

}  // namespace velmora_qvx::zenoh
