// The caller-read inbox under the exchange rules: replies reach their own waiter across
// threads, stale replies are drained, refused replies are dropped, bounds hold.
#include "velmora_qvx/sdk/velmora_works/socket_inbox.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vw = velmora_qvx::sdk::velmora_works;

namespace {

using namespace std::chrono_literals;

// A peer on its own loopback port that sends to the inbox's socket.
struct Peer {
  vw::UdpSocket sock;
  vw::IpPortAddrType endpoint;
  Peer() {
    sock.bind("127.0.0.1", 0);
    endpoint = sock.local_endpoint();
  }
  void say(const vw::UdpSocket& to, const std::string& text) {
    sock.send_to(vw::to_bytes(text), to.local_endpoint());
  }
};

struct Inbox : ::testing::Test {
  vw::UdpSocket sock;
  Inbox() { sock.bind("127.0.0.1", 0); }

  // Everything `from` has sent, as texts.
  static std::vector<std::string> drained(vw::ReplyInbox& inbox, const vw::IpPortAddrType& from) {
    std::vector<std::string> seen;
    vw::drain_replies(inbox, from, [&](const vw::ReceivedDatagram& d) {
      seen.emplace_back(d.data.begin(), d.data.end());
      return false;
    });
    return seen;
  }
};

TEST_F(Inbox, EachWaiterGetsItsOwnDevicesReplyWhoeverReadsTheSocket) {
  vw::SocketInbox inbox(sock);
  Peer a, b, stray;
  const auto wait_for = [&](const vw::IpPortAddrType& from) {
    return std::async(std::launch::async, [&inbox, from] {
      std::string got;
      vw::await_reply(inbox, from, vw::deadline_in(5.0), [&](const vw::ReceivedDatagram& d) {
        got.assign(d.data.begin(), d.data.end());
        return true;
      });
      return got;
    });
  };
  auto from_a = wait_for(a.endpoint);
  auto from_b = wait_for(b.endpoint);
  std::this_thread::sleep_for(20ms);  // both wait; one of them reads the socket
  stray.say(sock, "stray");
  b.say(sock, "to b");
  a.say(sock, "to a");
  EXPECT_EQ(from_a.get(), "to a");
  EXPECT_EQ(from_b.get(), "to b");
  // The stray datagram waits in its sender's mailbox, untouched.
  EXPECT_EQ(drained(inbox, stray.endpoint), std::vector<std::string>{"stray"});
}

// A reply that has arrived is taken by its own waiter, whatever another waiter does: a control
// loop's reading round, its deadline passed, takes the replies already in the socket while a
// service thread waits for a JSON reply. When the socket was read only by the waiter holding a
// reading role, the round's take came back empty until that thread was scheduled and had filed
// them (a round of readings lost to a servo-on's read-back on a loaded host).
TEST_F(Inbox, ADueWaiterTakesItsReplyWhileAnotherWaits) {
  vw::SocketInbox inbox(sock);
  Peer device, json_device;
  std::atomic<bool> stop{false};
  auto json_wait = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      vw::await_reply(inbox, json_device.endpoint, vw::deadline_in(0.2),
                      [](const vw::ReceivedDatagram&) { return true; });
    }
  });
  std::this_thread::sleep_for(20ms);  // the other waiter waits for the socket
  int taken = 0;
  constexpr int kReplies = 50;
  for (int i = 0; i < kReplies; ++i) {
    device.say(sock, "reading " + std::to_string(i));
    // The reply is in the socket when the send returns (loopback): a take whose deadline has
    // passed finds it.
    taken += vw::await_reply(inbox, device.endpoint, vw::ExchangeClock::now(),
                             [](const vw::ReceivedDatagram&) { return true; })
                 ? 1
                 : 0;
    std::this_thread::sleep_for(1ms);
  }
  stop.store(true);
  json_device.say(sock, "json");
  json_wait.get();
  EXPECT_EQ(taken, kReplies);
}

TEST_F(Inbox, StaleRepliesAreDrainedAndRefusedOnesDropped) {
  vw::SocketInbox inbox(sock);
  Peer a;
  a.say(sock, "late reply");
  a.say(sock, "later reply");
  // The drain reads what the socket holds even though nothing was filed yet.
  EXPECT_EQ(drained(inbox, a.endpoint), (std::vector<std::string>{"late reply", "later reply"}));
  EXPECT_TRUE(drained(inbox, a.endpoint).empty());

  a.say(sock, "error packet");
  a.say(sock, "reading");
  std::string got;
  const bool accepted =
      vw::await_reply(inbox, a.endpoint, vw::deadline_in(1.0), [&](const vw::ReceivedDatagram& d) {
        got.assign(d.data.begin(), d.data.end());
        return got == "reading";
      });
  EXPECT_TRUE(accepted);
  EXPECT_EQ(got, "reading");
  EXPECT_TRUE(drained(inbox, a.endpoint).empty());

  // Nothing comes: a passed deadline answers at once, a near one at its time.
  EXPECT_FALSE(vw::await_reply(inbox, a.endpoint, vw::ExchangeClock::now(),
                               [](const vw::ReceivedDatagram&) { return true; }));
  EXPECT_FALSE(vw::await_reply(inbox, a.endpoint, vw::deadline_in(0.01),
                               [](const vw::ReceivedDatagram&) { return true; }));
}

// More stale replies than one read takes (a round of 33 devices after a stall of four rounds):
// all are drained before the next request, and none is left to be taken for its reply. Read one
// batch at a time, the rest came in as soon as the caller waited, as if they were new.
TEST_F(Inbox, TheDrainTakesEveryWaitingDatagramNotOneBatch) {
  vw::SocketInbox inbox(sock);
  Peer a;
  constexpr std::size_t kWaiting = 2 * vw::ReceiveBatch::kCapacity + 5;
  for (std::size_t i = 0; i < kWaiting; ++i) a.say(sock, "stale " + std::to_string(i));
  std::this_thread::sleep_for(20ms);  // all of them in the socket
  inbox.read_waiting();
  std::vector<std::string> newest;
  for (std::size_t i = kWaiting - 8; i < kWaiting; ++i)
    newest.push_back("stale " + std::to_string(i));
  EXPECT_EQ(drained(inbox, a.endpoint), newest);  // its ring keeps the newest 8
  EXPECT_FALSE(vw::await_reply(inbox, a.endpoint, vw::deadline_in(0.05),
                               [](const vw::ReceivedDatagram&) { return true; }));
}

// A caller that resolved its device once asks by the wire key: the very mailbox the address
// names, waited on or only looked into.
TEST_F(Inbox, AWireKeyNamesTheSameMailboxAsTheAddress) {
  vw::SocketInbox inbox(sock);
  Peer a, b;
  const std::uint64_t key = vw::wire_key(sock.resolve(a.endpoint));
  a.say(sock, "first");
  a.say(sock, "second");
  b.say(sock, "other");
  std::string got;
  const auto take = [&](const vw::ReceivedDatagram& d) {
    got.assign(d.data.begin(), d.data.end());
    return true;
  };
  ASSERT_TRUE(inbox.take_wire(key, vw::deadline_in(1.0), take));
  EXPECT_EQ(got, "first");
  ASSERT_TRUE(inbox.take_filed_wire(key, take));
  EXPECT_EQ(got, "second");
  EXPECT_FALSE(inbox.take_filed_wire(key, take));
  EXPECT_EQ(drained(inbox, b.endpoint), std::vector<std::string>{"other"});
}

// A round's stale replies drained together: each sender's filed datagrams, oldest first, and
// nothing read from the socket meanwhile.
TEST_F(Inbox, FiledRepliesOfSeveralSendersAreTakenTogether) {
  vw::SocketInbox inbox(sock);
  Peer a, b, c;
  a.say(sock, "a1");
  a.say(sock, "a2");
  b.say(sock, "b1");
  c.say(sock, "mark");
  const std::uint64_t keys[] = {vw::wire_key(sock.resolve(a.endpoint)),
                                vw::wire_key(sock.resolve(b.endpoint)),
                                vw::wire_key(sock.resolve(c.endpoint))};
  // Waiting for the last one sent files the others too.
  ASSERT_TRUE(inbox.take_wire(keys[2], vw::deadline_in(1.0),
                              [](const vw::ReceivedDatagram&) { return true; }));
  std::vector<std::vector<std::string>> seen(3);
  inbox.take_filed_together([&](auto take) {
    for (std::size_t i = 0; i < 3; ++i) {
      take(keys[i], [&](const vw::ReceivedDatagram& d) {
        seen[i].emplace_back(d.data.begin(), d.data.end());
        return false;
      });
    }
  });
  c.say(sock, "c1");  // came after: left for the next read
  EXPECT_EQ(seen[0], (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"b1"}));
  EXPECT_TRUE(seen[2].empty());
  EXPECT_EQ(drained(inbox, c.endpoint), std::vector<std::string>{"c1"});
}

TEST_F(Inbox, BoundsDropTheOldestAndFurtherSenders) {
  vw::SocketInbox inbox(sock, /*per_sender=*/2, /*max_senders=*/1);
  Peer a, b;
  a.say(sock, "1");
  a.say(sock, "2");
  a.say(sock, "3");
  b.say(sock, "from b");
  EXPECT_EQ(drained(inbox, a.endpoint), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(drained(inbox, b.endpoint).empty());
  EXPECT_EQ(inbox.dropped(), 2u);
}

TEST_F(Inbox, ShutdownEndsAWaitAtOnce) {
  vw::SocketInbox inbox(sock);
  Peer a;
  auto waiting = std::async(std::launch::async, [&] {
    return vw::await_reply(inbox, a.endpoint, vw::deadline_in(30.0),
                           [](const vw::ReceivedDatagram&) { return true; });
  });
  std::this_thread::sleep_for(20ms);
  inbox.shutdown();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

}  // namespace
