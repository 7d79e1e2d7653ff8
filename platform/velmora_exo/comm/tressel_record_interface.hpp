// A process-link interface that carries one shared-state record: the framework's interface,
// whose every dictionary also holds the record's dictionary of the same kind under the record's
// key. The exoskeleton's interface and the robots' interfaces differ only in their record, its
// key and what an entry must hold to be applied.
//
// Producing operations leave the key out while there is no record. An applying operation checks
// the record's entry first (`accepts`): an entry refused there fails the whole operation before
// anything is applied. Then the framework takes the dictionary; when it refuses it, or there is
// no dictionary, the operation fails; a dictionary without the key changes the framework's
// entries only.
#pragma once

#include <optional>

#include "velmora_core/tressel.hpp"

namespace velmora_exo {

using velmora_core::Dict;
using velmora_core::FunctionResult;

class TresselRecordInterface : public velmora_core::TresselInterface {
 public:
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

 protected:
  // The record the dictionaries carry (null while there is none) and its key.
  virtual velmora_core::TresselBase* record() = 0;
  virtual const char* record_key() const = 0;
  // Whether the record's entry of a dictionary may be applied (every entry by default).
  virtual bool accepts(const Dict& /*entry*/) const { return true; }

 private:
  template <class BaseOp, class RecordOp>
  Dict produce(BaseOp base, RecordOp record_op);
  template <class BaseOp, class RecordOp>
  FunctionResult apply(const std::optional<Dict>& dict_value, BaseOp base, RecordOp record_op);
};

}  // namespace velmora_exo
