/*
 * Adds the exoskeleton record's fields to the messages of the framework's JSON protocol. Each
 * override lets the base build its message first, then runs its q9 step and attaches the result
 * only on success. Both steps work on the record behind tressel_interface, so a caller that shares
 * that interface sees the values they store.
 */
#include "velmora_qvx/comm/json/zd_comm_protocol_json.hpp"

#include <stdexcept>
#include <string>

#include "velmora_qvx/base/log_text.hpp"

namespace velmora_qvx::comm {

namespace {

// The received "q9" object, or null when the step cannot apply it.
const Dict* received_q9(const Dict& receive_json) {
  // The pointer returned leads into `receive_json` and is valid only as long as that dictionary
  // is.
  if (!receive_json.is_object()) return nullptr;
  const auto it = receive_json.find("q9");
  if (it == receive_json.end() || !it->is_object()) return nullptr;
  return &*it;
}

bool sent(const Dict& q9, const std::string& name) {
  const auto it = q9.find(name);
  return it != q9.end() && !it->is_null();
}

// Every field a step will read or write exists, before the step stores anything.
void require_fields(const velmora_core::TresselBase& record, const Dict& q9,
                    const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (sent(q9, name) && !record.has(name)) {
      throw std::out_of_range("q9 record has no field " + base::log_text(name, 80));
    }
  }
}

}  // namespace

CommProtocolJsonQ9::CommProtocolJsonQ9(std::shared_ptr<velmora_exo::TresselInterfaceQ9> interface)
    : tressel_interface(
          interface ? std::move(interface)
                    : velmora_core::TresselInterface::create<velmora_exo::TresselInterfaceQ9>()) {}

Dict CommProtocolJsonQ9::_server(const Dict& received) {
  Dict reply = CommProtocolJson::_server(received);
  // The step is given receive_json, not the argument `received`.
  auto [result, out] = _server_q9(receive_json);
  if (result == FunctionResult::SUCCESS) reply["q9"] = std::move(out["q9"]);
  return reply;
}

Dict CommProtocolJsonQ9::_client(const Dict& received) {
  Dict message = CommProtocolJson::_client(received);
  auto [result, out] = _client_q9(receive_json);
  if (result == FunctionResult::SUCCESS) message["q9"] = std::move(out["q9"]);
  return message;
}

std::pair<FunctionResult, Dict> CommProtocolJsonQ9::_server_q9(const Dict& received) {
  Dict out = Dict::object();
  const Dict* q9 = received_q9(received);
  if (q9 == nullptr) return {FunctionResult::FAIL, out};
  velmora_exo::TresselQ9& record = *tressel_interface->tressel_q9;
  require_fields(record, *q9, record.read_fields);

  out["q9"] = Dict::object();
  for (const auto& name : record.write_fields) {
    if (!sent(*q9, name)) continue;
    record.set(name, q9->at(name));
    // "flag_" may stand anywhere in the name, and the prefix is added on top of it: "flag_x"
    // raises "flag_flag_x_update".
    if (name.find("flag_") != std::string::npos) {
      record.set("flag_" + name + "_update", velmora_core::value_of(velmora_core::FlagState::SET));
    }
  }
  // Runs after the store loop, so an answer shows values just written. What the peer sends for a
  // read field only asks for it and is not stored; any value but null will do.
  Dict& answer = out["q9"];
  for (const auto& name : record.read_fields) {
    if (sent(*q9, name)) answer[name] = record.get(name);
  }
  return {FunctionResult::SUCCESS, out};
}

std::pair<FunctionResult, Dict> CommProtocolJsonQ9::_client_q9(const Dict& received) {
  Dict out = Dict::object();
  const Dict* q9 = received_q9(received);
  if (q9 == nullptr) return {FunctionResult::FAIL, out};
  velmora_exo::TresselQ9& record = *tressel_interface->tressel_q9;
  out["q9"] = Dict::object();
  for (const auto& name : record.read_fields) {
    // A field the peer leaves out or sends as null keeps its value in the record.
    if (sent(*q9, name)) record.set(name, q9->at(name));
  }
  return {FunctionResult::SUCCESS, out};
}

}  // namespace velmora_qvx::comm
