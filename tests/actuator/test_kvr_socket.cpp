// The hand transport: time-out and would-block told apart, datagrams cut at the read size,
// the origin printout, and a receive thread that always sees its stop.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "velmora_qvx/actuator/zd_kvr_socket.hpp"

namespace {

using namespace velmora_qvx::actuator;
namespace vw = velmora_qvx::sdk::velmora_works;
using Clock = std::chrono::steady_clock;

TEST(KVRSocket, DefaultsAndAReusableTimeOut) {
  KVRSocket plain;
  EXPECT_EQ(plain.server_ip, "0.0.0.0");
  EXPECT_FALSE(plain.timeout_time.has_value());
  EXPECT_EQ(plain.broadcast_network, "192.168.137.255");
  EXPECT_FALSE(plain.flag_debug);

  KVRSocket sock("127.0.0.1", 0.1);
  sock.socket.bind("127.0.0.1", 0);
  const auto start = Clock::now();
  EXPECT_THROW(sock.recv_from(1024), KVRTimeoutError);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));

  // Still usable: a datagram sent to it now is read, cut to the size asked for.
  KVRSocket sender("127.0.0.1");
  const vw::Bytes big(1500, 0x42);
  EXPECT_EQ(sender.send_to(big, {"127.0.0.1", sock.socket.local_endpoint().port}), 1500u);
  const auto [data, from] = sock.recv_from(1024);
  EXPECT_EQ(data.size(), 1024u);
  EXPECT_EQ(from.ip, "127.0.0.1");
}

TEST(KVRSocket, NonBlockingSocketWouldBlockInsteadOfTimingOut) {
  KVRSocket sock("127.0.0.1", 0.0);
  sock.socket.bind("127.0.0.1", 0);
  const auto start = Clock::now();
  EXPECT_THROW(sock.recv_from(1024), KVRWouldBlockError);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST(KVRSocket, SendThreadSendsWhateverItsFlag) {
  KVRSocket receiver("127.0.0.1", 1.0);
  receiver.socket.bind("127.0.0.1", 0);
  KVRSocket sock("127.0.0.1");
  SendThread sender(sock);
  EXPECT_FALSE(sender.is_alive());
  sender.send(vw::to_bytes("before"), {"127.0.0.1", receiver.socket.local_endpoint().port});
  EXPECT_EQ(vw::to_text(receiver.recv_from(1024).first), "before");
  sender.start();
  EXPECT_TRUE(sender.is_alive());
  sender.stop();
  EXPECT_FALSE(sender.is_alive());
}

TEST(ReceiveThread, PrintsTheOriginOfDatagramsFromHandPortsOnly) {
  const vw::Bytes data{'o', 'k', '\'', 0x00, '\n'};
  ::testing::internal::CaptureStdout();
  ReceiveThread::parse(data, {"192.168.137.19", 2335});
  ReceiveThread::parse(data, {"192.168.137.19", 2333});
  ReceiveThread::parse(data, {"192.168.137.19", 2334});
  ReceiveThread::parse(data, {"192.168.137.19", 5000});
  const std::string line = "recv from 192.168.137.19 2335 b\"ok'\\x00\\n\"\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            line + "recv from 192.168.137.19 2333 b\"ok'\\x00\\n\"\n" +
                "recv from 192.168.137.19 2334 b\"ok'\\x00\\n\"\n");
}

// Joins on another thread, so a thread that never ends fails the test instead of hanging it.
bool joins_within(ReceiveThread& thread, std::chrono::milliseconds limit) {
  auto done = std::async(std::launch::async, [&] { thread.join(); });
  return done.wait_for(limit) == std::future_status::ready;
}

TEST(ReceiveThread, AStopBeforeStartIsKept) {
  velmora_test::LogCapture log;
  KVRSocket sock("127.0.0.1", 0.1);
  ReceiveThread thread(sock);
  thread.stop();
  EXPECT_TRUE(thread.stopped());
  ::testing::internal::CaptureStdout();
  thread.start();
  EXPECT_TRUE(joins_within(thread, std::chrono::milliseconds(2000)));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::StartsWith("UDPReceiveThread started.\n"));
  EXPECT_TRUE(log.contains("INFO UDPReceiveThread stopped.")) << log.text();
  EXPECT_THROW(thread.start(), std::logic_error);
}

TEST(ReceiveThread, StopsOnASocketWithoutTimeOut) {
  KVRSocket sock("127.0.0.1");  // a receive here would wait for ever
  sock.socket.bind("127.0.0.1", 0);
  ReceiveThread thread(sock, "hand receiver");
  thread.check_frequency = true;
  ::testing::internal::CaptureStdout();
  thread.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  thread.stop();
  EXPECT_TRUE(joins_within(thread, std::chrono::milliseconds(2000)));
  // No datagram came: waits that end empty are not counted, so no frequency line.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("hand receiver started.\n"));
  EXPECT_EQ(out.find("Receive frequency"), std::string::npos);
}

}  // namespace
