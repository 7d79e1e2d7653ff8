// Enumerations shared by the framework, the robots, the tasks and the control models.
//
// Every integer enumeration is an `enum class X : int`; `to_string` gives the member name and
// `from_value` turns a number back into a member (throwing on an unknown number). The numbers of
// `JointControlMode` are the control-mode numbers that travel on the wire, so a mode received
// from a client can be compared with a member directly.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora_core {

enum class FunctionResult : int { SUCCESS = 0, FAIL = -1 };
// The result of two steps done one after the other: a failure of either is the failure.
constexpr FunctionResult operator&(FunctionResult a, FunctionResult b) {
  return a == FunctionResult::SUCCESS ? b : a;
}

// Numeric so that a member times an array of ones fills a per-joint flag array.
enum class FlagState : int { CLEAR = 0, SET = 1 };

enum class AlgorithmStage : int {
  STAGE_INIT = 0,
  STAGE_START = 1,
  STAGE_PROCESS_01 = 2,
  STAGE_PROCESS_02 = 3,
  STAGE_FINISH = 4,
  STAGE_WARM_UP = 5,
  STAGE_RUN = 6,
};

enum class RobotWorkSpace : int { NONE = 0, ACTUATOR_SPACE = 1, JOINT_SPACE = 2 };

// Servo state of an actuator. NONE shares the number 0 with JointControlMode::NONE, so a mode
// vector that holds joint-mode NONE entries means "leave the servo as it is" on an actuator; the
// servo members are kept clear of every joint-mode number.
enum class ActuatorControlMode : int { NONE = 0, SERVO_OFF = 100, SERVO_ON = 101 };

// Per-joint control mode. NONE .. OTHER equal the client-side control-mode numbers on the wire;
// POSITION_PSEUDO_PD is a framework-only mode kept clear of them, which no client can choose.
enum class JointControlMode : int {
  NONE = 0,
  CURRENT = 1,
  KINETIC = 2,
  EFFORT = 2,  // the same torque mode under its wire name
  VELOCITY = 3,
  POSITION = 4,
  PD = 9,
  // No drive mode of its own: like NONE, the joint keeps the mode, gains and targets it had, so
  // its actuator goes on with the command last applied.
  OTHER = 10,
  POSITION_PSEUDO_PD = 11,
};

enum class DeployMode : int { DEFAULT = 0, DEVELOPER_MODE = 1, SDK_MODE = 2, AGV_MODE = 3 };

// Default periods of the control system, in seconds.
struct ControlSystemPeriod {
  static constexpr double DEFAULT_CTRL_PERIOD = 0.0025;  // 400 Hz
  static constexpr double DEFAULT_COMM_PERIOD = 0.01;
  static constexpr double DEFAULT_ALGO_PERIOD = 0.01;
};

// How a task's tick works: on the in-process robot, or through a robot client.
enum class TaskFunctionType : int { LEGACY = 1, ZENOH = 2 };

// CONTINUOUS ticks every period while selected; ONESHOT ticks once, then the manager goes idle.
enum class TaskType : int { CONTINUOUS = 0, ONESHOT = 1 };

enum class ActuatorZDVDRType : int {
  VDR_TYPE_74D215 = 1,
  VDR_TYPE_74D216 = 2,
  VDR_TYPE_57D394 = 3,
  VDR_TYPE_96H2K = 4,
  VDR_TYPE_96H47K = 5,
  VDR_TYPE_27R59K = 6,
  VDR_TYPE_38D507 = 7,
  VDR_TYPE_38N4460 = 8,
  VDR_TYPE_19D664 = 9,
  // The models of the 29-joint robots.
  VDR_TYPE_83P61K = 10,
  VDR_TYPE_45P3K = 11,
  VDR_TYPE_62P7K = 12,
  VDR_TYPE_21P8K = 13,
  VDR_TYPE_86M240Z = 14,
  VDR_TYPE_38D507Z = 15,
  VDR_TYPE_31M682Z = 16,
};

// Member name ("SUCCESS", "AGV_MODE", ...); "<enum>(<number>)" for a number that is no member.
std::string to_string(FunctionResult v);
std::string to_string(FlagState v);
std::string to_string(AlgorithmStage v);
std::string to_string(RobotWorkSpace v);
std::string to_string(ActuatorControlMode v);
std::string to_string(JointControlMode v);
std::string to_string(DeployMode v);
std::string to_string(TaskFunctionType v);
std::string to_string(TaskType v);
std::string to_string(ActuatorZDVDRType v);

// The plain value a result code travels as in payloads (found by argument-dependent lookup).
inline int to_value(FunctionResult v) { return static_cast<int>(v); }

// Number -> member; std::invalid_argument for a number that is no member.
template <class E>
E from_value(int value);
template <>
FunctionResult from_value<FunctionResult>(int value);
template <>
FlagState from_value<FlagState>(int value);
template <>
AlgorithmStage from_value<AlgorithmStage>(int value);
template <>
RobotWorkSpace from_value<RobotWorkSpace>(int value);
template <>
ActuatorControlMode from_value<ActuatorControlMode>(int value);
template <>
JointControlMode from_value<JointControlMode>(int value);
template <>
DeployMode from_value<DeployMode>(int value);
template <>
TaskFunctionType from_value<TaskFunctionType>(int value);
template <>
TaskType from_value<TaskType>(int value);
template <>
ActuatorZDVDRType from_value<ActuatorZDVDRType>(int value);

// Member name ("VDR_TYPE_57D394") -> member, as configuration files write actuator types.
std::optional<ActuatorZDVDRType> actuator_type_from_text(std::string_view text);

template <class E>
constexpr int value_of(E e) {
  return static_cast<int>(e);
}

// ---------------------------------------------------------------------------------------------
// Robot names and types. Robot families extend these by deriving: the derived set then offers
// the base members too (`RobotNameQVX::BASE`).

class RobotName {
 public:
  constexpr explicit RobotName(std::string_view value) : value_(value) {}
  constexpr std::string_view value() const { return value_; }
  friend constexpr bool operator==(RobotName a, RobotName b) { return a.value_ == b.value_; }
  // A name compares equal to its plain text, as configuration text is compared with members.
  friend constexpr bool operator==(RobotName a, std::string_view text) { return a.value_ == text; }

  static const RobotName BASE;

 private:
  std::string_view value_;
};
inline constexpr RobotName RobotName::BASE{"BASE"};

// A robot type is a 32-bit code; families use the ASCII bytes of the model name.
class RobotType {
 public:
  constexpr explicit RobotType(std::uint32_t value) : value_(value) {}
  constexpr std::uint32_t value() const { return value_; }
  friend constexpr bool operator==(RobotType a, RobotType b) = default;

  static const RobotType BASE;

 private:
  std::uint32_t value_;
};
inline constexpr RobotType RobotType::BASE{0x42415345u};  // "BASE"

// ---------------------------------------------------------------------------------------------
// Task identifiers. One integer type for every task menu, so that identifiers of different menus
// compare equal when their numbers agree.

class TaskId {
 public:
  constexpr TaskId() = default;
  constexpr explicit TaskId(int value) : value_(value) {}
  constexpr int value() const { return value_; }
  friend constexpr bool operator==(TaskId, TaskId) = default;
  friend constexpr auto operator<=>(TaskId, TaskId) = default;

 private:
  int value_ = 0;
};

// The framework's own tasks. Robot menus derive from this and add their identifiers (1000 and
// up), so these numbers stay below 1000.
struct TaskMenuRobotBase {
  static constexpr TaskId TASK_NONE{0};
  static constexpr TaskId TASK_SERVO_ON{1};
  static constexpr TaskId TASK_SERVO_OFF{2};
  static constexpr TaskId TASK_SET_HOME{3};

  // Member name of a framework task id, or empty when the id is not one of them.
  static std::string_view name(TaskId id);
};

}  // namespace velmora_core

template <>
struct std::hash<velmora_core::TaskId> {
  std::size_t operator()(velmora_core::TaskId id) const noexcept {
    return std::hash<int>{}(id.value());
  }
};
