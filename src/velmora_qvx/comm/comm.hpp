// The process links: the exoskeleton's link interface under the name this package gives it
// (TresselInterface here is the exoskeleton's, not the framework's base of that name), the
// QVMini1 record and interface, and the JSON link protocol with the exoskeleton's entry.
#pragma once

#include "velmora_exo/comm/zd_tressel_interface.hpp"
#include "velmora_qvx/comm/json/zd_comm_protocol_json.hpp"
#include "velmora_qvx/comm/zd_tressel_interface.hpp"
#include "velmora_qvx/comm/zd_tressel_qvmini1.hpp"

namespace velmora_qvx::comm {

using TresselInterface = velmora_exo::TresselInterfaceQ9;

}  // namespace velmora_qvx::comm
