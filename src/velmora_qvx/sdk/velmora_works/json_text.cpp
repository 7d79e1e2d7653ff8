/*
 * Produces the wire text through base::json_dumps and turns its std::domain_error into the link's
 * TypeError; other exceptions pass through unchanged.
 */
#include "velmora_qvx/sdk/velmora_works/json_text.hpp"

#include <stdexcept>

#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/sdk/velmora_works/errors.hpp"

namespace velmora_qvx::sdk::velmora_works {

std::string to_json_text(const nlohmann::ordered_json& value) {
  try {
    return base::json_dumps(value);
  } catch (const std::domain_error& e) {
    throw TypeError(e.what());
  }
}

}  // namespace velmora_qvx::sdk::velmora_works
