/*
 * Both halves of a request come down to one inbox call: draining passes a deadline already past
 * and a handler that refuses everything, waiting passes the real deadline and the caller's own
 * handler.
 */
#include "velmora_qvx/sdk/velmora_works/exchange.hpp"

namespace velmora_qvx::sdk::velmora_works {

std::size_t drain_replies(ReplyInbox& inbox, const IpPortAddrType& from, ReplyHandler seen) {
  std::size_t count = 0;
  const auto look = [&](const ReceivedDatagram& d) {
    ++count;
    seen(d);
    // Refusing keeps take() going to the next datagram; accepting would stop it with stale ones
    // still filed.
    return false;
  };
  inbox.take(from, ExchangeClock::time_point::min(), look);
  return count;
}

std::size_t drain_replies(ReplyInbox& inbox, const IpPortAddrType& from) {
  return drain_replies(inbox, from, [](const ReceivedDatagram&) { return false; });
}

bool await_reply(ReplyInbox& inbox, const IpPortAddrType& from, ExchangeClock::time_point deadline,
                 ReplyHandler accept) {
  return inbox.take(from, deadline, accept);
}

ExchangeClock::time_point deadline_in(double seconds) {
  const auto now = ExchangeClock::now();
  // Negated so that NaN, which fails every comparison, gives now as well.
  if (!(seconds > 0.0)) return now;
  // Beyond a day is "no practical limit"; it also keeps the conversion from overflowing.
  if (seconds > 86400.0) seconds = 86400.0;
  return now + std::chrono::duration_cast<ExchangeClock::duration>(
                   std::chrono::duration<double>(seconds));
}

}  // namespace velmora_qvx::sdk::velmora_works
