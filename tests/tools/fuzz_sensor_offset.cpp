// libFuzzer target over the readers of the encoder-offset files: the stored sensor_offset.json
// and the earlier software's absAngle.json. Any text gives the offsets or a clean error; offsets
// that were read are written in the file layout and read back as the same values.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_qvx/tools/load_sensor_offset.hpp"

namespace tools = velmora_qvx::tools;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void round_trip(const tools::SensorOffsetDict& offsets) {
  const std::string text = tools::sensor_offset_json_text(offsets);
  check(tools::parse_sensor_offset_text(text, "again") == offsets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    round_trip(tools::parse_sensor_offset_text(text, "sensor_offset.json"));
  } catch (const nlohmann::json::parse_error&) {
  } catch (const std::invalid_argument&) {
  }
  try {
    const auto offsets = tools::sensor_offsets_from_origin_text(text, "absAngle.json");
    check(offsets.size() == tools::kSensorOffsetAddresses.size());
    round_trip(offsets);
  } catch (const nlohmann::json::parse_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
