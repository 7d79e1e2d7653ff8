/*
 * Tests the zenoh binding with two real peers in one process, joined over loopback TCP. The
 * fixture opens a listening session and a second one that connects to it, and the tests declare
 * publishers, subscribers and queryables on them. Handlers run on other threads, so results come
 * back through a mutex or a latch, and each wait has a time limit. Since declarations take time to
 * reach the other peer, tests repeat a put or get until something arrives. The last test opens
 * sessions with bad configuration and needs no pair.
 */
#include "velmora_ffi/zenoh.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmora_ffi.h"

namespace {

using namespace std::chrono_literals;
namespace zn = velmora_ffi::zenoh;

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname then reports which port it took.
  address.sin_port = 0;
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Values are JSON5 text, so strings carry their own quotes. Multicast scouting is off, which
// leaves the given endpoints as the way for the peers to meet.
std::vector<zn::ConfigEntry> loopback_peer(const std::string& listen,
                                           const std::string& connect = {}) {
  std::vector<zn::ConfigEntry> config{
      {"mode", R"("peer")"},
      {"scouting/multicast/enabled", "false"},
      {"listen/endpoints", "[\"" + listen + "\"]"},
  };
  if (!connect.empty()) {
    config.push_back({"connect/endpoints", "[\"" + connect + "\"]"});
  }
  return config;
}

// This is a view without a copy, so the text must outlive its use.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Waits, bounded, for something another thread signals.
class Latch {
 public:
  // The update runs under the mutex, before the flag is set, so a thread that sees the flag also
  // sees the data. The latch stays set, and a later call runs its own update again.
  void set(std::function<void()> update = {}) {
    {
      std::lock_guard lock(mutex_);
      if (update) update();
      done_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers a signal that came before the wait as well as spurious wakeups. With a
    // timeout of 0 ms this is a plain check of the flag.
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  // Hold this while reading values that an update writes, since more deliveries may still come in.
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Two peers on loopback TCP, one listening, one connected to it.
class ZenohPair : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(free_port());
    // The listening side must be open first, because the client is told to connect to its
    // endpoint.
    server_ = zn::Session::open(loopback_peer(endpoint));
    client_ = zn::Session::open(loopback_peer("tcp/127.0.0.1:0", endpoint));
  }

  // Declarations reach the other peer asynchronously: repeat a get until it
  // yields replies, for a bounded time.
  std::vector<zn::Reply> get_until_answered(
      const std::string& selector, std::optional<std::span<const std::uint8_t>> payload = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<zn::Reply> replies;
    while (replies.empty() && std::chrono::steady_clock::now() < deadline) {
      // The deadline is checked between calls, so a last get can run up to 2 s beyond it. Without
      // an answer the result is empty, and callers check its size.
      replies = client_->get(selector, payload, 2000ms);
      if (replies.empty()) std::this_thread::sleep_for(50ms);
    }
    return replies;
  }

  // Members are destroyed in reverse order, so the connecting session goes before the listening
  // one.
  std::optional<zn::Session> server_;
  std::optional<zn::Session> client_;
};

TEST_F(ZenohPair, PublishedSampleArrivesWithKeyPayloadAndEncoding) {
  Latch received;
  std::string key, encoding;
  std::vector<std::uint8_t> payload;
  // Starts as the other kind, so the check for put below passes only if the handler wrote it.
  zn::SampleKind kind = zn::SampleKind::delete_;
  auto subscriber =
      client_->declare_subscriber("velmora/test/**", [&](const zn::SampleView& sample) {
        received.set([&] {
          key = sample.key_expr;
          payload.assign(sample.payload.begin(), sample.payload.end());
          encoding = sample.encoding;
          kind = sample.kind;
        });
      });
  auto publisher = server_->declare_publisher("velmora/test/state", zn::Priority::real_time,
                                              zn::CongestionControl::block);

  // Zero bytes and bytes that are not valid UTF-8 show that the payload is not treated as text.
  const std::vector<std::uint8_t> sent{0x00, 0x01, 0xfe, 0xff, 0x80};
  // The subscription reaches the publisher's peer asynchronously; publish until it lands.
  for (int attempt = 0; attempt < 200 && !received.wait_for(50ms); ++attempt) {
    // Up to 200 attempts of 50 ms each give the subscription about 10 s to arrive.
    publisher.put(sent, "application/msgpack");
  }
  ASSERT_TRUE(received.wait_for(0ms));
  // Several puts may have been sent, so a later sample could be writing these strings right now.
  std::lock_guard lock(received.mutex());
  EXPECT_EQ(key, "velmora/test/state");
  EXPECT_EQ(payload, sent);
  EXPECT_EQ(encoding, "application/msgpack");
  EXPECT_EQ(kind, zn::SampleKind::put);
}

TEST_F(ZenohPair, HandlerThatThrowsDoesNotStopDelivery) {
  std::mutex mutex;
  int calls = 0;
  Latch second;
  auto subscriber = client_->declare_subscriber("velmora/throwing", [&](const zn::SampleView&) {
    int n;
    {
      std::lock_guard lock(mutex);
      n = ++calls;
    }
    // The first call fails on purpose. Only a later one sets the latch, so the test passes only if
    // delivery goes on after the exception.
    if (n == 1) throw std::runtime_error("handler failure");
    second.set();
  });
  auto publisher = server_->declare_publisher("velmora/throwing");
  for (int attempt = 0; attempt < 200 && !second.wait_for(50ms); ++attempt) {
    publisher.put(std::string_view{"x"});
  }
  EXPECT_TRUE(second.wait_for(0ms));
}

// Handlers typically capture `this` of the object owning the subscription:
// once the subscription is gone, the handler must not be running any more.
TEST_F(ZenohPair, UndeclareWaitsForTheRunningHandler) {
  Latch entered;
  std::atomic<bool> finished{false};
  auto subscriber = client_->declare_subscriber("velmora/slow", [&](const zn::SampleView&) {
    // Signals before the sleep, so that the test thread can call undeclare while this handler is
    // still busy for 300 ms.
    entered.set();
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  auto publisher = server_->declare_publisher("velmora/slow");
  for (int attempt = 0; attempt < 200 && !entered.wait_for(50ms); ++attempt) {
    publisher.put(std::string_view{"x"});
  }
  ASSERT_TRUE(entered.wait_for(0ms));
  subscriber.undeclare();
  // There is no wait between undeclare and this check, so undeclare itself must have waited for
  // the handler.
  EXPECT_TRUE(finished);
}

TEST_F(ZenohPair, HandlerMayUndeclareItsOwnSubscription) {
  // Null until the subscriber has been assigned, so a sample that arrives earlier finds nothing to
  // undeclare.
  std::atomic<zn::Subscriber*> self{nullptr};
  Latch undeclared;
  zn::Subscriber subscriber;
  subscriber = client_->declare_subscriber("velmora/once", [&](const zn::SampleView&) {
    // The exchange hands the pointer to one call only, so undeclare is not repeated by later
    // samples.
    if (auto* s = self.exchange(nullptr)) {
      s->undeclare();
      undeclared.set();
    }
  });
  // Set only after the assignment above, when the object holds the live subscription.
  self = &subscriber;
  auto publisher = server_->declare_publisher("velmora/once");
  for (int attempt = 0; attempt < 200 && !undeclared.wait_for(50ms); ++attempt) {
    publisher.put(std::string_view{"x"});
  }
  EXPECT_TRUE(undeclared.wait_for(0ms));
}

TEST_F(ZenohPair, QueryableRepliesSeveralSamplesAndSeesSelectorAndValue) {
  std::mutex mutex;
  std::string selector, key_expr, parameters, value;
  bool had_value = false;
  auto queryable = server_->declare_queryable("velmora/q/**", [&](zn::Query query) {
    {
      // The handler runs on another thread, and may run again if the get is repeated.
      std::lock_guard lock(mutex);
      selector = query.selector();
      key_expr = query.key_expr();
      parameters = query.parameters();
      had_value = query.value().has_value();
      if (had_value) value.assign(query.value()->begin(), query.value()->end());
    }
    // Both keys match the wildcard that was asked for, so one query may be answered with two
    // samples.
    query.reply("velmora/q/a", as_bytes("first"));
    query.reply("velmora/q/b", as_bytes("second"));
  });

  // The part after the question mark becomes the parameters, and the part before it the key
  // expression.
  const auto replies = get_until_answered("velmora/q/**?limit=2", as_bytes("ask"));
  ASSERT_EQ(replies.size(), 2u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply.ok);
    got.emplace_back(reply.key_expr, reply.payload_text());
  }
  // Sorted because the test does not rely on the order in which replies arrive.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"velmora/q/a", "first"},
                                                                   {"velmora/q/b", "second"}}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(selector, "velmora/q/**?limit=2");
  EXPECT_EQ(key_expr, "velmora/q/**");
  EXPECT_EQ(parameters, "limit=2");
  EXPECT_TRUE(had_value);
  EXPECT_EQ(value, "ask");
}

TEST_F(ZenohPair, ErrorReplyCarriesRawUtf8Text) {
  // The degree sign takes two bytes in UTF-8, so the comparison also covers text beyond ASCII.
  const std::string text = "joint 3 out of range: 1.5 > 1.2 (°)";
  auto queryable =
      server_->declare_queryable("velmora/err", [&](zn::Query query) { query.reply_error(text); });
  const auto replies = get_until_answered("velmora/err");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].payload_text(), text);
  // An error reply carries no key.
  EXPECT_EQ(replies[0].key_expr, "");
}

// A query moved out of the handler stays answerable until it is dropped.
TEST_F(ZenohPair, QueryKeptAfterHandlerIsAnsweredLater) {
  std::vector<std::jthread> workers;
  std::mutex mutex;
  auto queryable = server_->declare_queryable("velmora/later", [&](zn::Query query) {
    std::lock_guard lock(mutex);
    // The handler returns at once while the worker holds the query, so the get must stay open for
    // at least the 100 ms until the reply.
    workers.emplace_back([q = std::move(query)]() mutable {
      std::this_thread::sleep_for(100ms);
      q.reply("velmora/later", as_bytes("late"));
    });
  });
  const auto replies = get_until_answered("velmora/later");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload_text(), "late");
  std::lock_guard lock(mutex);
  // Clearing the vector joins the threads. They never take the mutex, so holding it here cannot
  // block them.
  workers.clear();
}

TEST_F(ZenohPair, ReplyOnDisjointKeyIsAnError) {
  Latch answered;
  // Starts as success, so the final check fails if the reply is accepted.
  int code = VF_OK;
  auto queryable = server_->declare_queryable("velmora/strict", [&](zn::Query query) {
    try {
      query.reply("velmora/elsewhere", as_bytes("x"));
    } catch (const zn::ZenohError& e) {
      // The exception is caught inside the handler and its code kept, so that the test thread can
      // check it.
      answered.set([&] { code = e.code(); });
      return;
    }
    answered.set();
  });
  // Until the queryable is known to the asking peer, a get ends at once.
  for (int attempt = 0; attempt < 200 && !answered.wait_for(0ms); ++attempt) {
    // The replies are ignored because the outcome is seen in the handler, not at the asking side.
    client_->get("velmora/strict", std::nullopt, 500ms);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answered.wait_for(0ms));
  std::lock_guard lock(answered.mutex());
  EXPECT_EQ(code, VF_ERR_ZENOH);
}

TEST_F(ZenohPair, GetWithoutQueryableTimesOutEmpty) {
  const auto start = std::chrono::steady_clock::now();
  const auto replies = client_->get("velmora/nobody/home", std::nullopt, 300ms);
  EXPECT_TRUE(replies.empty());
  // A wide bound that checks that the call ends, not that the 300 ms are exact.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ZenohPair, CloseIsIdempotentAndEndsEverythingDeclared) {
  // Both objects are declared before the close and stay alive after it, to show how they behave
  // without their session.
  auto publisher = server_->declare_publisher("velmora/closing");
  auto subscriber = server_->declare_subscriber("velmora/closing", [](const zn::SampleView&) {});
  server_->close();
  EXPECT_NO_THROW(server_->close());

  try {
    publisher.put(std::string_view{"late"});
    FAIL() << "put after close succeeded";
  } catch (const zn::ZenohError& e) {
    // The code must say that the session is closed, not report a general zenoh failure.
    EXPECT_EQ(e.code(), VF_ERR_CLOSED);
  }
  try {
    server_->declare_publisher("velmora/closing");
    FAIL() << "declare after close succeeded";
  } catch (const zn::ZenohError& e) {
    EXPECT_EQ(e.code(), VF_ERR_CLOSED);
  }
  // Undeclaring something that the close has already ended must do nothing harmful.
  EXPECT_NO_THROW(subscriber.undeclare());
  server_.reset();  // destroying after close is fine too
}

TEST_F(ZenohPair, BadKeyExpressionIsAnError) {
  // A double slash makes an empty chunk, and a star must stand for a whole chunk, so both keys are
  // invalid.
  EXPECT_THROW(server_->declare_publisher("velmora//double/slash"), zn::ZenohError);
  EXPECT_THROW(server_->declare_subscriber("velmora/*x", [](const zn::SampleView&) {}),
               zn::ZenohError);
}

TEST(ZenohConfig, BadEntryGivesAnErrorNotACrash) {
  struct Case {
    const char* name;
    zn::ConfigEntry entry;
  };
  const Case cases[] = {
      {"unknown key", {"no/such/key", "1"}},
      {"value is not JSON5", {"mode", "\"peer"}},
      {"mode is not a mode", {"mode", R"("banana")"}},
      {"endpoints are not a list", {"listen/endpoints", "42"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Multicast scouting is turned off first, so each case adds just one bad entry to a valid
      // one.
      zn::Session::open({{"scouting/multicast/enabled", "false"}, c.entry});
      ADD_FAILURE() << "session opened";
    } catch (const zn::ZenohError& e) {
      EXPECT_EQ(e.code(), VF_ERR_ARGUMENT) << e.what();
      // The message must name the offending key, so that a user can find the entry.
      EXPECT_NE(std::string(e.what()).find(c.entry.key), std::string::npos) << e.what();
    }
  }
}

}  // namespace
