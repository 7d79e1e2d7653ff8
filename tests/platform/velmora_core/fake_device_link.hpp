// A device link that answers from a table, records what is sent, and can make devices silent.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "velmora_core/device_link.hpp"

namespace velmora_core::testing {

class FakeDeviceLink : public DeviceLink {
 public:
  struct Sent {
    std::string ip;
    FastCommand command;
    std::vector<float> payload;
  };

  std::map<std::string, PvcReading> readings;
  std::set<std::string> silent;
  std::map<std::string, nlohmann::json> json_replies;  // by path

  std::vector<Sent> sent;
  std::vector<std::pair<std::string, Clock::time_point>> waits;

  bool send_fast(const std::string& ip, FastCommand command,
                 std::span<const float> payload) override {
    sent.push_back({ip, command, {payload.begin(), payload.end()}});
    return true;
  }
  std::map<std::string, PvcReading> late;  // handed out once by the next request
  std::optional<PvcReading> request_pvc(const std::string& ip) override {
    const auto it = late.find(ip);
    if (it == late.end()) return std::nullopt;
    const auto reading = it->second;
    late.erase(it);
    return reading;
  }
  std::optional<PvcReading> receive_pvc(const std::string& ip,
                                        Clock::time_point deadline) override {
    waits.emplace_back(ip, deadline);
    if (silent.contains(ip) || !readings.contains(ip)) return std::nullopt;
    return readings.at(ip);
  }
  std::optional<nlohmann::json> request_json(const std::string& ip, DeviceKind, std::string_view,
                                             std::string_view path, const nlohmann::json&,
                                             double) override {
    if (silent.contains(ip)) return std::nullopt;
    const auto it = json_replies.find(std::string(path));
    if (it == json_replies.end()) return std::nullopt;
    return it->second;
  }

  std::vector<FastCommand> commands_to(const std::string& ip) const {
    std::vector<FastCommand> out;
    for (const auto& s : sent) {
      if (s.ip == ip) out.push_back(s.command);
    }
    return out;
  }
};

}  // namespace velmora_core::testing
