/*
 * Converts the shared enumerations to member names and back from numbers, using one constant table
 * per enumeration. The to_string overloads go through name_in and the from_value specialisations
 * through value_in, both of which scan the table from the front. Actuator types can also be looked
 * up by name, and the framework's task ids, which are a class rather than an enumeration, have
 * their own chain of comparisons. A new enumeration member needs an entry in its table here, or
 * its name comes out as a number and its number is rejected.
 */
#include "velmora_core/predefine.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace velmora_core {
namespace {

// N has to match the number of entries. Too small a count does not compile, but too large a one
// leaves trailing entries with value 0 and an empty name, which the lookups would treat as real
// members.
template <class E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

constexpr Table<FunctionResult, 2> kFunctionResult{{
    {FunctionResult::SUCCESS, "SUCCESS"},
    {FunctionResult::FAIL, "FAIL"},
}};
constexpr Table<FlagState, 2> kFlagState{{
    {FlagState::CLEAR, "CLEAR"},
    {FlagState::SET, "SET"},
}};
constexpr Table<AlgorithmStage, 7> kAlgorithmStage{{
    {AlgorithmStage::STAGE_INIT, "STAGE_INIT"},
    {AlgorithmStage::STAGE_START, "STAGE_START"},
    {AlgorithmStage::STAGE_PROCESS_01, "STAGE_PROCESS_01"},
    {AlgorithmStage::STAGE_PROCESS_02, "STAGE_PROCESS_02"},
    {AlgorithmStage::STAGE_FINISH, "STAGE_FINISH"},
    {AlgorithmStage::STAGE_WARM_UP, "STAGE_WARM_UP"},
    {AlgorithmStage::STAGE_RUN, "STAGE_RUN"},
}};
constexpr Table<RobotWorkSpace, 3> kRobotWorkSpace{{
    {RobotWorkSpace::NONE, "NONE"},
    {RobotWorkSpace::ACTUATOR_SPACE, "ACTUATOR_SPACE"},
    {RobotWorkSpace::JOINT_SPACE, "JOINT_SPACE"},
}};
// The numbers are not contiguous: 0, 100 and 101 are accepted, while 1 is rejected although it is
// a valid joint mode.
constexpr Table<ActuatorControlMode, 3> kActuatorControlMode{{
    {ActuatorControlMode::NONE, "NONE"},
    {ActuatorControlMode::SERVO_OFF, "SERVO_OFF"},
    {ActuatorControlMode::SERVO_ON, "SERVO_ON"},
}};
// EFFORT has no entry because it shares the number 2 with KINETIC, so to_string gives "KINETIC"
// for both. The numbers 5 to 8 belong to no member and are rejected.
constexpr Table<JointControlMode, 8> kJointControlMode{{
    {JointControlMode::NONE, "NONE"},
    {JointControlMode::CURRENT, "CURRENT"},
    {JointControlMode::KINETIC, "KINETIC"},
    {JointControlMode::VELOCITY, "VELOCITY"},
    {JointControlMode::POSITION, "POSITION"},
    {JointControlMode::PD, "PD"},
    {JointControlMode::OTHER, "OTHER"},
    {JointControlMode::POSITION_PSEUDO_PD, "POSITION_PSEUDO_PD"},
}};
constexpr Table<DeployMode, 4> kDeployMode{{
    {DeployMode::DEFAULT, "DEFAULT"},
    {DeployMode::DEVELOPER_MODE, "DEVELOPER_MODE"},
    {DeployMode::SDK_MODE, "SDK_MODE"},
    {DeployMode::AGV_MODE, "AGV_MODE"},
}};
// Numbering starts at 1, so a zero does not convert to a member.
constexpr Table<TaskFunctionType, 2> kTaskFunctionType{{
    {TaskFunctionType::LEGACY, "LEGACY"},
    {TaskFunctionType::ZENOH, "ZENOH"},
}};
constexpr Table<TaskType, 2> kTaskType{{
    {TaskType::CONTINUOUS, "CONTINUOUS"},
    {TaskType::ONESHOT, "ONESHOT"},
}};
// These names are also what actuator_type_from_text matches, so changing the spelling of one stops
// configuration files that use it from being understood.
constexpr Table<ActuatorZDVDRType, 16> kActuatorZDVDRType{{
    {ActuatorZDVDRType::VDR_TYPE_74D215, "VDR_TYPE_74D215"},
    {ActuatorZDVDRType::VDR_TYPE_74D216, "VDR_TYPE_74D216"},
    {ActuatorZDVDRType::VDR_TYPE_57D394, "VDR_TYPE_57D394"},
    {ActuatorZDVDRType::VDR_TYPE_96H2K, "VDR_TYPE_96H2K"},
    {ActuatorZDVDRType::VDR_TYPE_96H47K, "VDR_TYPE_96H47K"},
    {ActuatorZDVDRType::VDR_TYPE_27R59K, "VDR_TYPE_27R59K"},
    {ActuatorZDVDRType::VDR_TYPE_38D507, "VDR_TYPE_38D507"},
    {ActuatorZDVDRType::VDR_TYPE_38N4460, "VDR_TYPE_38N4460"},
    {ActuatorZDVDRType::VDR_TYPE_19D664, "VDR_TYPE_19D664"},
    {ActuatorZDVDRType::VDR_TYPE_83P61K, "VDR_TYPE_83P61K"},
    {ActuatorZDVDRType::VDR_TYPE_45P3K, "VDR_TYPE_45P3K"},
    {ActuatorZDVDRType::VDR_TYPE_62P7K, "VDR_TYPE_62P7K"},
    {ActuatorZDVDRType::VDR_TYPE_21P8K, "VDR_TYPE_21P8K"},
    {ActuatorZDVDRType::VDR_TYPE_86M240Z, "VDR_TYPE_86M240Z"},
    {ActuatorZDVDRType::VDR_TYPE_38D507Z, "VDR_TYPE_38D507Z"},
    {ActuatorZDVDRType::VDR_TYPE_31M682Z, "VDR_TYPE_31M682Z"},
}};

template <class E, std::size_t N>
std::string name_in(const Table<E, N>& table, E v, std::string_view enum_name) {
  for (const auto& [member, name] : table) {
    if (member == v) return std::string(name);
  }
  // Reachable because an enumeration with a fixed int type can hold numbers that are no member: a
  // DeployMode cast from 7 gives "DeployMode(7)".
  return fmt::format("{}({})", enum_name, static_cast<int>(v));
}

template <class E, std::size_t N>
E value_in(const Table<E, N>& table, int value, std::string_view enum_name) {
  for (const auto& [member, name] : table) {
    // Compares as int, so an unknown number is never cast to the enumeration; 5 looked up as a
    // joint mode ends in the message "5 is not a valid JointControlMode".
    if (static_cast<int>(member) == value) return member;
  }
  throw std::invalid_argument(fmt::format("{} is not a valid {}", value, enum_name));
}

}  // namespace

std::string to_string(FunctionResult v) { return name_in(kFunctionResult, v, "FunctionResult"); }
std::string to_string(FlagState v) { return name_in(kFlagState, v, "FlagState"); }
std::string to_string(AlgorithmStage v) { return name_in(kAlgorithmStage, v, "AlgorithmStage"); }
std::string to_string(RobotWorkSpace v) { return name_in(kRobotWorkSpace, v, "RobotWorkSpace"); }
std::string to_string(ActuatorControlMode v) {
  return name_in(kActuatorControlMode, v, "ActuatorControlMode");
}
std::string to_string(JointControlMode v) {
  return name_in(kJointControlMode, v, "JointControlMode");
}
std::string to_string(DeployMode v) { return name_in(kDeployMode, v, "DeployMode"); }
std::string to_string(TaskFunctionType v) {
  return name_in(kTaskFunctionType, v, "TaskFunctionType");
}
std::string to_string(TaskType v) { return name_in(kTaskType, v, "TaskType"); }
std::string to_string(ActuatorZDVDRType v) {
  return name_in(kActuatorZDVDRType, v, "ActuatorZDVDRType");
}

// The header declares the general from_value without a body, so an enumeration gets a conversion
// only through a specialisation like these; using another type compiles but does not link.
template <>
FunctionResult from_value<FunctionResult>(int v) {
  return value_in(kFunctionResult, v, "FunctionResult");
}
template <>
FlagState from_value<FlagState>(int v) {
  return value_in(kFlagState, v, "FlagState");
}
template <>
AlgorithmStage from_value<AlgorithmStage>(int v) {
  return value_in(kAlgorithmStage, v, "AlgorithmStage");
}
template <>
RobotWorkSpace from_value<RobotWorkSpace>(int v) {
  return value_in(kRobotWorkSpace, v, "RobotWorkSpace");
}
template <>
ActuatorControlMode from_value<ActuatorControlMode>(int v) {
  return value_in(kActuatorControlMode, v, "ActuatorControlMode");
}
// The number 2 comes back as KINETIC, which compares equal to EFFORT.
template <>
JointControlMode from_value<JointControlMode>(int v) {
  return value_in(kJointControlMode, v, "JointControlMode");
}
template <>
DeployMode from_value<DeployMode>(int v) {
  return value_in(kDeployMode, v, "DeployMode");
}
template <>
TaskFunctionType from_value<TaskFunctionType>(int v) {
  return value_in(kTaskFunctionType, v, "TaskFunctionType");
}
template <>
TaskType from_value<TaskType>(int v) {
  return value_in(kTaskType, v, "TaskType");
}
template <>
ActuatorZDVDRType from_value<ActuatorZDVDRType>(int v) {
  return value_in(kActuatorZDVDRType, v, "ActuatorZDVDRType");
}

// The match is exact, including case and the VDR_TYPE_ prefix, and a number written as text is not
// accepted. An unknown name gives nullopt rather than an exception, leaving the caller to decide
// what to do.
std::optional<ActuatorZDVDRType> actuator_type_from_text(std::string_view text) {
  for (const auto& [member, name] : kActuatorZDVDRType) {
    if (name == text) return member;
  }
  return std::nullopt;
}

// Ids compare by number alone, so an id from a robot menu, numbered from 1000 up, falls through to
// the empty result. The views returned point at string literals and stay valid for the whole run.
std::string_view TaskMenuRobotBase::name(TaskId id) {
  if (id == TASK_NONE) return "TASK_NONE";
  if (id == TASK_SERVO_ON) return "TASK_SERVO_ON";
  if (id == TASK_SERVO_OFF) return "TASK_SERVO_OFF";
  if (id == TASK_SET_HOME) return "TASK_SET_HOME";
  return {};
}

}  // namespace velmora_core
