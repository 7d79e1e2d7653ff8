// Storing the absolute encoders' home offsets: the part of the set-home tasks that every robot
// with absolute encoders shares.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora_core/sensor_zd_vnc.hpp"
#include "velmora_qvx/tools/load_sensor_offset.hpp"

namespace velmora_qvx::task {

// The one offsets file of the robot: the configuration's sensor_abs_encoder.data_path, default
// "./sensor_offset.json" (relative paths from the working directory). The set-home tasks write
// it and the robots' start-up reads it, so freshly stored offsets are the ones used.
std::filesystem::path sensor_offset_data_path();

// Asks every present encoder among the first `number_of_sensor_zd_vnc` slots, in slot order, to
// take its present position as home, and returns address -> returned offset in slot order (an
// empty slot adds nothing; an address seen twice keeps its first place and its last value).
// Every encoder is read first and the homes move only when each one gave a reading: otherwise
// no offset changes and EncodersNotRead names those that gave none. std::out_of_range when the
// count exceeds the slots.
tools::SensorOffsetDict set_encoder_homes(
    int number_of_sensor_zd_vnc,
    std::span<const std::shared_ptr<velmora_core::SensorZDVNC>> sensor_zd_vnc);

// A set home that could not read every encoder: it changed and stored nothing.
class EncodersNotRead : public std::runtime_error {
 public:
  explicit EncodersNotRead(std::vector<std::string> addresses);
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  std::vector<std::string> addresses_;
};

// The whole encoder part of a set home: set_encoder_homes, the two log lines
// ("map_zd_vncs_angle_value = {...}", "save zd_vnc value to file") and the offsets file written
// whole at sensor_offset_data_path() through the atomic writer (a failed write keeps the old
// file and throws). Returns the stored offsets. An encoder without a reading stores nothing:
// EncodersNotRead before any log line, the file untouched.
tools::SensorOffsetDict store_encoder_home_offsets(
    int number_of_sensor_zd_vnc,
    std::span<const std::shared_ptr<velmora_core::SensorZDVNC>> sensor_zd_vnc);

// The offset map as the log line shows it: {'192.168.137.170': 1.5, '192.168.137.171': -2.0}.
std::string offset_map_text(const tools::SensorOffsetDict& offsets);

}  // namespace velmora_qvx::task
