// The scene a running meshcat server holds, as it would hand it to a page that opens now: its
// "get_scene" answer, a page whose script carries every kept command (base64 MessagePack).
// Per path: the object, the properties in the order they were set, the last transform.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>
#include <zmq.hpp>

#include "viewer/recording_viewer.hpp"

namespace velmora_test {

inline std::string base64_decode(std::string_view in) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -8;
  for (const char c : in) {
    if (c == '=') break;
    const auto digit = kChars.find(c);
    if (digit == std::string_view::npos) continue;
    value = (value << 6) + static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

using MeshcatScene = std::map<std::string, std::vector<ViewerCommand>>;

// The kept commands of the server at `zmq_url`, by the path they act on.
inline MeshcatScene meshcat_scene(const std::string& zmq_url) {
  zmq::context_t context(1);
  zmq::socket_t socket(context, zmq::socket_type::req);
  socket.set(zmq::sockopt::rcvtimeo, 20000);
  socket.set(zmq::sockopt::linger, 0);
  socket.connect(zmq_url);
  socket.send(zmq::str_buffer("get_scene"), zmq::send_flags::none);
  zmq::message_t reply;
  if (!socket.recv(reply)) throw std::runtime_error("meshcat did not send its scene");
  const std::string page = reply.to_string();
  constexpr std::string_view kMark = "data:application/octet-binary;base64,";
  MeshcatScene scene;
  for (auto at_mark = page.find(kMark); at_mark != std::string::npos;
       at_mark = page.find(kMark, at_mark + 1)) {
    const auto begin = at_mark + kMark.size();
    const auto end = page.find('"', begin);
    const std::string bytes = base64_decode(std::string_view(page).substr(begin, end - begin));
    auto handle =
        std::make_shared<msgpack::object_handle>(msgpack::unpack(bytes.data(), bytes.size()));
    const auto type = at(handle->get(), "type").as<std::string>();
    const auto path = at(handle->get(), "path").as<std::string>();
    scene[path].push_back({type, path, handle});
  }
  return scene;
}

}  // namespace velmora_test
