/*
 * Wraps each handle of the C ABI in a move-only owner and turns status codes into exceptions
 * through check(), while the callbacks work the other way and stop exceptions at the boundary. A
 * declaration puts the handler in a heap context owned by the library, and zenoh's threads come
 * back with that context through a trampoline that builds a view and passes a gate. The same gate
 * is shared with the Subscriber or Queryable, which closes it and waits before giving up its
 * handle. Undeclaring or closing keeps the handle, and the destructor frees it. The endpoint check
 * stands apart and probes the address with a plain socket.
 */
#include "velmora_ffi/zenoh.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "velmora_ffi.h"

namespace velmora_ffi::zenoh {

std::string_view version() noexcept { return vf_zenoh_version(); }

ZenohError::ZenohError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

namespace {

// Converts a status and its error text into an exception, releasing the text.
void check(int32_t status, char** error_slot) {
  // The slot comes by address because callers write check(call(..., &error), &error). The order in
  // which arguments are evaluated is unspecified, so a plain char* could be read before the call
  // has set it.
  char* error = *error_slot;
  if (status == VF_OK) {
    return;
  }
  // The text is copied before it is freed, since the exception outlives the library's buffer.
  std::string message = error != nullptr ? error : "unknown error";
  vf_string_free(error);
  throw ZenohError(status, message);
}

std::string_view text(const char* data, std::size_t size) {
  // With a size of zero the pointer is not used at all, so it may be null.
  return size == 0 ? std::string_view{} : std::string_view{data, size};
}

std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>{data, size};
}

// Call it only from a catch block: the bare throw rethrows the current exception to sort it by
// type, and with none active it would end the program.
void report_escaped(const char* where) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora_ffi: %s handler threw: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "velmora_ffi: %s handler threw a non-standard exception\n", where);
  }
}

}  // namespace

// Lets a Subscriber or Queryable wait for handler calls in flight before
// the objects the handler uses go away: zenoh's own undeclaration does not.
class detail::HandlerGate {
 public:
  // False once closed: the call must not reach the handler.
  bool enter() {
    // The test of closed_ and the increment happen under one lock. A call is therefore either
    // counted before close_and_wait() looks, or sees the gate closed; it cannot slip in between.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++running_;
    inside().push_back(this);
    return true;
  }

  void leave() noexcept {
    std::lock_guard lock(mutex_);
    --running_;
    auto& stack = inside();
    // Nested calls can put the same gate on the stack twice. The entries are equal, so it does not
    // matter which one goes.
    stack.erase(std::find(stack.begin(), stack.end(), this));
    idle_.notify_all();
  }

  void close_and_wait() noexcept {
    // A handler that undeclares its own subscription cannot wait for itself.
    const auto& stack = inside();
    // Counts the calls of this gate that the current thread is itself inside. The list is
    // thread-local, so no lock is needed yet.
    const auto own = std::count(stack.begin(), stack.end(), this);
    std::unique_lock lock(mutex_);
    closed_ = true;
    // Waits for the other threads' calls only. Outside a handler own is 0 and every call must end.
    // Inside one, own is 1: with a second thread also in the handler running_ is 2, and the wait
    // ends when it drops to 1.
    idle_.wait(lock, [&] { return running_ == own; });
  }

 private:
  static std::vector<const HandlerGate*>& inside() {
    // One list per thread, shared by all gates, which is why the entries are gate pointers and not
    // a plain counter.
    thread_local std::vector<const HandlerGate*> stack;
    return stack;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  // Calls that have entered and not yet left, over all threads; guarded by mutex_, as is closed_.
  std::ptrdiff_t running_ = 0;
  // Goes from false to true once and is never reset, so a second close_and_wait() is harmless.
  bool closed_ = false;
};

namespace {

template <class Handler>
struct HandlerContext {
  // Shared with the Subscriber or Queryable, so leave() still finds a live gate when a handler
  // destroys its own declaration.
  std::shared_ptr<detail::HandlerGate> gate;
  Handler handler;
};

using SampleContext = HandlerContext<SampleHandler>;
using QueryContext = HandlerContext<QueryHandler>;

// Runs `call` between enter() and leave() of the gate.
template <class Context, class Call>
void through_gate(Context& context, Call&& call) {
  if (!context.gate->enter()) return;
  // Leaves by destructor so that a throwing handler is counted out too; otherwise running_ would
  // stay raised and close_and_wait() would block forever.
  struct Leave {
    detail::HandlerGate& gate;
    ~Leave() { gate.leave(); }
  } leave{*context.gate};
  call();
}

}  // namespace

// Trampolines called from zenoh's threads: nothing may unwind out of them.
extern "C" {

static void vf_cpp_on_sample(const vf_zenoh_sample* sample, void* context) noexcept {
  try {
    SampleView view;
    view.key_expr = text(sample->key_expr, sample->key_expr_len);
    view.payload = bytes(sample->payload, sample->payload_len);
    view.encoding = text(sample->encoding, sample->encoding_len);
    // Any kind other than delete is shown as a put.
    view.kind = sample->kind == VF_SAMPLE_DELETE ? SampleKind::delete_ : SampleKind::put;
    if (sample->has_timestamp) {
      view.timestamp_ntp64 = sample->timestamp_ntp64;
    }
    auto& ctx = *static_cast<SampleContext*>(context);
    through_gate(ctx, [&] { ctx.handler(view); });
  } catch (...) {
    report_escaped("subscriber");
  }
}

static void vf_cpp_drop_sample_handler(void* context) noexcept {
  delete static_cast<SampleContext*>(context);
}

static void vf_cpp_on_query(vf_zenoh_query* query, void* context) noexcept {
  try {
    // Takes ownership first, so the query is finished even if the handler throws.
    Query owned(query);
    auto& ctx = *static_cast<QueryContext*>(context);
    // If the gate is closed the lambda does not run and nothing is moved, so owned finishes the
    // query unanswered at the end of this block.
    through_gate(ctx, [&] { ctx.handler(std::move(owned)); });
  } catch (...) {
    report_escaped("queryable");
  }
}

static void vf_cpp_drop_query_handler(void* context) noexcept {
  delete static_cast<QueryContext*>(context);
}

}  // extern "C"

// ------------------------------------------------------------------ Query

Query::Query(vf_zenoh_query* handle) : handle_(handle) {
  vf_zenoh_query_view view{};
  char* error = nullptr;
  const int32_t status = vf_zenoh_query_get_view(handle_, &view, &error);
  if (status != VF_OK) {
    // A throwing constructor gets no destructor call, so the handle must be released here, before
    // check() throws.
    finish();
    check(status, &error);
  }
  selector_ = text(view.selector, view.selector_len);
  key_expr_ = text(view.key_expr, view.key_expr_len);
  parameters_ = text(view.parameters, view.parameters_len);
  encoding_ = text(view.encoding, view.encoding_len);
  // Keeps a missing payload apart from an empty one: the latter gives a value_ that is set but
  // holds an empty span.
  if (view.has_value) {
    value_ = bytes(view.payload, view.payload_len);
  }
}

// The views point into the Rust-side handle, which does not move, so they
// stay valid when the handle pointer changes owner.
Query::Query(Query&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      selector_(other.selector_),
      key_expr_(other.key_expr_),
      parameters_(other.parameters_),
      encoding_(other.encoding_),
      value_(other.value_) {}

Query& Query::operator=(Query&& other) noexcept {
  if (this != &other) {
    finish();
    handle_ = std::exchange(other.handle_, nullptr);
    selector_ = other.selector_;
    key_expr_ = other.key_expr_;
    parameters_ = other.parameters_;
    encoding_ = other.encoding_;
    value_ = other.value_;
  }
  return *this;
}

Query::~Query() { finish(); }

// Can be called repeatedly, as the handle is nulled when it is passed on. The views are cleared
// with it because they point into the released memory.
void Query::finish() noexcept {
  vf_zenoh_query_free(std::exchange(handle_, nullptr));
  selector_ = key_expr_ = parameters_ = encoding_ = {};
  value_.reset();
}

void Query::require_valid() const {
  if (handle_ == nullptr) {
    throw ZenohError(VF_ERR_CLOSED, "query is finished");
  }
}

void Query::reply(std::string_view key_expr, std::span<const std::uint8_t> payload) const {
  require_valid();
  // The C call expects a NUL-terminated key, which a string_view does not promise. The payload
  // travels with its length and needs no copy.
  const std::string key(key_expr);
  char* error = nullptr;
  check(vf_zenoh_query_reply(handle_, key.c_str(), payload.data(), payload.size(), &error), &error);
}

void Query::reply_error(std::string_view message) const {
  require_valid();
  char* error = nullptr;
  check(vf_zenoh_query_reply_error(handle_, reinterpret_cast<const std::uint8_t*>(message.data()),
                                   message.size(), &error),
        &error);
}

// --------------------------------------------------------------- Publisher

Publisher::Publisher(Publisher&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Publisher& Publisher::operator=(Publisher&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties other, the outer one installs its handle and yields the old one
    // to be freed. With A here and B in other, this ends with B, other with null, and A is freed.
    vf_zenoh_publisher_free(std::exchange(handle_, std::exchange(other.handle_, nullptr)));
  }
  return *this;
}

Publisher::~Publisher() { vf_zenoh_publisher_free(handle_); }

void Publisher::put(std::span<const std::uint8_t> payload, std::string_view encoding) const {
  // Catches a default-constructed or moved-from publisher. After undeclare() the handle is still
  // set, so that case is left to the library's status.
  if (handle_ == nullptr) {
    throw ZenohError(VF_ERR_CLOSED, "publisher is not declared");
  }
  const std::string encoding_text(encoding);
  char* error = nullptr;
  check(vf_zenoh_publisher_put(handle_, payload.data(), payload.size(), encoding_text.c_str(),
                               &error),
        &error);
}

void Publisher::put(std::string_view text, std::string_view encoding) const {
  put(std::span{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, encoding);
}

void Publisher::undeclare() {
  if (handle_ == nullptr) {
    return;
  }
  char* error = nullptr;
  check(vf_zenoh_publisher_undeclare(handle_, &error), &error);
}

// -------------------------------------------------------------- Subscriber

Subscriber::Subscriber(Subscriber&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), gate_(std::move(other.gate_)) {}

Subscriber& Subscriber::operator=(Subscriber&& other) noexcept {
  if (this != &other) {
    // The old handler must have stopped before its gate is replaced. The self-assignment test
    // matters here, since release() would otherwise drop the very handle to be kept.
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

Subscriber::~Subscriber() { release(); }

void Subscriber::release() noexcept {
  // The gate is closed first, while the handle still exists. It is null only in an empty or
  // moved-from object.
  if (gate_) gate_->close_and_wait();
  vf_zenoh_subscriber_free(std::exchange(handle_, nullptr));
  gate_.reset();
}

void Subscriber::undeclare() {
  if (handle_ == nullptr) {
    return;
  }
  // A non-null handle implies a gate, because the two are set, moved and released together. The
  // gate closes before the library is asked, so even if that call fails and throws, the handler
  // gets no further samples.
  gate_->close_and_wait();
  char* error = nullptr;
  check(vf_zenoh_subscriber_undeclare(handle_, &error), &error);
}

// --------------------------------------------------------------- Queryable

Queryable::Queryable(Queryable&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), gate_(std::move(other.gate_)) {}

Queryable& Queryable::operator=(Queryable&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

Queryable::~Queryable() { release(); }

void Queryable::release() noexcept {
  if (gate_) gate_->close_and_wait();
  vf_zenoh_queryable_free(std::exchange(handle_, nullptr));
  gate_.reset();
}

void Queryable::undeclare() {
  if (handle_ == nullptr) {
    return;
  }
  // From here on, queries that still arrive are finished without an answer by the trampoline.
  gate_->close_and_wait();
  char* error = nullptr;
  check(vf_zenoh_queryable_undeclare(handle_, &error), &error);
}

// ----------------------------------------------------------------- Endpoints

void check_listen_endpoint(std::string_view endpoint) {
  // Always throws, so the code after each refuse() can rely on the condition just tested.
  const auto refuse = [&](const std::string& reason) {
    throw ZenohError(VF_ERR_ARGUMENT, "cannot listen on " + std::string(endpoint) + ": " + reason);
  };
  const auto slash = endpoint.find('/');
  if (slash == std::string_view::npos || slash == 0) {
    refuse("no protocol (write it as tcp/<address>:<port>)");
  }
  const std::string_view protocol = endpoint.substr(0, slash);
  if (protocol != "tcp" && protocol != "udp") return;  // zenoh checks the others when it opens
  // The locator: what comes before the endpoint's metadata (?) and configuration (#).
  std::string_view locator = endpoint.substr(slash + 1);
  locator = locator.substr(0, locator.find_first_of("?#"));
  // The last colon is the separator, which leaves IPv6 addresses whole: "[::1]:7447" splits at
  // index 5 into "[::1]" and "7447", and the brackets are then removed because getaddrinfo does
  // not accept them.
  const auto colon = locator.rfind(':');
  if (colon == std::string_view::npos) refuse("no port (write it as <address>:<port>)");
  std::string host(locator.substr(0, colon));
  const std::string port(locator.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The order of the tests protects stoi: it sees one to five digits, at most 99999, so it can
  // neither throw nor overflow. "70000" gets that far and fails the range test; "0" passes and
  // lets the system pick a port.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    refuse("\"" + port + "\" is not a port (0 to 65535)");
  }
  if (host.empty()) refuse("no address");
  const bool tcp = protocol == "tcp";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    refuse("cannot resolve \"" + host + "\": " + ::gai_strerror(rc));
  }
  // Owned from here because the refusals below leave by exception.
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) refuse(std::strerror(errno));
  // As zenoh's listener binds: a port left in TIME_WAIT by an earlier run is free, one that a
  // listening socket holds is not.
  const int one = 1;
  if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int rc = ::bind(fd, found->ai_addr, found->ai_addrlen);
  // Saved before close(), which may overwrite errno. The socket is closed before any throw, so the
  // probe does not keep the port.
  const int error = errno;
  ::close(fd);
  if (rc != 0) refuse(std::strerror(error));
}

// ----------------------------------------------------------------- Session

Session Session::open(const std::vector<ConfigEntry>& config) {
  std::vector<vf_zenoh_config_entry> entries;
  entries.reserve(config.size());
  for (const auto& entry : config) {
    // Only pointers into the strings of config are stored, which is enough as config outlives the
    // call.
    entries.push_back({entry.key.c_str(), entry.value_json5.c_str()});
  }
  vf_zenoh_session* handle = nullptr;
  char* error = nullptr;
  check(vf_zenoh_session_open(entries.data(), entries.size(), &handle, &error), &error);
  return Session(handle);
}

Session::Session(Session&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    vf_zenoh_session_free(std::exchange(handle_, std::exchange(other.handle_, nullptr)));
  }
  return *this;
}

Session::~Session() { vf_zenoh_session_free(handle_); }

void Session::close() {
  if (handle_ == nullptr) {
    return;
  }
  char* error = nullptr;
  check(vf_zenoh_session_close(handle_, &error), &error);
}

Publisher Session::declare_publisher(std::string_view key_expr, Priority priority,
                                     CongestionControl congestion_control) {
  const std::string key(key_expr);
  vf_zenoh_publisher* handle = nullptr;
  char* error = nullptr;
  // The casts rely on the enum values being equal to the VF_PRIORITY_* and VF_CONGESTION_*
  // numbers.
  check(vf_zenoh_declare_publisher(handle_, key.c_str(), static_cast<std::uint8_t>(priority),
                                   static_cast<std::uint8_t>(congestion_control), &handle, &error),
        &error);
  return Publisher(handle);
}

Subscriber Session::declare_subscriber(std::string_view key_expr, SampleHandler handler) {
  const std::string key(key_expr);
  auto gate = std::make_shared<detail::HandlerGate>();
  // Ownership passes to the library, which releases it through the drop callback.
  auto* context = new SampleContext{gate, std::move(handler)};
  vf_zenoh_subscriber* handle = nullptr;
  char* error = nullptr;
  // No delete on failure: the library has then already dropped the context, and a second release
  // would free it twice.
  check(vf_zenoh_declare_subscriber(handle_, key.c_str(), &vf_cpp_on_sample, context,
                                    &vf_cpp_drop_sample_handler, &handle, &error),
        &error);
  return Subscriber(handle, std::move(gate));
}

Queryable Session::declare_queryable(std::string_view key_expr, QueryHandler handler) {
  const std::string key(key_expr);
  auto gate = std::make_shared<detail::HandlerGate>();
  auto* context = new QueryContext{gate, std::move(handler)};
  vf_zenoh_queryable* handle = nullptr;
  char* error = nullptr;
  check(vf_zenoh_declare_queryable(handle_, key.c_str(), &vf_cpp_on_query, context,
                                   &vf_cpp_drop_query_handler, &handle, &error),
        &error);
  return Queryable(handle, std::move(gate));
}

std::vector<Reply> Session::get(std::string_view selector,
                                std::optional<std::span<const std::uint8_t>> payload,
                                std::chrono::milliseconds timeout) {
  const std::string selector_text(selector);
  // A negative timeout becomes 0. Cast directly, -1 ms would wrap to the largest 64-bit value and
  // wait practically without end.
  const auto timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  vf_zenoh_replies* raw = nullptr;
  char* error = nullptr;
  check(vf_zenoh_get(handle_, selector_text.c_str(), payload ? payload->data() : nullptr,
                     payload ? payload->size() : 0, payload.has_value(), timeout_ms, &raw, &error),
        &error);
  // Takes ownership before the loop, where check() or an allocation may throw.
  const std::unique_ptr<vf_zenoh_replies, decltype(&vf_zenoh_replies_free)> replies(
      raw, &vf_zenoh_replies_free);

  std::vector<Reply> result;
  const std::size_t count = vf_zenoh_replies_len(replies.get());
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    vf_zenoh_reply reply{};
    check(vf_zenoh_replies_get(replies.get(), i, &reply, &error), &error);
    // Points into the reply list, so the bytes and texts are copied into the Reply before the list
    // is freed on return.
    const auto payload_bytes = bytes(reply.payload, reply.payload_len);
    result.push_back(Reply{reply.ok,
                           std::string(text(reply.key_expr, reply.key_expr_len)),
                           {payload_bytes.begin(), payload_bytes.end()},
                           std::string(text(reply.encoding, reply.encoding_len))});
  }
  return result;
}

}  // namespace velmora_ffi::zenoh
