/*
 * Reads typed settings out of one YAML mapping and records each key asked for in known_, which
 * refuse_unknown_keys compares with the mapping. Single values pass through scalar and lists
 * through list; both treat an absent or null key as nothing read and report a wrong shape through
 * fail. Readers assign the caller's target only after the last check, so a throw leaves it
 * untouched. refuse_unknown_keys has to come after the readers, because a key read later still
 * counts as unknown.
 */
#include "velmora_qvx/sdk/velmora_works/yaml_fields.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "velmora_qvx/sdk/velmora_works/address_map.hpp"

namespace velmora_qvx::sdk::velmora_works {
namespace {

// Numbers in messages in their shortest form ("0.5", "1e+300").
std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The scalar as the file wrote it, cut so a long value cannot flood the message.
std::string quoted(const YAML::Node& node) {
  std::string text = node.Scalar();
  // A 70-character value keeps its first 64 characters plus the dots; one of exactly 64 stays
  // whole.
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  return "\"" + text + "\"";
}

}  // namespace

std::optional<bool> literal_bool(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return std::nullopt;
  // A quoted "true" is a text, not a boolean.
  if (node.Tag() == "!") return std::nullopt;
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

YamlFields::YamlFields(const YAML::Node& node, std::string where)
    : node_(node), where_(std::move(where)) {
  if (!node_.IsMap()) throw std::invalid_argument(where_ + " must be a mapping");
}

// Never returning is what lets callers go on without a return of their own, as boolean does when
// it dereferences its value right after the check.
void YamlFields::fail(const std::string& key, const std::string& what) const {
  throw std::invalid_argument(where_ + "." + key + ": " + what);
}

std::optional<YAML::Node> YamlFields::scalar(const char* key) {
  // Registered before the early return below: a key written with a null value is still in the
  // mapping, and refuse_unknown_keys would otherwise report it.
  known_.insert(key);
  const YAML::Node node = node_[key];
  // The test for a missing node comes first because yaml-cpp throws when the type of a missing
  // key's node is asked for.
  if (!node || node.IsNull()) return std::nullopt;
  if (!node.IsScalar()) fail(key, "must be a single value");
  return node;
}

// Entries are checked in order, so the first bad one ends the read. An empty sequence never calls
// `entry` but still returns the node, so the callers replace their target with an empty list.
template <class Entry>
std::optional<YAML::Node> YamlFields::list(const char* key, const char* expected, Entry&& entry) {
  known_.insert(key);
  const YAML::Node node = node_[key];
  if (!node || node.IsNull()) return std::nullopt;
  if (!node.IsSequence()) {
    // Only a scalar has text to show: abc given for numbers reads "abc" is not a list of numbers,
    // while a mapping gets must be a list of numbers.
    fail(key, (node.IsScalar() ? quoted(node) + " is not " : std::string("must be ")) + expected);
  }
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string name = std::string(key) + "[" + std::to_string(i) + "]";
    entry(node[i], name);
  }
  return node;
}

bool YamlFields::boolean(const char* key, bool& target) {
  const auto n = scalar(key);
  if (!n) return false;
  const auto value = literal_bool(*n);
  if (!value) fail(key, quoted(*n) + " is not true or false");
  target = *value;
  return true;
}

bool YamlFields::texts(const char* key, std::vector<std::string>& target) {
  // Filled apart from `target`, so a bad third entry does not leave the first two behind in the
  // caller's list.
  std::vector<std::string> values;
  if (!list(key, "a list of texts", [&](const YAML::Node& e, const std::string& name) {
        if (!e.IsScalar()) fail(name, "must be a text");
        values.push_back(e.Scalar());
      })) {
    return false;
  }
  target = std::move(values);
  return true;
}

namespace {

// A list entry that is a single value or null.
std::optional<std::string> single_or_null(const YamlFields& fields, const YAML::Node& entry,
                                          const std::string& name, const char* expected) {
  // Null keeps its place in the list: [a, ~, b] gives a, nullopt, b, so positions still match
  // other lists read beside it.
  if (entry.IsNull()) return std::nullopt;
  if (!entry.IsScalar()) fields.fail(name, std::string("must be ") + expected);
  return entry.Scalar();
}

}  // namespace

bool YamlFields::values(const char* key, std::vector<std::optional<std::string>>& target) {
  std::vector<std::optional<std::string>> values;
  if (!list(key, "a list of single values", [&](const YAML::Node& e, const std::string& name) {
        values.push_back(single_or_null(*this, e, name, "a single value or null"));
      })) {
    return false;
  }
  target = std::move(values);
  return true;
}

// Accepts the same entries as values; only the wording of the errors differs.
bool YamlFields::optional_texts(const char* key, std::vector<std::optional<std::string>>& target) {
  std::vector<std::optional<std::string>> values;
  if (!list(key, "a list of texts (null for none)",
            [&](const YAML::Node& e, const std::string& name) {
              values.push_back(single_or_null(*this, e, name, "a text or null"));
            })) {
    return false;
  }
  target = std::move(values);
  return true;
}

bool YamlFields::numbers(const char* key, std::vector<double>& target) {
  std::vector<double> values;
  if (!list(key, "a list of numbers", [&](const YAML::Node& e, const std::string& name) {
        if (!e.IsScalar()) fail(name, "must be a number");
        double value = 0.0;
        try {
          value = e.as<double>();
        } catch (const YAML::Exception&) {
          fail(name, quoted(e) + " is not a number");
        }
        // yaml-cpp converts .inf and .nan without an exception, so they have to be caught here.
        if (!std::isfinite(value)) fail(name, quoted(e) + " is not a finite number");
        values.push_back(value);
      })) {
    return false;
  }
  target = std::move(values);
  return true;
}

std::optional<YamlFields> YamlFields::section(const char* key) {
  known_.insert(key);
  const YAML::Node node = node_[key];
  if (!node || node.IsNull()) return std::nullopt;
  // The nested reader starts with its own empty known_, and this mapping's refuse_unknown_keys
  // does not look inside it, so the caller must call refuse_unknown_keys on the section too.
  return YamlFields(node, where_ + "." + key);
}

bool YamlFields::text(const char* key, std::string& target) {
  const auto n = scalar(key);
  if (!n) return false;
  // Takes the scalar's text whatever it looks like, so an unquoted 42 is read as the text 42.
  target = n->Scalar();
  return true;
}

bool YamlFields::ipv4(const char* key, std::string& target) {
  const auto n = scalar(key);
  if (!n) return false;
  if (!parse_ipv4(n->Scalar())) fail(key, quoted(*n) + " is not an IPv4 address");
  target = n->Scalar();
  return true;
}

bool YamlFields::number(const char* key, double& target, const Range& range) {
  const auto n = scalar(key);
  if (!n) return false;
  double value = 0.0;
  try {
    value = n->as<double>();
  } catch (const YAML::Exception&) {
    fail(key, quoted(*n) + " is not a number");
  }
  // With Range::open_closed(0.0, 3600.0), a value of 0 is reported as "0" is not a finite number
  // above 0 and at most 3600.
  std::string bounds;
  if (range.above) bounds += " above " + number_text(*range.above);
  if (range.at_least) bounds += " at least " + number_text(*range.at_least);
  if (range.at_most)
    bounds += (bounds.empty() ? " at most " : " and at most ") + number_text(*range.at_most);
  // The finite test is needed beside the bounds: infinity would pass a range without an upper
  // limit.
  const bool fits = std::isfinite(value) && (!range.above || value > *range.above) &&
                    (!range.at_least || value >= *range.at_least) &&
                    (!range.at_most || value <= *range.at_most);
  if (!fits) fail(key, quoted(*n) + " is not a finite number" + bounds);
  target = value;
  return true;
}

bool YamlFields::integer_value(const char* key, long long& value, long long lowest,
                               long long highest) {
  const auto n = scalar(key);
  if (!n) return false;
  try {
    value = n->as<long long>();
  } catch (const YAML::Exception&) {
    fail(key, quoted(*n) + " is not a whole number");
  }
  // Checked at full width, before integer narrows the value to its own type: with limits 1 to
  // 65535, 70000 is refused here instead of wrapping to 4464 in a 16-bit port.
  if (value < lowest || value > highest) {
    fail(key,
         quoted(*n) + " is outside " + std::to_string(lowest) + " to " + std::to_string(highest));
  }
  return true;
}

YAML::Node YamlFields::node(const char* key) {
  known_.insert(key);
  // No kind is checked and the node may be undefined when the key is absent, so the caller tests
  // both.
  return node_[key];
}

void YamlFields::refuse_unknown_keys() const {
  for (const auto& entry : node_) {
    // Tested before Scalar() is used for the lookup; a null, list or mapping as key ends here.
    if (!entry.first.IsScalar()) throw std::invalid_argument(where_ + ": a key is not a text");
    if (!known_.contains(entry.first.Scalar())) {
      throw std::invalid_argument(where_ + ": unknown key " + quoted(entry.first));
    }
  }
}

}  // namespace velmora_qvx::sdk::velmora_works
