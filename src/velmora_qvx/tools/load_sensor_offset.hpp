// The stored absolute-encoder offsets.
//
// sensor_offset.json: one JSON object from encoder address (dotted text) to the encoder's angle
// reading in degrees at the joint's home position (a number; null only where a null angle was
// copied). Layout, shared by every writer: "{" on the first line, one member per line indented
// by four blanks as "address": number, a comma after every member but the last, "}" alone on the
// last line with no line break after it; numbers in their shortest round-trip form, integers as
// integers, non-ASCII text escaped.
//
// absAngle.json (read only, kept by earlier robot software under the user's home directory):
// one JSON object from address to an object holding at least "angle".
#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_qvx::tools {

// Address -> angle, in insertion order. Values are JSON numbers (integers stay integers) or null.
using SensorOffsetDict = nlohmann::ordered_json;

// The 15 leg and waist encoders, in the order of the T1 robot's absolute encoders: left leg
// (joints 0-5), right leg (6-11), waist (12-14).
inline constexpr std::array<std::string_view, 15> kSensorOffsetAddresses = {
    "192.168.137.170", "192.168.137.171", "192.168.137.172", "192.168.137.173", "192.168.137.174",
    "192.168.137.175", "192.168.137.150", "192.168.137.151", "192.168.137.152", "192.168.137.153",
    "192.168.137.154", "192.168.137.155", "192.168.137.190", "192.168.137.191", "192.168.137.192"};

inline constexpr std::string_view kAbsAngleRelativePath = "Tarvik/bin/pythonscripts/absAngle.json";

// The home directory of the user running the process ($HOME, else the password database).
std::filesystem::path home_directory();

// absAngle.json under the home directory as it was at the first call in this process.
const std::filesystem::path& origin_sensor_offset_file_path();
// Where `load_sensor_offset()` writes: relative to the working directory.
inline const std::filesystem::path kTargetSensorOffsetFilePath = "./sensor_offset.json";

// Reads absAngle.json under the home directory (resolved at this call) and returns the 15
// addresses, in table order, each with its "angle" value. Returns nothing, after logging, when
// the file is missing (warning "Sensor offset file not found. Please check the path!") or is not
// valid JSON ("Error: JSONDecodeError"). Throws std::out_of_range when an address or its
// "angle" is missing, std::invalid_argument when the top level or an address's entry is no
// object or an angle is neither a number nor null, std::system_error when the file exists but
// cannot be read.
std::optional<SensorOffsetDict> load_sensor_offset_dict();
std::optional<SensorOffsetDict> load_sensor_offset_dict(const std::filesystem::path& source);

// Reads absAngle.json (the path fixed at first use) with progress logging and writes the 15
// angles to "./sensor_offset.json"; true once written. A missing source logs the warning, writes
// nothing and gives false; every
// other failure throws (a JSON decoding error as nlohmann::json::parse_error; a source nested too
// deep, or that is not an object of objects, as std::invalid_argument before any of it is
// printed) and leaves an existing target untouched.
bool load_sensor_offset();
bool load_sensor_offset(const std::filesystem::path& source, const std::filesystem::path& target);

// The text of `offsets` in the sensor_offset.json layout. Throws std::invalid_argument when
// `offsets` is no object or holds a value that is neither a number nor null.
std::string sensor_offset_json_text(const SensorOffsetDict& offsets);

// Writes `offsets` to `path` through a temporary file in the same folder that is renamed over
// the target, so a crash never leaves half a calibration. An existing file keeps its permission
// bits (a new one is 0644 less the umask). When `path` is a symbolic link, the file it points to
// is replaced and the link stays; a link that points nowhere is refused. Throws std::system_error
// (the old file stays) when the folder cannot be written. Temporary files that earlier writes
// left behind, their process killed before the rename, are removed first.
void write_sensor_offset_file(const std::filesystem::path& path, const SensorOffsetDict& offsets);

// Reads a sensor_offset.json. Throws std::system_error when it cannot be opened (a missing file
// included), nlohmann::json::parse_error when it is not JSON, std::invalid_argument when it nests
// deeper than any offset file can, is no object or a value is neither a number nor null.
SensorOffsetDict read_sensor_offset_file(const std::filesystem::path& path);

// The same checks on a text already read; `source` names it in errors.
SensorOffsetDict parse_sensor_offset_text(std::string_view text, const std::string& source);
void check_sensor_offsets(const SensorOffsetDict& offsets, const std::string& source);

// The 15 angles taken from the text of an absAngle.json (an object of objects), with the errors
// of load_sensor_offset().
SensorOffsetDict sensor_offsets_from_origin_text(std::string_view text, const std::string& source);

}  // namespace velmora_qvx::tools
