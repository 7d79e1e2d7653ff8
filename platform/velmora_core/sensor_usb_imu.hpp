// The HiPNUC inertial sensor on USB, read through a source.
//
// Readings (the sensor's own frame): `measured_quat` as [x, y, z, w], `measured_angle` roll,
// pitch, yaw in degrees, `measured_angular_velocity` in degrees per second, and
// `measured_acceleration` in units of standard gravity (a sensor at rest reads +1 along its
// up axis).
//
// Where the readings come from is a source chosen by the device name: a registered factory
// (for a real serial driver), else the simulated source when the name begins with "sim" or the
// configuration sets `sensor_usb_imu.simulated: true`.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velmora_core/predefine.hpp"

namespace velmora_core {

struct ImuReading {
  std::array<double, 4> quat{0.0, 0.0, 0.0, 1.0};     // x, y, z, w
  std::array<double, 3> angle{};                      // roll, pitch, yaw, degrees
  std::array<double, 3> angular_velocity{};           // degrees per second
  std::array<double, 3> acceleration{0.0, 0.0, 1.0};  // g
};

class ImuSource {
 public:
  virtual ~ImuSource() = default;
  // The latest reading, or nullopt when the sensor has none.
  virtual std::optional<ImuReading> read() = 0;
};

// How a sensor sits on the body it measures: the reading it gives when a sensor aligned with
// the body reads `aligned`.
using ImuMounting = std::function<ImuReading(const ImuReading& aligned)>;

// A sensor for desktop runs: still, its body level unless told otherwise, mounted aligned with
// the body unless told otherwise. Thread-safe.
class SimulatedImuSource : public ImuSource {
 public:
  // The one simulated sensor of a device name, shared by every reader of that name.
  static std::shared_ptr<SimulatedImuSource> for_device(const std::string& usb);

  std::optional<ImuReading> read() override;

  // Sets the body's orientation (unit quaternion x, y, z, w; normalised here) and angular
  // velocity; the Euler angles and the gravity reading follow from the orientation, and the
  // mounting turns them into the sensor's reading.
  void set_state(std::array<double, 4> quat_xyzw, std::array<double, 3> angular_velocity_deg_s);
  // Mounts the sensor on its body (null: aligned); the reading follows at once.
  void set_mounting(ImuMounting mounting);
  // Makes the sensor silent (no reading) or live again.
  void set_available(bool available);

 private:
  std::mutex mutex_;
  ImuReading aligned_;  // what a sensor aligned with the body reads
  ImuMounting mounting_;
  ImuReading reading_;
  bool available_ = true;
};

class SensorUSBIMUHipnuc {
 public:
  using SourceFactory = std::function<std::shared_ptr<ImuSource>(const std::string& usb)>;

  explicit SensorUSBIMUHipnuc(std::string usb, std::shared_ptr<ImuSource> source = nullptr);

  const std::string usb;

  std::array<double, 4> measured_quat{0.0, 0.0, 0.0, 1.0};
  std::array<double, 3> measured_angle{};
  std::array<double, 3> measured_angular_velocity{};
  std::array<double, 3> measured_acceleration{};

  // Refreshes the readings; FAIL (readings kept) without a source or a reading.
  FunctionResult upload();
  bool has_source() const { return source_ != nullptr; }

  // Installs the factory that opens real sensors by device name (null to remove it).
  static void set_source_factory(SourceFactory factory);
  // When the sensor is a simulated one, mounts it so (see SimulatedImuSource::set_mounting);
  // a real sensor is mounted by its hardware, and this changes nothing.
  void mount_if_simulated(ImuMounting mounting);

 private:
  std::shared_ptr<ImuSource> source_;
  bool warned_ = false;
};

}  // namespace velmora_core
