// A stand-in for the robot server on loopback, for tests of its clients: a zenoh peer that
// listens on 127.0.0.1 (scouting off), answers every query under its namespace from a table of
// canned replies, records the queries and the command samples it gets, and publishes states.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/free_port.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/value.hpp"

namespace velmora_test {

class FakeRobotServer {
 public:
  // A recorded query or command sample.
  struct Received {
    std::string key;
    std::optional<std::vector<std::uint8_t>> payload;

    velmora_qvx::sdk::Value value() const {
      return velmora_qvx::sdk::msgpack_numpy::unpack(std::span<const std::uint8_t>(*payload));
    }
  };
  // What to answer a query: samples first, then error texts; nothing at all when both are
  // empty (the query then ends without a reply).
  struct Answer {
    std::vector<velmora_qvx::sdk::Value> samples;
    std::vector<std::string> errors;
  };
  using Responder = std::function<Answer(const Received&)>;

  explicit FakeRobotServer(std::string ns)
      : ns_(std::move(ns)),
        port_(free_tcp_port()),
        session_(velmora_ffi::zenoh::Session::open(
            {{"mode", R"("peer")"},
             {"scouting/multicast/enabled", "false"},
             {"scouting/gossip/enabled", "false"},
             {"listen/endpoints", "[\"tcp/127.0.0.1:" + std::to_string(port_) + "\"]"}})) {
    queryable_ = session_.declare_queryable(ns_ + "/**", [this](velmora_ffi::zenoh::Query q) {
      Received r{std::string(q.key_expr()), std::nullopt};
      if (q.value()) r.payload.emplace(q.value()->begin(), q.value()->end());
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(r);
        const auto it = responders_.find(r.key);
        if (it != responders_.end()) answer = it->second(r);
      }
      for (const auto& sample : answer.samples) {
        q.reply(q.key_expr(), velmora_qvx::sdk::msgpack_numpy::pack(sample));
      }
      for (const auto& error : answer.errors) q.reply_error(error);
      cv_.notify_all();
    });
    subscriber_ = session_.declare_subscriber(
        ns_ + "/control/**", [this](const velmora_ffi::zenoh::SampleView& s) {
          std::lock_guard lock(mutex_);
          samples_.push_back({std::string(s.key_expr),
                              std::vector<std::uint8_t>(s.payload.begin(), s.payload.end())});
          cv_.notify_all();
        });
  }

  std::uint16_t port() const { return port_; }
  const std::string& ns() const { return ns_; }

  // Answers queries on `ns + suffix` with `responder` (replacing an earlier one).
  void on(const std::string& suffix, Responder responder) {
    std::lock_guard lock(mutex_);
    responders_[ns_ + suffix] = std::move(responder);
  }
  void on(const std::string& suffix, velmora_qvx::sdk::Value reply) {
    on(suffix, [reply](const Received&) { return Answer{{reply}, {}}; });
  }

  // Publishes `value` on `ns + suffix` (no congestion drop: a test wants every sample).
  void publish(const std::string& suffix, const velmora_qvx::sdk::Value& value) {
    auto& publisher = publishers_[suffix];
    if (!publisher) {
      publisher.emplace(session_.declare_publisher(ns_ + suffix,
                                                   velmora_ffi::zenoh::Priority::real_time,
                                                   velmora_ffi::zenoh::CongestionControl::block));
    }
    publisher->put(velmora_qvx::sdk::msgpack_numpy::pack(value));
  }

  std::vector<Received> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::vector<Received> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    queries_.clear();
    samples_.clear();
  }
  // Waits until at least `n` command samples have arrived.
  bool wait_for_samples(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return samples_.size() >= n; });
  }

 private:
  // What the handlers use is declared before the session, so it outlives them.
  std::string ns_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, Responder> responders_;
  std::vector<Received> queries_;
  std::vector<Received> samples_;

  velmora_ffi::zenoh::Session session_;
  velmora_ffi::zenoh::Queryable queryable_;
  velmora_ffi::zenoh::Subscriber subscriber_;
  std::map<std::string, std::optional<velmora_ffi::zenoh::Publisher>> publishers_;
};

}  // namespace velmora_test
