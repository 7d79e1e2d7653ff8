#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/protocol.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/server_internal.hpp"

// The server's tick: the robot's hooks with their results checked, the joint states, the state
// publication from a snapshot, and the kinematic model's joint positions.
namespace velmora_qvx::sdk {

using namespace server_detail;

//---- JointsStates ----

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

//---- tick ----

void RobotServer::_spin() {
  if (_frequency_log.load(std::memory_order_relaxed)) {
    ++frequency_count_;
    const auto& clock = *options_.clock;
    if (clock.now() - frequency_count_reset_time_ > std::chrono::seconds(1)) {
      frequency_count_reset_time_ = clock.now();
      std::cout << "server update freq: " << frequency_count_ << " hz" << std::endl;
      frequency_count_ = 0;
    }
  }
  tick(true);
  ticks_.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// `to` takes `from` times `scale`, keeping its storage; a vector of another length throws
// std::invalid_argument as JointsStates::update does, before anything changes.
void assign_scaled(std::vector<double>& to, std::span<const double> from, double scale,
                   const char* name) {
  if (from.size() != to.size()) {
    throw std::invalid_argument(
        fmt::format("{} has {} values, the record {}", name, from.size(), to.size()));
  }
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i] * scale;
}

// The joint entries `states` takes, in the order of RobotServer::joint_entries_.
constexpr std::array<std::string_view, 4> kJointEntryKeys{"joint_position", "joint_velocity",
                                                          "joint_effort", "joint_current"};

constexpr const char* kStepNames[] = {"state update", "task step", "output step"};

// The devices a failed state update waited for in vain, for its line: the first few by address
// (escaped and bounded: the addresses come from the configuration file), then how many more.
// Only when a spell of failures starts, never on an ordinary tick.
std::string unanswered_devices(const velmora_core::RobotTORVI& robot) {
  constexpr std::size_t kNamed = 4;
  const auto unanswered = robot.unanswered_actuators();
  if (unanswered.empty()) return "every device answered";
  std::string text = "no reply from ";
  const std::size_t named = std::min(unanswered.size(), kNamed);
  for (std::size_t k = 0; k < named; ++k) {
    if (k > 0) text += ", ";
    text += base::log_text(robot.actuator_group->actuators[unanswered[k]]->ip, 64);
  }
  if (unanswered.size() > named) text += fmt::format(" and {} more", unanswered.size() - named);
  return text;
}

}  // namespace

void RobotServer::update_states() { tick(false); }

std::vector<double> RobotServer::measured_posture_deg() {
  auto& robot_object = robot_interface();
  const auto until = std::chrono::steady_clock::now() + kPostureReadWindow;
  std::uint64_t asked = 0;
  {
    // Taken between ticks: an update under way when the call came read the devices before it.
    std::lock_guard tick(robot_object.tick_mutex);
    asked = robot_object.state_updates();
  }
  std::uint64_t seen = asked;
  while (true) {
    std::this_thread::sleep_for(kPostureReadPause);
    std::lock_guard tick(robot_object.tick_mutex);
    if (robot_object.state_updates() == seen) {
      // No tick read the devices since the last look: no loop runs. A reply later than the
      // round's wait is read at the next look, before its request.
      robot_object.control_loop_intf_update_state();
    }
    seen = robot_object.state_updates();
    // Readings that answer requests of the update after the first one that followed the call:
    // a reply to an earlier request, late enough to come in the first one's wait, would pass
    // for its own (replies carry nothing that says which request they answer).
    if (robot_object.complete_readings_from() > asked + 1) {
      const auto state = robot_object.control_loop_get_state();
      const auto it = state.find("joint_position");
      return it != state.end() ? it->second : std::vector<double>{};
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  std::string text =
      fmt::format("the joint positions could not be read ({} reads in {} s)", seen - asked,
                  std::chrono::duration<double>(kPostureReadWindow).count());
  if (const auto silent = robot_object.silent_actuators(); !silent.empty()) {
    text += fmt::format(": devices do not answer: {}", fmt::join(silent, ", "));
  }
  throw std::runtime_error(text);
}

void RobotServer::tick(bool loop) {
  auto& robot_object = robot_interface();
  std::unique_lock publication(publication_mutex_, std::defer_lock);
  {
    // Whole ticks never overlap (the servo-on service runs one of its own).
    std::lock_guard tick(robot_object.tick_mutex);
    check_step(0, robot_object.control_loop_intf_update_state());
    check_step(1, robot_object.control_loop_intf_algorithm());
    check_step(2, robot_object.control_loop_intf_output_control());
    // Taken before the tick lock is let go: the next tick's snapshot waits for this one's
    // publication.
    publication.lock();
    if (robot_object.copy_state(snapshot_)) resolve_snapshot_layout();
  }
  {
    const auto joint_entry = [&](std::size_t k) -> std::span<const double> {
      const std::size_t at = joint_entries_[k];
      if (at == kNoEntry) return {};
      return snapshot_.values[at];
    };
    std::lock_guard lock(state_lock);
    assign_scaled(states.position, joint_entry(0), kDegToRad, "position");
    assign_scaled(states.velocity, joint_entry(1), kDegToRad, "velocity");
    assign_scaled(states.effort, joint_entry(2), 1.0, "effort");
    assign_scaled(states.current, joint_entry(3), 1.0, "current");
    states_measured = true;
    robot_->set_measured_positions(states.position);
    if (loop) {
      hold_position_.assign(states.position.begin(), states.position.end());
      hold_velocity_.assign(states.velocity.begin(), states.velocity.end());
    }
  }
  publish_snapshot();
  publication.unlock();
  robot_->request_display();
  if (!loop) return;
  // The impedance mode's law again at this tick's measurement, outside every lock of the tick
  // (the mode takes its own, then the command lock): its currents go out with the next output
  // step, so no current computed for another posture stays in force between samples. The
  // servo-on service's tick does not hold: the hold's measurement is the loop's alone.
  impedance_->hold(hold_position_, hold_velocity_);
}

RobotServer::TickFailures RobotServer::tick_failures() const {
  return {step_failures_[0].load(), step_failures_[1].load(), step_failures_[2].load()};
}

void RobotServer::check_step(std::size_t step, velmora_core::FunctionResult result) {
  base::LogRateLimit& spell = step_spells_[step];
  if (result != velmora_core::FunctionResult::SUCCESS) {
    const auto failed = step_failures_[step].fetch_add(1, std::memory_order_relaxed) + 1;
    if (spell.failed(base::LogRateLimit::Clock::now())) {
      const std::string why =
          step == 0 ? " (" + unanswered_devices(robot_interface()) + ")" : std::string();
      logger().error(
          fmt::format("Tick: the {} failed{}; said again once it succeeds ({} failed ticks "
                      "so far)",
                      kStepNames[step], why, failed));
    }
    return;
  }
  // A step that failed and works again: said once it has worked for a while, so a step that
  // fails now and then (a late device on a loaded machine) is one spell, not a line a tick.
  if (spell.spell_failures() == 0) return;
  if (const auto n = spell.succeeded(base::LogRateLimit::Clock::now())) {
    logger().info(
        fmt::format("Tick: the {} succeeds again ({} failed ticks in this spell, {} so "
                    "far)",
                    kStepNames[step], n, step_failures_[step].load()));
  }
}

void RobotServer::resolve_snapshot_layout() {
  for (std::size_t k = 0; k < kJointEntryKeys.size(); ++k) {
    const auto it = std::find(snapshot_.keys.begin(), snapshot_.keys.end(), kJointEntryKeys[k]);
    joint_entries_[k] = it == snapshot_.keys.end()
                            ? kNoEntry
                            : static_cast<std::size_t>(it - snapshot_.keys.begin());
  }
  snapshot_publications_.assign(snapshot_.keys.size(), nullptr);
}

void RobotServer::publish_snapshot() {
  std::lock_guard lock(publishers_mutex_);
  if (session_closing_) return;
  for (std::size_t i = 0; i < snapshot_.keys.size(); ++i) {
    StatePublication*& publication = snapshot_publications_[i];
    if (!publication) {
      // First sight of this entry: its publisher is declared now (and again next tick when the
      // declaration fails).
      const std::string& name = snapshot_.keys[i];
      auto it = publications_.find(name);
      if (it == publications_.end()) {
        StatePublication made{protocol::state_key(prefix(), name), {}, nullptr};
        auto declared = publishers_.find(made.key);
        if (declared == publishers_.end()) {
          declared =
              publishers_
                  .emplace(made.key, session().declare_publisher(made.key, zn::Priority::real_time,
                                                                 zn::CongestionControl::drop))
                  .first;
        }
        made.publisher = &declared->second;
        it = publications_.emplace(name, std::move(made)).first;
      }
      publication = &it->second;
    }
    msgpack_numpy::pack_f8_array(publication->payload, snapshot_.values[i]);
    publication->publisher->put(publication->payload);
  }
}

void RobotServer::update_robot(const std::vector<double>& q, bool degrees) {
  robot_->set_joint_positions(joint_names, q, degrees);
  // The viewer's thread draws it: a drawing takes longer than a tick, and the viewer then shows
  // the newest state it could draw.
  robot_->request_display();
}

VizGuard RobotServer::viz_context() { return VizGuard(*robot_); }

}  // namespace velmora_qvx::sdk
