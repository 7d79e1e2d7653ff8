#include "velmora_qvx/task/encoder_home.hpp"

#include <stdexcept>
#include <string>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::task {

std::filesystem::path sensor_offset_data_path() {
  return velmora_core::gl_config()
      .parameters()
      .section("sensor_abs_encoder")
      .get("data_path", "./sensor_offset.json");
}

tools::SensorOffsetDict set_encoder_homes(
    int number_of_sensor_zd_vnc,
    std::span<const std::shared_ptr<velmora_core::SensorZDVNC>> sensor_zd_vnc) {
  if (number_of_sensor_zd_vnc < 0 ||
      static_cast<std::size_t>(number_of_sensor_zd_vnc) > sensor_zd_vnc.size()) {
    throw std::out_of_range("number_of_sensor_zd_vnc " + std::to_string(number_of_sensor_zd_vnc) +
                            " exceeds the " + std::to_string(sensor_zd_vnc.size()) +
                            " encoder slots");
  }
  tools::SensorOffsetDict offsets = tools::SensorOffsetDict::object();
  for (int i = 0; i < number_of_sensor_zd_vnc; ++i) {
    const auto& encoder = sensor_zd_vnc[static_cast<std::size_t>(i)];
    if (!encoder) continue;
    const std::string address = encoder->ip;
    // ordered_json keeps a repeated key at its first place and takes the new value.
    offsets[address] = encoder->set_home();
  }
  return offsets;
}

std::string offset_map_text(const tools::SensorOffsetDict& offsets) {
  std::string text = "{";
  bool first = true;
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
  logger.print_info("map_zd_vncs_angle_value = " + offset_map_text(offsets));
  logger.print_info(std::string("save zd_vnc value to file"));
  tools::write_sensor_offset_file(sensor_offset_data_path(), offsets);
  return offsets;
}

}  // namespace velmora_qvx::task
