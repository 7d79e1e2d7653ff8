// Reading one discovery reply: kept apart from the socket code so it can be fuzzed alone.
#include <stdexcept>

#include "velmora_qvx/sdk/velmora_works/discovery.hpp"
#include "velmora_qvx/sdk/velmora_works/errors.hpp"
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"

namespace velmora_qvx::sdk::velmora_works {

VelmoraServer parse_discovery_reply(std::span<const std::uint8_t> reply,
                                    const std::string& source_ip) {
  nlohmann::ordered_json parsed;
  try {
    parsed = parse_outside_json(reply);
  } catch (const nlohmann::json::exception& e) {
    // Only the JSON library's exceptions are rewrapped, with the original nested; anything else
    // parse_outside_json throws passes through unchanged.
    std::throw_with_nested(std::invalid_argument(std::string("reply is not JSON: ") + e.what()));
  }
  if (!parsed.is_object()) {
    throw std::invalid_argument("reply is not a JSON object: " + parsed.dump());
  }
  const auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string()) {
    throw TypeError("reply has no text \"type\": " + parsed.dump());
  }
  const auto status = parsed.find("status");
  // The is_string test must come before get, which throws on a non-text value. The match is exact:
  // "ok" or the number 1 gives ERROR, yet the device is still reported.
  const bool ok =
      status != parsed.end() && status->is_string() && status->get<std::string>() == "OK";
  // The address is the caller's source_ip; an "ip" entry inside the reply has no effect.
  return VelmoraServer::new_(source_ip, type->get<std::string>(), ok ? "CONNECTED" : "ERROR");
}

}  // namespace velmora_qvx::sdk::velmora_works
