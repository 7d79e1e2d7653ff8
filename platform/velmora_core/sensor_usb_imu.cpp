/*
 * Supplies inertial readings by polling a source that is passed in or picked from the device name,
 * and computes a simulated reading from a single quaternion. A sensor keeps the source it got at
 * construction, so a factory installed later affects only sensors built after it. upload() copies
 * a whole reading into the public fields or leaves them all as they were. Simulated sources are
 * shared by name, so a state or mounting set through one holder shows in every reader of that
 * name.
 */
#include "velmora_core/sensor_usb_imu.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"

namespace velmora_core {

namespace {
constexpr double kDegPerRad = 180.0 / std::numbers::pi;

// Built on first use, so a factory can be registered during another file's static initialisation
// whatever the order of the two.
std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
SensorUSBIMUHipnuc::SourceFactory& factory() {
  static SensorUSBIMUHipnuc::SourceFactory f;
  return f;
}

std::shared_ptr<ImuSource> open_source(const std::string& usb) {
  {
    // The factory runs with this lock held, and the mutex is not recursive: a factory must not
    // call set_source_factory or build a sensor without a source.
    std::lock_guard lock(factory_mutex());
    if (factory()) {
      // A null result is no error: the name falls through to the simulated choice below.
      if (auto source = factory()(usb)) return source;
    }
  }
  const bool simulated =
      usb.rfind("sim", 0) == 0 || gl_config().parameters().get("sensor_usb_imu.simulated", false);
  return simulated ? SimulatedImuSource::for_device(usb) : nullptr;
}
}  // namespace

std::shared_ptr<SimulatedImuSource> SimulatedImuSource::for_device(const std::string& usb) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<SimulatedImuSource>> sources;
  std::lock_guard lock(mutex);
  // A new name inserts a null pointer, filled on the next line. The map keeps its reference until
  // the program ends, so the state outlives the readers.
  auto& source = sources[usb];
  if (!source) source = std::make_shared<SimulatedImuSource>();
  return source;
}

std::optional<ImuReading> SimulatedImuSource::read() {
  std::lock_guard lock(mutex_);
  if (!available_) return std::nullopt;
  return reading_;
}

void SimulatedImuSource::set_state(std::array<double, 4> q,
                                   std::array<double, 3> angular_velocity_deg_s) {
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // Written as a negation so that NaN fails too; a zero or non-finite quaternion leaves the
  // previous state in place.
  if (!(norm > 0.0) || !std::isfinite(norm)) return;
  for (auto& c : q) c /= norm;
  const auto [x, y, z, w] = q;
  ImuReading r;
  r.quat = q;
  // Roll, pitch, yaw (x, y, z applied in the order z, y, x).
  r.angle[0] = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y)) * kDegPerRad;
  // Rounding can push the sine just past 1, where asin gives NaN. With y = w = 0.7071 it is 1, a
  // pitch of 90 degrees.
  r.angle[1] = std::asin(std::clamp(2.0 * (w * y - z * x), -1.0, 1.0)) * kDegPerRad;
  r.angle[2] = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z)) * kDegPerRad;
  r.angular_velocity = angular_velocity_deg_s;
  // At rest the sensor feels +1 g along the world's up axis, seen in its own frame: R^T * z.
  r.acceleration = {2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y)};
  std::lock_guard lock(mutex_);
  aligned_ = r;
  reading_ = mounting_ ? mounting_(aligned_) : aligned_;
}

void SimulatedImuSource::set_mounting(ImuMounting mounting) {
  std::lock_guard lock(mutex_);
  mounting_ = std::move(mounting);
  // Starts from the aligned reading, so a new mounting replaces the old one instead of adding to
  // it. The mounting runs under mutex_ and must not call back into this source.
  reading_ = mounting_ ? mounting_(aligned_) : aligned_;
}

void SimulatedImuSource::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

SensorUSBIMUHipnuc::SensorUSBIMUHipnuc(std::string usb_, std::shared_ptr<ImuSource> source)
    : usb(std::move(usb_)), source_(source ? std::move(source) : open_source(usb)) {}

FunctionResult SensorUSBIMUHipnuc::upload() {
  const auto reading = source_ ? source_->read() : std::nullopt;
  if (!reading) {
    // One warning per outage: the flag stays set until a reading succeeds.
    if (!warned_) {
      Logger::instance().print_warning("IMU", usb, source_ ? "has no reading" : "has no source");
      warned_ = true;
    }
    return FunctionResult::FAIL;
  }
  warned_ = false;
  measured_quat = reading->quat;
  measured_angle = reading->angle;
  measured_angular_velocity = reading->angular_velocity;
  measured_acceleration = reading->acceleration;
  return FunctionResult::SUCCESS;
}

void SensorUSBIMUHipnuc::mount_if_simulated(ImuMounting mounting) {
  if (const auto simulated = std::dynamic_pointer_cast<SimulatedImuSource>(source_)) {
    simulated->set_mounting(std::move(mounting));
  }
}

void SensorUSBIMUHipnuc::set_source_factory(SourceFactory f) {
  std::lock_guard lock(factory_mutex());
  factory() = std::move(f);
}

}  // namespace velmora_core
