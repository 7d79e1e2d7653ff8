// Process-link records and interfaces: named values that travel between the processes of a
// multi-process robot, and the JSON link protocol step of either side.
//
// A TresselBase record holds fields by name and three name lists that say which fields each
// kind of dictionary carries: the whole dictionary `dict_fields`, the read dictionary
// `read_fields` (status a peer reads) and the write dictionary `write_fields` (commands a peer
// writes). Going up to the parent process a record carries its read fields; coming down from
// the parent, its write fields; to and from child processes the other way round.
//
// Construction is two-phase, so that the derived `_create_components` runs:
//   auto record = TresselBase::create<MyRecord>();
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_core/predefine.hpp"

namespace velmora_core {

using Dict = nlohmann::ordered_json;  // an object: field name -> value, in insertion order

class TresselBase {
 public:
  TresselBase() = default;
  virtual ~TresselBase() = default;
  TresselBase(const TresselBase&) = delete;
  TresselBase& operator=(const TresselBase&) = delete;

  template <class Record>
  static std::shared_ptr<Record> create() {
    auto record = std::make_shared<Record>();
    record->_create_components();
    return record;
  }

  // Sets the fields and the three lists; the base has none.
  virtual void _create_components() {}

  std::vector<std::string> dict_fields;
  std::vector<std::string> read_fields;
  std::vector<std::string> write_fields;

  // Fields by name. `get` of an absent field is null.
  void set(const std::string& name, Dict value);
  Dict get(const std::string& name) const;
  bool has(const std::string& name) const;

  Dict to_dict() const;
  FunctionResult from_dict(const Dict& dict_value);
  Dict read_to_dict() const;
  FunctionResult read_from_dict(const Dict& dict_value);
  Dict write_to_dict() const;
  FunctionResult write_from_dict(const std::optional<Dict>& dict_value = std::nullopt);
  Dict update_to_parent_process() const;
  FunctionResult update_from_parent_process(const std::optional<Dict>& dict_value = std::nullopt);
  Dict update_to_children_process() const;
  FunctionResult update_from_children_process(const std::optional<Dict>& dict_value = std::nullopt);

 private:
  Dict produce(const std::vector<std::string>& names) const;
  // Applies the entries of `dict_value` that `names` lists; entries it does not list are
  // ignored. FAIL, nothing applied, when `dict_value` is absent or not an object.
  FunctionResult apply(const std::vector<std::string>& names,
                       const std::optional<Dict>& dict_value);

  mutable std::mutex mutex_;
  std::map<std::string, Dict> fields_;
};

// The framework's side of a process link. Its dictionaries carry a sequence number under
// "tressel_sequence"; derived interfaces add their records' dictionaries under keys of their
// own. Construction is two-phase: `create<Interface>()` runs `_create_components`.
class TresselInterface {
 public:
  TresselInterface() = default;
  virtual ~TresselInterface() = default;
  TresselInterface(const TresselInterface&) = delete;
  TresselInterface& operator=(const TresselInterface&) = delete;

  template <class Interface>
  static std::shared_ptr<Interface> create() {
    auto link = std::make_shared<Interface>();
    link->_create_components();
    return link;
  }

  virtual void _create_components() {}

  virtual Dict to_dict();
  virtual FunctionResult from_dict(const Dict& dict_value);
  virtual Dict read_to_dict();
  virtual FunctionResult read_from_dict(const Dict& dict_value);
  virtual Dict write_to_dict();
  virtual FunctionResult write_from_dict(const std::optional<Dict>& dict_value = std::nullopt);
  virtual Dict update_to_parent_process();
  virtual FunctionResult update_from_parent_process(
      const std::optional<Dict>& dict_value = std::nullopt);
  virtual Dict update_to_children_process();
  virtual FunctionResult update_from_children_process(
      const std::optional<Dict>& dict_value = std::nullopt);

  // Sequence number of the last dictionary produced or applied.
  std::int64_t sequence() const { return sequence_; }

 private:
  Dict produce();
  FunctionResult accept(const std::optional<Dict>& dict_value);
  std::int64_t sequence_ = 0;
};

// The JSON link protocol: each side turns the JSON object it received into the one it sends.
// The base keeps what it received in `receive_json` (null when it was no object) and answers
// an empty object; derived protocols extend both steps.
class CommProtocolJson {
 public:
  virtual ~CommProtocolJson() = default;

  Dict receive_json = nullptr;

  virtual Dict _server(const Dict& received);
  virtual Dict _client(const Dict& received);

  // Largest datagram a link accepts; longer ones are dropped unparsed.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
  // Parses one datagram into a JSON object; nullopt for oversized, malformed or non-object
  // input.
  static std::optional<Dict> parse_message(std::string_view datagram);
};

}  // namespace velmora_core
