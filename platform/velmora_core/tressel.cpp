/*
 * Holds the records and link steps that processes exchange as JSON objects. A record's conversions
 * each pair one of its three name lists with produce() or apply(), which do the work under the
 * record's mutex. The link interface funnels its conversions into one sequence counter in the same
 * way, and the protocol class keeps the last object received and parses raw datagrams.
 */
#include "velmora_core/tressel.hpp"

namespace velmora_core {

void TresselBase::set(const std::string& name, Dict value) {
  std::lock_guard lock(mutex_);
  fields_[name] = std::move(value);
}

Dict TresselBase::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = fields_.find(name);
  // The value is copied while the lock is held, so the caller never refers into the map. A field
  // stored as null looks the same as an absent one; has() tells them apart.
  return it == fields_.end() ? Dict(nullptr) : it->second;
}

bool TresselBase::has(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return fields_.contains(name);
}

Dict TresselBase::produce(const std::vector<std::string>& names) const {
  // One lock spans the whole loop, so the dictionary is a single snapshot: a concurrent set()
  // lands entirely before or after it.
  std::lock_guard lock(mutex_);
  Dict out = Dict::object();
  for (const auto& name : names) {
    const auto it = fields_.find(name);
    // A listed name that was never set still goes out, as null, and apply() on the receiving
    // record stores that null over the value it held.
    out[name] = it == fields_.end() ? Dict(nullptr) : it->second;
  }
  return out;
}

FunctionResult TresselBase::apply(const std::vector<std::string>& names,
                                  const std::optional<Dict>& dict_value) {
  if (!dict_value || !dict_value->is_object()) return FunctionResult::FAIL;
  std::lock_guard lock(mutex_);
  for (const auto& name : names) {
    const auto it = dict_value->find(name);
    // Listed names missing from the input keep their value. With names a and b and input {b: 2, c:
    // 3}, only b changes.
    if (it != dict_value->end()) fields_[name] = *it;
  }
  return FunctionResult::SUCCESS;
}

// The mutex covers the fields, not the public name lists, so the lists must not change while
// another thread converts the record.
Dict TresselBase::to_dict() const { return produce(dict_fields); }
FunctionResult TresselBase::from_dict(const Dict& d) { return apply(dict_fields, d); }
Dict TresselBase::read_to_dict() const { return produce(read_fields); }
FunctionResult TresselBase::read_from_dict(const Dict& d) { return apply(read_fields, d); }
Dict TresselBase::write_to_dict() const { return produce(write_fields); }
FunctionResult TresselBase::write_from_dict(const std::optional<Dict>& d) {
  return apply(write_fields, d);
}
// The two ends mirror each other: what a child sends up here is what its parent applies with
// update_from_children_process(), as both use read_fields.
Dict TresselBase::update_to_parent_process() const { return produce(read_fields); }
FunctionResult TresselBase::update_from_parent_process(const std::optional<Dict>& d) {
  return apply(write_fields, d);
}
Dict TresselBase::update_to_children_process() const { return produce(write_fields); }
FunctionResult TresselBase::update_from_children_process(const std::optional<Dict>& d) {
  return apply(read_fields, d);
}

// Every producing call advances the same counter, whichever dictionary it makes, so the first
// carries 1 and the next 2. No lock guards it; calls from several threads need their own ordering.
Dict TresselInterface::produce() { return Dict{{"tressel_sequence", ++sequence_}}; }

FunctionResult TresselInterface::accept(const std::optional<Dict>& d) {
  if (!d || !d->is_object()) return FunctionResult::FAIL;
  const auto it = d->find("tressel_sequence");
  // The peer's number is adopted as it is, even a lower one, and counting goes on from there:
  // after receiving 41, the next dictionary carries 42. A missing or non-integer number leaves the
  // counter alone and still counts as success.
  if (it != d->end() && it->is_number_integer()) sequence_ = it->get<std::int64_t>();
  return FunctionResult::SUCCESS;
}

Dict TresselInterface::to_dict() { return produce(); }
FunctionResult TresselInterface::from_dict(const Dict& d) { return accept(d); }
Dict TresselInterface::read_to_dict() { return produce(); }
FunctionResult TresselInterface::read_from_dict(const Dict& d) { return accept(d); }
Dict TresselInterface::write_to_dict() { return produce(); }
FunctionResult TresselInterface::write_from_dict(const std::optional<Dict>& d) { return accept(d); }
Dict TresselInterface::update_to_parent_process() { return produce(); }
FunctionResult TresselInterface::update_from_parent_process(const std::optional<Dict>& d) {
  return accept(d);
}
Dict TresselInterface::update_to_children_process() { return produce(); }
FunctionResult TresselInterface::update_from_children_process(const std::optional<Dict>& d) {
  return accept(d);
}

Dict CommProtocolJson::_server(const Dict& received) {
  // Input that is no object clears the previously received one instead of leaving it in place.
  receive_json = received.is_object() ? received : Dict(nullptr);
  return Dict::object();
}

Dict CommProtocolJson::_client(const Dict& received) {
  receive_json = received.is_object() ? received : Dict(nullptr);
  return Dict::object();
}

std::optional<Dict> CommProtocolJson::parse_message(std::string_view datagram) {
  if (datagram.size() > kMaxMessageBytes) return std::nullopt;
  // The last argument turns parse exceptions off: malformed text gives a discarded value, tested
  // below. Valid JSON such as [1, 2] parses but is turned away there for not being an object.
  auto parsed = Dict::parse(datagram.begin(), datagram.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace velmora_core
