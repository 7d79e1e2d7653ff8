#pragma once

// The robot server: the process's robot driven by clients over zenoh. It owns the control
// system (brought up on first use), runs its tick at a fixed rate in the thread that calls
// start(), publishes the robot's state every tick and serves joint commands and queries under
// one key namespace.
//
// Threads:
// - the tick runs on the thread that calls start(); the servo-on service runs one more tick on
//   its own thread, and whole ticks are serialised (the robot's tick lock); the impedance
//   mode's hold runs in the loop's ticks only;
// - the two subscriptions run on zenoh's threads and only decode, validate and hand over;
// - every queryable has a worker thread of its own with a short queue, so a slow service (the
//   set-home wait, an inverse-kinematics move) holds neither zenoh's threads, nor the other
//   keys, nor the tick. A service therefore handles one request at a time, which also keeps two
//   plans of one arm from running at once. The one exception is "OFF" on control/enable: it is
//   taken at once on the zenoh thread that receives it, ahead of every "ON" that waits or runs
//   (service_servo_off).
// Locks: `command_lock` guards the command record and its hand-over to the control system,
// `state_lock` guards `states`; neither is re-entrant and the tick never takes the first. A
// holder of `command_lock` may take `state_lock` (a mode change reads the measured posture),
// never the other way round.

#include <Eigen/Core>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmora_core/control_record.hpp"
#include "velmora_core/control_targets.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"
#include "velmora_qvx/sdk/core/messages.hpp"
#include "velmora_qvx/sdk/core/protocol.hpp"
#include "velmora_qvx/sdk/core/utils.hpp"
#include "velmora_qvx/sdk/core/value.hpp"
#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"
#include "velmora_qvx/sdk/server/server_configuration.hpp"
#include "velmora_qvx/sdk/server/service_worker.hpp"
#include "velmora_qvx_client/zenoh_session.hpp"

namespace YAML {
class Node;
}
namespace velmora_core {
class RobotTORVI;
class Hardware;
}  // namespace velmora_core
namespace velmora_qvx::algorithm::qv1 {
class UpbodyImpedanceController;
class ImpedanceServer;
}  // namespace velmora_qvx::algorithm::qv1

namespace velmora_qvx::algorithm::qv1::robot_operation {
class TrajectorySmoother;
class CartesianTrajectoryGenerator;
}  // namespace velmora_qvx::algorithm::qv1::robot_operation

namespace velmora_qvx::sdk {

class Robot;

// The joint command types (ControlInterfaces) and the keys are the protocol's
// (core/protocol.hpp).

// The server's latest joint states, one entry per joint in the robot's joint order.
struct JointsStates {
  std::vector<double> position;  // rad
  std::vector<double> velocity;  // rad/s
  std::vector<double> effort;    // N·m
  std::vector<double> current;   // A

  static JointsStates default_(std::size_t number_of_joint);
  // Copies each argument into the vector of its name, in this order, keeping the vectors. An
  // argument of another length throws std::invalid_argument at its field, the fields before
  // it being copied already.
  void update(std::span<const double> position_, std::span<const double> velocity_,
              std::span<const double> effort_, std::span<const double> current_);
  // "position: [..]\nvelocity: [..]\neffort: [..]\ncurrent: [..]", 3 decimals, fixed point.
  std::string to_string() const;
};

// One flat list of the rows of `matrix`, row after row.
template <class T>
std::vector<T> flatten(const std::vector<std::vector<T>>& matrix) {
  std::vector<T> out;
  for (const auto& row : matrix) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// A joint command the command path refuses before anything is stored.
class CommandRejected : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Settings of a server beyond the constructor's arguments. The defaults are the robot's; the
// configuration file's `robot_server` section may set `listen`, and a program may override it.
struct RobotServerOptions {
  // Endpoints to listen on; empty means the file's `robot_server.listen`, else
  // "tcp/0.0.0.0:7447" (on loopback, "tcp/127.0.0.1:7447", for simulated devices or a file whose
  // device link is on loopback). Each is checked before the session opens (a port in use, a
  // missing protocol): ZenohError "cannot listen on <endpoint>: <reason>".
  std::vector<std::string> listen;
  // The robot's devices are simulated on this machine (a program's --simulate).
  bool simulated_devices = false;
  // Further zenoh settings (key, JSON5 value), applied after the server's own.
  std::vector<velmora_ffi::zenoh::ConfigEntry> zenoh_config;
  // The wait of the set-home and reboot services before they reply (100 steps of 0.1 s).
  std::chrono::milliseconds motor_wait{10000};
  // The pause of close() between stopping the loop and closing the session.
  std::chrono::milliseconds close_pause{1000};
  // Requests waiting for one service; one more is refused with an error reply.
  std::size_t service_queue_limit = 8;
  // Bounds of the planning and kinematics services.
  std::chrono::milliseconds ik_time_limit{5000};
  std::size_t max_trajectory_samples = 12000;  // 60 s at 0.005 s
  // The loop's time: the schedule of its ticks and the rate report's second.
  std::shared_ptr<SteadyClock> clock = monotonic_clock();
  // A failure that repeats on every sample or tick (a client's bad commands, a tick step) is
  // logged when a spell of it starts and when it ends: it ends at the first success this long
  // after its last failure. (A spell of refused gains or modes requests ends at the first one
  // taken instead.)
  std::chrono::milliseconds log_quiet_time{1000};
};

class RobotServer : public velmora_qvx_client::ZenohSession {
 public:
  // `config`: path of the YAML file, checked whole (server_configuration.hpp) before the session
  // opens. Throws VelmoraBaseException "Failed to load robot config." (its cause names the file
  // and the key), "Failed to initialize robot. Please check the urdf path." or "Failed to
  // initialize control system."; ZenohError for a listen endpoint it cannot listen on. With
  // `start` true the constructor runs start() last and returns once the server has been closed.
  explicit RobotServer(const std::string& config, int freq = 400,
                       std::optional<std::string> namespace_ = std::nullopt, bool visualize = false,
                       bool start = true, bool verbose = false, RobotServerOptions options = {});
  ~RobotServer() override;

  //---- framework objects ----
  // The process's control system. This server's first use brings it up for its configuration
  // file: the robot selection builds the robot the file names (once per process).
  velmora_qvx::control_system::ControlSystemQV& control_system();
  // Must be called after control_system is initialized.
  velmora_core::RobotTORVI& robot_interface();
  std::shared_ptr<velmora_core::Hardware> hardware_interface();

  //---- lifecycle ----
  // Runs the tick every 1/freq s in the calling thread until close().
  void start();
  // Servo off, "RobotServer closing...", stops the loop and the services (a request still
  // held is answered with an error), switches every servo off once no tick runs any more and
  // reads each device's servo state back, pauses, closes the session. Any thread, any number
  // of times: a call after one that completed does nothing (the destructor calls it too).
  void close();
  // The actuators (addresses) that did not confirm servo off at the last close(); empty when
  // every one did, or before the first close(). Waits for a close() under way on another thread.
  std::vector<std::string> servo_off_unconfirmed() const;

  //---- tick ----
  // The loop's tick: update_states(), then the impedance mode's hold at this tick's measured
  // posture. Only the loop's thread (or a test or benchmark standing in for it) calls it.
  void _spin();
  // One tick; serialised with every other tick. Errors reach the caller. Under the robot's tick
  // lock: the state update, the task step and the output step, each step's result checked; then
  // the joint states, and outside the tick lock the state published from a snapshot taken
  // after the output step. The kinematic model gets the measured positions; its kinematics are
  // computed when a service asks. The impedance mode's hold is not run: _spin() (the loop's
  // tick) runs it, on its own measurement, so it never runs on two threads at once.
  void update_states();
  // The joint positions the devices read after the call began (degrees, robot order): what servo
  // on holds. A servo on holding the last positions read instead would pull a joint that moved
  // meanwhile back to where it was. They are those of the first state update that reads every
  // device (a reply late for its round counts, as on a loaded host, where every reply may come a
  // few milliseconds after the tick's wait) and succeeds otherwise, its readings answering
  // requests sent a whole update after the call (RobotTORVI::complete_readings_from): a reply
  // owed from before the call may still come in the first update's wait. Looked for every
  // kPostureReadPause: while the loop runs, its own ticks read the devices and nothing here
  // holds it from its period (it never waits longer for a reply than a tick does); when no tick
  // ran since the last look, no loop runs and the look reads the devices itself, as a tick
  // would, under the tick lock. After kPostureReadWindow without one: std::runtime_error "the
  // joint positions could not be read (N reads in 1 s)", followed by ": devices do not answer:
  // <addresses>" when actuators are silent.
  static constexpr std::chrono::milliseconds kPostureReadWindow{1000};
  static constexpr std::chrono::milliseconds kPostureReadPause{10};
  std::vector<double> measured_posture_deg();
  void update_robot(const std::vector<double>& q, bool degrees = false);
  // Ticks whose step failed since the server was built: the state update (a device that did not
  // answer), the task step, the output step. A step that starts failing is logged once, and
  // once more, with the count, when it succeeds again (after `log_quiet_time` without a failure).
  struct TickFailures {
    std::uint64_t read = 0;
    std::uint64_t algorithm = 0;
    std::uint64_t write = 0;
  };
  TickFailures tick_failures() const;

  //---- viewer ----
  // The kinematic model's viewer held for the guard's lifetime (nullptr without a viewer): the
  // viewer's thread does not draw the robot meanwhile. Hold no other guard while holding one.
  VizGuard viz_context();

  //---- command record ----
  // Validates the whole command, clamps the wrists of a position command when asked, converts
  // radians to degrees, bounds a position command's linkage pairs into their reach when asked
  // (a client's), stores it and hands the whole record to the control system. Throws
  // CommandRejected (wrong length, a value that is not finite) before anything is stored.
  void _set_command(ControlInterfaces command_type, std::vector<double> command,
                    bool degrees = false, bool clip_positions = false);
  // What every servo on commands before the servos come on (the "ON" service, a program's
  // --servo-on), handed over as one record: every speed, effort and current target 0, so each
  // joint starts at rest in the mode it has (holding its position in a position-like mode, still
  // in VELOCITY, carrying no load in EFFORT or CURRENT) until a command comes for it. A joint
  // whose position target held it at rest up to the last tick its servo was on, and which has
  // not moved since (held_at_rest), keeps that target, so a joint that carries a load stays
  // where it is however many servo ons come, "OFF" between them or not. Every other joint (one
  // moved while its servo was off, one on its way when it went off, one never held) takes
  // `posture_deg` (measured_posture_deg), unclipped; on the 32-joint layout those of the upper
  // body (joints 12 to 31) are aimed past it by the weight they carry there, as hold_posture
  // aims them. A linkage pair is kept or started again whole. An impedance mode that is on ends
  // here, its saved modes and gains back in the same record, its joints starting from their
  // measured posture; other modes and gains stay as they are. Throws CommandRejected as
  // _set_command does.
  void hold_at_rest(std::vector<double> posture_deg);
  // The impedance mode's held currents (A, one per joint) from the tick: stored as the record's
  // current entry and the whole record handed over, as _set_command does, into the buffers the
  // record already has. False, nothing stored, for a vector of another length or a record the
  // robot refuses. Called every tick while the mode holds: no allocation, no blocking beyond the
  // command lock's copy, no I/O.
  bool hold_currents(std::span<const double> currents);
  // One ControlMode number per joint; a sequence of another length, one holding a number that
  // is no ControlMode, or one the robot cannot drive together (a linkage's joints split between
  // modes its conversion cannot serve at once) changes nothing and is logged (once per spell of
  // such calls). Only the modes change, and a joint whose mode changes starts it at rest: the
  // impedance mode switches through it; a client's request goes through request_control_modes,
  // which lets the impedance mode refuse one that would take a joint it drives by current.
  void set_control_modes(const std::vector<int>& modes);
  // Each entry: name -> per-joint gains (nil for none). Invalid entries are logged (once per
  // spell of calls holding one) and skipped; an entry without a length throws
  // std::invalid_argument before any gain is changed.
  void set_gains(const std::vector<std::pair<std::string, Value>>& gains);
  // The impedance mode's end, under one hold of the command lock: `modes` and `gains` stored as
  // set_control_modes and set_gains store them; for each of `joints` its current zero and its
  // position target the measured `position` (rad, robot order; a joint without a finite one
  // keeps its target), aimed past it for weight[i] (N·m) so it settles there under its weight:
  // by the weight over the stiffness its PD law exerts for a PD joint, by (Jᵀ·K·J)⁻¹ times the
  // two weights for a linkage pair (hold_posture_locked), at most 0.25 rad a joint; then the
  // whole record handed over, so the actuators leave the mode's currents at the next output
  // step and hold where they are. Refusals are logged, never thrown.
  void restore_and_hold(const std::vector<int>& modes,
                        const std::vector<std::pair<std::string, Value>>& gains,
                        std::span<const int> joints, std::span<const double> position,
                        std::span<const double> weight);
  // The hold of restore_and_hold alone, the record's modes and gains left as they are, under one
  // hold of the command lock (the impedance mode's ImpedanceServer::hold_posture; the servo on
  // holds through hold_at_rest).
  void hold_posture(std::span<const int> joints, std::span<const double> position,
                    std::span<const double> weight);
  velmora_core::ControlRecord control_commands_copy() const;

  //---- planning ----
  using Sample = std::pair<Eigen::VectorXd, Eigen::VectorXd>;
  std::vector<Sample> generate_trajectory(
      std::string_view side, const Eigen::VectorXd& p,
      const std::optional<Eigen::VectorXd>& v = std::nullopt,
      const std::optional<Eigen::VectorXd>& acc = std::nullopt,
      const std::optional<Eigen::VectorXd>& max_velocity = std::nullopt,
      const std::optional<Eigen::VectorXd>& max_acceleration = std::nullopt,
      const std::optional<Eigen::VectorXd>& max_jerk = std::nullopt);

  //---- fields ----
  const int freq;
  const std::string config_path;
  std::string robot_name;
  std::vector<std::string> joint_names;
  const double ctrl_dt = 0.005;
  // The tick-rate report on standard output, once a second while set: switched off by start(),
  // switched on by whoever embeds the server, from any thread.
  std::atomic<bool> _frequency_log{false};
  JointsStates states;
  // Whether `states` holds a tick's measurement yet (state_lock held).
  bool states_measured = false;
  mutable std::mutex state_lock;
  mutable std::mutex command_lock;

  Robot& robot() { return *robot_; }
  // The upper-body impedance mode: switched on and stepped by "/control/impedance", switched off
  // by every joint command, by servo off and on, and by a modes request taken.
  algorithm::qv1::UpbodyImpedanceController& impedance_controller() { return *impedance_; }
  algorithm::qv1::robot_operation::CartesianTrajectoryGenerator& cartesian_trajectory_generator() {
    return *cartesian_;
  }
  algorithm::qv1::robot_operation::TrajectorySmoother& smoother(Sides side);
  // Ticks run so far by the loop (not the servo-on one).
  std::uint64_t ticks() const { return ticks_.load(); }

 private:
  using Worker = ServiceWorker<velmora_ffi::zenoh::Query>;
  // A control/enable request as its worker holds it: the query, and how many "OFF"s had been
  // received when it was (servo_offs_), so an "OFF" received after it is known to have come later.
  struct EnableRequest {
    velmora_ffi::zenoh::Query query;
    std::uint64_t offs_before = 0;
  };

  // What the construction settles before the session opens, in this order: the logging level,
  // the configuration file, the listen endpoints, the namespace, the zenoh settings.
  struct Prepared {
    ServerConfiguration configuration;
    std::string prefix;
    std::vector<velmora_ffi::zenoh::ConfigEntry> zenoh_config;
  };
  static Prepared prepare(const std::string& config_path, bool verbose,
                          const std::optional<std::string>& ns, const RobotServerOptions& options);
  RobotServer(Prepared prepared, const std::string& config, int freq, bool visualize, bool start,
              const RobotServerOptions& options);
  void build(bool visualize);
  void declare_keys();
  // Publishes every entry of snapshot_ (publication_mutex_ held).
  void publish_snapshot();
  // What the tick needs of snapshot_'s keys, found again when they change (publication_mutex_
  // held): the joint entries' places, and no publications resolved yet.
  void resolve_snapshot_layout();
  // Counts and reports a step's result (tick lock held).
  void check_step(std::size_t step, velmora_core::FunctionResult result);
  // A spell of failures of outside input reported from zenoh's threads: said at error level when
  // it starts (`line()`, built only then) and at info level when it ends (`ended(count)`).
  struct FailureSpell {
    std::mutex mutex;
    base::LogRateLimit limit;
  };
  static void spell_failed(FailureSpell& spell, const std::function<std::string()>& line);
  static void spell_succeeded(FailureSpell& spell,
                              const std::function<std::string(std::size_t)>& ended);
  void servo_off_quietly() noexcept;
  // _set_command's checks of a whole command: throws CommandRejected.
  void check_command(ControlInterfaces command_type, std::span<const double> command) const;
  // What a setter refused in a request, said by `report` once the command lock is let go.
  struct ModesRefusal {
    bool wrong_length = false;
    std::optional<std::size_t> unknown;   // the first joint whose number is no ControlMode
    std::optional<std::string> conflict;  // why the robot cannot drive the modes together
    bool impedance = false;  // they would take a joint the impedance mode drives by current
    bool refused() const { return wrong_length || unknown || conflict || impedance; }
  };
  struct GainsRefusal {
    std::optional<std::string> unknown_name, unusable_name;  // the first of each
    std::optional<std::invalid_argument> failure;            // an entry without a length
    std::size_t taken = 0;                                   // entries stored (or to be)
  };
  // set_control_modes and set_gains with the command lock held; nothing logged. A joint whose
  // mode changes starts the new one at rest (start_at_rest_locked).
  ModesRefusal set_control_modes_locked(const std::vector<int>& modes);
  // Joint `i`'s targets of `mode`, which it is about to enter, made those of a joint at rest
  // (command lock held): velocity 0 in VELOCITY, effort 0 in EFFORT, current 0 in CURRENT, the
  // measured position in a position-like mode. `measured_deg`: the last tick's positions, empty
  // before the first.
  void start_at_rest_locked(std::size_t i, int mode, std::span<const double> measured_deg);
  // set_gains_locked with `store` false only says what it would take and refuse.
  GainsRefusal set_gains_locked(const std::vector<std::pair<std::string, Value>>& gains,
                                bool store = true);
  // What set_control_modes_locked would refuse of `modes`, nothing stored (command lock held).
  ModesRefusal control_modes_refusal_locked(const std::vector<int>& modes) const;
  // A client's modes (the modes service): refused as set_control_modes refuses them, nothing
  // else changed then; checked, they go to the impedance mode (take_control_modes), which
  // refuses those that would take a joint it drives by current while it is on and stores the
  // others. Holds no lock of the server's while it calls into the impedance mode.
  void request_control_modes(const std::vector<int>& modes);
  // A client's gains (the gains service), likewise: a request that would store nothing (every
  // entry refused, or one without a length, which throws as set_gains does) changes nothing;
  // otherwise they are stored under the impedance mode's lock (take_gains), which ends nothing.
  void request_gains(const std::vector<std::pair<std::string, Value>>& gains);
  void report(const ModesRefusal& refusal, const std::vector<int>& modes);
  void report(const GainsRefusal& refusal);
  // The refusals of an impedance mode's end (its settings put back, the hold handed over).
  void report_mode_end(const ModesRefusal& modes_refused, const std::vector<int>& modes,
                       const GainsRefusal& gains_refused, velmora_core::FunctionResult handed);
  // Per pair of pd_stiffness_, its Jacobian at `position` (rad, robot order) when both its
  // joints are among `joints` with a finite position, for hold_posture_locked: solved before
  // the command lock is taken.
  using PairJacobians = std::vector<std::optional<velmora_core::PdStiffnessTable::PairJacobian>>;
  PairJacobians pair_jacobians(std::span<const int> joints, std::span<const double> position) const;
  // The hold of restore_and_hold, hold_posture and hold_at_rest with the command lock held: the
  // joints' currents and targets, then the whole record handed over; the hand-over's result.
  // A joint's target is aimed past `position` by what its PD law gives way under its weight. A
  // linkage pair's two actuators each run their own slot's law, so the pair's stiffness is
  // Jᵀ·K·J (K their stiffnesses, J from `jacobians`): its actuators are aimed past their angles
  // by K⁻¹·J⁻ᵀ·g, an actuator held in POSITION not at all, and its joints by J⁻¹ of that. A pair
  // with an actuator in neither mode, or whose Jacobian is not known at that posture, is held
  // at `position`; so is a joint aimed nowhere past it, at `position_deg` (the same posture as
  // measured, in degrees) when given.
  velmora_core::FunctionResult hold_posture_locked(std::span<const int> joints,
                                                   std::span<const double> position,
                                                   std::span<const double> weight,
                                                   const PairJacobians& jacobians,
                                                   std::span<const double> position_deg = {});
  // Every speed, effort and current target 0, and `posture_deg` the position target of every
  // joint not `held` (command lock held, nothing handed over).
  void rest_locked(const std::vector<double>& posture_deg, const std::vector<bool>& held);
  // Per joint, whether a servo on keeps its position target in force: the robot's judgement
  // (RobotTORVI::servo_on_holds) of whether the record's target held it at rest, up to the last
  // tick its servo was on, and it has not moved since. Takes the command lock, then the tick
  // lock, one after the other.
  std::vector<bool> held_at_rest();
  // One tick; `loop`: the loop's own, which alone runs the impedance mode's hold.
  void tick(bool loop);

  //---- handlers ----
  void ctrl_callback(const velmora_ffi::zenoh::SampleView& sample);
  void impedance_callback(const velmora_ffi::zenoh::SampleView& sample);
  void service_info_callback(velmora_ffi::zenoh::Query& query);
  void service_enable_callback(EnableRequest& request, std::stop_token stop);
  // "OFF" on control/enable, on the zenoh thread that received it: neither queued behind the
  // "ON"s nor refused as busy, and it holds no lock longer than a hand-over.
  void service_servo_off(velmora_ffi::zenoh::Query& query);
  // What "OFF" does, wherever it is taken: the impedance mode ended, TASK_SERVO_OFF handed over,
  // and every "ON" received before it lost: those waiting answered with an error at once, one
  // under way ending at its next check (servo_on_pause, hand_servo_on, no_off_since). Throws
  // when the robot refuses the servo off.
  void servo_off_now();
  // For an "ON" received when `offs_before` "OFF"s had been: throws std::runtime_error
  // kOffCameAfter once a later "OFF" has come, kClosingText once `stop` is requested.
  void no_off_since(std::uint64_t offs_before) const;
  void servo_on_pause(std::stop_token stop, std::chrono::nanoseconds d, std::uint64_t offs_before);
  // TASK_SERVO_ON handed over unless a later "OFF" has come (then it throws as no_off_since),
  // the check and the hand-over one step against an "OFF"'s own hand-over, so an "OFF" never
  // goes to the robot before an "ON" it overtook. Whether the robot took it.
  bool hand_servo_on(std::uint64_t offs_before);
  void service_motor_callback(velmora_ffi::zenoh::Query& query, std::stop_token stop);
  void service_gains_callback(velmora_ffi::zenoh::Query& query);
  void service_modes_callback(velmora_ffi::zenoh::Query& query);
  void service_tf_callback(velmora_ffi::zenoh::Query& query);
  void service_forward_kinematics_callback(velmora_ffi::zenoh::Query& query);
  void service_inverse_kinematics_callback(velmora_ffi::zenoh::Query& query, std::stop_token stop);
  void service_movej_callback(velmora_ffi::zenoh::Query& query);
  void service_movel_callback(velmora_ffi::zenoh::Query& query);

  std::vector<std::uint8_t> pack_gains() const;
  std::vector<std::uint8_t> pack_modes() const;

  RobotServerOptions options_;
  bool ctrl_sys_init_ = false;
  std::stop_source stop_event_;
  std::atomic<bool> session_closing_{false};
  std::shared_ptr<const YAML::Node> config_;
  std::unique_ptr<Robot> robot_;
  std::unique_ptr<algorithm::qv1::ImpedanceServer> impedance_bridge_;
  std::unique_ptr<algorithm::qv1::UpbodyImpedanceController> impedance_;
  std::unique_ptr<algorithm::qv1::robot_operation::TrajectorySmoother> left_smoother_;
  std::unique_ptr<algorithm::qv1::robot_operation::TrajectorySmoother> right_smoother_;
  std::unique_ptr<algorithm::qv1::robot_operation::CartesianTrajectoryGenerator> cartesian_;
  velmora_core::ControlRecord control_commands_;
  // The record being handed over to the robot (command_lock held): a copy of control_commands_
  // swapped into the robot, holding an earlier record's buffers in between.
  velmora_core::ControlRecord handed_over_;
  std::size_t number_of_joint_ = 0;
  // The robot the control system drives, held from the bring-up on: the modes setter asks it
  // which modes it can drive together, from zenoh's threads.
  std::shared_ptr<const velmora_core::RobotTORVI> driven_robot_;
  // How the robot's PD laws bound each joint's stiffness at the server's period, copied at the
  // bring-up: the stiffness a held joint's law exerts, for the hold's aim under its weight.
  velmora_core::PdStiffnessTable pd_stiffness_;
  // Bounds a client's position targets into the robot's linkages' reach (see
  // HumanoidRobot::linkage_reach_bound), set at the bring-up; empty for a robot without.
  std::function<void(std::span<double>)> linkage_reach_bound_;
  std::atomic<std::uint64_t> ticks_{0};
  // The rate report's count and the start of its second on the loop's clock (the loop's thread
  // only).
  std::chrono::nanoseconds frequency_count_reset_time_{0};
  std::uint64_t frequency_count_ = 0;
  // The state publication. A tick takes publication_mutex_ before it lets go of the tick lock,
  // so snapshots go out in tick order while the next tick already runs. Per state entry, made
  // when first seen: its key, the payload buffer reused every tick and its publisher (kept in
  // publishers_ until the session closes).
  struct StatePublication {
    std::string key;
    std::vector<std::uint8_t> payload;
    const velmora_ffi::zenoh::Publisher* publisher = nullptr;
  };
  std::mutex publication_mutex_;
  velmora_core::StateSnapshot snapshot_;
  std::map<std::string, StatePublication, std::less<>> publications_;
  // Per entry of snapshot_, in its order: its publication once found (null until then), and the
  // places of the joint_position, joint_velocity, joint_effort and joint_current entries
  // (kNoEntry when the state has none). Resolved when snapshot_'s keys change, not every tick.
  static constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
  std::vector<StatePublication*> snapshot_publications_;
  // The loop's tick's joint positions (rad) and velocities (rad/s) handed to the impedance
  // mode's hold, copied with `states` and sized with them; the loop's thread alone touches them.
  std::vector<double> hold_position_, hold_velocity_;
  std::array<std::size_t, 4> joint_entries_{kNoEntry, kNoEntry, kNoEntry, kNoEntry};
  // Per tick step (read, algorithm, write): failed ticks, and the spell of failures under way
  // (tick lock held).
  std::array<std::atomic<std::uint64_t>, 3> step_failures_{};
  std::array<base::LogRateLimit, 3> step_spells_;
  // Refused samples: per joint command type (in kControlInterfaces order), then those of no
  // command type; the impedance samples.
  std::array<FailureSpell, kControlInterfaces.size() + 1> command_spells_;
  FailureSpell impedance_spell_;
  // Refused entries of set_gains (an unknown gain name; gains that are null, of another length,
  // not finite or negative) and of set_control_modes (another length; a number that is no
  // ControlMode; modes the robot cannot drive together; modes that would take a joint the
  // impedance mode drives by current), from the gains and modes services and the impedance mode
  // alike; each ends at the first call taken, not a quiet time later.
  FailureSpell gain_key_spell_, gain_value_spell_, modes_length_spell_, mode_value_spell_,
      mode_conflict_spell_, mode_impedance_spell_;
  std::map<std::string, velmora_ffi::zenoh::Subscriber> subscribers_;
  std::map<std::string, velmora_ffi::zenoh::Queryable> services_;
  std::map<std::string, std::unique_ptr<Worker>> workers_;
  // The "OFF"s received so far; `enable_mutex_` is held for the count's step and the "OFF"'s
  // hand-over, and for an "ON"'s check and hand-over, never longer; `enable_cv_` wakes the
  // pauses of an "ON" under way when an "OFF" comes. Declared before the worker, so they
  // outlive its thread.
  std::atomic<std::uint64_t> servo_offs_{0};
  std::mutex enable_mutex_;
  std::condition_variable_any enable_cv_;
  std::unique_ptr<ServiceWorker<EnableRequest>> enable_worker_;
  mutable std::mutex close_mutex_;
  bool closed_ = false;  // close() ran to its end (close_mutex_ held)
  // Held by start() while its loop runs, so close() can wait for the last tick to end.
  std::timed_mutex loop_mutex_;
  std::atomic<std::thread::id> loop_thread_{};
  mutable std::mutex servo_off_mutex_;
  std::vector<std::string> servo_off_unconfirmed_;
};

}  // namespace velmora_qvx::sdk
