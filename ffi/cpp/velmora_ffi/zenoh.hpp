// C++ RAII wrappers over the zenoh part of the velmora_ffi C ABI.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct vf_zenoh_session;
struct vf_zenoh_publisher;
struct vf_zenoh_subscriber;
struct vf_zenoh_queryable;
struct vf_zenoh_query;

namespace velmora_ffi::zenoh {

// Version of the zenoh crate built in, e.g. "0.11.0".
std::string_view version() noexcept;

// A failure reported by the zenoh layer; `code()` is the VF_ERR_* status.
class ZenohError : public std::runtime_error {
 public:
  ZenohError(int code, const std::string& message);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Whether this host can listen on a zenoh endpoint now: it names its protocol ("tcp/...",
// "udp/..."), and a tcp or udp endpoint's address resolves and its port can be bound (a port that
// another socket listens on is refused). Throws ZenohError (VF_ERR_ARGUMENT) "cannot listen on
// <endpoint>: <reason>". Programs check their endpoints before they start anything, so a wrong
// one ends them with that one line; zenoh checks each endpoint again when the session opens.
void check_listen_endpoint(std::string_view endpoint);

// One configuration insertion: a JSON5 value at a slash-separated key,
// e.g. {"listen/endpoints", R"(["tcp/127.0.0.1:7447"])"}.
struct ConfigEntry {
  std::string key;
  std::string value_json5;
};

// zenoh's priorities: lower number, higher priority.
enum class Priority : std::uint8_t {
  real_time = 1,
  interactive_high = 2,
  interactive_low = 3,
  data_high = 4,
  data = 5,
  data_low = 6,
  background = 7,
};

enum class CongestionControl : std::uint8_t { drop = 0, block = 1 };

enum class SampleKind : int { put = 0, delete_ = 1 };

// A received sample, valid only during the subscriber callback.
struct SampleView {
  std::string_view key_expr;
  std::span<const std::uint8_t> payload;
  std::string_view encoding;
  SampleKind kind = SampleKind::put;
  std::optional<std::uint64_t> timestamp_ntp64;
};

using SampleHandler = std::function<void(const SampleView&)>;

// A query received by a queryable. Move it out of the callback to answer
// later; the asker is told the query is finished when the last Query is
// destroyed (or `finish()` is called).
class Query {
 public:
  explicit Query(vf_zenoh_query* handle);
  Query(Query&& other) noexcept;
  Query& operator=(Query&& other) noexcept;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  std::string_view selector() const { return selector_; }
  std::string_view key_expr() const { return key_expr_; }
  std::string_view parameters() const { return parameters_; }
  // The payload sent with the query, if any.
  const std::optional<std::span<const std::uint8_t>>& value() const { return value_; }
  std::string_view encoding() const { return encoding_; }

  // Replies with a sample on `key_expr` (must intersect the query's key expression).
  void reply(std::string_view key_expr, std::span<const std::uint8_t> payload) const;
  // Replies with an error whose payload is `text` as raw UTF-8.
  void reply_error(std::string_view text) const;
  void finish() noexcept;
  bool valid() const noexcept { return handle_ != nullptr; }

 private:
  void require_valid() const;

  vf_zenoh_query* handle_ = nullptr;
  std::string_view selector_, key_expr_, parameters_, encoding_;
  std::optional<std::span<const std::uint8_t>> value_;
};

using QueryHandler = std::function<void(Query)>;

namespace detail {
class HandlerGate;
}

// One reply collected by Session::get. An error reply has an empty key
// expression and its text as payload.
struct Reply {
  bool ok = false;
  std::string key_expr;
  std::vector<std::uint8_t> payload;
  std::string encoding;

  std::string payload_text() const { return {payload.begin(), payload.end()}; }
};

class Publisher {
 public:
  Publisher() = default;
  Publisher(Publisher&& other) noexcept;
  Publisher& operator=(Publisher&& other) noexcept;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher();

  // `encoding` empty means zenoh's default.
  void put(std::span<const std::uint8_t> payload, std::string_view encoding = {}) const;
  void put(std::string_view text, std::string_view encoding = {}) const;
  void undeclare();

 private:
  friend class Session;
  explicit Publisher(vf_zenoh_publisher* handle) : handle_(handle) {}
  vf_zenoh_publisher* handle_ = nullptr;
};

class Subscriber {
 public:
  Subscriber() = default;
  Subscriber(Subscriber&& other) noexcept;
  Subscriber& operator=(Subscriber&& other) noexcept;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  // Once this returns (or the object is destroyed) the handler is not
  // running and will not run again, unless called from inside the handler.
  void undeclare();

 private:
  friend class Session;
  Subscriber(vf_zenoh_subscriber* handle, std::shared_ptr<detail::HandlerGate> gate)
      : handle_(handle), gate_(std::move(gate)) {}
  void release() noexcept;
  vf_zenoh_subscriber* handle_ = nullptr;
  std::shared_ptr<detail::HandlerGate> gate_;
};

class Queryable {
 public:
  Queryable() = default;
  Queryable(Queryable&& other) noexcept;
  Queryable& operator=(Queryable&& other) noexcept;
  Queryable(const Queryable&) = delete;
  Queryable& operator=(const Queryable&) = delete;
  ~Queryable();

  // Once this returns (or the object is destroyed) the handler is not
  // running and will not run again, unless called from inside the handler.
  void undeclare();

 private:
  friend class Session;
  Queryable(vf_zenoh_queryable* handle, std::shared_ptr<detail::HandlerGate> gate)
      : handle_(handle), gate_(std::move(gate)) {}
  void release() noexcept;
  vf_zenoh_queryable* handle_ = nullptr;
  std::shared_ptr<detail::HandlerGate> gate_;
};

// A zenoh session. Closing it undeclares everything declared on it; the
// Publisher/Subscriber/Queryable objects then only release their handles.
// Handlers run on zenoh's threads; an exception escaping a handler is
// caught at the boundary and reported on stderr. A handler may still be
// running when close() returns; destroying (or undeclaring) its Subscriber
// or Queryable waits for it.
class Session {
 public:
  static Session open(const std::vector<ConfigEntry>& config);

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Idempotent.
  void close();

  Publisher declare_publisher(std::string_view key_expr, Priority priority = Priority::data,
                              CongestionControl congestion_control = CongestionControl::drop);
  Subscriber declare_subscriber(std::string_view key_expr, SampleHandler handler);
  Queryable declare_queryable(std::string_view key_expr, QueryHandler handler);

  // Sends a query and waits for every reply until the queryables finish or
  // `timeout` passes. Must not be called from a handler.
  std::vector<Reply> get(std::string_view selector,
                         std::optional<std::span<const std::uint8_t>> payload = std::nullopt,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds{10000});

 private:
  explicit Session(vf_zenoh_session* handle) : handle_(handle) {}
  vf_zenoh_session* handle_ = nullptr;
};

}  // namespace velmora_ffi::zenoh
