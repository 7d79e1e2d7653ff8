/*
 * Backs the name and type enumerations with constant tables and converts the task enumerations to
 * text and from integers. The members() functions return views of arrays with static storage, so
 * the spans stay valid after the call. Both from_value functions let only 1 and 2 reach the cast
 * and leave other values to not_valid, which throws.
 */
#include "velmora_qvx/predefine/predefine.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace velmora_qvx::predefine {
namespace {

constexpr std::array<velmora_core::RobotName, 9> kNames{
    RobotNameQVX::QV1,     RobotNameQVX::QV2,     RobotNameQVX::QV3,
    RobotNameQVX::QVMini1, RobotNameQVX::QVMini2, RobotNameQVX::QVMini3,
    RobotNameQVX::QVTiny1, RobotNameQVX::QVTiny2, RobotNameQVX::QVTiny3,
};

// Same model order as kNames, so one index means the same model in both tables.
constexpr std::array<velmora_core::RobotType, 9> kTypes{
    RobotTypeQVX::QV1,     RobotTypeQVX::QV2,     RobotTypeQVX::QV3,
    RobotTypeQVX::QVMini1, RobotTypeQVX::QVMini2, RobotTypeQVX::QVMini3,
    RobotTypeQVX::QVTiny1, RobotTypeQVX::QVTiny2, RobotTypeQVX::QVTiny3,
};

// [[noreturn]] lets the from_value functions end on this call without a return statement.
[[noreturn]] void not_valid(int value, const char* type) {
  throw std::invalid_argument(std::to_string(value) + " is not a valid " + type);
}

}  // namespace

std::span<const velmora_core::RobotName> RobotNameQVX::members() { return kNames; }
std::span<const velmora_core::RobotType> RobotTypeQVX::members() { return kTypes; }

std::string_view to_string(TaskFunctionType t) {
  return t == TaskFunctionType::LEGACY ? "LEGACY" : "ZENOH";
}

TaskFunctionType task_function_type_from_value(int value) {
  if (value == 1 || value == 2) return static_cast<TaskFunctionType>(value);
  not_valid(value, "TaskFunctionType");
}

std::string_view to_string(TaskCallbackType t) {
  return t == TaskCallbackType::BEGIN ? "BEGIN" : "END";
}

TaskCallbackType task_callback_type_from_value(int value) {
  if (value == 1 || value == 2) return static_cast<TaskCallbackType>(value);
  not_valid(value, "TaskCallbackType");
}

}  // namespace velmora_qvx::predefine
