/*
 * Opens one zenoh session, at once or on a background thread that the first use or close() joins,
 * and sends packed values through one cached publisher per key until closed.
 */
#include "velmora_qvx_client/zenoh_session.hpp"

#include <stdexcept>

#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"

namespace velmora_qvx_client {

ZenohSession::ZenohSession(std::string prefix, const Config& config)
    : prefix_(std::move(prefix)), session_(velmora_ffi::zenoh::Session::open(config)) {}

ZenohSession::ZenohSession(std::string prefix, const Config& config, OpenInBackground)
    : prefix_(std::move(prefix)), open_pending_(true) {
  // The thread holds its own copy of the config, and a failure is stored because an exception
  // leaving a thread would end the process.
  opener_ = std::thread([this, config] {
    try {
      session_.emplace(velmora_ffi::zenoh::Session::open(config));
    } catch (...) {
      open_error_ = std::current_exception();
    }
  });
}

ZenohSession::~ZenohSession() {
  try {
    close();
  } catch (...) {
    // A session that never opened has nothing to close.
  }
}

void ZenohSession::finish_open() {
  // Of two simultaneous first users one joins; the other waits here and then finds nothing to
  // join.
  std::lock_guard lock(open_mutex_);
  if (opener_.joinable()) opener_.join();
  open_pending_.store(false, std::memory_order_release);
  if (open_error_) std::rethrow_exception(open_error_);
}

void ZenohSession::close() {
  {
    std::lock_guard lock(open_mutex_);
    if (opener_.joinable()) opener_.join();
    open_pending_.store(false, std::memory_order_release);
  }
  std::lock_guard lock(publishers_mutex_);
  if (closed_) return;
  closed_ = true;
  // Publishers go before the session they were declared on.
  publishers_.clear();
  if (session_) session_->close();
}

bool ZenohSession::closed() const {
  std::lock_guard lock(publishers_mutex_);
  return closed_;
}

void ZenohSession::publish(const std::string& key, const velmora_qvx::sdk::Value& value) {
  // Packed before locking, so encoding holds up no other publisher.
  const auto payload = velmora_qvx::sdk::msgpack_numpy::pack(value);
  std::lock_guard lock(publishers_mutex_);
  if (closed_) throw std::logic_error("ZenohSession is closed");
  auto it = publishers_.find(key);
  if (it == publishers_.end()) {
    it = publishers_.emplace(key, session().declare_publisher(key)).first;
  }
  it->second.put(payload);
}

}  // namespace velmora_qvx_client
