// The Q9 exoskeleton's side of a process link: the framework's interface, whose dictionaries
// also carry the exoskeleton record's dictionary of the same kind under "tressel_q9".
//
//   auto link = velmora_core::TresselInterface::create<velmora_exo::TresselInterfaceQ9>();
//   link->tressel_q9->get("robot_battery_percentage");
#pragma once

#include <memory>

#include "velmora_exo/comm/tressel_record_interface.hpp"
#include "velmora_exo/comm/zd_tressel_q9.hpp"

namespace velmora_exo {

class TresselInterfaceQ9 : public TresselRecordInterface {
 public:
  // The record this interface carries (its own, made by _create_components).
  std::shared_ptr<TresselQ9> tressel_q9;

  void _create_components() override;

 protected:
  velmora_core::TresselBase* record() override { return tressel_q9.get(); }
  const char* record_key() const override { return "tressel_q9"; }
};

}  // namespace velmora_exo
