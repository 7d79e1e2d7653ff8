// The Q9 exoskeleton's side of a process link: the framework's interface, whose dictionaries
// also carry the exoskeleton record's dictionary of the same kind under "tressel_q9".
//
//   auto link = velmora_core::TresselInterface::create<velmora_exo::TresselInterfaceQ9>();
//   link->tressel_q9->get("robot_battery_percentage");
#pragma once

#include <memory>
#include <optional>

#include "velmora_core/tressel.hpp"
#include "velmora_exo/comm/zd_tressel_q9.hpp"

namespace velmora_exo {

using velmora_core::Dict;
using velmora_core::FunctionResult;

class TresselInterfaceQ9 : public velmora_core::TresselInterface {
 public:
  // The record this interface carries (its own, made by _create_components).
  std::shared_ptr<TresselQ9> tressel_q9;

  void _create_components() override;

  Dict to_dict() override;
  FunctionResult from_dict(const Dict& dict_value) override;
  Dict read_to_dict() override;
  FunctionResult read_from_dict(const Dict& dict_value) override;
  Dict write_to_dict() override;
  FunctionResult write_from_dict(const std::optional<Dict>& dict_value = std::nullopt) override;
  Dict update_to_parent_process() override;
  FunctionResult update_from_parent_process(
      const std::optional<Dict>& dict_value = std::nullopt) override;
  Dict update_to_children_process() override;
  FunctionResult update_from_children_process(
      const std::optional<Dict>& dict_value = std::nullopt) override;

 private:
  // The record's entry of `dict_value` given to `apply`, after the base took the dictionary.
  template <class Apply>
  FunctionResult apply_entry(FunctionResult base, const std::optional<Dict>& dict_value,
                             Apply apply);
};

}  // namespace velmora_exo
