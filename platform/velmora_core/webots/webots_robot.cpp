/*
 * Runs the control loop of the simulator robot frame. start() checks the settings, looks up the
 * devices and sizes the buffers once; each step() then reads the devices, applies the gamepad,
 * calls the task and algorithm hooks, commands the motors, calls the record hook and advances the
 * simulator last. A cycle therefore works on the state the previous step reached, and its commands
 * act in the simulator step that ends it. Exceptions thrown in start() or step() end in fail(),
 * after which the robot no longer runs. The record tables can be written out as CSV files at the
 * end.
 */
#include "velmora_core/webots/webots_robot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <Eigen/Geometry>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_core::webots {

namespace {

int checked_sim_dt(double sim_dt) {
  // The floor test refuses fractions, so 2.0 passes and 2.5 throws. The upper bound protects the
  // cast below, as converting a double outside the range of int is undefined.
  if (!std::isfinite(sim_dt) || sim_dt <= 0.0 || std::floor(sim_dt) != sim_dt ||
      sim_dt > static_cast<double>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument(
        fmt::format("sim_dt must be a positive whole number of milliseconds, not {}", sim_dt));
  }
  return static_cast<int>(sim_dt);
}

std::shared_ptr<SimBackend> require_simulator(std::shared_ptr<SimBackend> simulator) {
  // Runs in the constructor's initialiser list, so a null back-end throws before the constructor
  // body uses the pointer.
  if (!simulator) throw std::logic_error("no simulator is connected");
  return simulator;
}

// Sizes a per-joint vector: an empty one becomes `fill` of length n; another length throws.
void size_joint_vector(Eigen::VectorXd& v, int n, double fill, const char* name) {
  if (v.size() == 0) {
    v = Eigen::VectorXd::Constant(n, fill);
  } else if (v.size() != n) {
    throw std::invalid_argument(
        fmt::format("{} has {} entries, num_of_joints is {}", name, v.size(), n));
  }
}

void check_count(int count, std::size_t names, const char* what) {
  // The sign is tested first because a negative count would wrap to a huge size in the cast.
  if (count < 0 || static_cast<std::size_t>(count) != names) {
    throw std::invalid_argument(
        fmt::format("num_of_{} is {} but {} names are given", what, count, names));
  }
}

}  // namespace

// Takes the back-end that is connected at this moment; a connection made later does not change the
// robot's simulator.
WebotsRobot::WebotsRobot(double sim_dt) : WebotsRobot(sim_dt, connected_simulator()) {}

WebotsRobot::WebotsRobot(double sim_dt_ms, std::shared_ptr<SimBackend> simulator)
    : sim_dt(checked_sim_dt(sim_dt_ms)), simulator_(require_simulator(std::move(simulator))) {
  if (!simulator_->accepts_step(sim_dt)) {
    throw std::invalid_argument(fmt::format(
        "sim_dt {} ms is not a whole multiple of the physics step ({} ms) of the world of {}",
        sim_dt, simulator_->physics_step_ms(), simulator_->robot_name()));
  }
}

WebotsRobot::~WebotsRobot() = default;

//---- loop --------------------------------------------------------------------------------------

bool WebotsRobot::fail(const char* where, const std::string& what) {
  // Nothing here clears this flag again, so start() and step() keep returning false after one
  // failure. The return value is always false, which lets callers leave with "return fail(...)".
  failed_ = true;
  last_error_ = fmt::format("{}: {}", where, what);
  // The message may quote a world file or a device name: escaped and bounded in the log.
  Logger::instance().print_error("simulation stopped:", velmora_qvx::base::log_text(last_error_));
  return false;
}

// Throws at the first setting that does not fit, and start() turns that into the stored error. The
// counts are checked before anything is looked up or sized, because the later loops index several
// of these lists with one common index.
void WebotsRobot::prepare() {
  SimBackend& sim = *simulator_;
  check_count(num_of_joints, joints_name.size(), "joints");
  check_count(num_of_joint_position_sensors, joint_position_sensors_name.size(),
              "joint_position_sensors");
  check_count(num_of_links, links_name.size(), "links");
  check_count(num_of_imus, imus_name.size(), "imus");
  check_count(num_of_gyros, gyros_name.size(), "gyros");
  check_count(num_of_accelerometers, accelerometers_name.size(), "accelerometers");
  // The state update reads the sensor and the joint of the same index together, so the two lists
  // must have equal length and should name the joints in the same order.
  if (num_of_joint_position_sensors != num_of_joints) {
    throw std::invalid_argument("every joint needs one position sensor");
  }
  if (tasks.empty()) throw std::invalid_argument("tasks is empty");
  const auto in_tasks = [&](int v) { return v >= 0 && static_cast<std::size_t>(v) < tasks.size(); };
  // The numbers are positions in tasks, not task values; control_loop_output uses task_assigned as
  // an index.
  if (!in_tasks(task_selected) || !in_tasks(task_assigned) || !in_tasks(task_assigned_last)) {
    throw std::invalid_argument("a task number is not a position of tasks");
  }
  const auto missing = [&](const std::string& kind, const std::string& name) {
    return std::invalid_argument(
        fmt::format("the world of {} has no {} named '{}'", sim.robot_name(), kind, name));
  };

  joints.clear();
  for (const auto& name : joints_name) {
    // The handle stores the index and a plain pointer to the back-end, so the back-end has to live
    // as long as the handles.
    const auto index = sim.find_motor(name);
    if (!index) throw missing("motor", name);
    joints.emplace_back(&sim, *index, name);
  }
  joint_position_sensors.clear();
  for (const auto& name : joint_position_sensors_name) {
    const auto index = sim.find_position_sensor(name);
    if (!index) throw missing("position sensor", name);
    joint_position_sensors.emplace_back(&sim, *index, name);
  }
  links.clear();
  for (const auto& name : links_name) {
    const auto index = sim.find_link(name);
    if (!index) throw missing("link", name);
    links.push_back({*index, name});
  }
  imus.clear();
  for (const auto& name : imus_name) {
    if (!sim.has_inertial_unit(name)) throw missing("inertial unit", name);
    imus.emplace_back(&sim, name);
  }
  gyros.clear();
  for (const auto& name : gyros_name) {
    if (!sim.has_gyro(name)) throw missing("gyro", name);
    gyros.emplace_back(&sim, name);
  }
  accelerometers.clear();
  for (const auto& name : accelerometers_name) {
    if (!sim.has_accelerometer(name)) throw missing("accelerometer", name);
    accelerometers.emplace_back(&sim, name);
  }

  const int n = num_of_joints;
  joint_position_sensor_value = Eigen::VectorXd::Zero(n);
  joint_measured_position_value = Eigen::VectorXd::Zero(n);
  joint_measured_velocity_value = Eigen::VectorXd::Zero(n);
  joint_measured_torque_value = Eigen::VectorXd::Zero(n);
  joint_measured_velocity_value_avg = Eigen::VectorXd::Zero(n);
  previous_positions_ = Eigen::VectorXd::Zero(n);
  // Makes the first cycle report zero velocity instead of a jump from the zeros above to the real
  // position.
  have_previous_positions_ = false;

  for (int length :
       {base_measured_quat_to_world_buffer_length, base_measured_rpy_vel_to_self_buffer_length,
        joint_measured_velocity_value_buffer_length}) {
    if (length <= 0) throw std::invalid_argument("an averaging buffer length must be positive");
  }
  base_measured_quat_to_world_buffer.reset(base_measured_quat_to_world_buffer_length);
  base_measured_rpy_vel_to_self_buffer.reset(base_measured_rpy_vel_to_self_buffer_length, 3);
  joint_measured_velocity_value_buffer.reset(joint_measured_velocity_value_buffer_length, n);

  // Vectors the caller left empty get defaults: gains and targets 0, the torque bounds infinite,
  // which means no limit. Vectors already filled are kept if their length fits.
  size_joint_vector(joint_pd_control_target, n, 0.0, "joint_pd_control_target");
  size_joint_vector(joint_pd_control_output, n, 0.0, "joint_pd_control_output");
  size_joint_vector(joint_pd_control_kp, n, 0.0, "joint_pd_control_kp");
  size_joint_vector(joint_pd_control_kd, n, 0.0, "joint_pd_control_kd");
  size_joint_vector(joint_pd_control_max, n, std::numeric_limits<double>::infinity(),
                    "joint_pd_control_max");
  size_joint_vector(joint_pd_control_min, n, -std::numeric_limits<double>::infinity(),
                    "joint_pd_control_min");
  joint_pd_control_target_to_sim = Eigen::VectorXd::Zero(n);
  if (joint_pd_control_target_delay < 0) {
    throw std::invalid_argument("joint_pd_control_target_delay must not be negative");
  }
  // A delay of 2 cycles needs 3 slots, the newest target and the two before it. With delay 0 the
  // single slot is both front and back, so a target passes through at once.
  const auto depth = static_cast<std::size_t>(joint_pd_control_target_delay) + 1;
  if (joint_pd_control_target_buffer.empty()) {
    joint_pd_control_target_buffer.assign(depth, Eigen::VectorXd::Zero(n));
  }
  // A buffer filled by the caller is kept and supplies the targets of the first cycles, but it
  // must have exactly this depth.
  if (joint_pd_control_target_buffer.size() != depth) {
    throw std::invalid_argument("joint_pd_control_target_buffer must hold delay + 1 vectors");
  }
  for (auto& v : joint_pd_control_target_buffer) {
    size_joint_vector(v, n, 0.0, "joint_pd_control_target_buffer entry");
  }

  if (record_length <= 0) throw std::invalid_argument("record_length must be positive");
  for (RecordTable* table : record_tables()) table->reset(static_cast<std::size_t>(record_length));
  record_tick = 0;
  record_start = 0;
  // A flag that is already set at the start is thus not taken for a change in the first step, and
  // record_start stays 0.
  previous_flag_record_ = flag_record;
}

bool WebotsRobot::start() {
  // Tested before started_, since a robot can fail after it has started and must then not report
  // success.
  if (failed_) return false;
  if (started_) return true;
  try {
    prepare();
  } catch (const std::exception& e) {
    return fail("start", e.what());
  }
  // Set before the hook runs, so a hook that calls start() gets true back instead of preparing and
  // entering the hook again.
  started_ = true;
  try {
    before_control_loop();
  } catch (const std::exception& e) {
    return fail("before_control_loop", e.what());
  }
  return true;
}

bool WebotsRobot::step() {
  // The first step prepares the robot if the caller has not; on later steps this costs two flag
  // tests.
  if (!start()) return false;
  // Names the stage under way, so that the handler below can say where an exception came from.
  const char* where = "reading the devices";
  try {
    control_loop_update_robot_state();
    where = "gamepad update";
    // Buttons are applied before the task and algorithm hooks, so a newly assigned task takes
    // effect in the same cycle.
    control_loop_update_joystick_state();
    where = "control_loop_update_task_state";
    control_loop_update_task_state();
    where = "control_loop_algorithm";
    control_loop_algorithm();
    where = "control_loop_output";
    control_loop_output();
    // Only the change to SET moves record_start, not each cycle in which the flag is set. If the
    // algorithm sets it in tick 120, record_start becomes 120 before the record hook of that tick
    // runs.
    if (flag_record == FlagState::SET && previous_flag_record_ != FlagState::SET) {
      record_start = record_tick;
    }
    previous_flag_record_ = flag_record;
    where = "control_loop_record_stack";
    control_loop_record_stack();
    where = "simulator step";
    simulator_->step(sim_dt);
  } catch (const std::exception& e) {
    return fail(where, e.what());
  }
  // The counters move only after the whole cycle has succeeded; a failed cycle is not counted.
  ++record_tick;
  ++steps_done_;
  return true;
}

RunResult WebotsRobot::run(std::int64_t max_steps) {
  // Clears a request left from an earlier run so that run() can be called again; a stop requested
  // before this line has no effect.
  stop_requested_.store(false);
  const std::int64_t first = steps_done_;
  bool ok = start();
  // A negative max_steps runs until a stop or a failure, and 0 only starts the robot. steps_done_
  // counts across runs, hence the difference to first. A stop is noticed between steps, not within
  // one.
  while (ok && !stop_requested_.load() && (max_steps < 0 || steps_done_ - first < max_steps)) {
    ok = step();
  }
  return {steps_done_ - first, ok, ok ? std::string() : last_error_};
}

//---- hooks -------------------------------------------------------------------------------------

void WebotsRobot::before_control_loop() {}
void WebotsRobot::control_loop_update_joystick_state_print_selected_task() {}
void WebotsRobot::control_loop_update_joystick_state_print_assigned_task() {}
// task_assigned_last holds the former task until this call, so an override can compare the two
// first to notice a change of task.
void WebotsRobot::control_loop_update_task_state() { set_task_assigned(task_assigned); }
void WebotsRobot::control_loop_algorithm() {}
void WebotsRobot::control_loop_record_stack() {}

void WebotsRobot::shift_target_delay_line() {
  // Slot 0 is the oldest target; the newest goes in at the back.
  auto& line = joint_pd_control_target_buffer;
  // The swaps move the oldest vector to the back, where the new target overwrites it, without
  // copying the others. With delay 2, slots A, B, C and a new target D become B, C, D, and B goes
  // to the simulator.
  for (std::size_t k = 0; k + 1 < line.size(); ++k) line[k].swap(line[k + 1]);
  line.back() = joint_pd_control_target;
  joint_pd_control_target_to_sim = line.front();
}

void WebotsRobot::control_loop_output() {
  // Comes before the idle test, so the line keeps moving in the idle task and holds no outdated
  // targets when another task begins.
  shift_target_delay_line();
  // In the idle task the motors keep what entering it commanded (every joint to 0).
  if (tasks.at(static_cast<std::size_t>(task_assigned)) == value_of(WebotsRobotTask::IDLE)) return;
  const PdTables tables{joint_pd_control_kp, joint_pd_control_kd, joint_pd_control_min,
                        joint_pd_control_max};
  // The delayed target is set against the position and velocity measured in this cycle.
  pd_torque(joint_pd_control_target_to_sim, joint_measured_position_value,
            joint_measured_velocity_value, tables, joint_pd_control_output);
  clip_torque(tables, joint_pd_control_output);
  using velmora_core::AlgorithmBase;
  const AlgorithmBase* model = task_algorithm_model;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    // Without an algorithm model every joint is driven by torque; with one, its flags decide joint
    // by joint.
    if (model == nullptr || AlgorithmBase::flag_set(model->flag_joint_pd_torque_control, i)) {
      joints[i].setTorque(joint_pd_control_output[k]);
    }
    // Comes after the torque command because the last command before a step decides the motor's
    // mode: with both flags set, the position servo wins. The available torque is the smaller side
    // of the bounds, so a maximum of 50 and a minimum of -40 give 40, and it is never below 0.
    if (model != nullptr && AlgorithmBase::flag_set(model->flag_joint_position_control, i)) {
      // The servo may push no harder than the PD torque could: the joint's bound of the table.
      joints[i].setAvailableTorque(
          std::max(0.0, std::min(joint_pd_control_max[k], -joint_pd_control_min[k])));
      joints[i].setPosition(joint_pd_control_target_to_sim[k]);
    }
  }
}

// Sends the delayed targets to the position servos of all joints, whatever the task, the gains and
// the model's flags say. It shifts the delay line itself, so calling it together with
// control_loop_output in one cycle would halve the delay's effect in time.
void WebotsRobot::control_loop_output_position_servos() {
  shift_target_delay_line();
  for (std::size_t i = 0; i < joints.size(); ++i) {
    joints[i].setPosition(joint_pd_control_target_to_sim[static_cast<Eigen::Index>(i)]);
  }
}

void WebotsRobot::set_task_assigned(int index) { task_assigned_last = index; }

//---- the frame's own steps ---------------------------------------------------------------------

void WebotsRobot::control_loop_update_robot_state() {
  const double dt = sim_dt / 1000.0;
  for (std::size_t i = 0; i < joint_position_sensors.size(); ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    const double q = joint_position_sensors[i].getValue();
    joint_position_sensor_value[k] = q;
    joint_measured_position_value[k] = q;
    // Difference of two readings over one frame step: from 0.010 to 0.012 rad in 2 ms gives 1
    // rad/s.
    joint_measured_velocity_value[k] =
        have_previous_positions_ ? (q - previous_positions_[k]) / dt : 0.0;
    previous_positions_[k] = q;
    joint_measured_torque_value[k] = joints[i].getTorqueFeedback();
  }
  have_previous_positions_ = true;

  // Only the first inertial unit feeds the base orientation; without one, the quaternion keeps the
  // value it had.
  if (!imus.empty()) {
    const auto q = imus.front().getQuaternion();
    imu_measured_quat_to_world = {q[0], q[1], q[2], q[3]};
    base_measured_quat_to_world = imu_measured_quat_to_world;
  }
  const double x = base_measured_quat_to_world[0], y = base_measured_quat_to_world[1],
               z = base_measured_quat_to_world[2], w = base_measured_quat_to_world[3];
  // Roll, pitch and yaw of the quaternion. Rounding can push the sine of the pitch slightly past
  // 1, where asin would return NaN, hence the clamp. For x = y = 0 and z = w = 0.7071 the yaw is
  // atan2(1, 0), a quarter turn.
  base_measured_rpy_to_world = {std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y)),
                                std::asin(std::clamp(2.0 * (w * y - z * x), -1.0, 1.0)),
                                std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z))};
  if (!gyros.empty()) {
    const auto g = gyros.front().getValues();
    gyro_measured_rpy_vel_to_self = {g[0], g[1], g[2]};
    base_measured_rpy_vel_to_self = gyro_measured_rpy_vel_to_self;
  }

  // Ground truth of the base, as a supervisor reads it; the velocity turned into the base frame.
  const auto p = simulator_->base_position_world();
  base_measured_xyz_to_world = {p[0], p[1], p[2]};
  const auto v = simulator_->base_linear_velocity_world();
  // Eigen's constructor takes w first, while the stored order is x, y, z, w.
  const Eigen::Quaterniond orientation(w, x, y, z);
  // The conjugate of a unit quaternion is its inverse and so turns world into base axes. With the
  // base yawed a quarter turn to the left, a world velocity of (0, 1, 0) becomes (1, 0, 0),
  // straight ahead.
  base_measured_xyz_vel_to_self =
      orientation.normalized().conjugate() * Eigen::Vector3d(v[0], v[1], v[2]);

  // Each value is pushed before the mean is taken, so the averages include the current cycle.
  base_measured_quat_to_world_buffer.push(base_measured_quat_to_world);
  base_measured_quat_to_world_buffer.mean(base_measured_quat_to_world_avg);
  base_measured_rpy_vel_to_self_buffer.push(base_measured_rpy_vel_to_self);
  base_measured_rpy_vel_to_self_buffer.mean(base_measured_rpy_vel_to_self_avg);
  joint_measured_velocity_value_buffer.push(joint_measured_velocity_value);
  joint_measured_velocity_value_buffer.mean(joint_measured_velocity_value_avg);
}

void WebotsRobot::control_loop_update_joystick_state() {
  const JoystickReading reading = joystick.read();
  joystick_axis_left_value = reading.axis_left;
  joystick_axis_right_value = reading.axis_right;
  if (joystick.type != WebotsJoystickType::PS5) return;
  const int last = static_cast<int>(tasks.size()) - 1;
  const int selected_before = task_selected;
  const int assigned_before = task_assigned;
  // Presses are applied in their order: with task 1 selected, "r1" followed by "cross" assigns
  // task 2 within one update, if there is one.
  for (const auto& button : reading.pressed) {
    if (button == "r1") {
      task_selected = std::min(task_selected + 1, last);
    } else if (button == "l1") {
      task_selected = std::max(task_selected - 1, 0);
    } else if (button == "cross") {
      task_assigned = task_selected;
    } else if (button == "circle") {
      task_selected = 0;
      task_assigned = 0;
    }
  }
  // The print hooks run at most once per update and only on a net change; "r1" followed by "l1"
  // from a middle position prints nothing.
  if (task_selected != selected_before) control_loop_update_joystick_state_print_selected_task();
  if (task_assigned != assigned_before) control_loop_update_joystick_state_print_assigned_task();
}

//---- recording ---------------------------------------------------------------------------------

std::array<RecordTable*, 14> WebotsRobot::record_tables() {
  return {&record_joint_position_buffer, &record_joint_velocity_buffer, &record_joint_torque_buffer,
          &record_base_x_vel_buffer,     &record_base_y_vel_buffer,     &record_base_z_vel_buffer,
          &record_base_roll_vel_buffer,  &record_base_pitch_vel_buffer, &record_base_yaw_vel_buffer,
          &record_base_z_buffer,         &record_base_quat_x_buffer,    &record_base_quat_y_buffer,
          &record_base_quat_z_buffer,    &record_base_quat_w_buffer};
}

std::array<const RecordTable*, 14> WebotsRobot::record_tables() const {
  // Reuses the list of the other overload; the pointers become const again in the copy, and no
  // table is changed on the way.
  auto tables = const_cast<WebotsRobot*>(this)->record_tables();
  std::array<const RecordTable*, 14> out{};
  std::copy(tables.begin(), tables.end(), out.begin());
  return out;
}

std::vector<std::filesystem::path> WebotsRobot::write_record_tables(
    const std::filesystem::path& folder) const {
  std::vector<std::filesystem::path> written;
  const auto tables = record_tables();
  // A run that recorded nothing leaves no folder behind.
  if (std::all_of(tables.begin(), tables.end(), [](const RecordTable* t) { return t->empty(); })) {
    return written;
  }
  std::error_code ec;
  // A folder that already exists is no error, so a second call can write into the same one.
  std::filesystem::create_directories(folder, ec);
  if (ec)
    throw std::runtime_error(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  for (const RecordTable* table : tables) {
    // Empty tables get no file, so the returned list names only files that were written.
    if (table->empty()) continue;
    const auto file = folder / (table->name() + ".csv");
    table->write_csv(file);
    written.push_back(file);
  }
  return written;
}

}  // namespace velmora_core::webots
