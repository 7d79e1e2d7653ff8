// How a process of the two-process program (its client's task keys, the test peer, the smoke
// tests) opens its own zenoh session. By default it stays on this machine: peer mode, the
// endpoints given here and no scouting, so nothing is announced to or reachable from the
// network; a session given no listen endpoint listens on a port of loopback only
// (kDialingPeerListen). `library_defaults` opens the session with zenoh's own default configuration
// instead (peer mode, listening on every interface, found by multicast scouting): for a robot whose
// peers find each other on the robot's network, never for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/config.hpp"
#include "velmora_ffi/zenoh.hpp"

namespace velmora_qvx::zenoh {

// Where a session that only dials listens: zenoh's peer mode always listens somewhere.
inline constexpr std::string_view kDialingPeerListen = "tcp/127.0.0.1:0";

struct ZenohSessionSettings {
  bool library_defaults = false;
  std::vector<std::string> listen;   // endpoints, e.g. "tcp/127.0.0.1:7448"
  std::vector<std::string> connect;  // endpoints of the peers to dial

  // The configuration insertions Session::open takes.
  std::vector<velmora_ffi::zenoh::ConfigEntry> config() const;
  // Each listen endpoint can be listened on now (velmora_ffi::zenoh::check_listen_endpoint:
  // ZenohError "cannot listen on <endpoint>: <reason>"); zenoh's library defaults name none.
  void check_listen_endpoints() const;
  // Opens the session, its listen endpoints checked first.
  velmora_ffi::zenoh::Session open() const;
};

// `section` ({library_defaults, listen, connect}) over `defaults`: an absent key keeps the
// default. ConfigError for a value of the wrong kind.
ZenohSessionSettings read_session_settings(const velmora_core::ConfigNode& section,
                                           ZenohSessionSettings defaults);

}  // namespace velmora_qvx::zenoh
