// The sockets a process and every process under it have bound to an address off loopback, as the
// kernel lists them (/proc/<pid>/fd against /proc/net/tcp, tcp6, udp, udp6, raw and raw6): a
// listener on 0.0.0.0 or [::] counts, as does any other address but 127.0.0.0/8, ::1 and
// ::ffff:127.x. A socket with no port yet (made, never bound) is not bound anywhere.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace velmora_test {

namespace loopback_sockets_detail {

struct Local {
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address in the first 4
  bool v6 = false;
  unsigned port = 0;
};

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each 32-bit word as the host
// prints it, its bytes in network order in memory.
inline Local parse_local(const std::string& text) {
  Local local;
  const auto colon = text.find(':');
  const std::string address = text.substr(0, colon);
  local.port = static_cast<unsigned>(std::stoul(text.substr(colon + 1), nullptr, 16));
  local.v6 = address.size() == 32;
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    const auto value =
        static_cast<std::uint32_t>(std::stoul(address.substr(word * 8, 8), nullptr, 16));
    for (int b = 0; b < 4; ++b)
      local.bytes[word * 4 + b] = static_cast<std::uint8_t>(value >> (8 * b));
  }
  return local;
}

inline bool on_loopback(const Local& local) {
  const auto& b = local.bytes;
  if (!local.v6) return b[0] == 127;
  bool zeros = true;
  for (int i = 0; i < 10; ++i) zeros = zeros && b[i] == 0;
  if (zeros && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;  // ::ffff:127.x
  for (int i = 10; i < 15; ++i) zeros = zeros && b[i] == 0;
  return zeros && b[15] == 1;  // ::1
}

inline std::string text_of(const Local& local) {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(local.v6 ? AF_INET6 : AF_INET, local.bytes.data(), buffer, sizeof buffer);
  return local.v6 ? "[" + std::string(buffer) + "]:" + std::to_string(local.port)
                  : std::string(buffer) + ":" + std::to_string(local.port);
}

// The socket inodes a process holds open.
inline std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return inodes;
  while (const dirent* entry = ::readdir(fds)) {
    char target[128] = {};
    const auto n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  ::closedir(fds);
  return inodes;
}

}  // namespace loopback_sockets_detail

// One line per socket bound off loopback: "<pid> (<name>) tcp6 [::]:41235"; empty when none.
inline std::vector<std::string> sockets_bound_off_loopback(pid_t root) {
  namespace d = loopback_sockets_detail;
  std::map<std::string, pid_t> owner;  // socket inode -> a process holding it
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    for (const auto& inode : d::socket_inodes(pid)) owner.emplace(inode, pid);
    for (const pid_t child : children_of(pid)) pending.push_back(child);
  }
  std::vector<std::string> found;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6"}) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto it = owner.find(inode);
      if (it == owner.end()) continue;
      const d::Local address = d::parse_local(local);
      if (address.port == 0 || d::on_loopback(address)) continue;
      std::ifstream comm("/proc/" + std::to_string(it->second) + "/comm");
      std::string name;
      std::getline(comm, name);
      found.push_back(std::to_string(it->second) + " (" + name + ") " + table + " " +
                      d::text_of(address));
    }
  }
  return found;
}

}  // namespace velmora_test
