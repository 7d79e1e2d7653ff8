/*
 * Polls encoders over a device link, singly or in batches, and turns the radians they report into
 * an angle in degrees. Both paths end in take_reading, which checks a reply before it writes any
 * field, so a failed read keeps the last good angle. Homing only moves the offset in memory;
 * nothing is sent to the encoder.
 */
#include "velmora_core/sensor_zd_vnc.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"

namespace velmora_core {

SensorZDVNC::SensorZDVNC(std::string ip_, double direction_, double reduction_ratio_,
                         double sensor_offset_, std::shared_ptr<DeviceLink> link)
    : ip(std::move(ip_)),
      direction(direction_),
      reduction_ratio(reduction_ratio_),
      sensor_offset(sensor_offset_),
      link_(std::move(link)) {}

// Looks the shared link up at first use rather than at construction. A null result is not
// remembered, so each later call tries again.
DeviceLink* SensorZDVNC::link() {
  if (!link_) link_ = HardwareInterface::get().device_link();
  return link_.get();
}

FunctionResult SensorZDVNC::upload() {
  auto* l = link();
  return take_reading(l ? l->request_json(ip, DeviceKind::ENCODER, "GET", "/measured",
                                          nlohmann::json::object(), request_timeout_s)
                        : std::nullopt);
}

FunctionResult SensorZDVNC::take_reading(const std::optional<nlohmann::json>& reply) {
  if (!reply || !reply->is_object() || !reply->contains("radian") ||
      !(*reply)["radian"].is_number()) {
    return FunctionResult::FAIL;
  }
  const double radian = (*reply)["radian"].get<double>();
  // All checks come before the first write, so the raw and converted angles change together or not
  // at all.
  if (!std::isfinite(radian) || reduction_ratio == 0.0) return FunctionResult::FAIL;
  measured_angle_raw = radian * 180.0 / std::numbers::pi;
  // With a raw angle of 90, offset 30, direction -1 and ratio 2 this gives -1 * 60 / 2 = -30
  // degrees.
  measured_angle = direction * (measured_angle_raw - sensor_offset) / reduction_ratio;
  has_reading = true;
  return FunctionResult::SUCCESS;
}

std::vector<std::size_t> SensorZDVNC::upload_all(
    std::span<const std::shared_ptr<SensorZDVNC>> encoders, int attempts) {
  // Holds slots of `encoders`, while `asked`, `read` and `members` below use positions in this
  // list. For slots {A, empty, B} it is {0, 2}, so position 1 means slot 2. With `attempts` at
  // zero or less it is returned as it stands, without a request.
  std::vector<std::size_t> unread;
  for (std::size_t k = 0; k < encoders.size(); ++k) {
    if (encoders[k]) unread.push_back(k);
  }
  for (int attempt = 0; attempt < attempts && !unread.empty(); ++attempt) {
    // One overlapped request per link (the encoders share the robot's, unless given their own),
    // waiting as long as the slowest of its encoders would alone.
    std::vector<bool> asked(unread.size(), false);
    std::vector<bool> read(unread.size(), false);
    // Each pass takes the first encoder not yet asked and gathers all later ones on the same link,
    // itself included, into one request.
    for (std::size_t first = 0; first < unread.size(); ++first) {
      if (asked[first]) continue;
      DeviceLink* link = encoders[unread[first]]->link();
      std::vector<std::size_t> members;
      std::vector<std::string> ips;
      double timeout_s = 0.0;
      for (std::size_t m = first; m < unread.size(); ++m) {
        SensorZDVNC& e = *encoders[unread[m]];
        if (asked[m] || e.link() != link) continue;
        asked[m] = true;
        members.push_back(m);
        ips.push_back(e.ip);
        timeout_s = std::max(timeout_s, e.request_timeout_s);
      }
      // Its members are already marked as asked but not as read, so they go into the next round,
      // where link() looks again.
      if (!link) continue;  // nothing to ask them through: no reading
      const auto replies =
          link->request_json_all(ips, DeviceKind::ENCODER, "GET", "/measured", timeout_s);
      static const std::optional<nlohmann::json> kNoReply;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // Replies are matched to addresses by position; a list shorter than the request counts the
        // rest as silent.
        const auto& reply = i < replies.size() ? replies[i] : kNoReply;
        read[members[i]] =
            encoders[unread[members[i]]]->take_reading(reply) == FunctionResult::SUCCESS;
      }
    }
    std::vector<std::size_t> still;
    for (std::size_t m = 0; m < unread.size(); ++m) {
      if (!read[m]) still.push_back(unread[m]);
    }
    unread = std::move(still);
  }
  return unread;
}

double SensorZDVNC::set_home() {
  if (upload() != FunctionResult::SUCCESS) {
    Logger::instance().print_warning(ip, "set_home: no reading, offset unchanged");
    return sensor_offset;
  }
  return set_home_from_reading();
}

// Needs an earlier successful upload: before one, the raw angle is its initial 0 and would become
// the offset. The angle is zeroed here because raw minus offset is now 0, which saves another
// read.
double SensorZDVNC::set_home_from_reading() {
  sensor_offset = measured_angle_raw;
  measured_angle = 0.0;
  return sensor_offset;
}

}  // namespace velmora_core
