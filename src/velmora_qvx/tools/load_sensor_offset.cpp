#include "velmora_qvx/tools/load_sensor_offset.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"
#include "velmora_qvx/tools/zd_tool_logger.hpp"

namespace velmora_qvx::tools {

namespace velmora_works = velmora_qvx::sdk::velmora_works;

namespace {

constexpr std::string_view kNotFound = "Sensor offset file not found. Please check the path!";

// A number the file can hold (JSON has no NaN or infinity, which would be written back as a text
// no reader takes), or null.
bool is_offset_value(const nlohmann::ordered_json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  return v.is_number() || v.is_null();
}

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

// Parses untrusted JSON text: nesting beyond any offset file's is refused before parsing, and a
// number too large for a double (nlohmann reports it apart from syntax errors) is a bad value.
nlohmann::ordered_json parse_json_text(std::string_view text, const std::string& source) {
  if (!velmora_works::json_depth_within(text)) {
    throw std::invalid_argument(source + ": JSON nested deeper than " +
                                std::to_string(velmora_works::kMaxJsonDepth) + " levels");
  }
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    throw std::invalid_argument(source + ": " + e.what());
  }
}

// Parses a file's whole text; a directory or unreadable file is an open error, not a decode one.
// Nesting beyond what any offset file has is refused before parsing, so nothing downstream (the
// printed copy of the source included) recurses over an untrusted depth.
nlohmann::ordered_json parse_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw std::system_error(EISDIR, std::generic_category(), "cannot open " + path.string());
  }
  return parse_json_text(read_text(path), path.string());
}

// absAngle.json is an object of objects, one per encoder address.
void check_origin_shape(const nlohmann::ordered_json& origin, const std::filesystem::path& path) {
  if (!origin.is_object()) {
    throw std::invalid_argument(path.string() + ": sensor offset source is not a JSON object");
  }
  for (const auto& [address, entry] : origin.items()) {
    if (!entry.is_object()) {
      throw std::invalid_argument(path.string() + ": sensor offset entry of " + address +
                                  " is not a JSON object");
    }
  }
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

bool load_sensor_offset() {
  return load_sensor_offset(origin_sensor_offset_file_path(), kTargetSensorOffsetFilePath);
}

bool load_sensor_offset(const std::filesystem::path& source, const std::filesystem::path& target) {
  Logger::instance().print_info(std::string("Loading origin sensor offset file at path: "),
                                source.string());
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) {
    Logger::instance().print_warning(std::string(kNotFound));
    return false;
  }
  const nlohmann::ordered_json origin = parse_file(source);
  check_origin_shape(origin, source);
  Logger::instance().print_info("Origin sensor offset loaded: " + base::json_dumps(origin, 4));
  SensorOffsetDict offsets = empty_target();
  fill_angles(offsets, origin);
  Logger::instance().print_info("Target sensor offset updated: " + base::json_dumps(offsets, 4));
  Logger::instance().print_info(std::string("Saving target sensor offset file at path: "),
                                target.string());
  write_sensor_offset_file(target, offsets);
  return true;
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

namespace {

// Where a write to `path` lands: the file a symbolic link points to (the link stays a link, as it
// would for a plain in-place write), else `path` itself. A link that points nowhere is refused
// rather than creating a file wherever it points.
std::filesystem::path write_destination(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
  const auto resolved = std::filesystem::canonical(path, ec);
  if (ec) {
    throw std::system_error(ec.value(), std::generic_category(),
                            "cannot write " + path.string() + " (a link that points nowhere)");
  }
  return resolved;
}

// Removes the temporary files that writes to `target` left behind when their process was killed
// between making them and the rename ("<name>.tmp.<pid>.<n>"): those of a process that no longer
// runs. A running writer's own (another program's, or this one's) are left alone.
void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string prefix = target.filename().string() + ".tmp.";
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const char* const last = rest.data() + rest.size();
    pid_t pid = 0;
    const auto [after, error] = std::from_chars(rest.data(), last, pid);
    if (error != std::errc() || after == last || *after != '.' || pid <= 0) continue;
    std::uint64_t n = 0;
    const auto [end_of_n, n_error] = std::from_chars(after + 1, last, n);
    if (n_error != std::errc() || end_of_n == after + 1 || end_of_n != last) continue;
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

void write_sensor_offset_file(const std::filesystem::path& path, const SensorOffsetDict& offsets) {
  const std::string text = sensor_offset_json_text(offsets);
  const std::filesystem::path target = write_destination(path);
  // A calibration that exists keeps its permissions (a 0600 file stays private).
  mode_t mode = 0644;
  bool keep_mode = false;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  remove_stale_temporaries(target);
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = target;
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
  const auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
  };
  // A new file gets 0644 less the umask, as open() would have made it.
  if (!keep_mode) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (::fchmod(fd, mode) != 0) fail("cannot write");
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
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + path.string());
  }
  // Make the rename itself durable; a folder that cannot be opened only loses that guarantee.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

SensorOffsetDict read_sensor_offset_file(const std::filesystem::path& path) {
  SensorOffsetDict offsets = parse_file(path);
  check_sensor_offsets(offsets, path.string());
  return offsets;
}

SensorOffsetDict parse_sensor_offset_text(std::string_view text, const std::string& source) {
  SensorOffsetDict offsets = parse_json_text(text, source);
  check_sensor_offsets(offsets, source);
  return offsets;
}

void check_sensor_offsets(const SensorOffsetDict& offsets, const std::string& source) {
  if (!offsets.is_object()) {
    throw std::invalid_argument(source + " is not a JSON object");
  }
  for (const auto& [address, value] : offsets.items()) {
    if (!is_offset_value(value)) {
      throw std::invalid_argument(source + ": offset of " + address + " is not a number");
    }
  }
}

SensorOffsetDict sensor_offsets_from_origin_text(std::string_view text, const std::string& source) {
  const nlohmann::ordered_json origin = parse_json_text(text, source);
  check_origin_shape(origin, source);
  SensorOffsetDict offsets = empty_target();
  fill_angles(offsets, origin);
  return offsets;
}

}  // namespace velmora_qvx::tools
