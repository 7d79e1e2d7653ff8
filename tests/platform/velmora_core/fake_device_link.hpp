// A device link that answers from a table, records what is sent, and can make devices silent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/device_link.hpp"

namespace velmora_core::testing {

class FakeDeviceLink : public DeviceLink {
 public:
  struct Sent {
    std::string ip;
    ZDFastIdentifier command;
    std::optional<float> value;  // set packets only
  };

  std::map<std::string, PvcReading> readings;
  std::set<std::string> silent;
  std::map<std::string, nlohmann::json> json_replies;  // by path

  std::vector<Sent> sent;
  std::vector<std::pair<std::string, Clock::time_point>> waits;

  // Addresses the link refuses to send to; flush() reports `unsent_per_flush` datagrams.
  std::set<std::string> unreachable;
  std::size_t unsent_per_flush = 0;
  std::size_t flushes = 0;

  // Each device's servo state, as ENABLE and DISABLE leave it; GET "/" reports it as
  // "enabled" (unless `json_replies` holds "/"). Devices in `stuck_on` ignore DISABLE.
  std::map<std::string, bool> enabled;
  std::set<std::string> stuck_on;

  bool send_fast(const std::string& ip, ZDFastIdentifier command) override {
    if (unreachable.contains(ip)) return false;
    sent.push_back({ip, command, std::nullopt});
    if (!silent.contains(ip)) {
      if (command == ZDFastIdentifier::ENABLE) enabled[ip] = true;
      if (command == ZDFastIdentifier::DISABLE && !stuck_on.contains(ip)) enabled[ip] = false;
    }
    return true;
  }
  bool send_set_point(const std::string& ip, ZDFastIdentifier set, float value) override {
    if (unreachable.contains(ip)) return false;
    sent.push_back({ip, set, value});
    return true;
  }
  std::size_t flush() override {
    ++flushes;
    return unsent_per_flush;
  }
  std::map<std::string, PvcReading> late;  // handed out once by the next request

  // Devices whose replies come this many rounds (requests and drains, one of which each round
  // makes) after their request, in order, with the device's reading of the moment; 0 answers
  // within the round. The device still answers what it was asked before its delay changed.
  std::map<std::string, int> delay_rounds;
  struct Delayed {
    std::uint64_t round = 0;
    std::vector<std::uint64_t> due;  // the open requests' reply rounds, in request order
  };
  std::map<std::string, Delayed> delayed;

  std::optional<PvcReading> request_pvc(const std::string& ip) override {
    auto taken = drain(ip);
    if (delay_rounds.contains(ip)) {
      auto& d = delayed[ip];
      d.due.push_back(d.round + static_cast<std::uint64_t>(std::max(delay_rounds[ip], 0)));
    }
    return taken;
  }
  std::optional<PvcReading> drain_pvc(const LinkDevice& device) override {
    return drain(device.ip);
  }
  std::optional<PvcReading> receive_pvc(const std::string& ip,
                                        Clock::time_point deadline) override {
    waits.emplace_back(ip, deadline);
    if (silent.contains(ip) || !readings.contains(ip)) return std::nullopt;
    if (delay_rounds.contains(ip)) {
      // The oldest open request's reply, when it is due this round.
      auto& d = delayed[ip];
      if (d.due.empty() || d.due.front() > d.round) return std::nullopt;
      d.due.erase(d.due.begin());
    }
    return readings.at(ip);
  }
  // JSON requests: how many each address was sent, and in how many rounds (one request_json, or
  // one request_json_all however many it asks). A round with a silent device in it waits its
  // whole timeout, so the rounds are what silent devices cost.
  std::map<std::string, int> json_requests;
  int json_rounds = 0;

  std::optional<nlohmann::json> request_json(const std::string& ip, DeviceKind, std::string_view,
                                             std::string_view path, const nlohmann::json&,
                                             double) override {
    ++json_rounds;
    return answer_json(ip, path);
  }
  std::vector<std::optional<nlohmann::json>> request_json_all(std::span<const std::string> ips,
                                                              DeviceKind, std::string_view,
                                                              std::string_view path,
                                                              double) override {
    ++json_rounds;
    std::vector<std::optional<nlohmann::json>> replies;
    for (const auto& ip : ips) replies.push_back(answer_json(ip, path));
    return replies;
  }
  std::optional<nlohmann::json> answer_json(const std::string& ip, std::string_view path) {
    ++json_requests[ip];
    if (silent.contains(ip)) return std::nullopt;
    const auto it = json_replies.find(std::string(path));
    if (it == json_replies.end() && path == "/") {
      return nlohmann::json{{"status", "OK"}, {"enabled", enabled[ip]}};
    }
    if (it == json_replies.end()) return std::nullopt;
    return it->second;
  }

  // A round of `ip`: the late reply of `late`, or those of its delayed requests now due.
  std::optional<PvcReading> drain(const std::string& ip) {
    std::optional<PvcReading> taken;
    if (const auto it = late.find(ip); it != late.end()) {
      taken = it->second;
      late.erase(it);
    }
    if (!delay_rounds.contains(ip)) return taken;
    auto& d = delayed[ip];
    ++d.round;
    std::uint32_t count = 0;
    while (!d.due.empty() && d.due.front() <= d.round) {
      d.due.erase(d.due.begin());
      ++count;
    }
    if (count > 0 && readings.contains(ip) && !silent.contains(ip)) {
      taken = readings.at(ip);
      taken->replies = count;
    }
    return taken;
  }

  std::vector<ZDFastIdentifier> commands_to(const std::string& ip) const {
    std::vector<ZDFastIdentifier> out;
    for (const auto& s : sent) {
      if (s.ip == ip) out.push_back(s.command);
    }
    return out;
  }
};

}  // namespace velmora_core::testing
