// The QVMini1 robot's side of a process link: the framework's link interface, whose every
// dictionary also carries the QVMini1 record's dictionary of the same kind under
// "tressel_qvmini1". Every interface of a process refers to the process's one record.
//
//   auto link = velmora_core::TresselInterface::create<TresselInterfaceQVMini1>();
//
// A dictionary given to an applying operation is checked whole before anything is applied: a
// "tressel_qvmini1" entry that is not an object, or that holds a value of the wrong kind for a
// field, is refused (FAIL) and neither the framework's entries nor the record change.
#pragma once

#include <memory>
#include <optional>

#include "velmora_core/tressel.hpp"
#include "velmora_qvx/comm/zd_tressel_qvmini1.hpp"

namespace velmora_qvx::comm {

using velmora_core::FunctionResult;

class TresselInterfaceQVMini1 : public velmora_core::TresselInterface {
 public:
  static constexpr const char* kKey = "tressel_qvmini1";

  // The process's record; set by _create_components unless already set. Producing operations
  // leave the key out while it is empty.
  std::shared_ptr<TresselQVMini1> tressel_qvmini1;

  void _create_components() override;

  Dict to_dict() override;
  FunctionResult from_dict(const Dict& dict_value) override;
  Dict read_to_dict() override;
  FunctionResult read_from_dict(const Dict& dict_value) override;
  Dict write_to_dict() override;
  FunctionResult write_from_dict(const std::optional<Dict>& dict_value = std::nullopt) override;
  Dict update_to_parent_process() override;
  FunctionResult update_from_parent_process(
      const std::optional<Dict>& dict_value = std::nullopt) override;
  Dict update_to_children_process() override;
  FunctionResult update_from_children_process(
      const std::optional<Dict>& dict_value = std::nullopt) override;

 private:
  template <class BaseOp, class RecordOp>
  Dict produce(BaseOp base, RecordOp record);
  template <class BaseOp, class RecordOp>
  FunctionResult apply(const std::optional<Dict>& dict_value, BaseOp base, RecordOp record);
};

}  // namespace velmora_qvx::comm
