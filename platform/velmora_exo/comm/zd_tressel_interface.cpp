#include "velmora_exo/comm/zd_tressel_interface.hpp"

namespace velmora_exo {

namespace {
constexpr const char* kKey = "tressel_q9";
}

void TresselInterfaceQ9::_create_components() {
  TresselInterface::_create_components();
  if (!tressel_q9) tressel_q9 = velmora_core::TresselBase::create<TresselQ9>();
}

template <class Apply>
FunctionResult TresselInterfaceQ9::apply_entry(FunctionResult base,
                                               const std::optional<Dict>& dict_value, Apply apply) {
  if (base == FunctionResult::FAIL || !dict_value) return FunctionResult::FAIL;
  const auto it = dict_value->find(kKey);
  if (it == dict_value->end()) return FunctionResult::SUCCESS;
  return apply(*it);
}

Dict TresselInterfaceQ9::to_dict() {
  Dict out = TresselInterface::to_dict();
  out[kKey] = tressel_q9->to_dict();
  return out;
}
FunctionResult TresselInterfaceQ9::from_dict(const Dict& d) {
  return apply_entry(TresselInterface::from_dict(d), d,
                     [this](const Dict& e) { return tressel_q9->from_dict(e); });
}
Dict TresselInterfaceQ9::read_to_dict() {
  Dict out = TresselInterface::read_to_dict();
  out[kKey] = tressel_q9->read_to_dict();
  return out;
}
FunctionResult TresselInterfaceQ9::read_from_dict(const Dict& d) {
  return apply_entry(TresselInterface::read_from_dict(d), d,
                     [this](const Dict& e) { return tressel_q9->read_from_dict(e); });
}
Dict TresselInterfaceQ9::write_to_dict() {
  Dict out = TresselInterface::write_to_dict();
  out[kKey] = tressel_q9->write_to_dict();
  return out;
}
FunctionResult TresselInterfaceQ9::write_from_dict(const std::optional<Dict>& d) {
  return apply_entry(TresselInterface::write_from_dict(d), d,
                     [this](const Dict& e) { return tressel_q9->write_from_dict(e); });
}
Dict TresselInterfaceQ9::update_to_parent_process() {
  Dict out = TresselInterface::update_to_parent_process();
  out[kKey] = tressel_q9->update_to_parent_process();
  return out;
}
FunctionResult TresselInterfaceQ9::update_from_parent_process(const std::optional<Dict>& d) {
  return apply_entry(TresselInterface::update_from_parent_process(d), d,
                     [this](const Dict& e) { return tressel_q9->update_from_parent_process(e); });
}
Dict TresselInterfaceQ9::update_to_children_process() {
  Dict out = TresselInterface::update_to_children_process();
  out[kKey] = tressel_q9->update_to_children_process();
  return out;
}
FunctionResult TresselInterfaceQ9::update_from_children_process(const std::optional<Dict>& d) {
  return apply_entry(TresselInterface::update_from_children_process(d), d,
                     [this](const Dict& e) { return tressel_q9->update_from_children_process(e); });
}

}  // namespace velmora_exo
