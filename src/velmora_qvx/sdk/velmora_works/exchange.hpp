// The device link's one exchange: send a request to a device, then wait until a deadline for
// the reply that answers it. The motor service, the device client and the framework's device
// link all go through here, so the rules below hold everywhere:
//
// - Replies are filed per sender (robot endpoint), so waiting for one device never takes, or
//   waits behind, another device's datagrams.
// - Whatever a device sent before a request answers an earlier one (a reply that came after its
//   own request gave up): it is drained before the request goes out and never taken for the
//   answer. The drain may look at those datagrams (a late reading is still a reading).
// - While waiting, datagrams from the device that the caller does not accept (an error packet,
//   a truncated reply) are dropped and the wait goes on until the deadline.
//
// Nothing here allocates: replies are handed to the caller's handler as a view.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "velmora_qvx/sdk/velmora_works/types.hpp"

namespace velmora_qvx::sdk::velmora_works {

using ExchangeClock = std::chrono::steady_clock;

// One received datagram, valid for the duration of the handler call.
struct ReceivedDatagram {
  std::span<const std::uint8_t> data;
  TimestampType timestamp = 0.0;
};

// A non-owning reference to a callable `bool(const ReceivedDatagram&)`: true accepts the
// datagram (ends the wait). Holds no allocation; the callable must outlive the call.
class ReplyHandler {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ReplyHandler>)
      ReplyHandler(F&& f)  // NOLINT: callables convert implicitly
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, const ReceivedDatagram& d) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(o))(d);
        }) {}

  bool operator()(const ReceivedDatagram& d) const { return call_(object_, d); }

 private:
  void* object_;
  bool (*call_)(void*, const ReceivedDatagram&);
};

// Where replies wait, filed per sender.
class ReplyInbox {
 public:
  virtual ~ReplyInbox() = default;

  // Hands `handler` the datagrams from `from`, oldest first, each removed as it is handed over,
  // until the handler accepts one (true) or none is waiting at `deadline` (false). A deadline
  // in the past only looks at what has already arrived.
  virtual bool take(const IpPortAddrType& from, ExchangeClock::time_point deadline,
                    ReplyHandler handler) = 0;
};

// The stale-reply rule: removes everything `from` has sent so far, handing each datagram to
// `seen` (whose answer is ignored). Returns how many were removed.
std::size_t drain_replies(ReplyInbox& inbox, const IpPortAddrType& from, ReplyHandler seen);
std::size_t drain_replies(ReplyInbox& inbox, const IpPortAddrType& from);

// Waits until `deadline` for a datagram from `from` that `accept` takes; datagrams it refuses
// are dropped. True when one was accepted.
bool await_reply(ReplyInbox& inbox, const IpPortAddrType& from, ExchangeClock::time_point deadline,
                 ReplyHandler accept);

// The whole exchange: drains `to`'s stale datagrams, calls `send` (which puts the request on
// the wire and may throw: nothing is awaited then), and awaits the reply.
template <class Send>
bool exchange(ReplyInbox& inbox, const IpPortAddrType& to, Send&& send,
              ExchangeClock::time_point deadline, ReplyHandler accept) {
  drain_replies(inbox, to);
  std::forward<Send>(send)();
  return await_reply(inbox, to, deadline, accept);
}

// A deadline `seconds` from now (negative or NaN: now).
ExchangeClock::time_point deadline_in(double seconds);

}  // namespace velmora_qvx::sdk::velmora_works
