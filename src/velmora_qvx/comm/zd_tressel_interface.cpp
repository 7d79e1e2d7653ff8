/*
 * Adds the process's shared QVMini1 record to an interface, unless one is already set.
 */
#include "velmora_qvx/comm/zd_tressel_interface.hpp"

namespace velmora_qvx::comm {

void TresselInterfaceQVMini1::_create_components() {
  TresselInterface::_create_components();
  if (!tressel_qvmini1) tressel_qvmini1 = TresselQVMini1::instance();
}

}  // namespace velmora_qvx::comm
