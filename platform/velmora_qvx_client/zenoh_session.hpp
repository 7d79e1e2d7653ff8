#pragma once

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // Opens the session on a thread of its own and returns at once: opening waits most of a
  // second on zenoh's own timers, which a server spends bringing its robot up instead. The
  // first use of the session waits for it and throws the ZenohError of a failed open.
  struct OpenInBackground {};
  ZenohSession(std::string prefix, const Config& config, OpenInBackground);
  virtual ~ZenohSession();

  ZenohSession(const ZenohSession&) = delete;
  ZenohSession& operator=(const ZenohSession&) = delete;

  // The open session, for declaring subscribers, queryables and publishers.
  velmora_ffi::zenoh::Session& session() {
    await_open();
    return *session_;
  }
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
  // Waits for a background open (once); throws its error, on every call after a failure.
  void await_open() {
    if (!open_pending_.load(std::memory_order_acquire) && !open_error_) return;
    finish_open();
  }
  void finish_open();

  std::string prefix_;
  std::optional<velmora_ffi::zenoh::Session> session_;
  std::atomic<bool> open_pending_{false};
  std::mutex open_mutex_;
  std::thread opener_;
  std::exception_ptr open_error_;  // set by the opener before it ends; read after the join
  bool closed_ = false;
};

}  // namespace velmora_qvx_client
