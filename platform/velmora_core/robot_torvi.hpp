// The robot base: devices, joints, published state, the task manager, and the per-tick steps the
// control system drives.
//
// Construction is two-phase, so that the construction steps reach the derived robot's
// overrides (a C++ constructor cannot):
//
//   auto robot = RobotTORVI::create<MyRobot>();   // constructs, then build()
//
// build() registers the framework's servo tasks, then runs the robot's `construct()`. The
// control system then calls `_init()`, `_prepare()` and `_ready_state()` once, and every tick:
//
//   control_loop_intf_update_state()    control_loop_update_state(), control_loop_update_share()
//   control_loop_intf_algorithm()       the task manager: take the requested task, run its tick
//   control_loop_intf_output_control()  control_loop_set_control(latest client record or null),
//                                       then joints -> actuators -> devices
//
// Threads: the three steps run on the control-loop thread. set_task_command, set_control_record,
// hand_over_control_record and control_loop_get_state may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/actuator_zd_vdr.hpp"
#include "velmora_core/control_record.hpp"
#include "velmora_core/end_effector.hpp"
#include "velmora_core/joint.hpp"
#include "velmora_core/sensor_usb_imu.hpp"
#include "velmora_core/task_manager.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_core {

// How a user stores a robot's home calibration, as the texts that refuse an uncalibrated robot
// name it: the robot server's set-home, which writes the encoder offsets in the folder the
// program reading them is started in (sensor_abs_encoder.data_path, ./sensor_offset.json), or
// the set-home query of a running server.
inline constexpr std::string_view kHowToSetHome =
    "velmora-qvx-server --set-home, started in the folder this program is started in, or the "
    "server's control/set_home query";

class RobotTORVI : public TaskManager {
 public:
  RobotTORVI();
  ~RobotTORVI() override;

  template <class Robot, class... Args>
  static std::shared_ptr<Robot> create(Args&&... args) {
    auto robot = std::make_shared<Robot>(std::forward<Args>(args)...);
    robot->build();
    return robot;
  }
  // Registers TASK_SERVO_ON and TASK_SERVO_OFF, then runs construct().
  void build();

  // Identity.
  std::string robot_name;
  std::string robot_mechanism_type;
  RobotType robot_type = RobotType::BASE;
  std::string velmora_qvx_version;

  DeployMode deploy_mode = DeployMode::DEFAULT;
  FlagState flag_calibration = FlagState::CLEAR;
  FlagState flag_use_joystick = FlagState::CLEAR;
  RobotWorkSpace work_space = RobotWorkSpace::NONE;

  int number_of_legs = 0;
  std::vector<std::array<double, 3>> legs_connect_position;
  std::array<double, 3> base_xyz{};
  std::array<double, 3> base_xyz_vel{};

  // Devices. Robots fill these in construct(); empty means "none of that kind".
  std::vector<std::shared_ptr<SensorUSBIMUHipnuc>> sensor_usb_imus;
  int number_of_sensor_usb_imu = 0;
  std::vector<std::shared_ptr<ActuatorZDVDR>> actuators;
  int number_of_actuator = 0;
  std::shared_ptr<ActuatorZDVDRGroup> actuator_group;
  std::vector<std::shared_ptr<JointRotary>> joints;
  int number_of_joint = 0;
  std::shared_ptr<JointGroup> joint_group;
  std::vector<std::shared_ptr<EndEffectorBase>> end_effectors;
  int number_of_end_effector = 0;
  std::shared_ptr<EndEffectorBaseGroup> end_effector_group;

  // One entry per actuator: FlagState numbers, refreshed by the default state update.
  std::vector<double> flag_actuator_communication_time_out;
  std::vector<double> actuator_communication_check_count;

  // Held for the length of one control tick by whoever drives the steps, so that two drivers
  // (a loop and a service thread) never run them at once.
  std::mutex tick_mutex;

  // Hooks the control system calls once, in this order. The base does nothing.
  virtual FunctionResult _init();
  virtual FunctionResult _prepare();
  virtual FunctionResult _ready_state();
  // The framework's own preparation: one reading of every device (the control system runs it
  // before the hooks). Calls no hook.
  FunctionResult prepare();
  virtual FunctionResult log_info();
  // Whether the joints' home positions are known, so that servoing them is safe. Robots that
  // calibrate their homes (from absolute encoders) say so after _prepare; the base has nothing
  // to calibrate.
  virtual bool home_calibrated() const { return true; }

  // Per-tick hooks. The base versions read and publish the devices, joints and IMUs, and
  // dispatch a client record to the joints by mode.
  virtual FunctionResult control_loop_update_state();
  virtual FunctionResult control_loop_update_share();
  // A copy of the published state, taken under its lock.
  virtual StateDict control_loop_get_state();
  // The published state copied into `out` under its lock, into the vectors `out` already holds
  // (no allocation once it has every entry at its size, nothing looked up). True when the key
  // set changed since `out` was last filled (its keys were rewritten). For a loop that reads the
  // whole state every tick.
  bool copy_state(StateSnapshot& out);
  // `control_dict`: the latest client record, or null when no client commands the robot. A
  // record that cannot drive the robot is refused whole: FAIL, nothing touched
  // (control_record_usable; overrides check the same way).
  virtual FunctionResult control_loop_set_control(const ControlRecord* control_dict);
  // Why the robot cannot drive its joints in `modes` (one JointControlMode number per joint)
  // together: a text naming the joints whose modes its mechanism cannot convert at once, such as
  // a parallel linkage's; nothing when it can (the base: always). Any thread: it reads only what
  // the robot was built with.
  virtual std::optional<std::string> control_modes_conflict(std::span<const int> modes) const;

  // The joints' share of the state update, after the device round: the joints from their
  // actuators' readings. A robot that keeps its readings in arrays refreshes them here.
  virtual FunctionResult update_joints();
  // The joints' share of the output step, in joint space: their targets to their actuators.
  virtual FunctionResult output_joints();

  // The framework's steps. The state update fails when a device did not answer within the
  // round's wait, even with a late reply to read.
  FunctionResult control_loop_intf_update_state();
  FunctionResult control_loop_intf_algorithm();
  FunctionResult control_loop_intf_output_control();

  // Hands over a client record; every later output step applies the latest one. The record is
  // checked here, on the caller's thread, never by the tick: one that cannot drive this robot
  // (ControlRecord::check) is refused whole, FAIL and logged once per fault, and the last good
  // record stays in force.
  FunctionResult set_control_record(const ControlRecord& record);
  // The same by swap, for a caller that hands records over all the time: `record` is taken
  // whole and the caller gets back the buffers of an earlier record (their values stale, their
  // storage kept), so neither side copies or allocates. A refused record is left with the
  // caller, unchanged. The tick takes the newest record by swapping it in, under a lock held for
  // the swap only.
  FunctionResult hand_over_control_record(ControlRecord& record);
  void clear_control_record();

  // State updates run so far (control_loop_intf_update_state, whoever ran it; the first is 1).
  // And, of the last update in which every device gave a reading (a reply late for its round
  // counting) and the rest of the update succeeded, the oldest update whose device requests its
  // readings answer, a late reply taken to answer the update before: once it is past update
  // `u`, every joint's measured position was read by the devices after update `u` ended. 0
  // before any. Any thread.
  std::uint64_t state_updates() const { return state_updates_.load(std::memory_order_acquire); }
  std::uint64_t complete_readings_from() const {
    return complete_readings_from_.load(std::memory_order_relaxed);
  }

  //---- servo safety ----
  // Actuators that stopped answering (their addresses), as the last state update found them.
  // Any thread. While one is silent the servos cannot be switched on (TASK_SERVO_ON is refused,
  // naming them); one that falls silent while the servos are on switches every servo off, once
  // per spell of silence. A device that answers again stays off until servo on is asked again.
  std::vector<std::string> silent_actuators() const;
  // The actuators (indexes into `actuator_group->actuators`, which robots build from
  // `actuators` in its order) that did not answer the last state update's device round, silent
  // ones among them. Empty when every one answered, or without an actuator group. The tick's
  // thread, or the tick lock held. No allocation, no blocking, no I/O.
  std::span<const std::size_t> unanswered_actuators() const;
  // Switches every actuator's servo off now (DISABLE on the wire, again for those that do not
  // confirm) and reads each device's servo state back until every one reports itself disabled
  // or `timeout` has passed. Returns the addresses that did not confirm (none answered, or one
  // still reports itself enabled); empty when all did. Takes the tick lock: call it with no
  // tick running on the calling thread. Also leaves the task manager idle after servo off.
  std::vector<std::string> servo_off_and_confirm(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // At bring-up, before the first tick: asks every actuator whether its servo is on. Devices
  // keep their state and have no command timeout, so a program that ended without switching
  // them off (killed) leaves them enabled. Those found enabled, and those that do not answer
  // (they may be on all the same), are switched off and read back until they confirm or
  // `timeout` has passed; each kind said once, by address. Returns the addresses that did not
  // confirm, named in an error line; the ticks go on sending them DISABLE until they answer.
  // Empty when every actuator answered that it is off, or all confirmed. Takes the tick lock.
  std::vector<std::string> switch_off_actuators_left_enabled(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // Reads every actuator's servo state back until each reports itself `enabled` (true or
  // false), `timeout` has passed or `abandon` (when given, asked between rounds) says the answer
  // no longer matters; returns the addresses that did not. Sends nothing. Any thread.
  std::vector<std::string> actuators_not_confirming(bool enabled, std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& abandon = nullptr);

  //---- servo-on hold ----
  // Which joints a servo on leaves at the position target they have, one flag per joint into
  // `held`; every other joint starts from rest where it is measured. Re-based at the measured
  // posture at every servo on, a joint that carries a load would settle short of it by its load
  // over its stiffness, and the next servo on would hold it there: a loaded leg crept further
  // at each one. A joint is held when, up to the last tick its servo was on, its actuator had
  // kept it at rest (within kRestToleranceDeg for kRestTimeS, in a position-like mode, under a
  // target unchanged and within kRestReachDeg of it), and it has not moved since (as a hand or
  // a fall moves a joint whose servo is off), nor its target changed. `record_position`: the
  // position entries of the client record the caller keeps in force (empty for none), each of
  // which must be the one in force at that rest. A linkage pair (linkage_pairs()) is held only
  // whole. Tick lock held, or the tick's thread.
  static constexpr double kRestToleranceDeg = 0.25;
  static constexpr double kRestTimeS = 0.2;
  // A little past 0.25 rad, the most the server aims a joint past its posture for its weight.
  static constexpr double kRestReachDeg = 15.0;
  void servo_on_holds(std::span<const double> record_position, std::vector<bool>& held);
  // The joints whose two actuators each move both of them (a parallel linkage's), two by two.
  // None in the base.
  virtual std::vector<std::array<std::size_t, 2>> linkage_pairs() const { return {}; }

  // Stores one published entry (copied under the state lock).
  void publish_state(std::string_view key, std::span<const double> values);

  //---- publication without a lookup ----
  // One entry of the published state, found by its key once (at start-up): a tick stores into
  // it without looking a name up. Valid for the robot's lifetime (entries are never removed).
  class StateEntry {
   public:
    StateEntry() = default;
    bool valid() const { return values_ != nullptr; }

   private:
    friend class RobotTORVI;
    explicit StateEntry(std::vector<double>* values) : values_(values) {}
    std::vector<double>* values_ = nullptr;
  };
  // The entry of `key`, made (empty) when the state has none yet.
  StateEntry state_entry(std::string_view key);
  struct StateWrite {
    StateEntry entry;
    std::span<const double> values;
  };
  // Stores every write's values into its entry, all under one hold of the state lock (no
  // allocation once each entry has had its size). Called every tick: no blocking beyond the
  // copy, no I/O.
  void publish_states(std::span<const StateWrite> writes);

 protected:
  // The robot's construction steps (devices, joints, tasks, share buffers).
  virtual FunctionResult construct() { return FunctionResult::SUCCESS; }

  // Whether `record` may drive the joints, so that every record is checked once on its way to
  // them: the record the output step took from a hand-over was checked when it was handed over
  // and passes at once; one handed to the set-control hook directly (a task's own, a test's) is
  // checked here (ControlRecord::check) and refused whole, its fault logged once per spell.
  // Called every tick: no allocation while records pass, no blocking, no I/O.
  bool control_record_usable(const ControlRecord& record);

  // Hands each joint its record entries by mode (apply_record_entry, control_targets.hpp).
  // Joints listed in `position_withheld` get everything but the position target. The record
  // must have passed ControlRecord::check (control_record_usable).
  void dispatch_control_record(const ControlRecord& record,
                               std::span<const int> position_withheld = {});
  // The same, each joint i with `from_substitute[i]` set taking its entries from `substitute`
  // instead (both records must have passed ControlRecord::check). Every joint is written once.
  // Called every tick: no allocation, no blocking, no I/O.
  void dispatch_control_record(const ControlRecord& record, const ControlRecord& substitute,
                               std::span<const bool> from_substitute);

  // Sends the joints' targets to the actuators and the actuators' to the devices; a pending
  // servo-off request is applied to every actuator first.
  FunctionResult output_to_devices();

  void on_task_error(TaskId id, const std::string& what) override;
  void on_task_command_accepted(TaskId id) override;

 private:
  FunctionResult task_servo_on();
  FunctionResult task_servo_off();
  // Per joint, how its actuator has held it at rest so far (the tick's thread, or the tick lock
  // held): refreshed after every output step while its servo is on, kept as it was while off.
  struct JointRest {
    int mode = 0;          // the actuator's drive mode (JointControlMode number)
    double target = 0.0;   // its position target
    double record = 0.0;   // the client record's position entry then (NaN: none)
    double anchor = 0.0;   // where the rest began (actuator degrees)
    double last = 0.0;     // where it was measured at the last tick counted
    double rest_s = -1.0;  // how long it has been at rest; negative: never held
  };
  // Called after every output step: no allocation once sized, no blocking, no I/O.
  void track_rest(const ControlRecord* record);
  std::vector<JointRest> rest_;
  std::optional<std::vector<std::array<std::size_t, 2>>> rest_pairs_;
  std::vector<bool> servo_on_held_;
  const ControlRecord* take_control_record();
  void note_silence_change();
  // The actuators (indexes) that have a device link.
  std::vector<std::size_t> linked_actuators();
  // Each listed actuator's servo state as its device reports it (GET "/"), one round per link
  // waiting up to `timeout_s`; nullopt for one that did not answer.
  std::vector<std::optional<bool>> read_servo_states(std::span<const std::size_t> which,
                                                     double timeout_s);
  // Switches the `targets` off, then reads the `read_back` ones back until they confirm or
  // `deadline` passes (DISABLE again each round), with the tick lock held; logs `confirmed`, or
  // the ones that did not confirm, and returns those. The ticks keep sending DISABLE to those
  // until they answer.
  std::vector<std::string> switch_off_confirmed(std::span<const std::size_t> targets,
                                                std::vector<std::size_t> read_back,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::string_view confirmed);
  // Reads the `pending` actuators' servo state back until each reports `enabled`, `deadline`
  // passes or `abandon` says so between rounds (with `resend_off`, DISABLE goes out again each
  // round); returns those that did not.
  std::vector<std::string> read_back_servo(bool enabled,
                                           std::chrono::steady_clock::time_point deadline,
                                           bool resend_off, std::vector<std::size_t> pending,
                                           const std::function<bool()>& abandon = nullptr);

  std::mutex state_mutex_;
  StateDict state_dict_;
  // Changes whenever state_dict_ gains an entry (state_mutex_ held).
  std::uint64_t state_layout_ = 1;
  // The entry of `key`, made (empty) when the state has none yet; state_mutex_ held.
  std::vector<double>& state_entry_locked(std::string_view key);
  std::vector<double> scratch_;

  // Three record buffers: the caller's (handed over by swap), the newest handed over
  // (pending), the one the output step applies (active, touched by the tick only). The lock
  // guards the pending one and the flags for a swap at a time.
  std::mutex record_mutex_;
  ControlRecord pending_record_;
  ControlRecord active_record_;
  bool record_pending_ = false;
  bool record_active_ = false;
  // Whether the last record handed over was refused, and why: a fault is logged once per spell.
  std::mutex record_fault_mutex_;
  std::string last_record_fault_;
  // Refuses a record that cannot drive this robot (logged once per fault); true when it can.
  bool accept_control_record(const ControlRecord& record);
  // The fault of the last record handed to the set-control hook directly, when it was refused
  // (whoever drives the tick: no lock).
  std::string direct_record_fault_;

  // Whether the last device round's replies came, some after its wait (the tick's thread).
  bool replies_late_ = false;
  std::atomic<std::uint64_t> state_updates_{0};
  std::atomic<std::uint64_t> complete_readings_from_{0};
  // Per actuator of the group, the update whose request its latest reading answers (the tick's
  // thread).
  std::vector<std::uint64_t> reading_update_;

  std::atomic<bool> servo_off_requested_{false};
  // "servo off" was said since the last servo on (the task runs on the tick's thread).
  bool servo_off_said_ = false;

  // Which actuators were silent at the last state update, and their addresses for any thread.
  std::vector<bool> silent_seen_;
  // The lines of devices falling silent and answering again, each at most once a second.
  std::array<velmora_qvx::base::LogRateLimit, 2> silence_lines_;
  mutable std::mutex silent_mutex_;
  std::vector<std::string> silent_ips_;
};

}  // namespace velmora_core
