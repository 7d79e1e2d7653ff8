// A worker thread of its own for one service: requests wait in a short queue and run one at a
// time, so a slow request holds neither the thread that received it nor any other service.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velmora_qvx::sdk {

// `Request` is what a service receives (a zenoh query); the worker only moves it around.
// `handle` runs each request on the worker's thread with a stop token that close() requests;
// `refuse` answers a request the worker will not run ("busy", "closing"); `report` hears what
// a handler threw. None of the three may throw into the worker (what `refuse` and `report`
// throw is dropped).
template <class Request>
class ServiceWorker {
 public:
  using Handler = std::function<void(Request&, std::stop_token)>;
  using Refuse = std::function<void(Request&, const std::string& text)>;
  using Report = std::function<void(const std::string& name, const std::exception& e)>;

  ServiceWorker(std::string name, std::size_t limit, std::string closing_text, Handler handle,
                Refuse refuse, Report report)
      : name_(std::move(name)),
        limit_(limit),
        closing_text_(std::move(closing_text)),
        handle_(std::move(handle)),
        refuse_(std::move(refuse)),
        report_(std::move(report)) {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~ServiceWorker() { stop(); }
  ServiceWorker(const ServiceWorker&) = delete;
  ServiceWorker& operator=(const ServiceWorker&) = delete;

  const std::string& name() const { return name_; }

  // Queues the request, or refuses it: "<closing text>" once stopping, "Server busy: too many
  // pending requests on '<name>'." with `limit` requests waiting.
  void post(Request request) {
    std::string refused;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        refused = closing_text_;
      } else if (queue_.size() >= limit_) {
        refused = "Server busy: too many pending requests on '" + name_ + "'.";
      } else {
        queue_.push_back(std::move(request));
        cv_.notify_one();
        return;
      }
    }
    refuse_quietly(request, refused);
  }

  // Refuses, with `text`, every waiting request that `which` picks; the one that runs and the
  // others go on as before. How many were refused.
  std::size_t refuse_waiting(const std::function<bool(const Request&)>& which,
                             const std::string& text) {
    std::deque<Request> refused;
    {
      std::lock_guard lock(mutex_);
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (which(*it)) {
          refused.push_back(std::move(*it));
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& r : refused) refuse_quietly(r, text);
    return refused.size();
  }

  // Refuses what waits, interrupts what runs (its stop token is requested) and waits for the
  // thread. Any number of times.
  void stop() {
    std::deque<Request> waiting;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      waiting.swap(queue_);
    }
    thread_.request_stop();
    for (auto& r : waiting) refuse_quietly(r, closing_text_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void refuse_quietly(Request& request, const std::string& text) noexcept {
    try {
      refuse_(request, text);
    } catch (...) {
    }
  }

  void loop(std::stop_token stop) {
    while (true) {
      std::optional<Request> request;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (stop.stop_requested()) return;
        request.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      try {
        handle_(*request, stop);
      } catch (const std::exception& e) {
        try {
          report_(name_, e);
        } catch (...) {
        }
      }
    }
  }

  std::string name_;
  std::size_t limit_;
  std::string closing_text_;
  Handler handle_;
  Refuse refuse_;
  Report report_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Request> queue_;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace velmora_qvx::sdk
