#include "velmora_core/robot_torvi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velmora_core/logger.hpp"

namespace velmora_core {

RobotTORVI::RobotTORVI() = default;
RobotTORVI::~RobotTORVI() = default;

void RobotTORVI::build() {
  // Servoing joints whose homes are unknown is not safe: the request fails, so that whoever
  // asked learns it (a robot may guard the tick as well).
  add_task(TaskEntry{TaskMenuRobotBase::TASK_SERVO_ON,
                     nullptr,
                     [this] { return task_servo_on(); },
                     TaskType::ONESHOT,
                     {},
                     {},
                     [this] {
                       // A device that does not answer would not be switched on, and nothing
                       // would say so: the robot would be reported on with joints limp.
                       if (const auto silent = silent_actuators(); !silent.empty()) {
                         return fmt::format("devices do not answer: {}", fmt::join(silent, ", "));
                       }
                       return home_calibrated()
                                  ? std::string()
                                  : fmt::format(
                                        "the robot has no home calibration (store it with {}, "
                                        "then restart)",
                                        kHowToSetHome);
                     }});
  add_task(
      TaskMenuRobotBase::TASK_SERVO_OFF, nullptr, [this] { return task_servo_off(); },
      TaskType::ONESHOT);
  construct();
  number_of_sensor_usb_imu = static_cast<int>(sensor_usb_imus.size());
  number_of_actuator = static_cast<int>(actuators.size());
  number_of_joint = static_cast<int>(joints.size());
  number_of_end_effector = static_cast<int>(end_effectors.size());
  if (flag_actuator_communication_time_out.size() != actuators.size()) {
    flag_actuator_communication_time_out.assign(actuators.size(), value_of(FlagState::CLEAR));
  }
  if (actuator_communication_check_count.size() != actuators.size()) {
    actuator_communication_check_count.assign(actuators.size(), 0.0);
  }
}

FunctionResult RobotTORVI::_init() { return FunctionResult::SUCCESS; }
FunctionResult RobotTORVI::_prepare() { return FunctionResult::SUCCESS; }
FunctionResult RobotTORVI::_ready_state() { return FunctionResult::SUCCESS; }

FunctionResult RobotTORVI::prepare() {
  // Once, at bring-up: wait longer than a tick's budget, so that the first task starts from
  // the pose the robot really has.
  if (actuator_group) actuator_group->upload(0.1);
  if (joint_group) joint_group->update();
  for (const auto& imu : sensor_usb_imus) imu->upload();
  return FunctionResult::SUCCESS;
}

FunctionResult RobotTORVI::log_info() {
  auto& log = Logger::instance();
  log.print_info(fmt::format("robot {} {} (type 0x{:08X})", robot_name, robot_mechanism_type,
                             robot_type.value()));
  log.print_info(fmt::format("{} joints, {} actuators, {} IMUs, control period {} s", joints.size(),
                             actuators.size(), sensor_usb_imus.size(), control_period));
  return FunctionResult::SUCCESS;
}

FunctionResult RobotTORVI::control_loop_update_state() {
  FunctionResult result = FunctionResult::SUCCESS;
  // A round whose replies came, but some after the round's wait, read every device all the
  // same: it fails the tick's framework step (control_loop_intf_update_state), not this one.
  replies_late_ = false;
  if (actuator_group) {
    replies_late_ = actuator_group->upload() != FunctionResult::SUCCESS;
    if (!actuator_group->every_actuator_read()) result = FunctionResult::FAIL;
  }
  if (silent_seen_.size() != actuators.size()) silent_seen_.assign(actuators.size(), false);
  bool silence_changed = false;
  for (std::size_t i = 0; i < actuators.size(); ++i) {
    const bool silent = actuators[i]->flag_communication_time_out == FlagState::SET;
    if (i < flag_actuator_communication_time_out.size()) {
      flag_actuator_communication_time_out[i] =
          value_of(silent ? FlagState::SET : FlagState::CLEAR);
    }
    if (i < actuator_communication_check_count.size()) {
      actuator_communication_check_count[i] = actuators[i]->missed_replies;
    }
    silence_changed |= silent != silent_seen_[i];
  }
  if (silence_changed) note_silence_change();
  if (update_joints() != FunctionResult::SUCCESS) result = FunctionResult::FAIL;
  for (const auto& imu : sensor_usb_imus) imu->upload();
  if (end_effector_group) end_effector_group->update();
  return result;
}

FunctionResult RobotTORVI::update_joints() {
  if (joint_group) return joint_group->update();
  return FunctionResult::SUCCESS;
}

FunctionResult RobotTORVI::output_joints() {
  if (joint_group) return joint_group->output();
  return FunctionResult::SUCCESS;
}

// Only when a device falls silent or answers again, not every tick.
void RobotTORVI::note_silence_change() {
  std::vector<std::string> silent, fell_silent, answer_again;
  for (std::size_t i = 0; i < actuators.size(); ++i) {
    const bool now_silent = actuators[i]->flag_communication_time_out == FlagState::SET;
    if (now_silent) silent.push_back(actuators[i]->ip);
    if (now_silent != silent_seen_[i]) {
      (now_silent ? fell_silent : answer_again).push_back(actuators[i]->ip);
      silent_seen_[i] = now_silent;
    }
  }
  {
    std::lock_guard lock(silent_mutex_);
    silent_ips_ = silent;
  }
  // A loaded host can make devices miss and answer again many times a second: each of the two
  // lines is said at most once a second, with the changes held back since.
  const auto say = [now = velmora_qvx::base::LogRateLimit::Clock::now()](
                       velmora_qvx::base::LogRateLimit& limit, const std::vector<std::string>& ips,
                       const char* what, bool warning) {
    std::size_t held = 0;
    if (ips.empty() || !limit.allow(now, held)) return;
    std::string line = fmt::format("{} {}", fmt::join(ips, ", "), what);
    if (held) line += fmt::format(" ({} such changes not logged in the last second)", held);
    if (warning) {
      Logger::instance().print_warning(line);
    } else {
      Logger::instance().print_info(line);
    }
  };
  say(silence_lines_[0], fell_silent, "does not answer", true);
  say(silence_lines_[1], answer_again, "answers again", false);
  const bool servo_on = std::any_of(actuators.begin(), actuators.end(), [](const auto& a) {
    return a->target_servo == ActuatorControlMode::SERVO_ON;
  });
  if (!fell_silent.empty() && servo_on) {
    // The others must not go on driving a robot with limp joints.
    Logger::instance().print_error(fmt::format(
        "servo off: devices do not answer while the servos are on: {}", fmt::join(silent, ", ")));
    set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF);
  }
}

std::vector<std::string> RobotTORVI::silent_actuators() const {
  std::lock_guard lock(silent_mutex_);
  return silent_ips_;
}

std::span<const std::size_t> RobotTORVI::unanswered_actuators() const {
  if (!actuator_group) return {};
  return actuator_group->unanswered();
}

namespace {

// The servo state in a device's root information (GET "/"): its "enabled" flag.
std::optional<bool> servo_enabled_in(const std::optional<nlohmann::json>& root) {
  if (!root || !root->is_object()) return std::nullopt;
  const auto it = root->find("enabled");
  if (it == root->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

constexpr double kReadBackRoundS = 0.1;

}  // namespace

std::vector<std::size_t> RobotTORVI::linked_actuators() {
  // Devices without a link have no hardware to switch: nothing to ask or confirm.
  std::vector<std::size_t> linked;
  for (std::size_t i = 0; i < actuators.size(); ++i) {
    if (actuators[i]->link()) linked.push_back(i);
  }
  return linked;
}

std::vector<std::optional<bool>> RobotTORVI::read_servo_states(std::span<const std::size_t> which,
                                                               double timeout_s) {
  std::vector<std::optional<bool>> states(which.size());
  // One round per link: every request leaves before any reply is awaited.
  std::vector<bool> done(which.size(), false);
  for (std::size_t first = 0; first < which.size(); ++first) {
    if (done[first]) continue;
    DeviceLink* link = actuators[which[first]]->link();
    std::vector<std::size_t> members;
    std::vector<std::string> ips;
    for (std::size_t k = first; k < which.size(); ++k) {
      if (!done[k] && actuators[which[k]]->link() == link) {
        done[k] = true;
        members.push_back(k);
        ips.push_back(actuators[which[k]]->ip);
      }
    }
    const auto replies = link->request_json_all(ips, DeviceKind::ACTUATOR, "GET", "/", timeout_s);
    for (std::size_t m = 0; m < members.size(); ++m) {
      states[members[m]] = servo_enabled_in(m < replies.size() ? replies[m] : std::nullopt);
    }
  }
  return states;
}

std::vector<std::string> RobotTORVI::read_back_servo(bool enabled,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     bool resend_off,
                                                     std::vector<std::size_t> pending,
                                                     const std::function<bool()>& abandon) {
  while (!pending.empty()) {
    if (resend_off) {
      for (const auto i : pending) actuators[i]->send_servo_off();
    }
    const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now());
    const double round_s = std::clamp(left.count(), 0.005, kReadBackRoundS);
    const auto states = read_servo_states(pending, round_s);
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (states[k] != enabled) still.push_back(pending[k]);
    }
    pending = std::move(still);
    if (std::chrono::steady_clock::now() >= deadline || (abandon && abandon())) break;
    if (!pending.empty() && !resend_off) {
      // A device can take a moment to act on a switch it was sent; ask again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<std::string> ips;
  for (const auto i : pending) ips.push_back(actuators[i]->ip);
  return ips;
}

std::vector<std::string> RobotTORVI::servo_off_and_confirm(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A tick that still runs after this one keeps the servos off and leaves the task idle.
  set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF);
  std::vector<std::size_t> all(actuators.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return switch_off_confirmed(all, linked_actuators(), deadline,
                              "servo off confirmed by every actuator");
}

std::vector<std::string> RobotTORVI::switch_off_confirmed(
    std::span<const std::size_t> targets, std::vector<std::size_t> read_back,
    std::chrono::steady_clock::time_point deadline, std::string_view confirmed) {
  std::vector<std::string> unconfirmed;
  {
    std::lock_guard tick(tick_mutex);
    for (const auto i : targets) actuators[i]->target_servo = ActuatorControlMode::SERVO_OFF;
    unconfirmed = read_back_servo(false, deadline, true, std::move(read_back));
    // One that did not confirm may not have heard it: the ticks tell it again until it does.
    for (const auto i : targets) {
      if (std::find(unconfirmed.begin(), unconfirmed.end(), actuators[i]->ip) !=
          unconfirmed.end()) {
        actuators[i]->forget_sent();
      }
    }
  }
  if (unconfirmed.empty()) {
    Logger::instance().print_info(std::string(confirmed));
  } else {
    Logger::instance().print_error(
        fmt::format("servo off not confirmed by: {}", fmt::join(unconfirmed, ", ")));
  }
  return unconfirmed;
}

std::vector<std::string> RobotTORVI::switch_off_actuators_left_enabled(
    std::chrono::milliseconds timeout) {
  const auto linked = linked_actuators();
  const auto states = read_servo_states(linked, kReadBackRoundS);
  // One that does not answer may be on as well (its replies lost, or still coming up): it is
  // switched off with those found on, and told again until it confirms.
  std::vector<std::size_t> targets;
  std::vector<std::string> enabled_ips, unanswered_ips;
  for (std::size_t k = 0; k < linked.size(); ++k) {
    if (states[k] == false) continue;
    targets.push_back(linked[k]);
    (states[k] ? enabled_ips : unanswered_ips).push_back(actuators[linked[k]]->ip);
  }
  if (targets.empty()) return {};
  auto& log = Logger::instance();
  if (!enabled_ips.empty()) {
    log.print_warning(fmt::format(
        "{} actuators are enabled at start (left so by a program that did not switch them off): "
        "{}; switching them off",
        enabled_ips.size(), fmt::join(enabled_ips, ", ")));
  }
  if (!unanswered_ips.empty()) {
    log.print_warning(fmt::format(
        "{} actuators do not say at start whether they are enabled: {}; switching them off",
        unanswered_ips.size(), fmt::join(unanswered_ips, ", ")));
  }
  return switch_off_confirmed(targets, targets, std::chrono::steady_clock::now() + timeout,
                              "servo off confirmed at start by every actuator asked");
}

std::vector<std::string> RobotTORVI::actuators_not_confirming(
    bool enabled, std::chrono::milliseconds timeout, const std::function<bool()>& abandon) {
  return read_back_servo(enabled, std::chrono::steady_clock::now() + timeout, false,
                         linked_actuators(), abandon);
}

FunctionResult RobotTORVI::control_loop_update_share() {
  const auto publish_joints = [&](std::string_view key, double JointRotary::*field) {
    scratch_.resize(joints.size());
    for (std::size_t i = 0; i < joints.size(); ++i) scratch_[i] = (*joints[i]).*field;
    publish_state(key, scratch_);
  };
  publish_joints("joint_position", &JointRotary::measured_position);
  publish_joints("joint_velocity", &JointRotary::measured_velocity);
  publish_joints("joint_effort", &JointRotary::measured_kinetic);
  publish_joints("joint_current", &JointRotary::measured_current);

  const auto publish_imus = [&](std::string_view key, auto field) {
    scratch_.clear();
    for (const auto& imu : sensor_usb_imus) {
      const auto& values = (*imu).*field;
      scratch_.insert(scratch_.end(), values.begin(), values.end());
    }
    publish_state(key, scratch_);
  };
  publish_imus("imu_quat", &SensorUSBIMUHipnuc::measured_quat);
  publish_imus("imu_euler_angle", &SensorUSBIMUHipnuc::measured_angle);
  publish_imus("imu_angular_velocity", &SensorUSBIMUHipnuc::measured_angular_velocity);
  publish_imus("imu_acceleration", &SensorUSBIMUHipnuc::measured_acceleration);

  publish_state("base_estimate_xyz", base_xyz);
  publish_state("base_estimate_xyz_vel", base_xyz_vel);
  return FunctionResult::SUCCESS;
}

std::vector<double>& RobotTORVI::state_entry_locked(std::string_view key) {
  auto it = state_dict_.find(key);
  if (it == state_dict_.end()) {
    it = state_dict_.emplace(std::string(key), std::vector<double>{}).first;
    ++state_layout_;
  }
  return it->second;
}

void RobotTORVI::publish_state(std::string_view key, std::span<const double> values) {
  std::lock_guard lock(state_mutex_);
  state_entry_locked(key).assign(values.begin(), values.end());
}

RobotTORVI::StateEntry RobotTORVI::state_entry(std::string_view key) {
  std::lock_guard lock(state_mutex_);
  return StateEntry(&state_entry_locked(key));
}

void RobotTORVI::publish_states(std::span<const StateWrite> writes) {
  std::lock_guard lock(state_mutex_);
  for (const auto& [entry, values] : writes) {
    if (entry.values_) entry.values_->assign(values.begin(), values.end());
  }
}

StateDict RobotTORVI::control_loop_get_state() {
  std::lock_guard lock(state_mutex_);
  return state_dict_;
}

bool RobotTORVI::copy_state(StateSnapshot& out) {
  std::lock_guard lock(state_mutex_);
  const bool relaid = out.layout != state_layout_;
  if (relaid) {
    out.keys.clear();
    for (const auto& entry : state_dict_) out.keys.push_back(entry.first);
    out.values.resize(state_dict_.size());
    out.layout = state_layout_;
  }
  // Same keys in the same order: the entries pair up by position.
  auto to = out.values.begin();
  for (const auto& entry : state_dict_) {
    to->assign(entry.second.begin(), entry.second.end());
    ++to;
  }
  return relaid;
}

namespace {

// Whether a record whose check found `fault` (empty: none) passes; a fault is logged unless it is
// `last`, the one logged last, so a fault that lasts is said once. A record that passes ends the
// spell.
bool record_passes(std::string fault, std::string& last) {
  if (fault.empty()) {
    last.clear();
    return true;
  }
  if (fault != last) {
    Logger::instance().print_error("control record refused:", fault);
    last = std::move(fault);
  }
  return false;
}

}  // namespace

FunctionResult RobotTORVI::control_loop_set_control(const ControlRecord* control_dict) {
  if (!control_dict) return FunctionResult::SUCCESS;
  if (!control_record_usable(*control_dict)) return FunctionResult::FAIL;
  dispatch_control_record(*control_dict);
  return FunctionResult::SUCCESS;
}

std::optional<std::string> RobotTORVI::control_modes_conflict(std::span<const int>) const {
  return std::nullopt;
}

bool RobotTORVI::control_record_usable(const ControlRecord& record) {
  // Only take_control_record hands this one out, and only records that passed the check reach
  // it (by copy or swap from the pending one).
  if (&record == &active_record_) return true;
  return record_passes(record.check(joints.size()), direct_record_fault_);
}

void RobotTORVI::dispatch_control_record(const ControlRecord& r,
                                         std::span<const int> position_withheld) {
  work_space = RobotWorkSpace::JOINT_SPACE;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    JointRotary& j = *joints[i];
    const bool withhold = std::find(position_withheld.begin(), position_withheld.end(),
                                    static_cast<int>(i)) != position_withheld.end();
    apply_record_entry(j, r, i, withhold);
  }
}

void RobotTORVI::dispatch_control_record(const ControlRecord& r, const ControlRecord& substitute,
                                         std::span<const bool> from_substitute) {
  work_space = RobotWorkSpace::JOINT_SPACE;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const bool substituted = i < from_substitute.size() && from_substitute[i];
    apply_record_entry(*joints[i], substituted ? substitute : r, i);
  }
}

FunctionResult RobotTORVI::control_loop_intf_update_state() {
  const FunctionResult state = control_loop_update_state();
  const FunctionResult read = state & control_loop_update_share();
  const std::uint64_t update = state_updates_.load(std::memory_order_relaxed) + 1;
  // Which update's requests each actuator's reading answers: a late reply is taken to answer
  // the round before, as the link takes it (it answers no later one).
  std::uint64_t oldest = update;
  if (actuator_group) {
    const auto& group = actuator_group->actuators;
    if (reading_update_.size() != group.size()) reading_update_.assign(group.size(), 0);
    for (std::size_t i = 0; i < group.size(); ++i) {
      switch (group[i]->reply_taken()) {
        case ActuatorZDVDR::ReplyTaken::IN_TIME:
          reading_update_[i] = update;
          break;
        case ActuatorZDVDR::ReplyTaken::LATE:
          reading_update_[i] = update - 1;
          break;
        case ActuatorZDVDR::ReplyTaken::NONE:
          break;
      }
      oldest = std::min(oldest, reading_update_[i]);
    }
  }
  if (read == FunctionResult::SUCCESS) {
    complete_readings_from_.store(oldest, std::memory_order_relaxed);
  }
  state_updates_.store(update, std::memory_order_release);
  return replies_late_ ? FunctionResult::FAIL : read;
}

FunctionResult RobotTORVI::control_loop_intf_algorithm() {
  update();
  return execute();
}

FunctionResult RobotTORVI::control_loop_intf_output_control() {
  const ControlRecord* taken = take_control_record();
  const FunctionResult record = control_loop_set_control(taken);
  const FunctionResult output = record & output_to_devices();
  track_rest(taken);
  return output;
}

namespace {

bool position_like_mode(int mode) {
  return mode == value_of(JointControlMode::POSITION) || mode == value_of(JointControlMode::PD) ||
         mode == value_of(JointControlMode::POSITION_PSEUDO_PD);
}

// Two record entries alike, none (NaN) being alike to none.
bool same_entry(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

void RobotTORVI::track_rest(const ControlRecord* record) {
  if (rest_.size() != joints.size()) rest_.assign(joints.size(), JointRest{});
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (!joints[i] || !joints[i]->actuator) continue;
    const ActuatorBase& a = *joints[i]->actuator;
    // While its servo is off the joint keeps the rest it had: whether it moved since is judged
    // at the next servo on.
    if (a.target_servo != ActuatorControlMode::SERVO_ON) continue;
    JointRest& r = rest_[i];
    const int mode = value_of(a.target_control_mode);
    const double entry = record && i < record->position.size()
                             ? record->position[i]
                             : std::numeric_limits<double>::quiet_NaN();
    const bool resting = r.rest_s >= 0.0 && mode == r.mode && a.target_position == r.target &&
                         same_entry(entry, r.record) &&
                         std::abs(a.measured_position - r.anchor) <= kRestToleranceDeg &&
                         std::abs(a.target_position - a.measured_position) <= kRestReachDeg;
    if (resting) {
      r.rest_s += control_period;
    } else {
      // A new target, a joint on its way, or one its target does not hold: its rest starts
      // again from here.
      r = JointRest{mode,
                    a.target_position,
                    entry,
                    a.measured_position,
                    a.measured_position,
                    position_like_mode(mode) ? 0.0 : -1.0};
    }
    r.last = a.measured_position;
  }
}

void RobotTORVI::servo_on_holds(std::span<const double> record_position, std::vector<bool>& held) {
  held.assign(joints.size(), false);
  for (std::size_t i = 0; i < joints.size() && i < rest_.size(); ++i) {
    if (!joints[i] || !joints[i]->actuator) continue;
    const ActuatorBase& a = *joints[i]->actuator;
    const JointRest& r = rest_[i];
    held[i] = r.rest_s >= kRestTimeS && value_of(a.target_control_mode) == r.mode &&
              a.target_position == r.target &&
              std::abs(a.measured_position - r.last) <= kRestToleranceDeg &&
              (record_position.empty() ||
               (i < record_position.size() && same_entry(record_position[i], r.record)));
  }
  // A linkage's joints share its actuators: kept or started again together.
  if (!rest_pairs_) rest_pairs_ = linkage_pairs();
  for (const auto& [p, q] : *rest_pairs_) {
    if (p >= held.size() || q >= held.size()) continue;
    const bool both = held[p] && held[q];
    held[p] = held[q] = both;
  }
}

bool RobotTORVI::accept_control_record(const ControlRecord& record) {
  std::string fault = record.check(joints.size());
  std::lock_guard lock(record_fault_mutex_);
  return record_passes(std::move(fault), last_record_fault_);
}

FunctionResult RobotTORVI::set_control_record(const ControlRecord& record) {
  if (!accept_control_record(record)) return FunctionResult::FAIL;
  std::lock_guard lock(record_mutex_);
  pending_record_ = record;  // copies into buffers that keep their capacity
  record_pending_ = true;
  return FunctionResult::SUCCESS;
}

FunctionResult RobotTORVI::hand_over_control_record(ControlRecord& record) {
  if (!accept_control_record(record)) return FunctionResult::FAIL;
  std::lock_guard lock(record_mutex_);
  std::swap(pending_record_, record);
  record_pending_ = true;
  return FunctionResult::SUCCESS;
}

void RobotTORVI::clear_control_record() {
  std::lock_guard lock(record_mutex_);
  record_pending_ = false;
  record_active_ = false;
}

const ControlRecord* RobotTORVI::take_control_record() {
  std::lock_guard lock(record_mutex_);
  if (record_pending_) {
    // Checked when it was handed over: the newest record goes in as it is (buffers swapped,
    // nothing copied).
    std::swap(pending_record_, active_record_);
    record_pending_ = false;
    record_active_ = true;
  }
  // The active record is the tick's own from here: hand-overs only touch the pending one.
  return record_active_ ? &active_record_ : nullptr;
}

FunctionResult RobotTORVI::output_to_devices() {
  if (servo_off_requested_.exchange(false)) {
    for (const auto& a : actuators) a->set_target_control_mode(ActuatorControlMode::SERVO_OFF);
  }
  // The PD law's damping bound is the tick's (ActuatorRating::max_pd_damping), whichever mode
  // set the period.
  for (const auto& a : actuators) a->rating.control_period_s = control_period;
  FunctionResult result = FunctionResult::SUCCESS;
  if (work_space == RobotWorkSpace::JOINT_SPACE) result = output_joints();
  if (actuator_group) return result & actuator_group->download();
  for (const auto& a : actuators) {
    if (a->download() != FunctionResult::SUCCESS) result = FunctionResult::FAIL;
  }
  return result;
}

namespace {

// A joint or actuator held where it is measured, at rest: no speed, torque or current left from
// before the servo off.
template <class Targets>
void hold_at_rest(Targets& t) {
  t.set_target_position(t.measured_position);
  t.set_target_velocity(0.0);
  t.set_target_kinetic(0.0);
  t.set_target_current(0.0);
}

}  // namespace

FunctionResult RobotTORVI::task_servo_on() {
  // Hold where the robot is: a servo that comes on drives to its target, and a stale target
  // would make the joint jump, or run at the speed it was last sent. A joint its target held at
  // rest, which has not moved since, keeps that target (servo_on_holds); every other starts
  // from where it is measured. Every joint starts from rest in its mode: no speed, torque or
  // current is left from before.
  servo_on_holds({}, servo_on_held_);
  for (const auto& a : actuators) {
    const double position = a->target_position;
    hold_at_rest(*a);
    for (std::size_t i = 0; i < joints.size(); ++i) {
      if (servo_on_held_[i] && joints[i] && joints[i]->actuator == a) {
        a->set_target_position(position);
        break;
      }
    }
    a->set_target_control_mode(ActuatorControlMode::SERVO_ON);
  }
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (!joints[i]) continue;
    const double position = joints[i]->target_position;
    hold_at_rest(*joints[i]);
    if (servo_on_held_[i]) joints[i]->set_target_position(position);
  }
  servo_off_said_ = false;
  Logger::instance().print_info("servo on");
  return FunctionResult::SUCCESS;
}

FunctionResult RobotTORVI::task_servo_off() {
  for (const auto& a : actuators) a->set_target_control_mode(ActuatorControlMode::SERVO_OFF);
  // Said once per servo off: a failure that asks for it on every tick (a target out of a
  // linkage's reach, held from tick to tick) must not say it every tick.
  if (!std::exchange(servo_off_said_, true)) Logger::instance().print_info("servo off");
  return FunctionResult::SUCCESS;
}

void RobotTORVI::on_task_command_accepted(TaskId id) {
  // Servo-off acts in the output step of the very tick that asks for it, also when a tick asks
  // (a failed linkage conversion does) after its own targets were set.
  if (id == TaskMenuRobotBase::TASK_SERVO_OFF) servo_off_requested_ = true;
}

void RobotTORVI::on_task_error(TaskId id, const std::string& what) {
  Logger::instance().print_error(
      fmt::format("task {} failed: {}; servo off", task_id_text(id), what));
  servo_off_requested_ = true;
  task_command = TaskMenuRobotBase::TASK_NONE;
  task_state = TaskMenuRobotBase::TASK_NONE;
}

}  // namespace velmora_core
