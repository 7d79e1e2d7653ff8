/*
 * Runs a robot in the simulator from a constant table and a set of control models. The constructor
 * sizes the frame's fields from the table, and install_models must follow before the loop starts,
 * since the hooks use the models unchecked. In each step the task hook picks the model in charge,
 * the algorithm hook writes joint_pd_control_target, and the output hook turns that target into
 * motor commands. The recorder then reads the same fields together with the policy's copies of its
 * inputs. Tasks are handled as positions in the tasks list and are resolved to table rows through
 * their values.
 */
#include "velmora_qvx/webots/sim_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_core/webots/pd_output_stage.hpp"

namespace velmora_qvx::webots {

using velmora_core::FlagState;
using velmora_core::FunctionResult;
using velmora_core::webots::PdTables;
using velmora_core::webots::WebotsJoystickType;

namespace {

// Returns the position of the first STAND row, not its enumeration value, because task_selected
// and task_assigned are positions. A table without such a row is refused during construction.
int stand_position(const BridgeTable& bridge_table) {
  for (std::size_t i = 0; i < bridge_table.tasks.size(); ++i) {
    if (bridge_table.tasks[i].kind == BridgeTaskKind::STAND) return static_cast<int>(i);
  }
  throw std::invalid_argument(fmt::format("{} has no STAND task", bridge_table.enumeration));
}

// Copies `from` into `to` without allocating; the lengths must agree.
void copy_joint_vector(std::span<const double> from, Eigen::VectorXd& to, const char* what) {
  // The span's unsigned length is cast to Eigen's signed index type so that the comparison is
  // between like types. The check comes before the copy, so a mismatch leaves the destination
  // unchanged.
  if (static_cast<Eigen::Index>(from.size()) != to.size()) {
    throw std::runtime_error(
        fmt::format("{} has {} entries, the bridge has {} joints", what, from.size(), to.size()));
  }
  std::copy(from.begin(), from.end(), to.data());
}

// The result is a view, not a copy: it is valid only while the vector lives and keeps its storage,
// so it must not be held across a resize.
std::span<const double> span_of(const Eigen::VectorXd& v) {
  return {v.data(), static_cast<std::size_t>(v.size())};
}

// Copies the first N entries of an indexable vector into a fixed array. The caller must pass at
// least N entries, as the length is not compared here.
template <std::size_t N, class V>
std::array<double, N> array_of(const V& v) {
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = v[static_cast<Eigen::Index>(i)];
  return out;
}

}  // namespace

//---- free helpers --------------------------------------------------------------------------------

std::array<double, 3> stick_command(const std::array<double, 2>& left,
                                    const std::array<double, 2>& right,
                                    const std::array<double, 3>& scale) {
  // With left {0.5, -1.0}, right {0.2, 0.0} and scale {1.5, 0.5, 1.0} the command is {1.5, -0.25,
  // -0.2}. The second entry of the right stick is not used.
  return {-left[1] * scale[0], -left[0] * scale[1], -right[0] * scale[2]};
}

int policy_decimation(int policy_period_ms, int sim_dt_ms, const char* bridge) {
  // Zero and negative steps are refused here too, which keeps the division below defined.
  if (sim_dt_ms <= 0 || sim_dt_ms > policy_period_ms) {
    throw std::invalid_argument(fmt::format(
        "{}: a simulator step of {} ms is longer than the walking policy's period of {} ms; "
        "steps of 1 to {} ms work",
        bridge, sim_dt_ms, policy_period_ms, policy_period_ms));
  }
  // Integer division drops the remainder: a 20 ms period gives 4 at a 5 ms step, but 3 at a 6 ms
  // step, which is 18 ms between policy steps. The check above guarantees at least 1.
  return policy_period_ms / sim_dt_ms;
}

// Models are appended in row order, so a task's walker number indexes both the table's walkers and
// the returned vector. A table without walker rows never calls the factory and yields an empty
// vector.
std::vector<std::unique_ptr<BridgeWalkingModel>> build_walkers(const BridgeTable& bridge_table,
                                                               const WalkerFactory& factory,
                                                               double dt, int decimation) {
  std::vector<std::unique_ptr<BridgeWalkingModel>> walkers;
  for (std::size_t slot = 0; slot < bridge_table.walkers.size(); ++slot) {
    auto walker = factory(WalkerRequest{&bridge_table, static_cast<int>(slot), dt, decimation});
    if (!walker) {
      throw std::invalid_argument(fmt::format("{}: no model was built for {}",
                                              bridge_table.robot_name,
                                              bridge_table.walkers[slot].field));
    }
    walkers.push_back(std::move(walker));
  }
  return walkers;
}

// The exception comes from calling the returned factory, not from creating it. A bridge without
// walker rows can therefore hold this factory and still be built.
WalkerFactory no_trained_walker() {
  return [](const WalkerRequest& request) -> std::unique_ptr<BridgeWalkingModel> {
    throw std::invalid_argument(fmt::format(
        "{}: the walker behind {} is not part of this system yet; give the bridge a walker "
        "(velmora-sim: --stand-in-networks)",
        request.bridge_table->robot_name,
        request.bridge_table->walkers[static_cast<std::size_t>(request.slot)].field));
  };
}

// nearbyint follows the current rounding mode, which by default sends halves to the even
// neighbour: 0.0625 becomes 62.5, then 62, then 0.062. The float overload does the same work in
// single precision.
double round3(double x) { return std::nearbyint(x * 1000.0) / 1000.0; }
float round3(float x) { return std::nearbyint(x * 1000.0f) / 1000.0f; }

//---- construction --------------------------------------------------------------------------------

SimBridge::SimBridge(const BridgeTable& bridge_table, double sim_dt_ms,
                     std::shared_ptr<SimBackend> simulator)
    : WebotsRobot(sim_dt_ms, std::move(simulator)), bridge_table_(&bridge_table) {
  joystick.type = WebotsJoystickType::PS5;
  robot_name = bridge_table.robot_name;
  base_target_height = bridge_table.base_target_height;
  num_of_legs = 2;

  // The joint count fixes the length of every per-joint field below; the output stage and the
  // recorder index these vectors together and rely on equal lengths and the same joint order.
  const int n = static_cast<int>(bridge_table.joints.size());
  num_of_links = n;
  num_of_joints = n;
  num_of_joint_position_sensors = n;
  joint_pd_control_kp.resize(n);
  joint_pd_control_kd.resize(n);
  joint_pd_control_max.resize(n);
  joint_pd_control_min.resize(n);
  for (int i = 0; i < n; ++i) {
    const BridgeJointRow& row = bridge_table.joints[static_cast<std::size_t>(i)];
    links_name.emplace_back(row.link);
    joints_name.emplace_back(row.motor);
    joint_position_sensors_name.push_back(std::string(row.motor) + "_sensor");
    joint_pd_control_kp[i] = row.kp;
    joint_pd_control_kd[i] = row.kd;
    joint_pd_control_max[i] = row.limit;
    // The bounds are symmetric: a limit of 50 allows torques from -50 to 50.
    joint_pd_control_min[i] = -row.limit;
  }
  joints_kp.assign(static_cast<std::size_t>(n), 0.0);
  joints_ki.assign(static_cast<std::size_t>(n), 0.0);
  joints_kd.assign(static_cast<std::size_t>(n), 0.0);
  num_of_imus = num_of_gyros = num_of_accelerometers = 1;
  imus_name = {"inertial unit"};
  gyros_name = {"gyro"};
  accelerometers_name = {"accelerometer"};

  tasks.clear();
  // tasks holds enumeration values, while task_selected and task_assigned hold positions in this
  // list. task_row converts from one to the other.
  for (const auto& task : bridge_table.tasks) tasks.push_back(task.value);
  task_selected = task_assigned = stand_position(bridge_table);
  // Starting with equal values means the initial STAND is not seen as a task change, so enter_task
  // does not run for it. before_control_loop puts the stand model in charge instead.
  task_assigned_last = task_assigned;

  base_measured_quat_to_world_buffer_length = 10;
  base_measured_rpy_vel_to_self_buffer_length = 10;
  joint_measured_velocity_value_buffer_length = 10;
  joint_measured_velocity_value_avg = Eigen::VectorXd::Zero(n);

  joint_pd_control_target = Eigen::VectorXd::Zero(n);
  joint_pd_control_output = Eigen::VectorXd::Zero(n);
  joint_pd_control_target_delay = 0;
  joint_pd_control_target_buffer.assign(1, Eigen::VectorXd::Zero(n));
  joint_pd_control_target_to_sim = Eigen::VectorXd::Zero(n);

  flag_record = FlagState::CLEAR;
  record_tick = 0;
  record_start = 0;
  record_length = 5000;

  walker_run_count.assign(bridge_table.walkers.size(), 0);
  // The longest row holds the count, two measured vectors and one policy copy. With 29 joints that
  // is 1 + 3 * 29 = 88 values, so building rows does not reallocate.
  record_row_.reserve(1 + 3 * static_cast<std::size_t>(n));
  // Replaceable sink for console lines; an empty function silences them, see write_line.
  console = [](const std::string& line) { fmt::print("{}\n", line); };
}

// Takes ownership of the models. All checks come before the move, so a throw leaves the models
// held so far as they were.
void SimBridge::install_models(BridgeModels models) {
  const std::size_t n = bridge_table_->joints.size();
  // The null test must stay first, since the second half dereferences the stand model.
  if (!models.stand || models.stand->joint_target_position.size() != n) {
    throw std::invalid_argument(
        fmt::format("{}: the stand model must drive the bridge's {} joints", robot_name, n));
  }
  // Equal counts let a walker slot index the table's rows and the models alike, as walk_step does
  // without a bounds check on either.
  if (models.walkers.size() != bridge_table_->walkers.size()) {
    throw std::invalid_argument(fmt::format("{}: {} walking models for {} walking tasks",
                                            robot_name, models.walkers.size(),
                                            bridge_table_->walkers.size()));
  }
  for (std::size_t slot = 0; slot < models.walkers.size(); ++slot) {
    if (!models.walkers[slot]) {
      throw std::invalid_argument(
          fmt::format("{}: no model for {}", robot_name, bridge_table_->walkers[slot].field));
    }
  }
  models_ = std::move(models);
  // Room for one target per joint is set aside before the loop starts, so filling the vector in
  // place need not grow it.
  walk_output_.joint_targets.reserve(n);
}

//---- tasks
//----------------------------------------------------------------------------------------

const BridgeTaskRow& SimBridge::task_row(int index) const {
  // A negative index turns into a very large unsigned number, so at() rejects it like one past the
  // end. The row is then found by value, so the list may differ in order from the table.
  const int value = tasks.at(static_cast<std::size_t>(index));
  for (const auto& row : bridge_table_->tasks) {
    if (row.value == value) return row;
  }
  throw std::out_of_range(
      fmt::format("{} has no member of value {}", bridge_table_->enumeration, value));
}

std::string SimBridge::task_text(int index) const {
  return fmt::format("{}.{}", bridge_table_->enumeration, task_row(index).member);
}

// Returns a position in tasks, fit for task_assigned, and not the enumeration value. If tasks
// holds a value the table lacks, the lookup throws instead of skipping it.
std::optional<int> SimBridge::task_index(std::string_view member) const {
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (task_row(static_cast<int>(i)).member == member) return static_cast<int>(i);
  }
  return std::nullopt;
}

void SimBridge::write_line(const std::string& line) {
  if (console) console(line);
}

//---- hooks -------------------------------------------------------------------------------------

void SimBridge::before_control_loop() {
  WebotsRobot::before_control_loop();
  // The initial task is assigned without passing through enter_task, and the output stage throws
  // when no model is in charge, so the pointer is set before the first step.
  task_algorithm_model = models_.stand.get();
}

void SimBridge::control_loop_update_joystick_state_print_selected_task() {
  WebotsRobot::control_loop_update_joystick_state_print_selected_task();
  write_line("task_selected =  " + task_text(task_selected));
}

void SimBridge::control_loop_update_joystick_state_print_assigned_task() {
  WebotsRobot::control_loop_update_joystick_state_print_assigned_task();
  write_line("task_assigned =  " + task_text(task_assigned));
}

void SimBridge::command_motors_to_zero() {
  for (auto& motor : joints) motor.setPosition(0.0);
}

// Acts once per task change. IDLE leaves task_algorithm_model on the previous model, which the PD
// output stage does not read because it returns early in that task.
void SimBridge::enter_task(int index) {
  const BridgeTaskRow& task = task_row(index);
  write_line(fmt::format("Info: robot task {}", task.member));
  switch (task.kind) {
    case BridgeTaskKind::IDLE:
      command_motors_to_zero();
      break;
    case BridgeTaskKind::STAND:
      command_motors_to_zero();
      task_algorithm_model = models_.stand.get();
      break;
    case BridgeTaskKind::WALK:
      // The pointer refers to the algorithm inside a model owned by models_, so it stays valid
      // only as long as that model does. A WALK row left at the default walker of -1 makes at()
      // throw.
      task_algorithm_model =
          &models_.walkers.at(static_cast<std::size_t>(task.walker))->algorithm();
      if (task.starts_recording) flag_record = FlagState::SET;
      break;
  }
}

void SimBridge::control_loop_update_task_state() {
  // The comparison uses enumeration values, so two positions holding the same value count as one
  // task. It has to run before set_task_assigned, which is called on every step, changed or not.
  if (task_row(task_assigned).value != task_row(task_assigned_last).value) {
    enter_task(task_assigned);
  }
  set_task_assigned(task_assigned);
}

void SimBridge::control_loop_algorithm() {
  const BridgeTaskRow& task = task_row(task_assigned);
  switch (task.kind) {
    case BridgeTaskKind::IDLE:
      // The target keeps its last value while idle, and the next walking policy receives it as
      // init_output.
      return;
    case BridgeTaskKind::STAND: {
      // Bound by reference, so the choice between averaged and raw velocities copies nothing.
      const Eigen::VectorXd& velocity = bridge_table_->stand_velocity == StandVelocity::AVERAGED
                                            ? joint_measured_velocity_value_avg
                                            : joint_measured_velocity_value;
      const velmora_core::StandMeasurement in{span_of(joint_measured_position_value),
                                              span_of(velocity)};
      // A failed run throws before the copy, so joint_pd_control_target still holds the previous
      // step's target.
      if (models_.stand->run(in, stand_command_) != FunctionResult::SUCCESS) {
        throw std::runtime_error("the stand model failed (see the log)");
      }
      copy_joint_vector(models_.stand->output_joint_position, joint_pd_control_target,
                        "the stand model's output");
      return;
    }
    case BridgeTaskKind::WALK:
      walk_step(task);
      return;
  }
}

void SimBridge::walk_step(const BridgeTaskRow& task) {
  const auto slot = static_cast<std::size_t>(task.walker);
  const BridgeWalkerRow& row = bridge_table_->walkers[slot];
  // A reference, so the increments below persist in walker_run_count.
  long long& count = walker_run_count.at(slot);
  // With run_decimation 4 the policy runs at counts 0, 4 and 8, and the steps between keep the
  // last target. The count is not reset by a task change: leaving at 6 means two skipped steps
  // after returning before the policy runs at 8. The divisor must not be 0.
  if (count % row.run_decimation != 0) {
    ++count;
    return;
  }
  BridgeWalkingModel& model = *models_.walkers[slot];
  // The sticks are sampled only on steps that call the policy, so last_commands holds its value
  // through skipped steps.
  last_commands = stick_command(joystick_axis_left_value, joystick_axis_right_value,
                                row.command_scale ? *row.command_scale : model.command_maximum());
  if (row.walk_gait_phase_ratio) model.use_walk_gait_phase_ratio();

  // The observation noise of the bridges has a deviation of 0.0: the policy sees the measured
  // values, and no random number is drawn (a draw would only move a generator).
  velmora_core::WalkMeasurement& m = walk_input_.measurement;
  // Clearing the measurement first leaves the fields that a case below does not fill at their
  // defaults, not at values from an earlier step or another walker.
  m = velmora_core::WalkMeasurement{};
  m.commands = last_commands;
  // The policy sees the target in force before this call, because the new one is copied in only
  // after run returns.
  m.init_output = span_of(joint_pd_control_target);
  m.joint_measured_position_urdf = span_of(joint_measured_position_value);
  walk_input_.with_linear_velocity = row.with_linear_velocity;
  switch (row.observations) {
    case WalkObservations::IMU_QUAT_BASE_RATES:
      m.base_measured_quat_to_world = array_of<4>(imu_measured_quat_to_world);
      // Without this option the linear velocity stays at its default, and with_linear_velocity,
      // set above, tells the model so.
      if (row.with_linear_velocity) {
        m.base_measured_xyz_vel_to_self = array_of<3>(base_measured_xyz_vel_to_self);
      }
      m.base_measured_rpy_vel_to_self = array_of<3>(base_measured_rpy_vel_to_self);
      m.joint_measured_velocity_urdf = span_of(joint_measured_velocity_value);
      break;
    case WalkObservations::BASE_QUAT_GYRO_RATES:
      m.base_measured_quat_to_world = array_of<4>(base_measured_quat_to_world);
      // The rates come from the gyro here, whereas the other two cases use the base rates.
      m.base_measured_rpy_vel_to_self = array_of<3>(gyro_measured_rpy_vel_to_self);
      m.joint_measured_velocity_urdf = span_of(joint_measured_velocity_value);
      break;
    // Orientation, base rates and joint velocities are the averaged fields, while base position,
    // linear velocity and joint positions are the unaveraged ones.
    case WalkObservations::AVERAGED_WITH_BASE_POSITION:
      m.base_measured_xyz_to_world = array_of<3>(base_measured_xyz_to_world);
      m.base_measured_quat_to_world = array_of<4>(base_measured_quat_to_world_avg);
      m.base_measured_xyz_vel_to_self = array_of<3>(base_measured_xyz_vel_to_self);
      m.base_measured_rpy_vel_to_self = array_of<3>(base_measured_rpy_vel_to_self_avg);
      m.joint_measured_velocity_urdf = span_of(joint_measured_velocity_value_avg);
      break;
  }
  // A member buffer is refilled on each call, so its storage is reused once it has grown; a row
  // with 0 heights gives an empty list.
  heights_.assign(static_cast<std::size_t>(row.surround_heights), 0.0);
  walk_input_.measured_surround_heights = heights_;

  if (model.run(walk_input_, walk_output_) != FunctionResult::SUCCESS) {
    throw std::runtime_error(fmt::format("{} failed (see the log)", row.field));
  }
  // Checked before anything is copied out, so a missing estimate leaves the target, the gains and
  // the stored encoder values unchanged.
  if (row.encoder_outputs && (!walk_output_.encoder_output || !walk_output_.encoder_output_raw)) {
    throw std::runtime_error(fmt::format("{} returned no encoder estimate", row.field));
  }
  copy_joint_vector(walk_output_.joint_targets, joint_pd_control_target, row.field);
  if (row.encoder_outputs) {
    encoder_output = walk_output_.encoder_output;
    encoder_output_raw = walk_output_.encoder_output_raw;
  }
  // Overwrites the gains loaded from the table, and the output hook of this same step already uses
  // them. They stay in joint_pd_control_kp and joint_pd_control_kd after the walking task ends.
  if (row.copy_gains) {
    const auto& algorithm = model.algorithm();
    copy_joint_vector(algorithm.pd_control_kp_real_robot, joint_pd_control_kp,
                      "the policy's pd_control_kp_real_robot");
    copy_joint_vector(algorithm.pd_control_kd_real_robot, joint_pd_control_kd,
                      "the policy's pd_control_kd_real_robot");
  }
  // Reached only when the whole call succeeded; each failure above throws and leaves the count as
  // it was.
  ++count;
}

void SimBridge::control_loop_output() {
  if (bridge_table_->output == BridgeOutput::FRAME) {
    WebotsRobot::control_loop_output();
    return;
  }
  // The history keeps its length; the simulator is handed the target of this step.
  shift_target_delay_line();
  joint_pd_control_target_to_sim = joint_pd_control_target;
  // The return comes after the target history has been shifted, so the history advances in IDLE
  // too, while the motors keep the zero position commanded by enter_task.
  if (task_row(task_assigned).kind == BridgeTaskKind::IDLE) return;

  // The order is kp, kd, lower bound, upper bound; swapping the last two would still compile,
  // since they have the same type.
  const PdTables tables{joint_pd_control_kp, joint_pd_control_kd, joint_pd_control_min,
                        joint_pd_control_max};
  // The learned model replaces the PD law but gets the same target, measurements and tables.
  // joint_pd_control_output must not be cleared beforehand, because the model may read the
  // previous step's torques from it.
  if (actuator_torque_model) {
    actuator_torque_model->torques(joint_pd_control_target_to_sim, joint_measured_position_value,
                                   joint_measured_velocity_value, tables, joint_pd_control_output);
  } else {
    velmora_core::webots::pd_torque(joint_pd_control_target_to_sim, joint_measured_position_value,
                                    joint_measured_velocity_value, tables, joint_pd_control_output);
  }
  // Clipping follows both branches, so learned torques are held to the table's bounds just like
  // those of the PD law.
  velmora_core::webots::clip_torque(tables, joint_pd_control_output);

  if (task_algorithm_model == nullptr) throw std::logic_error("no control model is in charge");
  const auto& model = *task_algorithm_model;
  const auto is_set = velmora_core::AlgorithmBase::flag_set;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    // Applies when the table allows it, the PD position flag is set and the plain position flag is
    // clear. If both flags are set, the joint is left to the position command below, unless its
    // torque flag is set as well.
    const bool pd_position_only = bridge_table_->pd_position_flag_drives_torque &&
                                  is_set(model.flag_joint_pd_position_control, i) &&
                                  !is_set(model.flag_joint_position_control, i);
    if (is_set(model.flag_joint_pd_torque_control, i) || pd_position_only) {
      joints[i].setTorque(joint_pd_control_output[k]);
    }
    // A separate test, not an else: a joint with both the torque and the position flag receives
    // both commands, torque first.
    if (is_set(model.flag_joint_position_control, i)) {
      joints[i].setPosition(joint_pd_control_target_to_sim[k]);
    }
  }
}

void SimBridge::control_loop_record_stack() {
  // Rows are written only for tables with the recorder enabled and only during a walking task, so
  // the tables have no entries for standing or idle steps.
  if (!bridge_table_->recorder) return;
  const BridgeTaskRow& task = task_row(task_assigned);
  if (task.kind != BridgeTaskKind::WALK) return;
  // Points to the inputs kept by the model from its last run. On steps where the bridge skips the
  // policy, the recorded policy columns therefore repeat older values next to fresh measurements.
  const WalkPolicyInputs* copy =
      models_.walkers.at(static_cast<std::size_t>(task.walker))->last_inputs();
  // These are missing until a policy that returns encoder estimates has run, so a recorder table
  // needs encoder_outputs set on its walker rows.
  if (copy == nullptr || !encoder_output || !encoder_output_raw) {
    throw std::runtime_error("the recorder needs a walking policy that has run");
  }
  const auto n = static_cast<std::size_t>(num_of_joints);
  // The length check keeps the columns of each row aligned by joint and the row within its
  // reserved size.
  if (copy->joint_measured_position.size() != n || copy->joint_measured_velocity.size() != n) {
    throw std::runtime_error("the walking policy's input copies do not fit the bridge");
  }
  // First column of every row: the steps since recording began, so tick 120 with a start of 100
  // gives 20.
  const double count = static_cast<double>(record_tick - record_start);
  const auto& e = *encoder_output;
  const auto& raw = *encoder_output_raw;

  // Rows are built in a buffer of the longest row (1 + 3N) kept for the bridge's life.
  std::vector<double>& row = record_row_;
  // Builds a row as the count, then each measured vector in the order given, then the policy's
  // copy if there is one. assign drops the old content but keeps the capacity, and the row must be
  // appended before the next call overwrites it.
  const auto joint_row = [&](std::initializer_list<const Eigen::VectorXd*> measured,
                             const std::vector<float>* policy_copy) {
    row.assign(1, count);
    for (const Eigen::VectorXd* v : measured) {
      for (Eigen::Index i = 0; i < v->size(); ++i) row.push_back(round3((*v)[i]));
    }
    if (policy_copy) {
      // Rounded in single precision first and widened afterwards, so the stored double is the
      // nearest float to the three-decimal value.
      for (float x : *policy_copy) row.push_back(static_cast<double>(round3(x)));
    }
  };
  // Columns are count, measured positions, commanded targets and the policy's positions: 1 + 3N
  // values, or 7 for two joints.
  joint_row({&joint_measured_position_value, &joint_pd_control_target_to_sim},
            &copy->joint_measured_position);
  record_joint_position_buffer.append(row);
  joint_row({&joint_measured_velocity_value}, &copy->joint_measured_velocity);
  record_joint_velocity_buffer.append(row);
  // No policy copy exists for torques, so the row has 1 + 2N values: measured, then commanded
  // after clipping.
  joint_row({&joint_measured_torque_value, &joint_pd_control_output}, nullptr);
  record_joint_torque_buffer.append(row);

  // The order must match axes 0, 1 and 2. Each row holds the count, the measurement, the encoder
  // estimate, its raw form and the policy's input; unlike the joint rows, these values are not
  // rounded.
  velmora_core::webots::RecordTable* velocity_tables[3] = {
      &record_base_x_vel_buffer, &record_base_y_vel_buffer, &record_base_z_vel_buffer};
  for (int k = 0; k < 3; ++k) {
    velocity_tables[k]->append({count, base_measured_xyz_vel_to_self[k], e[k], raw[k],
                                static_cast<double>(copy->base_xyz_vel_to_self[k])});
  }
  velmora_core::webots::RecordTable* rate_tables[3] = {
      &record_base_roll_vel_buffer, &record_base_pitch_vel_buffer, &record_base_yaw_vel_buffer};
  // Angular rates have no encoder estimate, so these rows have three columns instead of five.
  for (int k = 0; k < 3; ++k) {
    rate_tables[k]->append({count, base_measured_rpy_vel_to_self[k],
                            static_cast<double>(copy->base_rpy_vel_to_self[k])});
  }
  // Entry 3 of the encoder arrays goes with the base height, after the three velocities in entries
  // 0 to 2.
  record_base_z_buffer.append({count, base_measured_xyz_to_world[2], e[3], raw[3],
                               static_cast<double>(copy->base_xyz_to_world[2])});
  velmora_core::webots::RecordTable* quat_tables[4] = {
      &record_base_quat_x_buffer, &record_base_quat_y_buffer, &record_base_quat_z_buffer,
      &record_base_quat_w_buffer};
  // The tables are listed in x, y, z, w order, so the scalar part must be at index 3 of both
  // quaternions.
  for (int k = 0; k < 4; ++k) {
    quat_tables[k]->append(
        {count, base_measured_quat_to_world[k], static_cast<double>(copy->base_quat_to_world[k])});
  }
}

}  // namespace velmora_qvx::webots
