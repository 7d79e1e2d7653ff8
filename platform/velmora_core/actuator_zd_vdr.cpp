#include "velmora_core/actuator_zd_vdr.hpp"

#include <cmath>
#include <numbers>

#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"

namespace velmora_core {

namespace {
constexpr double kJsonTimeoutS = 0.2;
}  // namespace

ActuatorZDVDR::ActuatorZDVDR(std::string ip_, std::optional<ActuatorZDVDRType> type_,
                             std::shared_ptr<DeviceLink> link)
    : ip(std::move(ip_)),
      type(type_),
      type_text(type_ ? to_string(*type_) : std::string()),
      link_(std::move(link)) {}

ActuatorZDVDR::ActuatorZDVDR(std::string ip_, const std::string& type_text_,
                             std::shared_ptr<DeviceLink> link)
    : ip(std::move(ip_)),
      type(actuator_type_from_text(type_text_)),
      type_text(type_text_),
      link_(std::move(link)) {}

DeviceLink* ActuatorZDVDR::link() {
  if (!device_) {
    if (!link_) link_ = HardwareInterface::get().device_link();
    // Resolved once: from here on the tick's packets and replies look nothing up.
    if (link_) device_ = &link_->device(ip);
  }
  return link_.get();
}

void ActuatorZDVDR::forget_sent() {
  target_servo = ActuatorControlMode::SERVO_OFF;
  // Unknown rather than off: a device that missed the restart is sent DISABLE, so every device
  // ends up where the request says.
  sent_servo_ = ActuatorControlMode::NONE;
  sent_mode_.reset();
}

FunctionResult ActuatorZDVDR::send_servo_off() {
  target_servo = ActuatorControlMode::SERVO_OFF;
  auto* l = link();
  if (!l) return FunctionResult::FAIL;
  const bool sent =
      note_send(l->send_fast_to(*device_, ZDFastIdentifier::DISABLE)) && l->flush() == 0;
  sent_servo_ = sent && flag_communication_time_out != FlagState::SET
                    ? ActuatorControlMode::SERVO_OFF
                    : ActuatorControlMode::NONE;
  sent_mode_.reset();
  return sent ? FunctionResult::SUCCESS : FunctionResult::FAIL;
}

bool ActuatorZDVDR::note_send(bool sent) {
  if (!sent) {
    ++failed_sends;
    if (!send_failing_) {
      send_failing_ = true;
      Logger::instance().print_warning(ip, "cannot be sent to");
    }
  } else if (send_failing_) {
    send_failing_ = false;
    Logger::instance().print_info(ip, "can be sent to again");
  }
  return sent;
}

void ActuatorZDVDR::note_set_point(bool refused) {
  using Clock = velmora_qvx::base::LogRateLimit::Clock;
  if (refused) {
    ++refused_set_points;
    if (refused_spell_.failed(Clock::now())) {
      Logger::instance().print_warning(ip, to_string(target_control_mode),
                                       "set-point is not a finite number a packet carries: not "
                                       "sent, the device keeps its last command");
    }
  } else if (refused_spell_.spell_failures() > 0) {
    if (const std::size_t n = refused_spell_.succeeded(Clock::now()); n > 0) {
      Logger::instance().print_info(ip, "set-points are sent again,", n, "were not sent");
    }
  }
}

void ActuatorZDVDR::request_reading() {
  auto* l = link();
  const bool ask = plan_request();
  if (!l) {
    late_reading_.reset();
    return;
  }
  late_reading_ = ask ? l->request_pvc(ip) : l->drain_pvc(*device_);
}

bool ActuatorZDVDR::plan_request() {
  ++round_;
  asked_ = true;
  if (flag_communication_time_out != FlagState::SET) return asked_;
  const std::uint64_t rounds = round_ - silence_since_;
  switch (silence_) {
    case Silence::QUIET:
      asked_ = rounds >= kQuietRounds;
      break;
    case Silence::ASKED:
      // A request unanswered for so long is taken as lost: the device is asked anew.
      asked_ = rounds >= kQuietRounds;
      if (asked_) answers_in_time_ = 0;
      break;
    case Silence::CHECKING:
      if (rounds < kMissLimit) {
        asked_ = false;
      } else if (answers_in_time_ >= kProbesInTime) {
        resuming_ = true;
        return asked_;
      }
      break;
  }
  if (asked_) {
    silence_ = Silence::ASKED;
    silence_since_ = round_;
  }
  return asked_;
}

void ActuatorZDVDR::hear_while_silent(const std::optional<PvcReading>& late,
                                      const std::optional<PvcReading>& reading) {
  // Replies taken before this round's request: the first answers a request of an earlier round
  // that is still open; any other answers nothing asked.
  std::uint32_t before = late ? late->replies : 0;
  if (before > 0 && silence_ == Silence::ASKED && silence_since_ < round_) {
    request_answered(round_ - silence_since_);
    --before;
  }
  if (before > 0) unasked_reply();
  if (reading) {
    if (silence_ == Silence::ASKED && silence_since_ == round_) {
      request_answered(0);
    } else {
      unasked_reply();
    }
  }
}

void ActuatorZDVDR::request_answered(std::uint64_t behind) {
  if (behind >= static_cast<std::uint64_t>(kMissLimit)) {
    unasked_reply();  // too late to count: as if it answered nothing
    return;
  }
  ++answers_in_time_;
  silence_ = Silence::CHECKING;
  silence_since_ = round_;
}

void ActuatorZDVDR::unasked_reply() {
  answers_in_time_ = 0;
  silence_ = Silence::QUIET;
  silence_since_ = round_;
}

void ActuatorZDVDR::take(const PvcReading& reading) {
  measured_position = reading.position;
  measured_velocity = reading.velocity;
  measured_kinetic = reading.torque;
  measured_current =
      rating.torque_per_ampere > 0.0 ? reading.torque / rating.torque_per_ampere : 0.0;
}

bool ActuatorZDVDR::collect_reading(DeviceLink::Clock::time_point deadline) {
  auto* l = link();
  const auto reading = l && asked_ ? l->receive_pvc_from(*device_, deadline) : std::nullopt;
  reply_taken_ = ReplyTaken::NONE;
  if (flag_communication_time_out == FlagState::SET && !resuming_) {
    hear_while_silent(late_reading_, reading);
    late_reading_.reset();
    ++missed_replies;
    return false;
  }
  if (resuming_) {
    // It answers again (the robot says so).
    resuming_ = false;
    missed_replies = 0;
    flag_communication_time_out = FlagState::CLEAR;
  }
  if (reading) {
    take(*reading);
  } else if (late_reading_) {
    take(*late_reading_);
  }
  // A device whose replies come late still answers.
  reply_taken_ = reading         ? ReplyTaken::IN_TIME
                 : late_reading_ ? ReplyTaken::LATE
                                 : ReplyTaken::NONE;
  note_reply(reply_taken_ != ReplyTaken::NONE);
  late_reading_.reset();
  return reading.has_value();
}

void ActuatorZDVDR::note_reply(bool answered) {
  // The robot reports the changes (RobotTORVI::control_loop_update_state), bounded for a
  // loaded host on which devices miss and answer again many times a second.
  if (answered) {
    missed_replies = 0;
    return;
  }
  if (++missed_replies == kMissLimit) {
    flag_communication_time_out = FlagState::SET;
    // Replies still on their way answer requests of this round or before: not counted.
    silence_ = Silence::QUIET;
    silence_since_ = round_;
    answers_in_time_ = 0;
    // Whatever it was told may be lost with it (a restarted device comes up disabled).
    sent_servo_ = ActuatorControlMode::NONE;
    sent_mode_.reset();
  }
}

FunctionResult ActuatorZDVDR::upload() {
  request_reading();
  const auto deadline =
      DeviceLink::Clock::now() + std::chrono::duration_cast<DeviceLink::Clock::duration>(
                                     std::chrono::duration<double>(reply_timeout_s));
  return collect_reading(deadline) ? FunctionResult::SUCCESS : FunctionResult::FAIL;
}

FunctionResult ActuatorZDVDR::download() {
  const FunctionResult queued = queue_download();
  auto* l = link();
  if (l && l->flush() != 0) {
    note_send(false);
    return FunctionResult::FAIL;
  }
  return queued;
}

FunctionResult ActuatorZDVDR::queue_download() {
  auto* l = link();
  if (!l) return FunctionResult::FAIL;
  bool sent = true;
  if (target_servo != ActuatorControlMode::NONE && target_servo != sent_servo_) {
    const bool on = target_servo == ActuatorControlMode::SERVO_ON;
    // Only a packet that left counts as told: a failed one is sent again next tick.
    if (note_send(
            l->send_fast_to(*device_, on ? ZDFastIdentifier::ENABLE : ZDFastIdentifier::DISABLE))) {
      // A silent device may not hear it: it is told again once it answers.
      sent_servo_ =
          flag_communication_time_out == FlagState::SET ? ActuatorControlMode::NONE : target_servo;
      sent_mode_.reset();  // a re-enabled device is told its mode again
    } else {
      sent = false;
    }
  }
  if (sent_servo_ == ActuatorControlMode::SERVO_ON) {
    const auto command = device_command(*this, rating, measured_position, measured_velocity);
    if (target_control_mode != JointControlMode::NONE) note_set_point(!command);
    if (command) {
      if (command->limited) ++limited_set_points;
      if (command->mode_packet != sent_mode_) {
        if (note_send(l->send_fast_to(*device_, command->mode_packet))) {
          sent_mode_ = command->mode_packet;
        } else {
          sent = false;
        }
      }
      sent &= note_send(
          l->send_set_point_to(*device_, command->set_packet, static_cast<float>(command->value)));
    }
  }
  return sent ? FunctionResult::SUCCESS : FunctionResult::FAIL;
}

std::optional<double> ActuatorZDVDR::upload_abs_position() {
  auto* l = link();
  const auto reply = l ? l->request_json(ip, DeviceKind::ACTUATOR, "GET", "/measured",
                                         nlohmann::json::object(), kJsonTimeoutS)
                       : std::nullopt;
  if (!reply || !reply->is_object() || !reply->contains("abs_position") ||
      !(*reply)["abs_position"].is_number()) {
    return std::nullopt;
  }
  return (*reply)["abs_position"].get<double>();
}

FunctionResult ActuatorZDVDR::download_abs_offset(double abs_offset) {
  auto* l = link();
  if (!l || !std::isfinite(abs_offset)) return FunctionResult::FAIL;
  const auto reply = l->request_json(ip, DeviceKind::ACTUATOR, "SET", "/abs_offset",
                                     nlohmann::json{{"abs_offset", abs_offset}}, kJsonTimeoutS);
  if (!reply) return FunctionResult::FAIL;
  if (reply->is_object() && reply->contains("status")) {
    const auto& status = (*reply)["status"];
    if (!status.is_string() || status.get<std::string>() != "OK") return FunctionResult::FAIL;
  }
  return FunctionResult::SUCCESS;
}

ActuatorZDVDRGroup::ActuatorZDVDRGroup(std::vector<std::shared_ptr<ActuatorZDVDR>> actuators_,
                                       bool use_fast_)
    : actuators(std::move(actuators_)), use_fast(use_fast_) {}

FunctionResult ActuatorZDVDRGroup::upload() { return upload(reply_timeout_s); }

FunctionResult ActuatorZDVDRGroup::upload(double timeout_s) {
  DeviceLink* link = actuators.empty() ? nullptr : actuators.front()->link();
  bool one_link = link != nullptr;
  for (const auto& a : actuators) one_link &= a->link() == link;
  if (one_link) {
    if (round_late_.size() != actuators.size()) {
      round_devices_.reserve(actuators.size());
      round_quiet_.reserve(actuators.size());
      round_late_.assign(actuators.size(), std::nullopt);
      round_quiet_late_.assign(actuators.size(), std::nullopt);
    }
    round_devices_.clear();
    round_quiet_.clear();
    for (const auto& a : actuators) {
      (a->plan_request() ? round_devices_ : round_quiet_).push_back(a->device_);
    }
    // The silent devices not asked this round only give what they sent: one read for them all,
    // before the round's requests.
    const auto quiet_late = std::span(round_quiet_late_).first(round_quiet_.size());
    link->drain_pvc_all(round_quiet_, quiet_late);
    const auto late = std::span(round_late_).first(round_devices_.size());
    link->request_pvc_all(round_devices_, late);
    std::size_t k = 0, q = 0;
    for (const auto& a : actuators) a->late_reading_ = a->asked_ ? late[k++] : quiet_late[q++];
  } else {
    for (const auto& a : actuators) a->request_reading();
  }
  // The requests leave together; the replies are collected below.
  for (const auto& a : actuators) {
    if (auto* l = a->link(); l && (l != link || &a == &actuators.front())) l->flush();
  }
  const auto deadline =
      DeviceLink::Clock::now() + std::chrono::duration_cast<DeviceLink::Clock::duration>(
                                     std::chrono::duration<double>(timeout_s));
  const auto now = DeviceLink::Clock::now();
  if (unanswered_.capacity() < actuators.size()) unanswered_.reserve(actuators.size());
  unanswered_.clear();
  every_read_ = true;
  for (std::size_t i = 0; i < actuators.size(); ++i) {
    auto& a = *actuators[i];
    // A device already reported silent only gets what has arrived; it must not cost the loop
    // its reply budget every tick.
    const bool silent = a.flag_communication_time_out == FlagState::SET;
    if (!a.collect_reading(silent ? now : deadline)) unanswered_.push_back(i);
    every_read_ = every_read_ && a.reply_taken() != ActuatorZDVDR::ReplyTaken::NONE;
  }
  return unanswered_.empty() ? FunctionResult::SUCCESS : FunctionResult::FAIL;
}

FunctionResult ActuatorZDVDRGroup::download() {
  FunctionResult result = FunctionResult::SUCCESS;
  DeviceLink* link = nullptr;
  for (const auto& a : actuators) {
    if (a->queue_download() != FunctionResult::SUCCESS) result = FunctionResult::FAIL;
    if (!link) link = a->link();
  }
  // One flush puts the whole tick's set-points on the wire together.
  if (link) {
    const std::size_t unsent = link->flush();
    failed_sends += unsent;
    if ((unsent != 0) != flush_failing_) {
      flush_failing_ = unsent != 0;
      if (flush_failing_) {
        Logger::instance().print_warning(unsent, "set-point packets of a tick were not sent");
      } else {
        Logger::instance().print_info("set-point packets are sent again");
      }
    }
    if (unsent != 0) result = FunctionResult::FAIL;
  }
  return result;
}

}  // namespace velmora_core
