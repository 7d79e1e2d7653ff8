// The QVMini1 robot's shared-state record on the process link: status flags, error and task
// codes, battery state, and the last joint, end-effector, walk, sit and stand commands with
// their parameters. Every process on the link builds the same record, so the field names, their
// values at creation and their places in the three lists are a format the processes share:
//
//   dict_fields   (50) the whole dictionary     to_dict / from_dict
//   read_fields   (29) status a peer reads      read_to_dict / read_from_dict
//   write_fields  (20) commands a peer writes   write_to_dict / write_from_dict
//
// One record per process: instance() makes and fills it on first use (thread-safe).
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "velmora_core/tressel.hpp"

namespace velmora_qvx::comm {

using velmora_core::Dict;

class TresselQVMini1 : public velmora_core::TresselBase {
 public:
  // What a field holds; a dictionary applied to the record is checked against it.
  enum class Kind {
    FLAG,             // FlagState number, 0 or 1
    FLAG_SEQUENCE,    // one flag per actuator
    SCALAR,           // a number
    SEQUENCE,         // numbers
    OPTIONAL_VECTOR,  // null until a peer writes numbers
    FOUR_INTEGERS,    // exactly four integers
  };
  struct Field {
    std::string_view name;
    Kind kind;
  };
  // The 53 fields in the order _create_components sets them.
  static const std::array<Field, 53>& fields();
  static constexpr std::array<int, 4> kGaitLimitPosition{28, 60, 28, 60};

  // The process's record.
  static std::shared_ptr<TresselQVMini1> instance();

  // Every field and list back at its value at creation.
  void _create_components() override;

  // Whether every entry of `dict_value` that names a field of the record holds a value of
  // that field's kind (entries naming no field are ignored, as the dictionaries ignore them).
  static bool accepts(const Dict& dict_value);
};

}  // namespace velmora_qvx::comm
