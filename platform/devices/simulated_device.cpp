#include "devices/simulated_device.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "velmora_qvx/sdk/velmora_works/discovery.hpp"
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"
#include "velmora_qvx/sdk/velmora_works/json_text.hpp"

namespace velmora_devices {

namespace vw = velmora_qvx::sdk::velmora_works;
using json = nlohmann::ordered_json;

namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
// Longest step of the torque-mode integration: well below the time constants of any joint the
// robots drive, so a stiff PD loop closed over the link sees the joint it expects.
constexpr double kMaxStep = 0.0005;
// Steps taken at most for one interval; a longer silence is covered in longer steps (the
// friction term is implicit, so they stay stable).
constexpr int kMaxSteps = 4000;

Bytes json_reply(const json& value) { return vw::to_bytes(vw::to_json_text(value)); }

json error_reply(const std::string& message) {
  return json{{"status", "ERROR"}, {"message", message}};
}

}  // namespace

std::string_view to_string(ControlMode mode) {
  switch (mode) {
    case ControlMode::POSITION:
      return "position";
    case ControlMode::VELOCITY:
      return "velocity";
    case ControlMode::TORQUE:
      return "torque";
    case ControlMode::CURRENT:
      return "current";
    case ControlMode::PD:
      return "pd";
  }
  return "?";
}

SimulatedDevice::SimulatedDevice(DeviceProfile profile, double now)
    : profile_(std::move(profile)), last_time_(now) {
  try {
    kind_ = vw::VelmoraServerType::from_str(profile_.type);
  } catch (const std::exception&) {
    kind_.reset();
  }
  state_.position = profile_.position;
  state_.target_position = profile_.position;
  state_.error_code = profile_.error_code;
}

VelmoraUDPPort SimulatedDevice::ctrl_port() const {
  return kind_ == vw::VelmoraServerType::ABS_ENCODER ? vw::VelmoraEncoderUDPPort::CTRL
                                                     : vw::VelmoraActuatorUDPPort::CTRL;
}

std::vector<VelmoraUDPPort> SimulatedDevice::ports() const {
  // The discovery port 2334 is the actuator's CTRL and the encoder's COMM port.
  return {vw::VelmoraActuatorUDPPort::COMM, vw::VelmoraActuatorUDPPort::CTRL,
          vw::VelmoraActuatorUDPPort::FAST};
}

void SimulatedDevice::advance(double now) {
  const double dt = std::max(0.0, now - last_time_);
  last_time_ = std::max(last_time_, now);
  if (state_.booting && now >= boot_until_) {
    state_.booting = false;
    state_.enabled = false;
    state_.mode = ControlMode::POSITION;
    state_.target_position = state_.position;
  }
  const bool moving = kind_ == vw::VelmoraServerType::ACTUATOR && state_.enabled && !state_.booting;
  if (!moving) {
    state_.velocity = 0.0;
    if (!state_.enabled) state_.torque = 0.0;
    return;
  }
  const double vmax = profile_.max_velocity;
  switch (state_.mode) {
    case ControlMode::POSITION:
    case ControlMode::PD: {
      // Full speed towards the target until it is reached; the reported velocity is the
      // joint's at `now`, not an average since the last request.
      const double error = state_.target_position - state_.position;
      const double reach = vmax * dt;
      double next = state_.target_position;
      state_.velocity = 0.0;
      if (std::fabs(error) > reach) {
        next = state_.position + std::copysign(reach, error);
        state_.velocity = std::copysign(vmax, error);
      }
      const double stopped = within_stops(state_.position, next);
      if (stopped != next || against_stop(state_.velocity)) state_.velocity = 0.0;
      state_.position = stopped;
      state_.torque = 0.0;
      break;
    }
    case ControlMode::VELOCITY: {
      state_.velocity = std::clamp(state_.target_velocity, -vmax, vmax);
      const double next = state_.position + state_.velocity * dt;
      const double stopped = within_stops(state_.position, next);
      if (stopped != next || against_stop(state_.velocity)) state_.velocity = 0.0;
      state_.position = stopped;
      state_.torque = 0.0;
      break;
    }
    case ControlMode::TORQUE:
    case ControlMode::CURRENT:
      turn_by_torque(dt);
      // In its own torque unit, whichever command gave it: a current reads as the torque it
      // drives.
      state_.torque = motor_torque() / profile_.torque_constant;
      break;
  }
}

double SimulatedDevice::motor_torque() const {
  const double per_unit =
      state_.mode == ControlMode::CURRENT ? profile_.torque_per_ampere : profile_.torque_constant;
  return std::clamp(per_unit * state_.target_torque, -profile_.max_torque, profile_.max_torque);
}

void SimulatedDevice::turn_by_torque(double dt) {
  // The command's torque held over the interval, as the device holds its last set point, and
  // the load as it was last given.
  if (!(dt > 0.0)) return;
  const double torque = motor_torque() + load_;
  const double vmax = profile_.max_velocity;
  const int steps = std::clamp(static_cast<int>(std::ceil(dt / kMaxStep)), 1, kMaxSteps);
  const double h = dt / steps;
  const double friction = h * profile_.damping / profile_.inertia;
  double velocity = state_.velocity * kRadPerDeg;
  for (int i = 0; i < steps; ++i) {
    velocity = (velocity + h * torque / profile_.inertia) / (1.0 + friction);
    velocity = std::clamp(velocity, -vmax * kRadPerDeg, vmax * kRadPerDeg);
    const double next = state_.position + velocity / kRadPerDeg * h;
    const double stopped = within_stops(state_.position, next);
    // A stop takes the joint's speed into it: the joint rests against it until it is driven
    // back.
    if (stopped != next) velocity = 0.0;
    state_.position = stopped;
  }
  state_.velocity = velocity / kRadPerDeg;
}

bool SimulatedDevice::against_stop(double velocity) const {
  // A stop within a millionth of a degree that way, however short the time it was asked over
  // (none, for a reading at the very time the joint was last moved on).
  if (velocity == 0.0) return false;
  const double next = state_.position + std::copysign(1e-6, velocity);
  return within_stops(state_.position, next) != next;
}

double SimulatedDevice::within_stops(double from, double to) const {
  const double lower = std::max(profile_.min_position, mechanism_lower_) - state_.abs_offset;
  const double upper = std::min(profile_.max_position, mechanism_upper_) - state_.abs_offset;
  // A joint already beyond a stop (put there by hand) may come back but go no further.
  to = std::min(to, std::max(from, upper));
  return std::max(to, std::min(from, lower));
}

DeviceState SimulatedDevice::state(double now) {
  advance(now);
  return state_;
}

void SimulatedDevice::set_abs_offset(double offset) {
  // The mechanism stays where it is; its reported position and target move with the offset.
  const double shift = state_.abs_offset - offset;
  state_.position += shift;
  state_.target_position += shift;
  state_.abs_offset = offset;
}

void SimulatedDevice::set_position(double position, double now) {
  advance(now);
  state_.position = position;
  state_.target_position = position;
}

std::optional<Bytes> SimulatedDevice::discovery_reply(double now) {
  advance(now);
  if (state_.booting) return std::nullopt;
  return json_reply(
      json{{"type", profile_.type}, {"status", profile_.status}, {"ip", profile_.ip}});
}

std::optional<Bytes> SimulatedDevice::handle(VelmoraUDPPort port,
                                             std::span<const std::uint8_t> data, double now) {
  advance(now);
  if (state_.booting) return std::nullopt;
  if (port == vw::VelmoraActuatorUDPPort::CTRL &&
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) ==
          vw::kDiscoveryQuery) {
    return discovery_reply(now);
  }
  if (!kind_) return std::nullopt;
  if (port == vw::VelmoraActuatorUDPPort::FAST) return handle_fast(data);
  if (port == ctrl_port()) return handle_json(data, now);
  return std::nullopt;
}

std::optional<Bytes> SimulatedDevice::handle_fast(std::span<const std::uint8_t> data) {
  using Id = vw::ZDFastIdentifier;
  if (data.empty() || (data.size() - 1) % 4 != 0) {
    ++state_.malformed;
    return std::nullopt;
  }
  std::optional<Id> ident;
  try {
    ident = Id::from_value(data[0]);
  } catch (const std::invalid_argument&) {
    ++state_.malformed;
    return std::nullopt;
  }
  const bool actuator = kind_ == vw::VelmoraServerType::ACTUATOR;
  // The set packets' layout is the device link's own: the value is the first single.
  const std::optional<float> value = vw::decode_set_point(data);
  const auto need_value = [&] {
    if (value) return true;
    ++state_.malformed;
    return false;
  };
  switch (*ident) {
    case Id::GET_PVC:
      return vw::ZDFastProtocol(Id::GET_PVC, {static_cast<float>(state_.position),
                                              static_cast<float>(state_.velocity),
                                              static_cast<float>(state_.torque)})
          .encode();
    case Id::GET_ERROR:
      return vw::ZDFastProtocol(Id::GET_ERROR, {state_.error_code}).encode();
    default:
      break;
  }
  if (!actuator) return std::nullopt;
  switch (*ident) {
    case Id::ENABLE:
      if (!state_.enabled) state_.target_position = state_.position;
      state_.enabled = true;
      break;
    case Id::DISABLE:
      state_.enabled = false;
      break;
    case Id::CLEAR_FAULT:
      state_.error_code = 0;
      break;
    case Id::MODE_POSITION:
      state_.mode = ControlMode::POSITION;
      state_.target_position = state_.position;
      break;
    case Id::MODE_VELOCITY:
      state_.mode = ControlMode::VELOCITY;
      state_.target_velocity = 0.0;
      break;
    case Id::MODE_TORQUE:
      state_.mode = ControlMode::TORQUE;
      state_.target_torque = 0.0;
      break;
    case Id::MODE_CURRENT:
      state_.mode = ControlMode::CURRENT;
      state_.target_torque = 0.0;
      break;
    case Id::MODE_PD:
      state_.mode = ControlMode::PD;
      state_.target_position = state_.position;
      break;
    case Id::SET_POSITION:
    case Id::SET_PD:
      if (need_value()) state_.target_position = *value;
      break;
    case Id::SET_VELOCITY:
      if (need_value()) state_.target_velocity = *value;
      break;
    case Id::SET_TORQUE:
    case Id::SET_CURRENT:
      if (need_value()) state_.target_torque = *value;
      break;
    default:
      break;
  }
  // A target that is not a number is dropped rather than poisoning the joint.
  if (!std::isfinite(state_.target_position)) state_.target_position = state_.position;
  if (!std::isfinite(state_.target_velocity)) state_.target_velocity = 0.0;
  if (!std::isfinite(state_.target_torque)) state_.target_torque = 0.0;
  return std::nullopt;
}

Bytes SimulatedDevice::handle_json(std::span<const std::uint8_t> data, double now) {
  json request;
  try {
    // Depth bounded before parsing: the reply echoes parts of the request.
    if (!vw::json_depth_within(data)) throw json::parse_error::create(101, 0, "too deep", nullptr);
    request = json::parse(data.begin(), data.end());
  } catch (const json::exception&) {
    ++state_.malformed;
    return json_reply(error_reply("request is not JSON"));
  }
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string() ||
      !request.contains("reqTarget") || !request["reqTarget"].is_string()) {
    ++state_.malformed;
    return json_reply(error_reply("request needs a \"method\" and a \"reqTarget\""));
  }
  const std::string method = request["method"].get<std::string>();
  const std::string target = request["reqTarget"].get<std::string>();
  const bool actuator = kind_ == vw::VelmoraServerType::ACTUATOR;
  const bool encoder = kind_ == vw::VelmoraServerType::ABS_ENCODER;

  if (method == "GET" && target == "/") {
    return json_reply(json{{"status", "OK"},
                           {"name", profile_.name},
                           {"type", profile_.type},
                           {"ip", profile_.ip},
                           {"enabled", state_.enabled},
                           {"mode", to_string(state_.mode)},
                           {"position", state_.position},
                           {"velocity", state_.velocity},
                           {"torque", state_.torque},
                           {"abs_offset", state_.abs_offset},
                           {"error", state_.error_code}});
  }
  if (method == "GET" && target == "/measured" && encoder) {
    return json_reply(json{{"status", "OK"}, {"radian", state_.position}});
  }
  if (method == "SET" && target == "/reboot") {
    state_.booting = true;
    state_.enabled = false;
    state_.velocity = 0.0;
    ++state_.reboots;
    boot_until_ = now + profile_.reboot_time;
    return json_reply(json{{"status", "OK"}});
  }
  if (method == "GET" && target == "/measured" && actuator) {
    return json_reply(
        json{{"status", "OK"}, {"abs_position", state_.position + state_.abs_offset}});
  }
  if (method == "SET" && target == "/abs_zero" && actuator) {
    set_abs_offset(state_.position + state_.abs_offset);
    return json_reply(json{{"status", "OK"}});
  }
  if (method == "SET" && target == "/abs_offset" && actuator) {
    const auto offset = request.find("abs_offset");
    if (offset == request.end() || !offset->is_number() || !std::isfinite(offset->get<double>())) {
      return json_reply(error_reply("\"abs_offset\" must be a finite number"));
    }
    set_abs_offset(offset->get<double>());
    return json_reply(json{{"status", "OK"}});
  }
  return json_reply(error_reply("unknown request " + method + " " + target));
}

}  // namespace velmora_devices
