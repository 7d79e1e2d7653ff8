// The simulation bridge engine: one class behind every bridge of the system (WebotsQV1,
// WebotsQV2, WebotsQVMini1, WebotsQVTiny1, WebotsQV1Simple, WebotsQV1LowerLimb, WebotsQV1Nohla,
// WebotsQV1Nowhla), each a named variant that hands the engine its table (`BridgeTable`) and its
// control models. The engine is the frame's hooks:
//
//   before_control_loop        the stand model in charge
//   print hooks                "task_selected = " / "task_assigned = ", blank, Enum.MEMBER
//   task state                 on entering a task: "Info: robot task MEMBER", every motor to
//                              position 0 (IDLE, STAND), the task's model in charge, recording on
//                              (the nowhla learned tasks); then set_task_assigned
//   algorithm                  STAND: the stand model, every step; a walking task: the stick
//                              command, the observations of the variant, the policy (every step,
//                              or every `run_decimation`-th step of the task), its gains copied
//                              where the variant does so; IDLE: nothing
//   output                     the frame's own output step (stand-only bridges: the model's drive
//                              flags, its position servos bounded by the table's torque bounds),
//                              or the bridge's PD stage with the model's drive flags (walking
//                              bridges), optionally with learned actuator networks (nowhla)
//   record                     the nowhla recorder's fourteen rows while a learned task runs
//
// Every control model is built once, with the simulator's step as its period, and is never
// rebuilt or restarted by a task change: each resumes where it was.
//
// Errors: a model that fails or a table that does not fit throws from the hook; the frame then
// stops the run and reports it. Construction checks `sim_dt` against what the models can run.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_core/webots/pd_output_stage.hpp"
#include "velmora_core/webots/webots_robot.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"
#include "velmora_qvx/webots/bridge_walking_model.hpp"

namespace velmora_qvx::webots {

using velmora_core::webots::SimBackend;
using velmora_core::webots::WebotsRobot;

//---- the table of a bridge ---------------------------------------------------------------------

// One joint: the motor's device name (its sensor is the name and "_sensor"), the link it moves,
// the output stage's gains and torque bound (N·m; the lower bound is its negative).
struct BridgeJointRow {
  const char* motor;
  const char* link;
  double kp;  // N·m/rad
  double kd;  // N·m·s/rad
  double limit;
};

enum class BridgeTaskKind { IDLE, STAND, WALK };

// One task, in the order of `tasks`: its enumeration member and value, what it runs and, for a
// walking task, the slot of its policy in `BridgeModels::walkers`.
struct BridgeTaskRow {
  const char* member;
  int value;
  BridgeTaskKind kind;
  int walker = -1;
  bool starts_recording = false;
};

// Where a walking task's observations come from (the frame's fields).
enum class WalkObservations {
  // IMU quaternion, [base linear velocity], base rates, joint positions and raw velocities
  // (simple and lower-limb bridges).
  IMU_QUAT_BASE_RATES,
  // Base quaternion, gyro rates, joint positions and raw velocities; no base position or linear
  // velocity (nohla bridge).
  BASE_QUAT_GYRO_RATES,
  // Base position, averaged quaternion, base linear velocity, averaged base rates, joint
  // positions and averaged velocities (nowhla bridge).
  AVERAGED_WITH_BASE_POSITION,
};

// One walking task's policy call.
struct BridgeWalkerRow {
  const char* field;  // the bridge's name of the model, e.g. "rl_airtime_algorithm_model"
  WalkObservations observations;
  bool with_linear_velocity = false;
  // Command per unit of stick: fixed scales, or (empty) the policy's command range maxima.
  std::optional<std::array<double, 3>> command_scale{};
  bool copy_gains = false;  // the policy's gains become the output stage's every walking step
  // Steps of the task per policy call, counted by the bridge (1: the policy is called every
  // step and decimates itself).
  int run_decimation = 1;
  int surround_heights = 0;  // flat-ground heights passed (zeros), 0 for none
  bool walk_gait_phase_ratio = false;
  bool encoder_outputs = false;  // the call returns the encoder estimate
};

enum class StandVelocity { AVERAGED, RAW };

enum class BridgeOutput {
  FRAME,     // the frame's own output step (the model's drive flags; servos bounded by the table)
  PD_FLAGS,  // the bridge's PD stage, commands as the model's torque and position flags ask
};

struct BridgeTable {
  const char* enumeration;  // printed name of the task enumeration, e.g. "WebotsQV1Task"
  const char* robot_name;
  double base_target_height;  // m
  std::span<const BridgeJointRow> joints;
  std::span<const BridgeTaskRow> tasks;
  std::span<const BridgeWalkerRow> walkers;
  StandVelocity stand_velocity = StandVelocity::AVERAGED;
  BridgeOutput output = BridgeOutput::FRAME;
  bool recorder = false;  // the nowhla motion recorder
  // Joints marked only for PD-position drive (the nowhla walkers' flag) are driven by the PD
  // torque; without it such a policy would command no motor at all.
  bool pd_position_flag_drives_torque = false;
};

//---- models ------------------------------------------------------------------------------------

// What a named variant builds for the engine, once: the stand model and one policy per walker
// row (same order).
struct BridgeModels {
  std::unique_ptr<algorithm::StagedStandController> stand;
  std::vector<std::unique_ptr<BridgeWalkingModel>> walkers;
};

// How a variant's policy is to be built: the row, the period between two of its calls (s) and
// the number of calls per policy step it is to keep (1 when the bridge decimates).
struct WalkerRequest {
  const BridgeTable* bridge_table;
  int slot;
  double dt;
  int decimation;
};

// Builds the policy of a walker row. A variant's default builds the trained walker of its body;
// programs and tests give their own (stand-in networks).
using WalkerFactory = std::function<std::unique_ptr<BridgeWalkingModel>(const WalkerRequest&)>;

// A learned torque model in place of the PD law (nowhla's actuator networks): called every
// non-idle output step with the step's target and measurements and the PD tables; writes the
// torques (before the clip) of every joint into `torque`, which holds the torques of the previous
// step on entry.
class ActuatorTorqueModel {
 public:
  virtual ~ActuatorTorqueModel() = default;
  // Called every tick: no allocation, no blocking, no I/O. Throws what its network throws.
  virtual void torques(const Eigen::VectorXd& target, const Eigen::VectorXd& q,
                       const Eigen::VectorXd& qd, const velmora_core::webots::PdTables& tables,
                       Eigen::VectorXd& torque) = 0;
};

//---- the engine ------------------------------------------------------------------------------

class SimBridge : public WebotsRobot {
 public:
  // Builds the record of the table: names, gains, tasks (STAND selected and assigned), buffers.
  // std::invalid_argument when the models do not fit the table.
  SimBridge(const BridgeTable& bridge_table, double sim_dt, std::shared_ptr<SimBackend> simulator);

  const BridgeTable& bridge_table() const { return *bridge_table_; }

  // ---- hooks ----
  void before_control_loop() override;
  void control_loop_update_joystick_state_print_selected_task() override;
  void control_loop_update_joystick_state_print_assigned_task() override;
  void control_loop_update_task_state() override;
  void control_loop_algorithm() override;
  void control_loop_output() override;
  void control_loop_record_stack() override;

  // ---- tasks ----
  // The row of the task at position `index` of `tasks`; std::out_of_range outside.
  const BridgeTaskRow& task_row(int index) const;
  // "WebotsQV1Task.STAND" for the task at position `index`.
  std::string task_text(int index) const;
  // Position in `tasks` of the member named `member`; nullopt when the bridge has none.
  std::optional<int> task_index(std::string_view member) const;

  // ---- models (owned; the frame's `task_algorithm_model` points at one of them) ----
  algorithm::StagedStandController& stand_algorithm_model() { return *models_.stand; }
  BridgeWalkingModel& walking_model(int slot) { return *models_.walkers.at(slot); }

  // ---- walking state ----
  std::vector<long long> walker_run_count;  // per walker row: steps of its task so far
  std::optional<std::array<double, 4>> encoder_output;
  std::optional<std::array<double, 4>> encoder_output_raw;
  // The command of the last walking step (forward m/s, lateral m/s, yaw rad/s).
  std::array<double, 3> last_commands{};

  // Learned torque model of the output stage (nowhla); null: the PD law alone.
  std::unique_ptr<ActuatorTorqueModel> actuator_torque_model;

  // Where the bridge's console lines go (standard output by default); a test may capture them.
  std::function<void(const std::string&)> console;

 protected:
  // The variant hands over its models once, right after construction (before the run starts).
  void install_models(BridgeModels models);

 private:
  void enter_task(int index);
  void walk_step(const BridgeTaskRow& task);
  void command_motors_to_zero();
  void write_line(const std::string& line);

  const BridgeTable* bridge_table_;
  BridgeModels models_;
  velmora_core::StandCommand stand_command_;
  BridgeWalkInput walk_input_;
  BridgeWalkOutput walk_output_;
  std::vector<double> heights_;
  std::vector<double> record_row_;
};

// Builds one policy per walker row of `bridge_table` with `factory`: `dt` s between two calls, each
// keeping `decimation` calls per policy step. std::invalid_argument when the factory returns none.
std::vector<std::unique_ptr<BridgeWalkingModel>> build_walkers(const BridgeTable& bridge_table,
                                                               const WalkerFactory& factory,
                                                               double dt, int decimation);

// A factory for bodies whose trained walkers this system does not hold: it refuses with a
// message that says so (a program gives the bridge a walker factory instead).
WalkerFactory no_trained_walker();

// Command of one walking step: each stick deflection negated and scaled, unclipped:
// forward = -left[1] * scale[0], lateral = -left[0] * scale[1], yaw = -right[0] * scale[2].
std::array<double, 3> stick_command(const std::array<double, 2>& left,
                                    const std::array<double, 2>& right,
                                    const std::array<double, 3>& scale);

// Policy decimation of a simulator step: whole steps in `policy_period_ms`, at least 1.
// std::invalid_argument naming the bridge when `sim_dt_ms` is longer than the period.
int policy_decimation(int policy_period_ms, int sim_dt_ms, const char* bridge);

// numpy's round(x, 3): half to even on the value times 1000.
double round3(double x);
float round3(float x);

}  // namespace velmora_qvx::webots
