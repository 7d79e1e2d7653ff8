// libFuzzer target over everything that reads bytes from the network in the device link and
// the simulated devices: fast-packet replies, discovery replies, JSON replies (and the text
// the link writes back), the simulated device's request parsers, and address texts.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devices/simulated_device.hpp"
#include "velmora_qvx/sdk/velmora_works/address_map.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/discovery.hpp"
#include "velmora_qvx/sdk/velmora_works/json_text.hpp"

namespace vw = velmora_qvx::sdk::velmora_works;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void fast_reply(std::span<const std::uint8_t> in) {
  try {
    const auto packet = vw::ZDFastProtocol::from_bytes(in, 1.0);
    bool has_nan = false;
    for (const auto& v : packet.payload) has_nan = has_nan || std::isnan(v.as_double());
    if (!has_nan) {
      // Decoding keeps the values exactly: encoding them again gives the bytes read.
      const vw::Bytes again = packet.encode();
      check(again.size() <= in.size());
      check(std::equal(again.begin(), again.end(), in.begin()));
    }
  } catch (const std::exception&) {
  }
}

void json_reply(std::span<const std::uint8_t> in) {
  const auto parsed = nlohmann::ordered_json::parse(in.begin(), in.end(), nullptr, false);
  if (parsed.is_discarded()) return;
  // Whatever a device sent and parsed can be written in the link's own text form, which is
  // plain ASCII and reads back as the same value.
  const std::string text = vw::to_json_text(parsed);
  for (char c : text)
    check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  const auto again = nlohmann::ordered_json::parse(text, nullptr, false);
  check(!again.is_discarded());
  check(again == parsed);
}

void simulated_device(std::span<const std::uint8_t> in) {
  velmora_devices::DeviceProfile actuator;
  actuator.name = "m1";
  actuator.ip = "192.168.137.11";
  velmora_devices::DeviceProfile encoder = actuator;
  encoder.type = "abs_encoder";
  for (const auto& profile : {actuator, encoder}) {
    velmora_devices::SimulatedDevice device(profile, 0.0);
    for (vw::VelmoraUDPPort port : {2333, 2334, 2335}) {
      const auto reply = device.handle(port, in, 0.5);
      if (reply && port != 2335) {
        // JSON replies of the device are always valid JSON.
        check(!nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false).is_discarded());
      }
    }
    const auto state = device.state(1.0);
    check(std::isfinite(state.position) && std::isfinite(state.velocity));
  }
}

void texts(std::span<const std::uint8_t> in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  try {
    (void)vw::IpPortAddrType::parse(text);
  } catch (const std::invalid_argument&) {
  }
  try {
    (void)vw::VelmoraServerType::from_str(text);
  } catch (const std::exception&) {
  }
  if (const auto ip = vw::parse_ipv4(text)) check(vw::format_ipv4(*ip).size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  fast_reply(in);
  try {
    (void)vw::parse_discovery_reply(in, "192.168.137.1");
  } catch (const std::exception&) {
  }
  json_reply(in);
  simulated_device(in);
  texts(in);
  return 0;
}
