// The simulator behind the simulator robot frame: what a physics engine (or a stand-in without
// physics) offers the frame's devices, and the process's connection to it.
//
// A back-end holds one robot in one world. Devices are looked up by name once, when the frame
// starts; afterwards every per-step call works on the indices the look-up returned.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora_core::webots {

// How a motor is driven in the coming step. The last command given to a motor before the step
// decides its mode.
enum class MotorMode : int { POSITION = 0, TORQUE = 1 };

struct MotorLimits {
  double min_position;  // rad
  double max_position;  // rad
  double max_torque;    // N·m
};

class SimBackend {
 public:
  virtual ~SimBackend() = default;

  // ---- identity ----
  virtual std::string robot_name() const = 0;
  // The world's physics step in ms: a frame step must be a positive whole multiple of it.
  virtual int physics_step_ms() const = 0;
  // Whether one frame step of `sim_dt_ms` milliseconds can be run by this world.
  bool accepts_step(int sim_dt_ms) const;

  // ---- device look-up (nullopt: no device of that name) ----
  virtual std::optional<int> find_motor(const std::string& name) const = 0;
  // Position sensors are found under their own names (the motor's name and "_sensor").
  virtual std::optional<int> find_position_sensor(const std::string& name) const = 0;
  virtual std::optional<int> find_link(const std::string& name) const = 0;
  virtual bool has_inertial_unit(const std::string& name) const = 0;
  virtual bool has_gyro(const std::string& name) const = 0;
  virtual bool has_accelerometer(const std::string& name) const = 0;
  // Every motor name the world offers, in the model's joint order (one name per joint).
  virtual std::vector<std::string> motor_names() const = 0;

  // ---- motors ----
  // Called every tick: no allocation, no blocking, no I/O.
  virtual void set_position(int motor, double position_rad) = 0;
  virtual void set_torque(int motor, double torque_nm) = 0;
  // The torque the motor may deliver from the next step on, in either mode (N·m, at most its
  // torque limit; the limit until set). Called every tick: no allocation, no blocking, no I/O.
  virtual void set_available_torque(int motor, double torque_nm) = 0;
  virtual double available_torque(int motor) const = 0;
  virtual MotorMode motor_mode(int motor) const = 0;
  virtual MotorLimits motor_limits(int motor) const = 0;
  // Torque the motor applied in the last step (N·m).
  virtual double torque_feedback(int motor) const = 0;

  // ---- sensors (values after the last step) ----
  virtual double position_sensor_value(int sensor) const = 0;          // rad
  virtual std::array<double, 4> inertial_unit_quaternion() const = 0;  // x, y, z, w
  virtual std::array<double, 3> gyro_values() const = 0;               // rad/s, base frame
  virtual std::array<double, 3> accelerometer_values() const = 0;      // m/s², base frame

  // ---- ground truth (a supervisor's view of the base) ----
  virtual std::array<double, 3> base_position_world() const = 0;         // m
  virtual std::array<double, 3> base_linear_velocity_world() const = 0;  // m/s

  // ---- time ----
  // Advances the world by `ms` milliseconds (a multiple of the physics step).
  // Called every tick: no allocation, no blocking, no I/O.
  virtual void step(int ms) = 0;
  virtual double time_s() const = 0;
};

// The simulator the process is connected to, which a frame built without an explicit back-end
// uses (a controller connects to the running simulator the same way). Tests and programs connect
// with a `SimulatorConnection` for as long as it lives.
std::shared_ptr<SimBackend> connected_simulator();

class SimulatorConnection {
 public:
  explicit SimulatorConnection(std::shared_ptr<SimBackend> backend);
  ~SimulatorConnection();
  SimulatorConnection(const SimulatorConnection&) = delete;
  SimulatorConnection& operator=(const SimulatorConnection&) = delete;

 private:
  std::shared_ptr<SimBackend> previous_;
};

}  // namespace velmora_core::webots
