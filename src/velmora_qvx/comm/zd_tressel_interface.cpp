#include "velmora_qvx/comm/zd_tressel_interface.hpp"

namespace velmora_qvx::comm {

using Base = velmora_core::TresselInterface;
using Optional = std::optional<Dict>;

void TresselInterfaceQVMini1::_create_components() {
  Base::_create_components();
  if (!tressel_qvmini1) tressel_qvmini1 = TresselQVMini1::instance();
}

template <class BaseOp, class RecordOp>
Dict TresselInterfaceQVMini1::produce(BaseOp base, RecordOp record) {
  Dict out = base();
  if (tressel_qvmini1) out[kKey] = record(*tressel_qvmini1);
  return out;
}

template <class BaseOp, class RecordOp>
FunctionResult TresselInterfaceQVMini1::apply(const Optional& dict_value, BaseOp base,
                                              RecordOp record) {
  const Dict* entry = nullptr;
  if (dict_value && dict_value->is_object()) {
    const auto it = dict_value->find(kKey);
    if (it != dict_value->end()) {
      if (!TresselQVMini1::accepts(*it)) return FunctionResult::FAIL;
      entry = &*it;
    }
  }
  if (base(dict_value) == FunctionResult::FAIL) return FunctionResult::FAIL;
  if (!dict_value) return FunctionResult::FAIL;
  if (entry == nullptr) return FunctionResult::SUCCESS;
  return record(*tressel_qvmini1, *entry);
}

Dict TresselInterfaceQVMini1::to_dict() {
  return produce([this] { return Base::to_dict(); }, [](auto& r) { return r.to_dict(); });
}
FunctionResult TresselInterfaceQVMini1::from_dict(const Dict& d) {
  return apply(
      d, [this](const Optional& v) { return v ? Base::from_dict(*v) : FunctionResult::FAIL; },
      [](auto& r, const Dict& e) { return r.from_dict(e); });
}
Dict TresselInterfaceQVMini1::read_to_dict() {
  return produce([this] { return Base::read_to_dict(); }, [](auto& r) { return r.read_to_dict(); });
}
FunctionResult TresselInterfaceQVMini1::read_from_dict(const Dict& d) {
  return apply(
      d, [this](const Optional& v) { return v ? Base::read_from_dict(*v) : FunctionResult::FAIL; },
      [](auto& r, const Dict& e) { return r.read_from_dict(e); });
}
Dict TresselInterfaceQVMini1::write_to_dict() {
  return produce([this] { return Base::write_to_dict(); },
                 [](auto& r) { return r.write_to_dict(); });
}
FunctionResult TresselInterfaceQVMini1::write_from_dict(const Optional& d) {
  return apply(
      d, [this](const Optional& v) { return Base::write_from_dict(v); },
      [](auto& r, const Dict& e) { return r.write_from_dict(e); });
}
Dict TresselInterfaceQVMini1::update_to_parent_process() {
  return produce([this] { return Base::update_to_parent_process(); },
                 [](auto& r) { return r.update_to_parent_process(); });
}
FunctionResult TresselInterfaceQVMini1::update_from_parent_process(const Optional& d) {
  return apply(
      d, [this](const Optional& v) { return Base::update_from_parent_process(v); },
      [](auto& r, const Dict& e) { return r.update_from_parent_process(e); });
}
Dict TresselInterfaceQVMini1::update_to_children_process() {
  return produce([this] { return Base::update_to_children_process(); },
                 [](auto& r) { return r.update_to_children_process(); });
}
FunctionResult TresselInterfaceQVMini1::update_from_children_process(const Optional& d) {
  return apply(
      d, [this](const Optional& v) { return Base::update_from_children_process(v); },
      [](auto& r, const Dict& e) { return r.update_from_children_process(e); });
}

}  // namespace velmora_qvx::comm
