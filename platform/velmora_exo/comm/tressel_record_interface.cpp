/*
 * Extends each dictionary operation of the framework's interface to one extra record. The methods
 * that build a dictionary go through produce() and those that take one go through apply(); both
 * receive two lambdas, one for the base class's version and one for the record's method of the
 * same name. A derived class supplies the record, its key and, if it wants one, a check on
 * incoming entries.
 */
#include "velmora_exo/comm/tressel_record_interface.hpp"

namespace velmora_exo {

using Base = velmora_core::TresselInterface;
using Optional = std::optional<Dict>;
using velmora_core::TresselBase;

template <class BaseOp, class RecordOp>
Dict TresselRecordInterface::produce(BaseOp base, RecordOp record_op) {
  // The base fills the dictionary first, so the record's entry replaces anything the base stored
  // under the same key.
  Dict out = base();
  if (TresselBase* r = record()) out[record_key()] = record_op(*r);
  return out;
}

template <class BaseOp, class RecordOp>
FunctionResult TresselRecordInterface::apply(const Optional& dict_value, BaseOp base,
                                             RecordOp record_op) {
  // The entry is checked before the framework's entries are applied, so a refused entry leaves
  // both unchanged.
  const Dict* entry = nullptr;
  // A missing dictionary or one that is not an object skips the lookup and goes to the base, which
  // gives its own verdict.
  if (dict_value && dict_value->is_object()) {
    const auto it = dict_value->find(record_key());
    if (it != dict_value->end()) {
      if (!accepts(*it)) return FunctionResult::FAIL;
      entry = &*it;
    }
  }
  // The base is called even without a dictionary; that case fails only afterwards.
  if (base(dict_value) == FunctionResult::FAIL) return FunctionResult::FAIL;
  if (!dict_value) return FunctionResult::FAIL;
  if (entry == nullptr) return FunctionResult::SUCCESS;
  TresselBase* r = record();
  if (r == nullptr) return FunctionResult::FAIL;
  return record_op(*r, *entry);
}

// The qualified Base:: call bypasses virtual dispatch; a plain to_dict() would come back here and
// recurse without end.
Dict TresselRecordInterface::to_dict() {
  return produce([this] { return Base::to_dict(); }, [](auto& r) { return r.to_dict(); });
}
FunctionResult TresselRecordInterface::from_dict(const Dict& d) {
  // The base takes a plain dictionary here, so the lambda unwraps the optional. The temporary
  // optional made from `d` lives until apply() returns, which keeps its `entry` pointer valid.
  return apply(
      d, [this](const Optional& v) { return v ? Base::from_dict(*v) : FunctionResult::FAIL; },
      [](auto& r, const Dict& e) { return r.from_dict(e); });
}
Dict TresselRecordInterface::read_to_dict() {
  return produce([this] { return Base::read_to_dict(); }, [](auto& r) { return r.read_to_dict(); });
}
FunctionResult TresselRecordInterface::read_from_dict(const Dict& d) {
  return apply(
      d, [this](const Optional& v) { return v ? Base::read_from_dict(*v) : FunctionResult::FAIL; },
      [](auto& r, const Dict& e) { return r.read_from_dict(e); });
}
Dict TresselRecordInterface::write_to_dict() {
  return produce([this] { return Base::write_to_dict(); },
                 [](auto& r) { return r.write_to_dict(); });
}
FunctionResult TresselRecordInterface::write_from_dict(const Optional& d) {
  return apply(
      d, [this](const Optional& v) { return Base::write_from_dict(v); },
      [](auto& r, const Dict& e) { return r.write_from_dict(e); });
}
Dict TresselRecordInterface::update_to_parent_process() {
  return produce([this] { return Base::update_to_parent_process(); },
                 [](auto& r) { return r.update_to_parent_process(); });
}
FunctionResult TresselRecordInterface::update_from_parent_process(const Optional& d) {
  return apply(
      d, [this](const Optional& v) { return Base::update_from_parent_process(v); },
      [](auto& r, const Dict& e) { return r.update_from_parent_process(e); });
}
Dict TresselRecordInterface::update_to_children_process() {
  return produce([this] { return Base::update_to_children_process(); },
                 [](auto& r) { return r.update_to_children_process(); });
}
FunctionResult TresselRecordInterface::update_from_children_process(const Optional& d) {
  return apply(
      d, [this](const Optional& v) { return Base::update_from_children_process(v); },
      [](auto& r, const Dict& e) { return r.update_from_children_process(e); });
}

}  // namespace velmora_exo
