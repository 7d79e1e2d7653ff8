// meshcat's own server, started from the project's environment: where it listens, what it
// serves, and how a server that cannot start is reported.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/free_port.hpp"
#include "velmora_qvx/viewer/meshcat.hpp"

namespace {

using velmora_qvx::viewer::Meshcat;
using velmora_qvx::viewer::MeshcatServer;
using velmora_qvx::viewer::ViewerError;
using velmora_qvx::viewer::ViewerSettings;

int port_of(const std::string& url) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex(R"(:(\d+)(/|$))"))) return -1;
  return std::stoi(m[1]);
}

// The local addresses (hex "ADDR:PORT" as the kernel lists them) of every listening TCP socket
// on `port`, IPv4 and IPv6.
std::vector<std::string> listeners(int port) {
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table is its column heading, not a socket.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      // State 0A is a listening socket in Linux's table. The port is in hexadecimal, so 7000 is
      // listed as 1B58, hence base 16.
      if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        found.push_back(local);
      }
    }
  }
  return found;
}

// The reply of an HTTP GET of `target` from 127.0.0.1:`port`.
std::string http_get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    // An empty reply makes the caller's searches for the status and the page text fail, so a
    // refused connection shows up as a failed expectation.
    return {};
  }
  // HTTP/1.0 with "Connection: close" has the server close the socket after its reply. The read
  // loop below relies on that to end.
  const std::string request =
      "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string reply;
  char chunk[4096];
  // Ends on 0 (closed by the server) or -1 (error). The chunk is not null-terminated, so exactly n
  // bytes are appended.
  for (ssize_t n; (n = ::read(fd, chunk, sizeof(chunk))) > 0;) reply.append(chunk, n);
  ::close(fd);
  return reply;
}

TEST(MeshcatServer, ListensOnLoopbackOnlyServesThePageAndEndsWithItsOwner) {
  // Declared outside the block because it is needed after the server's destructor has run. Signal
  // 0 delivers nothing and only asks whether the process exists; an unreaped child would still
  // count as existing.
  int pid = -1;
  {
    const auto settings = ViewerSettings::from_environment();
    MeshcatServer server(settings);
    pid = server.pid();
    EXPECT_TRUE(std::regex_match(server.zmq_url(), std::regex(R"(tcp://127\.0\.0\.1:\d+)")))
        << server.zmq_url();
    EXPECT_TRUE(
        std::regex_match(server.web_url(), std::regex(R"(http://127\.0\.0\.1:\d+/static/)")))
        << server.web_url();
    for (const auto& url : {server.zmq_url(), server.web_url()}) {
      const auto bound = listeners(port_of(url));
      // Without this check the loop below would pass on an empty list.
      ASSERT_FALSE(bound.empty()) << url;
      for (const auto& local : bound) {
        EXPECT_EQ(local.substr(0, local.rfind(':')), "0100007F") << url << " listens on " << local;
      }
    }
    const std::string page = http_get(port_of(server.web_url()), "/static/");
    EXPECT_NE(page.find("200 OK"), std::string::npos) << page.substr(0, 200);
    EXPECT_NE(page.find("meshcat"), std::string::npos);

    Meshcat client(server.zmq_url());
    EXPECT_EQ(client.url(), server.web_url());
    client.set_transform("robot", Eigen::Matrix4d::Identity());
  }
  // Waited for: the process is gone, not a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(MeshcatServer, GivenPortsAreUsedAndATakenPortIsAClearError) {
  auto settings = ViewerSettings::from_environment();
  settings.zmq_port = velmora_test::free_tcp_port();
  settings.web_port = velmora_test::free_tcp_port();
  MeshcatServer first(settings);
  EXPECT_EQ(first.zmq_url(), "tcp://127.0.0.1:" + std::to_string(settings.zmq_port));
  EXPECT_EQ(port_of(first.web_url()), settings.web_port);
  try {
    MeshcatServer second(settings);
    FAIL() << "two servers on one port";
  } catch (const ViewerError& e) {
    // rfind with start position 0 can match only at the beginning, so this is a test for the
    // prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Meshcat viewer could not be started: ", 0), 0u)
        << e.what();
  }
}

TEST(MeshcatServer, MissingInterpreterOrBadPortSettingIsAClearError) {
  auto settings = ViewerSettings::from_environment();
  settings.python = "/nonexistent/python3";
  try {
    MeshcatServer server(settings);
    FAIL() << "started without an interpreter";
  } catch (const ViewerError& e) {
    EXPECT_NE(std::string(e.what()).find("no Python interpreter at /nonexistent/python3"),
              std::string::npos)
        << e.what();
  }
  // One value above 65535, one negative, one without digits and one with trailing text after a
  // number.
  for (const char* bad : {"70000", "-1", "web", "80x"}) {
    ::setenv("VELMORA_VIEWER_WEB_PORT", bad, 1);
    EXPECT_THROW(ViewerSettings::from_environment(), ViewerError) << bad;
  }
  ::setenv("VELMORA_VIEWER_WEB_PORT", "7012", 1);
  EXPECT_EQ(ViewerSettings::from_environment().web_port, 7012);
  ::unsetenv("VELMORA_VIEWER_WEB_PORT");
  // With the variable unset the port setting is 0. Unsetting it also keeps this test's value from
  // reaching later tests in the same process.
  EXPECT_EQ(ViewerSettings::from_environment().web_port, 0);
}

}  // namespace
