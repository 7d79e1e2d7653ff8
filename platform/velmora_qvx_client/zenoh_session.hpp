#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/sdk/core/value.hpp"

namespace velmora_qvx_client {

// A zenoh session with a key prefix: the base of the robot server and the motor service.
// Callers put the prefix in front of every key (prefix, then a path beginning with "/").
// Values are published as MessagePack with numpy arrays (the system's payload codec).
class ZenohSession {
 public:
  using Config = std::vector<velmora_ffi::zenoh::ConfigEntry>;

  // Opens the session with `config` (zenoh configuration insertions; none gives zenoh's
  // defaults). Throws velmora_ffi::zenoh::ZenohError when it cannot be opened.
  explicit ZenohSession(std::string prefix, const Config& config = {});
  virtual ~ZenohSession();

  ZenohSession(const ZenohSession&) = delete;
  ZenohSession& operator=(const ZenohSession&) = delete;

  // The open session, for declaring subscribers, queryables and publishers.
  velmora_ffi::zenoh::Session& session() { return session_; }
  const std::string& prefix() const { return prefix_; }

  // Undeclares the publishers and closes the session. Idempotent.
  void close();
  bool closed() const;

 protected:
  // Publishes one value under a full key, through the publisher kept in `publishers_` for
  // that key (declared on first use). Throws std::logic_error once the session is closed.
  void publish(const std::string& key, const velmora_qvx::sdk::Value& value);

  // Declared publishers by full key; subclasses may declare their own with their priority
  // and congestion control. Guarded by `publishers_mutex_`.
  std::map<std::string, velmora_ffi::zenoh::Publisher> publishers_;
  mutable std::mutex publishers_mutex_;

 private:
  std::string prefix_;
  velmora_ffi::zenoh::Session session_;
  bool closed_ = false;
};

}  // namespace velmora_qvx_client
