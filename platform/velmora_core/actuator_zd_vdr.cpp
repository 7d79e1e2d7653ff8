#include "velmora_core/actuator_zd_vdr.hpp"

#include <cmath>
#include <numbers>

#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"

namespace velmora_core {

namespace {
constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kJsonTimeoutS = 0.2;

std::optional<FastCommand> mode_packet(JointControlMode mode) {
  switch (mode) {
    case JointControlMode::POSITION:
    case JointControlMode::POSITION_PSEUDO_PD:
      return FastCommand::MODE_POSITION;
    case JointControlMode::VELOCITY:
      return FastCommand::MODE_VELOCITY;
    case JointControlMode::KINETIC:
    case JointControlMode::PD:
      return FastCommand::MODE_TORQUE;
    case JointControlMode::CURRENT:
      return FastCommand::MODE_CURRENT;
    case JointControlMode::NONE:
      break;
  }
  return std::nullopt;
}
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
  if (!link_) link_ = HardwareInterface::get().device_link();
  return link_.get();
}

void ActuatorZDVDR::send(FastCommand command, std::initializer_list<float> payload) {
  if (auto* l = link())
    l->send_fast(ip, command, std::span<const float>(payload.begin(), payload.size()));
}

void ActuatorZDVDR::request_reading() {
  auto* l = link();
  late_reading_ = l ? l->request_pvc(ip) : std::nullopt;
}

void ActuatorZDVDR::take(const PvcReading& reading) {
  measured_position = reading.position;
  measured_velocity = reading.velocity;
  measured_kinetic = reading.torque;
}

bool ActuatorZDVDR::collect_reading(DeviceLink::Clock::time_point deadline) {
  auto* l = link();
  const auto reading = l ? l->receive_pvc(ip, deadline) : std::nullopt;
  if (reading) {
    take(*reading);
  } else if (late_reading_) {
    take(*late_reading_);
  }
  // A device whose replies come late still answers.
  note_reply(reading.has_value() || late_reading_.has_value());
  late_reading_.reset();
  return reading.has_value();
}

void ActuatorZDVDR::note_reply(bool answered) {
  if (answered) {
    if (flag_communication_time_out == FlagState::SET) {
      Logger::instance().print_info(ip, "answers again");
    }
    missed_replies = 0;
    flag_communication_time_out = FlagState::CLEAR;
    return;
  }
  if (++missed_replies == kMissLimit) {
    flag_communication_time_out = FlagState::SET;
    Logger::instance().print_warning(ip, "does not answer");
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
  if (!link()) return FunctionResult::FAIL;
  if (target_servo != ActuatorControlMode::NONE && target_servo != sent_servo_) {
    send(target_servo == ActuatorControlMode::SERVO_ON ? FastCommand::ENABLE
                                                       : FastCommand::DISABLE);
    sent_servo_ = target_servo;
    sent_mode_.reset();  // a re-enabled device is told its mode again
  }
  if (sent_servo_ != ActuatorControlMode::SERVO_ON) return FunctionResult::SUCCESS;

  const auto mode = mode_packet(target_mode);
  if (!mode) return FunctionResult::SUCCESS;
  if (mode != sent_mode_) {
    send(*mode);
    sent_mode_ = mode;
  }
  switch (target_mode) {
    case JointControlMode::POSITION:
    case JointControlMode::POSITION_PSEUDO_PD:
      send(FastCommand::SET_POSITION, {static_cast<float>(target_position), 0.0f, 0.0f});
      break;
    case JointControlMode::VELOCITY:
      send(FastCommand::SET_VELOCITY, {static_cast<float>(target_velocity), 0.0f});
      break;
    case JointControlMode::KINETIC:
      send(FastCommand::SET_TORQUE, {static_cast<float>(target_kinetic)});
      break;
    case JointControlMode::PD: {
      const double torque =
          target_pd_control_kp * (target_position - measured_position) * kRadPerDeg -
          target_pd_control_kd * measured_velocity * kRadPerDeg;
      send(FastCommand::SET_TORQUE, {static_cast<float>(torque)});
      break;
    }
    case JointControlMode::CURRENT:
      send(FastCommand::SET_CURRENT, {static_cast<float>(target_current)});
      break;
    case JointControlMode::NONE:
      break;
  }
  return FunctionResult::SUCCESS;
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
  for (const auto& a : actuators) a->request_reading();
  const auto deadline =
      DeviceLink::Clock::now() + std::chrono::duration_cast<DeviceLink::Clock::duration>(
                                     std::chrono::duration<double>(timeout_s));
  const auto now = DeviceLink::Clock::now();
  bool all = true;
  for (const auto& a : actuators) {
    // A device already reported silent only gets what has arrived; it must not cost the loop
    // its reply budget every tick.
    const bool silent = a->flag_communication_time_out == FlagState::SET;
    all &= a->collect_reading(silent ? now : deadline);
  }
  return all ? FunctionResult::SUCCESS : FunctionResult::FAIL;
}

FunctionResult ActuatorZDVDRGroup::download() {
  FunctionResult result = FunctionResult::SUCCESS;
  for (const auto& a : actuators) {
    if (a->download() != FunctionResult::SUCCESS) result = FunctionResult::FAIL;
  }
  return result;
}

}  // namespace velmora_core
