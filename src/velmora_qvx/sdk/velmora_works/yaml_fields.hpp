// Strict reading of one YAML mapping of settings: each field is asked for by name with its kind
// and range, and whatever the mapping holds beyond the fields asked for is an error. So a
// misspelt key, a value of the wrong kind or a number out of range never runs silently with a
// default.
//
//   YamlFields f(node, "config.yaml: device_link");
//   f.number("request_timeout", s.request_timeout_s, YamlFields::Range::open_closed(0.0, 3600.0));
//   f.integer("discovery_port", s.discovery_port, 1, 65535);
//   f.refuse_unknown_keys();
//
// Every error is std::invalid_argument "<where>.<key>: <what is wrong>".
#pragma once

#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace velmora_qvx::sdk::velmora_works {

// Strict YAML booleans: true/false in the three letter cases YAML allows. yes/no/on/off and
// numbers are not booleans here, so a flag cannot be switched by a stray "1" or "on".
std::optional<bool> literal_bool(const YAML::Node& node);

class YamlFields {
 public:
  // Bounds of a real number; a number is always finite.
  struct Range {
    std::optional<double> above;     // strictly greater than
    std::optional<double> at_least;  // greater than or equal
    std::optional<double> at_most;   // less than or equal

    // low < x <= high
    static constexpr Range open_closed(double low, double high) {
      Range r;
      r.above = low;
      r.at_most = high;
      return r;
    }
    // low <= x <= high
    static constexpr Range closed(double low, double high) {
      Range r;
      r.at_least = low;
      r.at_most = high;
      return r;
    }
  };

  // `node` must be a mapping (std::invalid_argument "<where> must be a mapping" otherwise);
  // `where` names it in every message.
  YamlFields(const YAML::Node& node, std::string where);

  [[noreturn]] void fail(const std::string& key, const std::string& what) const;

  // Each returns false, leaving `target` alone, when the key is absent (or null).
  bool text(const char* key, std::string& target);
  bool ipv4(const char* key, std::string& target);
  bool number(const char* key, double& target, const Range& range);
  bool boolean(const char* key, bool& target);
  // Lists of single values: any single value or null (its text, or nullopt), texts, texts where
  // an entry may be null (nullopt), finite numbers.
  bool values(const char* key, std::vector<std::optional<std::string>>& target);
  bool texts(const char* key, std::vector<std::string>& target);
  bool optional_texts(const char* key, std::vector<std::optional<std::string>>& target);
  bool numbers(const char* key, std::vector<double>& target);
  template <class T>
  bool integer(const char* key, T& target, long long lowest, long long highest) {
    static_assert(std::is_integral_v<T>);
    long long value = 0;
    if (!integer_value(key, value, lowest, highest)) return false;
    target = static_cast<T>(value);
    return true;
  }
  // A field read by the caller (a list, a nested mapping): marks the key as known.
  YAML::Node node(const char* key);
  // A nested mapping of settings, read by its own fields ("<where>.<key>" in its messages);
  // nullopt when the key is absent or null.
  std::optional<YamlFields> section(const char* key);

  // Throws for the first key of the mapping that no call above asked for.
  void refuse_unknown_keys() const;

 private:
  std::optional<YAML::Node> scalar(const char* key);
  // The list at `key` (nullopt when absent or null), each entry checked by `entry`, which gets
  // the entry and its name ("key[i]") and fails through fail().
  template <class Entry>
  std::optional<YAML::Node> list(const char* key, const char* expected, Entry&& entry);
  bool integer_value(const char* key, long long& value, long long lowest, long long highest);

  const YAML::Node node_;  // const: a lookup never adds a key to the shared document
  std::string where_;
  std::set<std::string, std::less<>> known_;
};

}  // namespace velmora_qvx::sdk::velmora_works
