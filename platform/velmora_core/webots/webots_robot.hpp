// The framework's simulator robot: the frame every simulation bridge derives from.
//
// A bridge is built with the simulator step `sim_dt` (ms), then fills in the body description
// (robot name, device names, task list, gain tables, recording settings) as public fields. The
// frame's loop then finds the devices by name, calls `before_control_loop` once and, every step:
//
//   read the devices          measured arrays, ground truth, 10-sample averages
//   gamepad update            moves task_selected / task_assigned; calls the print hooks on a
//                             change
//   control_loop_update_task_state
//   control_loop_algorithm
//   control_loop_output       (the frame's own: the clipped PD torque towards
//                             joint_pd_control_target, through the delay line, with the bridge's
//                             gain and bound tables; each joint driven as the drive flags of the
//                             model in charge ask: by that torque, by its position servo bounded
//                             by the joint's torque bound, or both)
//   control_loop_record_stack
//   advance the world by sim_dt
//
// A hook that throws stops the run: the error is logged, `run` returns it, no further hook runs.
// The frame never ends the process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_core/predefine.hpp"
#include "velmora_core/webots/pd_output_stage.hpp"
#include "velmora_core/webots/record_table.hpp"
#include "velmora_core/webots/sample_average.hpp"
#include "velmora_core/webots/sim_backend.hpp"
#include "velmora_core/webots/webots_joystick.hpp"

namespace velmora_core::webots {

// The simulator module offers the framework's flag enumeration too.
using velmora_core::FlagState;

// Task numbers of every bridge are positions in its `tasks`; IDLE is always position 0.
enum class WebotsRobotTask : int { IDLE = 0 };

//---- devices, as the controller interface offers them -------------------------------------

class Motor {
 public:
  Motor(SimBackend* backend, int index, std::string name)
      : backend_(backend), index_(index), name_(std::move(name)) {}
  // Position servo target (rad), clamped by the world to the joint's range.
  void setPosition(double position) { backend_->set_position(index_, position); }
  // Torque command (N·m), clamped by the world to the motor's torque limit.
  void setTorque(double torque) { backend_->set_torque(index_, torque); }
  // Torque the motor may deliver, its position servo included (N·m, at most its torque limit).
  void setAvailableTorque(double torque) { backend_->set_available_torque(index_, torque); }
  double getAvailableTorque() const { return backend_->available_torque(index_); }
  double getTorqueFeedback() const { return backend_->torque_feedback(index_); }
  double getMinPosition() const { return backend_->motor_limits(index_).min_position; }
  double getMaxPosition() const { return backend_->motor_limits(index_).max_position; }
  double getMaxTorque() const { return backend_->motor_limits(index_).max_torque; }
  const std::string& getName() const { return name_; }

 private:
  SimBackend* backend_;
  int index_;
  std::string name_;
};

class PositionSensor {
 public:
  PositionSensor(SimBackend* backend, int index, std::string name)
      : backend_(backend), index_(index), name_(std::move(name)) {}
  double getValue() const { return backend_->position_sensor_value(index_); }  // rad
  const std::string& getName() const { return name_; }

 private:
  SimBackend* backend_;
  int index_;
  std::string name_;
};

class InertialUnit {
 public:
  InertialUnit(SimBackend* backend, std::string name) : backend_(backend), name_(std::move(name)) {}
  std::array<double, 4> getQuaternion() const { return backend_->inertial_unit_quaternion(); }
  const std::string& getName() const { return name_; }

 private:
  SimBackend* backend_;
  std::string name_;
};

class Gyro {
 public:
  Gyro(SimBackend* backend, std::string name) : backend_(backend), name_(std::move(name)) {}
  std::array<double, 3> getValues() const { return backend_->gyro_values(); }  // rad/s
  const std::string& getName() const { return name_; }

 private:
  SimBackend* backend_;
  std::string name_;
};

class Accelerometer {
 public:
  Accelerometer(SimBackend* backend, std::string name)
      : backend_(backend), name_(std::move(name)) {}
  std::array<double, 3> getValues() const { return backend_->accelerometer_values(); }  // m/s²
  const std::string& getName() const { return name_; }

 private:
  SimBackend* backend_;
  std::string name_;
};

struct Link {
  int index;
  std::string name;
};

//---- the frame -------------------------------------------------------------------------------

struct RunResult {
  std::int64_t steps = 0;  // steps completed
  bool ok = true;          // false: a hook or the start failed
  std::string error;       // what failed, when !ok
};

class WebotsRobot {
 public:
  // Connects to the process's simulator (`connected_simulator()`); std::logic_error when none
  // is connected. `sim_dt` must be a positive whole number of ms that the world can run (a
  // multiple of its physics step); std::invalid_argument otherwise.
  explicit WebotsRobot(double sim_dt);
  WebotsRobot(double sim_dt, std::shared_ptr<SimBackend> simulator);
  virtual ~WebotsRobot();
  WebotsRobot(const WebotsRobot&) = delete;
  WebotsRobot& operator=(const WebotsRobot&) = delete;

  // ---- loop ----
  // Starts (when not started yet), then steps until `max_steps` steps are done (negative: no
  // limit), `request_stop` is called or something fails.
  RunResult run(std::int64_t max_steps = -1);
  // Finds the devices, sizes the measured arrays, averages and record tables from the body
  // description, and calls `before_control_loop`. False (and `last_error`) on failure.
  bool start();
  // One step (starts first when needed). False once the run has failed.
  bool step();
  // Ends `run` after the current step; safe from another thread or a signal handler.
  void request_stop() { stop_requested_.store(true); }
  bool failed() const { return failed_; }
  const std::string& last_error() const { return last_error_; }
  std::int64_t steps_done() const { return steps_done_; }
  SimBackend& simulator() { return *simulator_; }

  // ---- hooks (the bridges override these) ----
  virtual void before_control_loop();
  virtual void control_loop_update_joystick_state_print_selected_task();
  virtual void control_loop_update_joystick_state_print_assigned_task();
  virtual void control_loop_update_task_state();
  virtual void control_loop_algorithm();
  // The frame's output step: the target of `joint_pd_control_target_delay` steps ago (kept in
  // `joint_pd_control_target_buffer`) is left in `joint_pd_control_target_to_sim`, and the PD
  // torque towards it, clipped to the bridge's bounds (`pd_output_stage`), in
  // `joint_pd_control_output`. Then, joint by joint, as the drive flags of `task_algorithm_model`
  // ask: `flag_joint_pd_torque_control` SET, that torque as a torque command;
  // `flag_joint_position_control` SET, the target to the motor's position servo, whose available
  // torque is the joint's bound (the smaller of `joint_pd_control_max` and
  // -`joint_pd_control_min`); both SET, the torque first. A joint with neither flag keeps its
  // last command; with no model in charge every joint takes the torque. In the idle task
  // (position 0 of `tasks`) nothing is computed and no motor is commanded.
  virtual void control_loop_output();
  // The same delay line, with each target sent to the motor's position servo instead (the world's
  // servo gains hold it): for controllers without gain tables of their own.
  void control_loop_output_position_servos();
  virtual void control_loop_record_stack();

  // Moves the delay line on by one step and leaves its oldest target in
  // `joint_pd_control_target_to_sim`. Called every tick: no allocation.
  void shift_target_delay_line();

  // Records the assignment handled by the task-state step: `task_assigned_last` := `index`.
  void set_task_assigned(int index);

  // ---- the frame's own per-step work (public for tests and tools) ----
  // Reads every device into the measured arrays and pushes the averages.
  void control_loop_update_robot_state();
  // Reads the gamepad, moves the task numbers, calls the print hooks on a change.
  void control_loop_update_joystick_state();

  // Writes each record table that holds rows to `<folder>/<table name>.csv` (atomically per
  // file), making the folder first; with no rows at all, nothing (not even the folder). Returns
  // the files written. Throws std::runtime_error.
  std::vector<std::filesystem::path> write_record_tables(const std::filesystem::path& folder) const;

  // ---- body description (set by the bridge after construction) ----
  int sim_dt = 0;  // ms
  WebotsJoystick joystick;

  std::string robot_name;
  double base_target_height = 0.0;
  int num_of_legs = 0;

  int num_of_links = 0;
  std::vector<Link> links;
  std::vector<std::string> links_name;

  int num_of_joints = 0;
  std::vector<Motor> joints;
  std::vector<std::string> joints_name;
  std::vector<double> joints_kp, joints_ki, joints_kd;

  int num_of_joint_position_sensors = 0;
  std::vector<PositionSensor> joint_position_sensors;
  std::vector<std::string> joint_position_sensors_name;

  int num_of_imus = 0;
  std::vector<InertialUnit> imus;
  std::vector<std::string> imus_name;
  int num_of_gyros = 0;
  std::vector<Gyro> gyros;
  std::vector<std::string> gyros_name;
  int num_of_accelerometers = 0;
  std::vector<Accelerometer> accelerometers;
  std::vector<std::string> accelerometers_name;

  // ---- tasks: numbers are positions in `tasks` (which holds the members' values) ----
  std::vector<int> tasks{value_of(WebotsRobotTask::IDLE)};
  int task_selected = 0;
  int task_assigned = 0;
  int task_assigned_last = 0;

  // ---- measured state, in `joints_name` order; rad, rad/s, N·m, m, m/s ----
  Eigen::VectorXd joint_position_sensor_value;
  Eigen::VectorXd joint_measured_position_value;
  Eigen::VectorXd joint_measured_velocity_value;  // difference of positions over one step
  Eigen::VectorXd joint_measured_torque_value;    // torque each motor applied in the last step
  Eigen::Vector4d imu_measured_quat_to_world{0, 0, 0, 1};                   // x, y, z, w
  Eigen::Vector4d base_measured_quat_to_world{0, 0, 0, 1};                  // x, y, z, w
  Eigen::Vector3d base_measured_rpy_to_world = Eigen::Vector3d::Zero();     // roll, pitch, yaw
  Eigen::Vector3d base_measured_rpy_vel_to_self = Eigen::Vector3d::Zero();  // gyro, base frame
  Eigen::Vector3d gyro_measured_rpy_vel_to_self = Eigen::Vector3d::Zero();
  Eigen::Vector3d base_measured_xyz_vel_to_self = Eigen::Vector3d::Zero();  // ground truth
  Eigen::Vector3d base_measured_xyz_to_world = Eigen::Vector3d::Zero();     // ground truth
  std::array<double, 2> joystick_axis_left_value{};  // [0] sideways, [1] fore-aft (- forward)
  std::array<double, 2> joystick_axis_right_value{};

  // ---- averages over the last `_buffer_length` samples (fixed when the run starts) ----
  int base_measured_quat_to_world_buffer_length = 10;
  QuaternionAverage base_measured_quat_to_world_buffer;
  Eigen::Vector4d base_measured_quat_to_world_avg = Eigen::Vector4d::Zero();
  int base_measured_rpy_vel_to_self_buffer_length = 10;
  SampleAverage base_measured_rpy_vel_to_self_buffer;
  Eigen::Vector3d base_measured_rpy_vel_to_self_avg = Eigen::Vector3d::Zero();
  int joint_measured_velocity_value_buffer_length = 10;
  SampleAverage joint_measured_velocity_value_buffer;
  Eigen::VectorXd joint_measured_velocity_value_avg;

  // ---- output step ----
  // The control model in charge (owned by the bridge); its drive flags steer the output step.
  velmora_core::AlgorithmBase* task_algorithm_model = nullptr;
  Eigen::VectorXd joint_pd_control_target;  // rad; zeros when the bridge leaves it empty
  Eigen::VectorXd joint_pd_control_output;  // N·m; the bridges' own output stages fill it
  std::vector<Eigen::VectorXd> joint_pd_control_target_buffer;  // delay + 1 vectors
  int joint_pd_control_target_delay = 0;
  Eigen::VectorXd joint_pd_control_target_to_sim;  // targets the output step sent
  Eigen::VectorXd joint_pd_control_kp, joint_pd_control_kd;
  Eigen::VectorXd joint_pd_control_max, joint_pd_control_min;

  // ---- recording ----
  FlagState flag_record = FlagState::CLEAR;
  // Steps since the run started; `record_start` is set to it when `flag_record` turns SET, so
  // the first recorded row's step count is 0.
  std::int64_t record_tick = 0;
  std::int64_t record_start = 0;
  int record_length = 5000;  // rows each table keeps (a ring: the newest rows stay)
  RecordTable record_joint_position_buffer{"record_joint_position_buffer"};
  RecordTable record_joint_velocity_buffer{"record_joint_velocity_buffer"};
  RecordTable record_joint_torque_buffer{"record_joint_torque_buffer"};
  RecordTable record_base_x_vel_buffer{"record_base_x_vel_buffer"};
  RecordTable record_base_y_vel_buffer{"record_base_y_vel_buffer"};
  RecordTable record_base_z_vel_buffer{"record_base_z_vel_buffer"};
  RecordTable record_base_roll_vel_buffer{"record_base_roll_vel_buffer"};
  RecordTable record_base_pitch_vel_buffer{"record_base_pitch_vel_buffer"};
  RecordTable record_base_yaw_vel_buffer{"record_base_yaw_vel_buffer"};
  RecordTable record_base_z_buffer{"record_base_z_buffer"};
  RecordTable record_base_quat_x_buffer{"record_base_quat_x_buffer"};
  RecordTable record_base_quat_y_buffer{"record_base_quat_y_buffer"};
  RecordTable record_base_quat_z_buffer{"record_base_quat_z_buffer"};
  RecordTable record_base_quat_w_buffer{"record_base_quat_w_buffer"};

  // The fourteen tables, in their fixed order.
  std::array<RecordTable*, 14> record_tables();
  std::array<const RecordTable*, 14> record_tables() const;

 private:
  void prepare();  // device look-up and sizing; throws
  bool fail(const char* where, const std::string& what);

  std::shared_ptr<SimBackend> simulator_;
  bool started_ = false;
  bool failed_ = false;
  std::string last_error_;
  std::int64_t steps_done_ = 0;
  std::atomic<bool> stop_requested_{false};
  bool have_previous_positions_ = false;
  Eigen::VectorXd previous_positions_;
  FlagState previous_flag_record_ = FlagState::CLEAR;
};

}  // namespace velmora_core::webots
