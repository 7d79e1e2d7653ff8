/*
 * Takes new home positions for the absolute encoders and saves the resulting offsets.
 * store_encoder_home_offsets drives the sequence: set_encoder_homes reads the encoders, gives up
 * with EncodersNotRead if one is silent, and only then sets the homes; the offsets are then logged
 * and written to the configured file.
 */
#include "velmora_qvx/task/encoder_home.hpp"

#include <stdexcept>
#include <string>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::task {

std::filesystem::path sensor_offset_data_path() {
  return velmora_core::gl_config()
      .parameters()
      .section("sensor_abs_encoder")
      .get("data_path", "./sensor_offset.json");
}

EncodersNotRead::EncodersNotRead(std::vector<std::string> addresses)
    : std::runtime_error([&] {
        // The base class is built before addresses_, so this text is composed while `addresses`
        // still holds its strings; the move into the member comes afterwards.
        std::string text = "no reading from " + std::to_string(addresses.size()) +
                           (addresses.size() == 1 ? " encoder: " : " encoders: ");
        for (std::size_t i = 0; i < addresses.size(); ++i) {
          text += (i ? ", " : "") + base::log_text(addresses[i], 64);
        }
        return text + "; no offset stored";
      }()),
      addresses_(std::move(addresses)) {}

tools::SensorOffsetDict set_encoder_homes(
    int number_of_sensor_zd_vnc,
    std::span<const std::shared_ptr<velmora_core::SensorZDVNC>> sensor_zd_vnc) {
  // Has to precede first(), whose behaviour is undefined for a count beyond the span. A count
  // equal to the number of slots passes.
  if (number_of_sensor_zd_vnc < 0 ||
      static_cast<std::size_t>(number_of_sensor_zd_vnc) > sensor_zd_vnc.size()) {
    throw std::out_of_range("number_of_sensor_zd_vnc " + std::to_string(number_of_sensor_zd_vnc) +
                            " exceeds the " + std::to_string(sensor_zd_vnc.size()) +
                            " encoder slots");
  }
  const auto present = sensor_zd_vnc.first(static_cast<std::size_t>(number_of_sensor_zd_vnc));
  // A home from some encoders and the old offset of others would calibrate the joints on a
  // mixture nobody asked for: all are read before any home moves, at once, so silent encoders
  // cost one request timeout together.
  std::vector<std::string> unread;
  // The results are used as indices into `present`, not into a list with the empty slots removed.
  for (const std::size_t k : velmora_core::SensorZDVNC::upload_all(present, 1)) {
    unread.push_back(present[k]->ip);
  }
  // Must stay ahead of the loop below, which already moves homes as it goes.
  if (!unread.empty()) throw EncodersNotRead(std::move(unread));
  tools::SensorOffsetDict offsets = tools::SensorOffsetDict::object();
  for (const auto& encoder : present) {
    if (!encoder) continue;
    // ordered_json keeps a repeated key at its first place and takes the new value.
    offsets[encoder->ip] = encoder->set_home_from_reading();
  }
  return offsets;
}

std::string offset_map_text(const tools::SensorOffsetDict& offsets) {
  std::string text = "{";
  bool first = true;
  // Entries appear in the order the map holds them, which is slot order for a result of
  // set_encoder_homes; an empty map gives {}.
  for (const auto& [address, value] : offsets.items()) {
    if (!first) text += ", ";
    first = false;
    text += base::str_repr(address);
    text += ": ";
    text += base::json_dumps(value);
  }
  text += '}';
  return text;
}

tools::SensorOffsetDict store_encoder_home_offsets(
    int number_of_sensor_zd_vnc,
    std::span<const std::shared_ptr<velmora_core::SensorZDVNC>> sensor_zd_vnc) {
  auto offsets = set_encoder_homes(number_of_sensor_zd_vnc, sensor_zd_vnc);
  auto& logger = velmora_core::Logger::instance();
  // Logged before the write, so the new offsets are on record even when writing the file throws.
  logger.print_info("map_zd_vncs_angle_value = " + offset_map_text(offsets));
  logger.print_info(std::string("save zd_vnc value to file"));
  tools::write_sensor_offset_file(sensor_offset_data_path(), offsets);
  return offsets;
}

}  // namespace velmora_qvx::task
