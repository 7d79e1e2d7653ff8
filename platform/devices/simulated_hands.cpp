/*
 * Plays two robot hands in memory: a handler takes one datagram, checks it, updates the stored
 * state and gives back a reply or nothing. The VXP hand keeps named arrays in state_, which
 * control frames write and one-byte queries print as text. The Inspire hand keeps one flat block
 * of registers, so a read returns whatever the constructor or earlier writes left there. Refused
 * frames add to a malformed counter. Nothing here locks, so calls on one hand must not overlap.
 */
#include "devices/simulated_hands.hpp"

#include <bit>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"
#include "velmora_qvx/sdk/velmora_works/json_text.hpp"

namespace velmora_devices {

namespace vw = velmora_qvx::sdk::velmora_works;
using json = nlohmann::ordered_json;

namespace {

// Joins four bytes, highest first, and reinterprets the bits: 3F 80 00 00 gives 1.0. The caller
// must make sure that at + 3 lies inside d.
float float_be(std::span<const std::uint8_t> d, std::size_t at) {
  const std::uint32_t bits = (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
                             (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
  return std::bit_cast<float>(bits);
}

template <class T, std::size_t N>
Bytes text_reply(const std::array<T, N>& values) {
  // The last number gets its blank too, so six angles of -0.5 become six times "-0.5 ".
  std::string out;
  for (const T& v : values) out += fmt::format("{} ", v);
  return vw::to_bytes(out);
}

// Size of a control-port frame by its code; 0 for an unknown code.
std::size_t vxp_frame_size(std::uint8_t code) {
  // From 8 up, a size is four header bytes plus four per single: 8 holds one, 12 two, 16 three, 28
  // six.
  switch (code) {
    case 0x01:
    case 0x0B:
      return 2;
    case 0xF1:
      return 4;
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x09:
    case 0x0A:
      return 8;
    case 0x08:
    case 0x21:
      return 12;
    case 0x05:
    case 0x06:
    case 0x07:
      return 16;
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
      return 28;
    default:
      return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VXP hand.

SimulatedVxpHand::SimulatedVxpHand(std::string model, std::string ip) : ip_(std::move(ip)) {
  state_.model = std::move(model);
}

void SimulatedVxpHand::handle_ctrl(std::span<const std::uint8_t> d) {
  // The size test also refuses unknown codes: their size is 0, while d has at least two bytes by
  // then. Once it passes, the reads below stay inside the frame.
  if (d.size() < 2 || d[0] != 0x01 || vxp_frame_size(d[1]) != d.size()) {
    ++state_.malformed;
    return;
  }
  const std::uint8_t code = d[1];
  if (code == 0x01) {
    ++state_.calibrations;
    return;
  }
  if (code == 0x0B) {
    ++state_.pid_resets;
    return;
  }
  if (code == 0xF1) {
    ++state_.errors_cleared;
    state_.error_code.fill(0);
    return;
  }
  // The 2-byte frames have returned above, so the id byte exists here.
  const std::uint8_t id = d[3];
  if (id > 6) {
    ++state_.malformed;
    return;
  }
  // The fingers a per-finger frame addresses: one, or all six for id 0.
  const std::size_t lo = id == 0 ? 0 : id - 1u;
  // The range is half open and zero based: id 3 gives lo 2 and hi 3, so only index 2 is written;
  // id 0 gives 0 to 6.
  const std::size_t hi = id == 0 ? 6 : id;
  // The k-th single after the four header bytes: value(2) reads bytes 12 to 15. Widening keeps the
  // rounding of a single, so a sent 0.1 does not compare equal to the double 0.1.
  const auto value = [&](std::size_t k) { return static_cast<double>(float_be(d, 4 + 4 * k)); };
  // Takes one value per finger from a 28-byte frame. The id must still be 0 to 6, but does not
  // narrow the fingers written.
  const auto six = [&](std::array<double, 6>& target) {
    for (std::size_t k = 0; k < 6; ++k) target[k] = value(k);
  };
  switch (code) {
    case 0x02:
      for (auto f = lo; f < hi; ++f) state_.angle[f] = value(0);
      break;
    case 0x03:
      for (auto f = lo; f < hi; ++f) state_.velocity[f] = value(0);
      break;
    case 0x04:
      for (auto f = lo; f < hi; ++f) state_.current[f] = value(0);
      break;
    case 0x05:
    case 0x06:
    case 0x07: {
      auto& pid = code == 0x05   ? state_.pos_pid
                  : code == 0x06 ? state_.velocity_pid
                                 : state_.current_pid;
      for (auto f = lo; f < hi; ++f) {
        // Three gains lie together per finger: id 3 (f = 2) fills elements 6 to 8.
        for (std::size_t k = 0; k < 3; ++k) pid[3 * f + k] = value(k);
      }
      break;
    }
    case 0x08:
      for (auto f = lo; f < hi; ++f) {
        // Two limits lie together per finger: id 3 (f = 2) fills elements 4 and 5.
        state_.pos_limit[2 * f] = value(0);
        state_.pos_limit[2 * f + 1] = value(1);
      }
      break;
    case 0x09:
      for (auto f = lo; f < hi; ++f) state_.velocity_limit[f] = value(0);
      break;
    case 0x0A:
      for (auto f = lo; f < hi; ++f) state_.current_limit[f] = value(0);
      break;
    case 0x11:
      six(state_.angle);
      break;
    case 0x12:
      six(state_.velocity);
      break;
    case 0x13:
      six(state_.current);
      break;
    case 0x14:
      six(state_.pwm);
      break;
    case 0x15:
      six(state_.force);
      break;
    case 0x21:
      state_.pd_target = {value(0), value(1)};
      // Unlike in the per-finger frames above, id 0 moves no finger here; only pd_target is
      // stored.
      if (id != 0) state_.angle[id - 1u] = value(0);
      break;
    default:
      ++state_.malformed;
  }
}

std::optional<Bytes> SimulatedVxpHand::handle_comm(std::span<const std::uint8_t> d) {
  const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  if (text == "broadcast") {
    json answer = json::object();
    answer["type"] = state_.model;
    answer["ip"] = ip_;
    return vw::to_bytes(vw::to_json_text(answer));
  }
  if (d.empty()) {
    ++state_.malformed;
    return std::nullopt;
  }
  // A single byte that matches no query, such as 7, goes on to the configuration switch, where it
  // is counted as malformed.
  if (d.size() == 1) {
    switch (d[0]) {
      case 1:
        return text_reply(state_.cnt);
      case 2:
        return text_reply(state_.angle);
      case 3:
        return text_reply(state_.velocity);
      case 4:
        return text_reply(state_.current);
      case 5:
        return text_reply(state_.status);
      case 6:
        return text_reply(state_.error_code);
      case 8:
        return text_reply(state_.pos_pid);
      case 9:
        return text_reply(state_.velocity_pid);
      case 10:
        return text_reply(state_.current_pid);
      case 11:
        return text_reply(state_.pos_limit);
      case 12:
        return text_reply(state_.velocity_limit);
      case 13:
        return text_reply(state_.current_limit);
      case 14:
        return vw::to_bytes(firmware);
      case 0x26: {
        // The model must be saved first, as the fresh State would put back the default one.
        // Everything else in State starts over, the counters included, and factory_resets is
        // therefore set to 1, not incremented. ip_ and firmware lie outside State and survive.
        const std::string model = state_.model;
        state_ = State{};
        state_.model = model;
        state_.factory_resets = 1;
        return std::nullopt;
      }
      default:
        break;
    }
  }
  // Copies the four bytes after the code; with any other length the target stays untouched and the
  // frame counts as malformed.
  const auto four = [&](std::array<std::uint8_t, 4>& out) {
    if (d.size() != 5) return false;
    for (std::size_t k = 0; k < 4; ++k) out[k] = d[1 + k];
    return true;
  };
  bool ok = false;
  switch (d[0]) {
    case 0x21:
      if (d.size() == 17) {
        // The name field is 16 bytes, padded with zeros when shorter. A name that fills it has no
        // terminator, hence the bound on n.
        std::size_t n = 0;
        while (n < 16 && d[1 + n] != 0) ++n;
        state_.name.assign(reinterpret_cast<const char*>(d.data()) + 1, n);
        ok = true;
      }
      break;
    case 0x22:
      if (d.size() == 2 && d[1] <= 1) {
        state_.model = d[1] == 1 ? "VXP-6R" : "VXP-6L";
        ok = true;
      }
      break;
    case 0x23:
      // Only the copy in state_ changes; the broadcast answer goes on reporting ip_.
      ok = four(state_.ip);
      break;
    case 0x24:
      ok = four(state_.mac);
      break;
    case 0x25:
      ok = four(state_.sn);
      break;
    default:
      break;
  }
  if (!ok) ++state_.malformed;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Inspire hand.

namespace {

// Each of these four blocks holds six 16-bit values, 12 bytes: positions start at 1474, so angles
// follow at 1486.
constexpr std::uint16_t kPosSet = 1474;
constexpr std::uint16_t kAngleSet = 1486;
constexpr std::uint16_t kPosAct = 1534;
constexpr std::uint16_t kAngleAct = 1546;
constexpr std::uint16_t kError = 1606;
constexpr std::uint16_t kClearError = 1004;

std::uint8_t sum_low(std::span<const std::uint8_t> d) {
  unsigned s = 0;
  for (const auto b : d) s += b;
  return static_cast<std::uint8_t>(s & 0xFF);
}

}  // namespace

SimulatedInspireHand::SimulatedInspireHand(std::string ip, int id_) : id(id_), ip_(std::move(ip)) {
  // Only the actual angles start at 1000; the target registers read 0 until something is written
  // to them.
  set_shorts(kAngleAct, {1000, 1000, 1000, 1000, 1000, 1000});
  set_shorts(kPosAct, {0, 0, 0, 0, 0, 0});
  // Forces, currents and temperatures at rest.
  set_bytes(1618, {30, 30, 31, 31, 32, 32});
}

std::array<int, 6> SimulatedInspireHand::shorts(std::uint16_t address) const {
  std::array<int, 6> out{};
  for (std::size_t k = 0; k < 6; ++k) {
    // The low byte comes first: E8 03 gives 1000. Going through int16_t restores the sign, so FF
    // FF gives -1. An address too near the end makes at() throw std::out_of_range.
    const auto raw = static_cast<std::uint16_t>(registers_.at(address + 2 * k) |
                                                (registers_.at(address + 2 * k + 1) << 8));
    out[k] = static_cast<std::int16_t>(raw);
  }
  return out;
}

void SimulatedInspireHand::set_shorts(std::uint16_t address, const std::array<int, 6>& values) {
  for (std::size_t k = 0; k < 6; ++k) {
    const auto v = static_cast<std::uint16_t>(values[k]);
    registers_.at(address + 2 * k) = static_cast<std::uint8_t>(v & 0xFF);
    registers_.at(address + 2 * k + 1) = static_cast<std::uint8_t>(v >> 8);
  }
}

std::array<int, 6> SimulatedInspireHand::bytes(std::uint16_t address) const {
  std::array<int, 6> out{};
  for (std::size_t k = 0; k < 6; ++k) out[k] = registers_.at(address + k);
  return out;
}

void SimulatedInspireHand::set_bytes(std::uint16_t address, const std::array<int, 6>& values) {
  for (std::size_t k = 0; k < 6; ++k)
    registers_.at(address + k) = static_cast<std::uint8_t>(values[k]);
}

std::optional<Bytes> SimulatedInspireHand::handle_ctrl(std::span<const std::uint8_t> d) {
  // The length byte counts command, address and data, which is the frame without its two head
  // bytes, id, length and checksum. The checksum covers everything from the id up to the byte
  // before it. Reading 12 bytes at 1546 is EB 90 01 04 11 0A 06 0C 32 for id 1: 9 - 5 = 4, and the
  // sum is 0x32.
  const bool framed = d.size() >= 9 && d[0] == 0xEB && d[1] == 0x90 && d[2] == id &&
                      d[3] == d.size() - 5 && sum_low(d.subspan(2, d.size() - 3)) == d.back();
  if (!framed) {
    ++malformed;
    return std::nullopt;
  }
  const std::uint8_t command = d[4];
  const std::uint16_t address = static_cast<std::uint16_t>(d[5] | (d[6] << 8));
  const auto data = d.subspan(7, d.size() - 8);
  Bytes reply{0x90, 0xEB, d[2], 0, command, d[5], d[6]};
  // A read carries its byte count as the only data byte. The sum is taken in size_t and cannot
  // wrap at 16 bits: one byte at 2047 is allowed, two are refused.
  if (command == 0x11 && data.size() == 1 && address + std::size_t{data[0]} <= registers_.size()) {
    for (std::size_t k = 0; k < data[0]; ++k) reply.push_back(registers_[address + k]);
  } else if (command == 0x12 && address + data.size() <= registers_.size()) {
    std::copy(data.begin(), data.end(), registers_.begin() + address);
    // Targets move the fingers at once; -1 leaves a finger where it is.
    if ((address == kAngleSet || address == kPosSet) && data.size() == 12) {
      // Only a write of all six targets gets here; a shorter one is stored but moves nothing.
      // Reading through shorts() turns FF FF into the -1 tested below.
      const auto target = shorts(address);
      auto actual = shorts(address == kAngleSet ? kAngleAct : kPosAct);
      for (std::size_t k = 0; k < 6; ++k) {
        if (target[k] != -1) actual[k] = target[k];
      }
      set_shorts(address == kAngleSet ? kAngleAct : kPosAct, actual);
    }
    if (address == kClearError) set_bytes(kError, {0, 0, 0, 0, 0, 0});
    reply.push_back(1);
  } else {
    ++malformed;
    return std::nullopt;
  }
  // The length is filled in before the checksum is appended, hence minus 4 and not 5: a 12-byte
  // read has 19 bytes so far and gets 15.
  reply[3] = static_cast<std::uint8_t>(reply.size() - 4);
  reply.push_back(sum_low(std::span<const std::uint8_t>(reply).subspan(2)));
  return reply;
}

std::optional<Bytes> SimulatedInspireHand::handle_comm(std::span<const std::uint8_t> d) {
  const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  if (text == "get ip") {
    json answer = json::object();
    answer["ip"] = ip_;
    return vw::to_bytes(vw::to_json_text(answer));
  }
  json reply = json::object();
  try {
    const json request = vw::parse_outside_json(d);
    // A field of the wrong type makes value() throw, which ends in the same ERROR answer as
    // unreadable JSON. contains() must come before the index, since indexing a const object needs
    // an existing key.
    if (request.is_object() && request.value("method", "") == "SET" &&
        request.value("reqTarget", "") == "/config" && request.contains("static_IP") &&
        request["static_IP"].is_string()) {
      requested_ip = request["static_IP"].get<std::string>();
      reply["status"] = "OK";
      return vw::to_bytes(vw::to_json_text(reply));
    }
  } catch (const std::exception&) {
  }
  ++malformed;
  reply["status"] = "ERROR";
  return vw::to_bytes(vw::to_json_text(reply));
}

}  // namespace velmora_devices
