#include "velmora_core/sensor_zd_vnc.hpp"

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

DeviceLink* SensorZDVNC::link() {
  if (!link_) link_ = HardwareInterface::get().device_link();
  return link_.get();
}

FunctionResult SensorZDVNC::upload() {
  auto* l = link();
  const auto reply = l ? l->request_json(ip, DeviceKind::ENCODER, "GET", "/measured",
                                         nlohmann::json::object(), request_timeout_s)
                       : std::nullopt;
  if (!reply || !reply->is_object() || !reply->contains("radian") ||
      !(*reply)["radian"].is_number()) {
    return FunctionResult::FAIL;
  }
  const double radian = (*reply)["radian"].get<double>();
  if (!std::isfinite(radian) || reduction_ratio == 0.0) return FunctionResult::FAIL;
  measured_angle_raw = radian * 180.0 / std::numbers::pi;
  measured_angle = direction * (measured_angle_raw - sensor_offset) / reduction_ratio;
  has_reading = true;
  return FunctionResult::SUCCESS;
}

double SensorZDVNC::set_home() {
  if (upload() != FunctionResult::SUCCESS) {
    Logger::instance().print_warning(ip, "set_home: no reading, offset unchanged");
    return sensor_offset;
  }
  return set_home_from_reading();
}

double SensorZDVNC::set_home_from_reading() {
  sensor_offset = measured_angle_raw;
  measured_angle = 0.0;
  return sensor_offset;
}

}  // namespace velmora_core
