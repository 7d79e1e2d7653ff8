/*
 * Drives one gripper actuator with small UDP packets. Opening and closing come down to set_angle
 * and set_torque, which enable the actuator if needed, select the mode and then send the
 * set-point, without waiting for an acknowledgement. Measurements take the other path: read() does
 * one request and reply, and angle() and torque() store what arrived in `reading`. The `enabled`
 * flag ties the commands together and has to be cleared whenever the actuator is restarted, as
 * calibrate() does.
 */
#include "velmora_qvx/actuator/zd_actuator_gripper_vdr.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/sdk/velmora_works/exchange.hpp"

namespace velmora_qvx::actuator {

namespace vw = sdk::velmora_works;
using velmora_core::FunctionResult;
using velmora_core::Logger;

namespace {

vw::Bytes packet(vw::ZDFastIdentifier ident, std::vector<vw::FastValue> payload = {}) {
  return vw::ZDFastProtocol(ident, std::move(payload)).encode();
}

}  // namespace

// The initialisers run in the order of declaration: `sock` takes the address map before `settings`
// is moved into `settings_`, and `inbox_` comes last because it needs `sock`. Reordering the
// members could break either.
ActuatorGripperVDR::ActuatorGripperVDR(std::string side_, GripperSettings settings)
    : velmora_core::ActuatorGripper(side_),
      side(std::move(side_)),
      sock(settings.address_map),
      settings_(std::move(settings)),
      inbox_(sock, 8, 16) {
  if (side == "left") {
    addr = {settings_.left_ip, settings_.fast_port};
  } else if (side == "right") {
    addr = {settings_.right_ip, settings_.fast_port};
  } else {
    throw std::invalid_argument("Invalid side " + base::log_text(side));
  }
}

void ActuatorGripperVDR::send(const vw::Bytes& data) { sock.send_to(data, addr); }

void ActuatorGripperVDR::wait(double seconds) {
  if (settings_.sleep) {
    settings_.sleep(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

void ActuatorGripperVDR::enable() {
  send(packet(vw::ZDFastIdentifier::ENABLE));
  // Set only after the send: if that throws, the flag stays false and the next set-point command
  // tries to enable again.
  enabled = true;
}

void ActuatorGripperVDR::disable() {
  send(packet(vw::ZDFastIdentifier::DISABLE));
  enabled = false;
}

std::optional<ActuatorGripperVDR::Reading> ActuatorGripperVDR::read() {
  std::optional<Reading> out;
  // Readings carry no request number: what the actuator sent before this request answers an
  // earlier one and is dropped; only a reading from the actuator's own endpoint counts.
  vw::exchange(
      inbox_, addr, [&] { send(packet(vw::ZDFastIdentifier::GET_PVC)); },
      vw::deadline_in(settings_.timeout_s),
      [&](const vw::ReceivedDatagram& d) {
        // Decoding throws on malformed bytes. Such a datagram is turned down like one of another
        // kind, so the error does not escape from read(). The size is tested before the three
        // values are indexed.
        try {
          const auto p = vw::ZDFastProtocol::from_bytes(d.data);
          if (p.ident != vw::ZDFastIdentifier::GET_PVC || p.payload.size() != 3) return false;
          out =
              Reading{p.payload[0].as_double(), p.payload[1].as_double(), p.payload[2].as_double()};
          return true;
        } catch (const std::exception&) {
          return false;
        }
      });
  return out;
}

double ActuatorGripperVDR::angle() {
  // Without an answer the earlier reading stays, so the result may be old, or 0.0 if none has ever
  // arrived. Callers that must tell the difference use read().
  if (const auto r = read()) reading = *r;
  return reading.position;
}

double ActuatorGripperVDR::torque() {
  // Makes a request of its own: angle() followed by torque() costs two exchanges, and the two
  // values come from different moments. After one call, `reading` holds both from the same moment.
  if (const auto r = read()) reading = *r;
  return reading.current;
}

void ActuatorGripperVDR::set_angle(double a) {
  if (!enabled) enable();
  // The mode goes out with each set-point, so position and torque commands can alternate freely
  // without tracking which mode is active.
  send(packet(vw::ZDFastIdentifier::MODE_POSITION));
  send(packet(vw::ZDFastIdentifier::SET_POSITION, {a, 0.0, 0.0}));
}

void ActuatorGripperVDR::set_torque(double t) {
  if (!enabled) enable();
  send(packet(vw::ZDFastIdentifier::MODE_TORQUE));
  send(packet(vw::ZDFastIdentifier::SET_TORQUE, {t}));
}

void ActuatorGripperVDR::open() { set_angle(50.0); }

void ActuatorGripperVDR::close() { set_torque(-0.5); }

void ActuatorGripperVDR::reboot() {
  const vw::Bytes request = vw::ZDProtocol(vw::RequestMethodType::SET, "/reboot").encode();
  // Uses the same address as the fast packets but another port and another packet format.
  sock.send_to(request, {addr.ip, settings_.reboot_port});
}

void ActuatorGripperVDR::init() {
  Logger::instance().print_info("gripper init start.");
  // Called outright, so the enable packet goes out even when the flag is already true; close()
  // then finds the flag set and does not send a second one.
  enable();
  close();
  wait(0.1);
  Logger::instance().print_info("gripper init done.");
}

FunctionResult ActuatorGripperVDR::calibrate() {
  auto& log = Logger::instance();
  log.print_info("gripper calib start.");
  open();
  wait(0.5);
  close();
  wait(0.5);
  // Logs the stored position if the actuator does not answer here; the outcome of the calibration
  // does not depend on this reading.
  log.print_info("gripper calib close done. angle: " + base::float_repr(angle()));
  log.print_info("rebooting");
  reboot();
  enabled = false;  // the next command enables the actuator again
  wait(1.0);
  // Done only when the actuator answers again: a silent actuator gives no reading, and the
  // stored position would only repeat what was read before the reboot.
  const int attempts = settings_.calibrate_attempts > 0 ? settings_.calibrate_attempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::optional<Reading> r;
    // A send that fails while the actuator restarts counts as no answer instead of ending the
    // calibration.
    try {
      r = read();
    } catch (const std::exception&) {
      r.reset();
    }
    if (r) {
      reading = *r;
      log.print_info("gripper calib close done. angle: " + base::float_repr(reading.position));
      return FunctionResult::SUCCESS;
    }
    log.print_error("waiting for gripper to reboot.");
    // No pause follows the last attempt: 20 attempts make 19 pauses, 9.5 s, plus up to 1/30 s of
    // waiting for each reading.
    if (attempt + 1 < attempts) wait(0.5);
  }
  log.print_error("gripper calib failed: no reading from the actuator after " +
                  std::to_string(attempts) + " attempts.");
  return FunctionResult::FAIL;
}

}  // namespace velmora_qvx::actuator
