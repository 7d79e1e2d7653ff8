#include "velmora_qvx/tools/load_sensor_offset.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/tools/zd_tool_logger.hpp"

namespace velmora_qvx::tools {

namespace {

constexpr std::string_view kNotFound = "Sensor offset file not found. Please check the path!";

bool is_offset_value(const nlohmann::ordered_json& v) { return v.is_number() || v.is_null(); }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "cannot open " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
  }
  return text.str();
}

// Parses a file's whole text; a directory or unreadable file is an open error, not a decode one.
nlohmann::ordered_json parse_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw std::system_error(EISDIR, std::generic_category(), "cannot open " + path.string());
  }
  return nlohmann::ordered_json::parse(read_text(path));
}

// The 15 addresses of the table, in table order, each with the "angle" of its entry in `source`.
// Entries are written one by one, so when an address fails the ones before it are filled.
void fill_angles(SensorOffsetDict& target, const nlohmann::ordered_json& source) {
  if (!source.is_object()) {
    throw std::invalid_argument("sensor offset source is not a JSON object");
  }
  for (const auto address : kSensorOffsetAddresses) {
    const std::string key(address);
    const auto entry = source.find(key);
    if (entry == source.end()) {
      throw std::out_of_range("sensor offset source has no entry for " + key);
    }
    if (!entry->is_object()) {
      throw std::invalid_argument("sensor offset entry of " + key + " is not a JSON object");
    }
    const auto angle = entry->find("angle");
    if (angle == entry->end()) {
      throw std::out_of_range("sensor offset entry of " + key + " has no \"angle\"");
    }
    if (!is_offset_value(*angle)) {
      throw std::invalid_argument("sensor offset angle of " + key + " is not a number");
    }
    target[key] = *angle;
  }
}

SensorOffsetDict empty_target() {
  SensorOffsetDict target = SensorOffsetDict::object();
  for (const auto address : kSensorOffsetAddresses) target[std::string(address)] = nullptr;
  return target;
}

}  // namespace

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

const std::filesystem::path& origin_sensor_offset_file_path() {
  static const std::filesystem::path path = home_directory() / kAbsAngleRelativePath;
  return path;
}

std::optional<SensorOffsetDict> load_sensor_offset_dict() {
  return load_sensor_offset_dict(home_directory() / kAbsAngleRelativePath);
}

std::optional<SensorOffsetDict> load_sensor_offset_dict(const std::filesystem::path& source) {
  SensorOffsetDict offsets = empty_target();
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) {
    Logger::instance().print_warning(std::string(kNotFound));
    return std::nullopt;
  }
  nlohmann::ordered_json parsed;
  try {
    parsed = parse_file(source);
  } catch (const nlohmann::json::parse_error&) {
    Logger::instance().print_info(std::string("Error: JSONDecodeError"));
    return std::nullopt;
  }
  fill_angles(offsets, parsed);
  return offsets;
}

void load_sensor_offset() {
  load_sensor_offset(origin_sensor_offset_file_path(), kTargetSensorOffsetFilePath);
}

void load_sensor_offset(const std::filesystem::path& source, const std::filesystem::path& target) {
  Logger::instance().print_info(std::string("Loading origin sensor offset file at path: "),
                                source.string());
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) {
    Logger::instance().print_warning(std::string(kNotFound));
    return;
  }
  const nlohmann::ordered_json origin = parse_file(source);
  Logger::instance().print_info("Origin sensor offset loaded: " + base::json_dumps(origin, 4));
  SensorOffsetDict offsets = empty_target();
  fill_angles(offsets, origin);
  Logger::instance().print_info("Target sensor offset updated: " + base::json_dumps(offsets, 4));
  Logger::instance().print_info(std::string("Saving target sensor offset file at path: "),
                                target.string());
  write_sensor_offset_file(target, offsets);
}

std::string sensor_offset_json_text(const SensorOffsetDict& offsets) {
  if (!offsets.is_object()) throw std::invalid_argument("sensor offsets must be a JSON object");
  for (const auto& [address, value] : offsets.items()) {
    if (!is_offset_value(value)) {
      throw std::invalid_argument("sensor offset of " + address + " is not a number");
    }
  }
  return base::json_dumps(offsets, 4);
}

void write_sensor_offset_file(const std::filesystem::path& path, const SensorOffsetDict& offsets) {
  const std::string text = sensor_offset_json_text(offsets);
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
  const auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
  };
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    written += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename makes it the calibration.
  if (::fsync(fd) != 0) fail("cannot sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + path.string());
  }
  // Make the rename itself durable; a folder that cannot be opened only loses that guarantee.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

SensorOffsetDict read_sensor_offset_file(const std::filesystem::path& path) {
  SensorOffsetDict offsets = parse_file(path);
  if (!offsets.is_object()) {
    throw std::invalid_argument(path.string() + " is not a JSON object");
  }
  for (const auto& [address, value] : offsets.items()) {
    if (!is_offset_value(value)) {
      throw std::invalid_argument(path.string() + ": offset of " + address + " is not a number");
    }
  }
  return offsets;
}

}  // namespace velmora_qvx::tools
