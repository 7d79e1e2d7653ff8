/*
 * Runs pairs of sessions over loopback TCP inside one process and checks that a value published by
 * one reaches a subscriber of the other. The server listens on a freshly picked port; the client
 * listens on a second one and connects to the first. Received samples pass through a vector
 * guarded by a mutex and signalled by a condition variable, because the callback can run on
 * another thread. The other checks cover closing, publishing after a close and a configuration
 * that cannot open, for sessions opened at once and in the background.
 */
#include "velmora_qvx_client/zenoh_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"

namespace velmora_qvx_client {
namespace {

using namespace std::chrono_literals;
using velmora_qvx::sdk::NdArray;
using velmora_qvx::sdk::Value;
namespace zn = velmora_ffi::zenoh;

// The zeroed address leaves sin_port at 0, which makes bind pick an unused port, and getsockname
// reads back which one. The socket is closed before returning so that a session can bind the port
// itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Loopback only: no multicast scouting, an explicit endpoint on 127.0.0.1.
ZenohSession::Config loopback(const std::string& listen, const std::string& connect = {}) {
  ZenohSession::Config config{{"mode", R"("peer")"},
                              {"scouting/multicast/enabled", "false"},
                              {"scouting/gossip/enabled", "false"},
                              {"listen/endpoints", "[\"" + listen + "\"]"}};
  // Without a connect address the key is left out, and the session just listens for the other side
  // to dial in.
  if (!connect.empty()) config.push_back({"connect/endpoints", "[\"" + connect + "\"]"});
  return config;
}

// Exposes the protected publishing side, as a server subclass would use it.
class StatePublisher : public ZenohSession {
 public:
  using ZenohSession::publish;
  using ZenohSession::ZenohSession;
  std::size_t publisher_count() {
    std::lock_guard lock(publishers_mutex_);
    return publishers_.size();
  }
};

TEST(ZenohSession, PublishesPackedValuesUnderFullKeysAndClosesOnce) {
  const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(free_port());
  StatePublisher server("qv", loopback(endpoint));
  EXPECT_EQ(server.prefix(), "qv");
  ZenohSession client("qv", loopback("tcp/127.0.0.1:" + std::to_string(free_port()), endpoint));

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Value>> received;
  // The mutex, condition variable and vector are declared before the subscriber, so they are
  // destroyed after it and the references captured here stay valid for as long as it exists.
  auto subscriber = client.session().declare_subscriber("qv/**", [&](const zn::SampleView& s) {
    std::lock_guard lock(mutex);
    received.emplace_back(std::string(s.key_expr),
                          velmora_qvx::sdk::msgpack_numpy::unpack(std::span(s.payload)));
    cv.notify_all();
  });

  const Value position = NdArray::from_vector(Eigen::VectorXd::LinSpaced(32, -1.0, 1.0));
  // zenoh needs a moment to connect and propagate the subscription; publish until heard.
  std::unique_lock lock(mutex);
  // The lock is dropped around each publish so the callback can take it. With 100 attempts of up
  // to 50 ms each, the loop gives up after roughly five seconds and ends early once a sample
  // arrives.
  for (int attempt = 0; attempt < 100 && received.empty(); ++attempt) {
    lock.unlock();
    server.publish(server.prefix() + "/joint/position", position);
    lock.lock();
    cv.wait_for(lock, 50ms, [&] { return !received.empty(); });
  }
  // A fatal check, since front() on an empty vector is undefined.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front().first, "qv/joint/position");
  EXPECT_EQ(received.front().second, position);
  lock.unlock();

  server.publish("qv/joint/velocity", 1.5);
  server.publish("qv/joint/position", position);
  EXPECT_EQ(server.publisher_count(), 2u);  // one publisher per key, kept

  server.close();
  EXPECT_TRUE(server.closed());
  EXPECT_NO_THROW(server.close());
  // Publishing after a close must throw instead of quietly declaring a new publisher, which the
  // count of zero confirms.
  EXPECT_THROW(server.publish("qv/joint/position", position), std::logic_error);
  EXPECT_EQ(server.publisher_count(), 0u);
}

TEST(ZenohSession, AnInvalidConfigurationFailsToOpen) {
  EXPECT_THROW(ZenohSession("qv", {{"mode", R"("not-a-mode")"}}), zn::ZenohError);
  // Opened in the background, the failure comes with every use of the session, and the
  // session still closes.
  StatePublisher late("qv", {{"mode", R"("not-a-mode")"}}, ZenohSession::OpenInBackground{});
  EXPECT_THROW(late.session(), zn::ZenohError);
  EXPECT_THROW(late.publish("qv/joint/velocity", 1.5), zn::ZenohError);
  EXPECT_NO_THROW(late.close());
  EXPECT_TRUE(late.closed());
}

// A session opened in the background serves as one opened at once: the first use waits for it.
TEST(ZenohSession, OpenedInTheBackgroundPublishesOnceOpen) {
  const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(free_port());
  StatePublisher server("qv", loopback(endpoint), ZenohSession::OpenInBackground{});
  ZenohSession client("qv", loopback("tcp/127.0.0.1:" + std::to_string(free_port()), endpoint));
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Value> received;
  auto subscriber = client.session().declare_subscriber("qv/**", [&](const zn::SampleView& s) {
    std::lock_guard lock(mutex);
    received.push_back(velmora_qvx::sdk::msgpack_numpy::unpack(std::span(s.payload)));
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  for (int attempt = 0; attempt < 100 && received.empty(); ++attempt) {
    lock.unlock();
    server.publish("qv/joint/velocity", 2.5);
    lock.lock();
    cv.wait_for(lock, 50ms, [&] { return !received.empty(); });
  }
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), Value(2.5));
  lock.unlock();
  // Closing before or after the open has finished ends the same way.
  StatePublisher unused("qv", loopback("tcp/127.0.0.1:" + std::to_string(free_port())),
                        ZenohSession::OpenInBackground{});
  // Nothing has used this session yet, so the close may meet an open that is still running. The
  // publish below must then report the closed session, not an open error.
  unused.close();
  EXPECT_TRUE(unused.closed());
  EXPECT_THROW(unused.publish("qv/joint/velocity", 1.5), std::logic_error);
}

}  // namespace
}  // namespace velmora_qvx_client
