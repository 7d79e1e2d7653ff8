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

#include "velmora_exo/comm/tressel_record_interface.hpp"
#include "velmora_qvx/comm/zd_tressel_qvmini1.hpp"

namespace velmora_qvx::comm {

using velmora_core::FunctionResult;

class TresselInterfaceQVMini1 : public velmora_exo::TresselRecordInterface {
 public:
  static constexpr const char* kKey = "tressel_qvmini1";

  // The process's record; set by _create_components unless already set. Producing operations
  // leave the key out while it is empty.
  std::shared_ptr<TresselQVMini1> tressel_qvmini1;

  void _create_components() override;

 protected:
  velmora_core::TresselBase* record() override { return tressel_qvmini1.get(); }
  const char* record_key() const override { return kKey; }
  bool accepts(const Dict& entry) const override { return TresselQVMini1::accepts(entry); }
};

}  // namespace velmora_qvx::comm
