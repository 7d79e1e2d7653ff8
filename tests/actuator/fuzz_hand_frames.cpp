// libFuzzer target over everything that reads bytes from a hand: the VXP hand's text replies,
// discovery answers and dotted configuration texts; the Inspire hand's register replies as the
// client and the hand actuator read them; and the simulated hands' request parsers.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string_view>

#include "devices/simulated_hands.hpp"
#include "velmora_qvx/actuator/zd_kvr_inspire_frames.hpp"
#include "velmora_qvx/actuator/zd_kvr_vxp_frames.hpp"

namespace vxp = velmora_qvx::actuator::vxp;
namespace inspire = velmora_qvx::actuator::inspire;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

std::size_t blanks(std::span<const std::uint8_t> in) {
  std::size_t n = 0;
  for (const auto b : in) n += b == 0x20 ? 1 : 0;
  return n;
}

void vxp_replies(std::span<const std::uint8_t> in) {
  // A reply parses to one value per blank, or is refused as a whole with a value error.
  try {
    check(vxp::string2int(in).size() == blanks(in));
  } catch (const std::invalid_argument&) {
  }
  try {
    check(vxp::string2float(in).size() == blanks(in));
  } catch (const std::invalid_argument&) {
  }
  try {
    (void)vxp::is_vxp_model(vxp::discovery_type(in));
  } catch (const std::invalid_argument&) {
  }
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  try {
    const auto frame = vxp::dotted_frame(vxp::Config::SET_IP, text);
    check(frame.size() == 5 && frame[0] == 0x23);
  } catch (const std::invalid_argument&) {
  }
  check(vxp::set_hand_frame(text).size() == 17);
}

void inspire_replies(std::span<const std::uint8_t> in) {
  const std::size_t n = in.size();
  const auto shorts = inspire::decode_values(in, inspire::ValueType::SHORT6);
  const auto bytes = inspire::decode_values(in, inspire::ValueType::BYTE6);
  check(shorts.size() == (n > 8 ? (n - 7) / 2 : 0));
  check(bytes.size() == (n > 8 ? n - 8 : 0));
  for (const int v : shorts) check(v >= -32768 && v <= 32767);
  for (const int v : bytes) check(v >= 0 && v <= 255);
  const auto request = inspire::read_request({}, inspire::reg::ANGLE_ACT, 12);
  (void)inspire::answers(request, in);
  try {
    const auto positions = inspire::decode_six_words_checked(in);
    check(positions.size() == 6);
    check(inspire::checksum(in.subspan(2, 17)) == in[19]);
  } catch (const std::length_error&) {
    check(n < 20);
  } catch (const std::runtime_error&) {
  }
}

void simulated_hands(std::span<const std::uint8_t> in) {
  velmora_devices::SimulatedVxpHand vxp_hand("VXP-6R", "192.168.137.49");
  vxp_hand.handle_ctrl(in);
  if (const auto reply = vxp_hand.handle_comm(in)) check(reply->size() <= 4096);
  velmora_devices::SimulatedInspireHand inspire_hand("192.168.137.19");
  if (const auto reply = inspire_hand.handle_ctrl(in)) {
    // Every answer is a well-formed frame: the hand's checksum over the bytes after the heads.
    check(reply->size() >= 9);
    check(inspire::checksum(std::span<const std::uint8_t>(*reply).subspan(2, reply->size() - 3)) ==
          reply->back());
  }
  (void)inspire_hand.handle_comm(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  vxp_replies(in);
  inspire_replies(in);
  simulated_hands(in);
  return 0;
}
