// Waiting in a test for what another thread or process brings about: the condition is polled
// until it holds or a generous limit passes. A loaded machine then makes the test slower, never
// wrong, and a condition that never comes fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace velmora_test {

// Far beyond what any condition needs on an idle machine; reached only when it never comes.
inline constexpr std::chrono::milliseconds kEventuallyLimit{10000};

// Whether `done()` held within `limit`, asked every `poll`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace velmora_test
