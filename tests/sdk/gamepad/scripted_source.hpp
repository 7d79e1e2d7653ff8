// An event source the test scripts: batches queued by the test are handed out one per read, in
// order; a read with nothing queued waits up to its time-out, as a quiet pad does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora_qvx/sdk/gamepad/gamepad_controller.hpp"

namespace velmora_test {

using velmora_qvx::sdk::GamepadError;
using velmora_qvx::sdk::GamepadEventSource;
using velmora_qvx::sdk::InputEvent;

class ScriptedSource : public GamepadEventSource {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<InputEvent>> batches;
    int reads = 0;
    int handed_out = 0;
    int read_of_last_hand_out = 0;
    // Fails every read with this text.
    std::optional<std::string> failure;
    // Runs inside the read that hands out the next batch, before it returns.
    std::function<void()> on_hand_out;
  };

  explicit ScriptedSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::vector<InputEvent> get_gamepad(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(shared_->mutex);
    ++shared_->reads;
    shared_->changed.notify_all();
    if (shared_->failure) throw GamepadError(*shared_->failure);
    shared_->changed.wait_for(lock, timeout, [&] { return !shared_->batches.empty(); });
    if (shared_->batches.empty()) return {};
    auto batch = std::move(shared_->batches.front());
    shared_->batches.pop_front();
    ++shared_->handed_out;
    shared_->read_of_last_hand_out = shared_->reads;
    if (shared_->on_hand_out) {
      auto hook = std::move(shared_->on_hand_out);
      lock.unlock();
      hook();
      lock.lock();
    }
    shared_->changed.notify_all();
    return batch;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Waits until every queued batch was handed out and the reader came back for more, so each of
// them has been applied in full.
inline void wait_applied(ScriptedSource::Shared& shared) {
  std::unique_lock lock(shared.mutex);
  shared.changed.wait(
      lock, [&] { return shared.batches.empty() && shared.reads > shared.read_of_last_hand_out; });
}

}  // namespace velmora_test
