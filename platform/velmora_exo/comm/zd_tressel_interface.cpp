/*
 * Adds the exoskeleton's record to the framework's components, keeping one already set.
 */
#include "velmora_exo/comm/zd_tressel_interface.hpp"

namespace velmora_exo {

void TresselInterfaceQ9::_create_components() {
  TresselInterface::_create_components();
  if (!tressel_q9) tressel_q9 = velmora_core::TresselBase::create<TresselQ9>();
}

}  // namespace velmora_exo
