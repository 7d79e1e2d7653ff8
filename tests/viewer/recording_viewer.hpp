// A stand-in for meshcat's server on 127.0.0.1: answers every request as the server does ("ok",
// or the page's address for "url") and keeps the commands, decoded, for the test to read.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <msgpack.hpp>
#include <zmq.hpp>

namespace velmora_test {

struct ViewerCommand {
  std::string command;
  std::string path;
  // Owns the memory the decoded object points into. Copies of a command share it, so a reference
  // from body() stays valid as long as one copy lives.
  std::shared_ptr<msgpack::object_handle> payload;

  const msgpack::object& body() const { return payload->get(); }
};

// The value under `key` of a MessagePack map; nullopt when absent.
inline std::optional<msgpack::object> field(const msgpack::object& map, std::string_view key) {
  if (map.type != msgpack::type::MAP) return std::nullopt;
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    const auto& kv = map.via.map.ptr[i];
    if (kv.key.type == msgpack::type::STR &&
        std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == key) {
      // This copy is shallow: strings, arrays and nested maps still point into the handle's
      // memory, so the handle must outlive the result.
      return kv.val;
    }
  }
  return std::nullopt;
}

inline msgpack::object at(const msgpack::object& map, std::string_view key) {
  auto value = field(map, key);
  if (!value) throw std::out_of_range("no field " + std::string(key));
  return *value;
}

// A 4x4 matrix sent column by column.
inline Eigen::Matrix4d matrix_of(const msgpack::object& list) {
  const auto values = list.as<std::vector<double>>();
  if (values.size() != 16) throw std::invalid_argument("not a 4x4 matrix");
  return Eigen::Map<const Eigen::Matrix4d>(values.data());
}

class RecordingViewer {
 public:
  RecordingViewer() : socket_(context_, zmq::socket_type::rep) {
    socket_.bind("tcp://127.0.0.1:*");
    // The bind above lets the system choose a free port, so the real address can be read back only
    // afterwards.
    url_ = socket_.get(zmq::sockopt::last_endpoint);
    // Started last, once the socket is bound and the address stored; from here on the socket is
    // used by this thread alone.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  const std::string& zmq_url() const { return url_; }

  std::vector<ViewerCommand> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    commands_.clear();
  }
  // The commands of one kind whose path is `path` or below it.
  std::vector<ViewerCommand> find(std::string_view command, std::string_view path = "") const {
    std::vector<ViewerCommand> found;
    // Iterates over a snapshot taken under the lock. Locking here as well would deadlock, as the
    // mutex is not recursive.
    for (const auto& c : commands()) {
      if (c.command == command && c.path.rfind(path, 0) == 0) found.push_back(c);
    }
    return found;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      zmq::pollitem_t item{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
      // The timeout bounds how long a stop request goes unnoticed when no client sends anything.
      zmq::poll(&item, 1, std::chrono::milliseconds(20));
      if ((item.revents & ZMQ_POLLIN) == 0) continue;
      std::vector<std::string> frames;
      zmq::message_t part;
      do {
        (void)socket_.recv(part);
        frames.push_back(part.to_string());
      } while (part.more());
      if (frames.size() == 1 && frames[0] == "url") {
        // A reply socket must answer once per request before it can receive again, hence the jump
        // past the common "ok" below.
        socket_.send(zmq::str_buffer("http://127.0.0.1:7000/static/"));
        continue;
      }
      if (frames.size() == 3) {
        auto handle = std::make_shared<msgpack::object_handle>(
            msgpack::unpack(frames[2].data(), frames[2].size()));
        // The lock ends with this block, before the reply goes out, so a client that has received
        // "ok" finds its command already recorded.
        std::lock_guard lock(mutex_);
        commands_.push_back({frames[0], frames[1], handle});
      }
      socket_.send(zmq::str_buffer("ok"));
    }
  }

  zmq::context_t context_{1};
  zmq::socket_t socket_;
  std::string url_;
  mutable std::mutex mutex_;
  std::vector<ViewerCommand> commands_;
  // Declared last so that it is destroyed first: its destructor requests the stop and joins while
  // the socket, mutex and commands still exist.
  std::jthread thread_;
};

}  // namespace velmora_test
