// The Q9 exoskeleton's shared-state record on the process link: its status (errors, battery,
// task, assistance) that a peer reads, and the commands a peer writes (task, assistance level,
// emergency stop). A written command whose name holds "flag_" raises its update flag,
// "flag_" + name + "_update", which the record's owner clears once it has acted.
#pragma once

#include "velmora_core/tressel.hpp"

namespace velmora_exo {

class TresselQ9 : public velmora_core::TresselBase {
 public:
  // Every field at its value at creation, then the three lists.
  void _create_components() override;
};

}  // namespace velmora_exo
