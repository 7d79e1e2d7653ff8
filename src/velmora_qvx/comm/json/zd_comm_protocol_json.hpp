// The JSON link protocol with the exoskeleton's entry: each side's message carries, beside the
// framework's entries, a "q9" object with fields of the exoskeleton record.
//
//   serving side  stores the peer's values of the record's write fields (raising the update
//                 flag "flag_" + name + "_update" of each whose name holds "flag_"), then
//                 answers the read fields the peer names, in read_fields order;
//   client side   stores the read fields it receives and sends an empty "q9" object.
//
// A name counts as sent when its value is not null (false, 0, "" and empty containers are
// values). A received "q9" entry is checked whole before anything is stored: one that is not
// an object is not applied (the step fails and the base's message goes out unchanged).
#pragma once

#include <memory>
#include <utility>

#include "velmora_core/tressel.hpp"
#include "velmora_exo/comm/zd_tressel_interface.hpp"

namespace velmora_qvx::comm {

using velmora_core::Dict;
using velmora_core::FunctionResult;

class CommProtocolJsonQ9 : public velmora_core::CommProtocolJson {
 public:
  // Uses `tressel_interface` (shared with the caller), or makes its own.
  explicit CommProtocolJsonQ9(
      std::shared_ptr<velmora_exo::TresselInterfaceQ9> tressel_interface = nullptr);

  std::shared_ptr<velmora_exo::TresselInterfaceQ9> tressel_interface;

  // The base's reply, with the "q9" entry of the q9 step when that step succeeded.
  Dict _server(const Dict& receive_json) override;
  std::pair<FunctionResult, Dict> _server_q9(const Dict& receive_json);
  // The base's next message, with an empty "q9" entry when the q9 step succeeded.
  Dict _client(const Dict& receive_json) override;
  std::pair<FunctionResult, Dict> _client_q9(const Dict& receive_json);
};

}  // namespace velmora_qvx::comm
