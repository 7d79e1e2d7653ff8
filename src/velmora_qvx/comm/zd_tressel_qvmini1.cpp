/*
 * Defines the QVMini1 record from one table that gives each field its name, its kind and the lists
 * it belongs to. Creating the record sets a start value for every field and fills its three name
 * lists from the table, in row order. Checking a received dictionary uses the same kinds, so
 * creation and checking follow the table together. The process shares one record, made at the
 * first call of instance().
 */
#include "velmora_qvx/comm/zd_tressel_qvmini1.hpp"

#include <string>
#include <vector>

#include "velmora_core/predefine.hpp"

namespace velmora_qvx::comm {

namespace {

using Kind = TresselQVMini1::Kind;
using velmora_core::FlagState;
using velmora_core::value_of;

// Bits, so a row can be in several lists: D is dict_fields, R read_fields and W write_fields. D |
// R is 3 and D | W is 5; 0 puts the field in none of them.
enum : unsigned { D = 1, R = 2, W = 4 };

// A row with `lists` 0, such as robot_task_command, is still a full field: it gets a start value
// and accepts() checks it. The count 53 is repeated in kRows, kFields and fields(), so adding a
// row means changing them together.
struct Row {
  TresselQVMini1::Field field;
  unsigned lists;
};

// clang-format off
constexpr std::array<Row, 53> kRows{{
    {{"flag_task_command_update", Kind::FLAG}, D | R},
    {{"flag_task_in_process", Kind::FLAG}, D | R},
    {{"flag_actuator_calibration", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_leg_calibration", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_host_ethernet_connect_status", Kind::FLAG}, D | R},
    {{"flag_robot_error", Kind::FLAG}, D | R},
    {{"flag_robot_emergent_stop", Kind::FLAG}, D | R},
    {{"flag_robot_disconnect_actuators", Kind::FLAG}, D | R},
    {{"robot_error_code", Kind::SCALAR}, D | R},
    {{"flag_robot_stand_finish", Kind::SCALAR}, D | R},
    {{"flag_actuator_disable", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_enable", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_error", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_reboot", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_encoder", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_disconnect", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_leg_disable", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_leg_enable", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_leg_error", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_leg_reboot", Kind::FLAG_SEQUENCE}, D | R},
    {{"flag_actuator_leg_encoder", Kind::FLAG_SEQUENCE}, D | R},
    {{"robot_task_command", Kind::SCALAR}, 0},
    {{"robot_task_state", Kind::SCALAR}, 0},
    {{"robot_battery_percentage", Kind::SCALAR}, D | R},
    {{"robot_charging_level", Kind::SCALAR}, D | R},
    {{"robot_charging_state", Kind::SCALAR}, D | R},
    {{"joint_kinetic_control_kinetic", Kind::OPTIONAL_VECTOR}, D | W},
    {{"joint_velocity_control_acceleration", Kind::OPTIONAL_VECTOR}, D | W},
    {{"joint_velocity_control_velocity", Kind::OPTIONAL_VECTOR}, D | W},
    {{"joint_position_control_acceleration", Kind::OPTIONAL_VECTOR}, D | W},
    {{"joint_position_control_velocity", Kind::OPTIONAL_VECTOR}, D | W},
    {{"joint_position_control_position", Kind::OPTIONAL_VECTOR}, D | W},
    {{"end_effector_kinetic_control_kinetic", Kind::OPTIONAL_VECTOR}, D | W},
    {{"end_effector_velocity_control_acceleration", Kind::OPTIONAL_VECTOR}, D | W},
    {{"end_effector_velocity_control_velocity", Kind::OPTIONAL_VECTOR}, D | W},
    {{"end_effector_position_control_acceleration", Kind::OPTIONAL_VECTOR}, D | W},
    {{"end_effector_position_control_velocity", Kind::OPTIONAL_VECTOR}, D | W},
    {{"end_effector_position_control_position", Kind::OPTIONAL_VECTOR}, D | W},
    {{"walk_control_walk_time", Kind::SCALAR}, D | W},
    {{"walk_control_pre_walk_time", Kind::SCALAR}, D},
    {{"walk_control_joint_torque_limit", Kind::SEQUENCE}, D | W},
    {{"walk_target_position", Kind::SEQUENCE}, D | R},
    {{"walk_target_percentage", Kind::SCALAR}, D | R},
    {{"walk_assist_level_percentage", Kind::SCALAR}, D | R},
    {{"sit_control_sit_time", Kind::SCALAR}, D | W},
    {{"sit_control_joint_torque_limit", Kind::OPTIONAL_VECTOR}, D | W},
    {{"stand_control_stand_time", Kind::SCALAR}, D | W},
    {{"stand_control_joint_torque_limit", Kind::OPTIONAL_VECTOR}, D | W},
    {{"robot_move_parameters", Kind::SEQUENCE}, D | W},
    {{"robot_leg_length_parameters", Kind::SEQUENCE}, D | W},
    {{"robot_gait_limit_position", Kind::FOUR_INTEGERS}, D | R},
    {{"robot_gait_knee_limit_stand_position", Kind::FOUR_INTEGERS}, 0},
    {{"robot_task_substate", Kind::SCALAR}, D | R},
}};
// clang-format on

const std::array<TresselQVMini1::Field, 53> kFields = [] {
  std::array<TresselQVMini1::Field, 53> out{};
  // Drops the list bits: fields() shows only the Field part of each row, at the same index.
  for (std::size_t k = 0; k < kRows.size(); ++k) out[k] = kRows[k].field;
  return out;
}();

Dict value_at_creation(const TresselQVMini1::Field& f) {
  if (f.name == "flag_robot_stand_finish") return 0;  // a plain number, not a flag
  // FOUR_INTEGERS has no start value of its own, so its two fields are picked by name before the
  // switch. A further field of that kind without a line here would start as null, which of_kind
  // refuses.
  if (f.name == "robot_gait_limit_position") return TresselQVMini1::kGaitLimitPosition;
  if (f.name == "robot_gait_knee_limit_stand_position") return std::array<int, 4>{0, 0, 0, 0};
  switch (f.kind) {
    case Kind::FLAG:
      return value_of(FlagState::CLEAR);
    case Kind::SCALAR:
      return 0;
    case Kind::FLAG_SEQUENCE:
    case Kind::SEQUENCE:
      // An empty array is also a valid received value for both sequence kinds, since there is no
      // element to fail the check.
      return Dict::array();
    case Kind::OPTIONAL_VECTOR:
      // Null stands for a vector that is not given; of_kind accepts it for this kind alone.
      return nullptr;
    case Kind::FOUR_INTEGERS:
      break;
  }
  return nullptr;
}

bool is_flag(const Dict& v) {
  // The type is tested first because get throws on a value that is not a number. JSON true and
  // false are booleans, not integers, and are refused, as is a float of equal value.
  return v.is_number_integer() && (v.get<long long>() == value_of(FlagState::CLEAR) ||
                                   v.get<long long>() == value_of(FlagState::SET));
}

// Integers and floats may be mixed and an empty array passes; a null or a string among the
// elements does not.
bool numbers(const Dict& v) {
  if (!v.is_array()) return false;
  for (const auto& x : v) {
    if (!x.is_number()) return false;
  }
  return true;
}

bool of_kind(Kind kind, const Dict& v) {
  switch (kind) {
    case Kind::FLAG:
      return is_flag(v);
    case Kind::FLAG_SEQUENCE:
      if (!v.is_array()) return false;
      for (const auto& x : v) {
        if (!is_flag(x)) return false;
      }
      return true;
    case Kind::SCALAR:
      return v.is_number();
    case Kind::SEQUENCE:
      return numbers(v);
    case Kind::OPTIONAL_VECTOR:
      return v.is_null() || numbers(v);
    case Kind::FOUR_INTEGERS:
      // Exactly four elements, each an integer: [1, 2, 3] and [1, 2, 3, 4.0] are both refused.
      if (!v.is_array() || v.size() != 4) return false;
      for (const auto& x : v) {
        if (!x.is_number_integer()) return false;
      }
      return true;
  }
  return false;
}

std::vector<std::string> names_in(unsigned list) {
  std::vector<std::string> out;
  for (const auto& row : kRows) {
    // `list` is a single bit: for W (4), a row with 5 matches and a row with 3 does not.
    if (row.lists & list) out.emplace_back(row.field.name);
  }
  return out;
}

}  // namespace

const std::array<TresselQVMini1::Field, 53>& TresselQVMini1::fields() { return kFields; }

std::shared_ptr<TresselQVMini1> TresselQVMini1::instance() {
  // A function-local static: the first use from any thread makes it exactly once.
  static const std::shared_ptr<TresselQVMini1> record = create<TresselQVMini1>();
  return record;
}

void TresselQVMini1::_create_components() {
  // Sets every field of the table, those in no list included, so running this again would put all
  // of them back to their start values.
  for (const auto& f : kFields) set(std::string(f.name), value_at_creation(f));
  dict_fields = names_in(D);
  read_fields = names_in(R);
  write_fields = names_in(W);
}

bool TresselQVMini1::accepts(const Dict& dict_value) {
  if (!dict_value.is_object()) return false;
  for (const auto& f : kFields) {
    const auto it = dict_value.find(std::string(f.name));
    // Only keys of the table are looked up: a missing field passes and an unknown key is ignored.
    // {"robot_error_code": "x"} is refused because a SCALAR must be a number, and null is refused
    // there too. The record itself is not touched.
    if (it != dict_value.end() && !of_kind(f.kind, *it)) return false;
  }
  return true;
}

}  // namespace velmora_qvx::comm
