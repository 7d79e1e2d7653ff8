// The worker behind every queryable of the robot server, with a plain request type: the queue
// bound, the refusals while closing, a handler that throws or is interrupted.
#include "velmora_qvx/sdk/server/service_worker.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora_qvx::sdk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

struct Request {
  int id;
};

// Records what the worker did with each request.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class ServiceWorkerTest : public ::testing::Test {
 protected:
  // The handler of request 0 blocks until `release` is set or its stop token is requested.
  std::unique_ptr<ServiceWorker<Request>> make(std::size_t limit) {
    return std::make_unique<ServiceWorker<Request>>(
        "svc", limit, "closing",
        [this](Request& r, std::stop_token stop) {
          if (r.id == 0) {
            started.set_value();
            while (!stop.stop_requested() && release.wait_for(1ms) != std::future_status::ready) {
            }
            journal.add(stop.stop_requested() ? "0 interrupted" : "0 done");
            return;
          }
          if (r.id < 0) throw std::runtime_error("bad request");
          journal.add(std::to_string(r.id) + " done");
        },
        [this](Request& r, const std::string& text) {
          journal.add(std::to_string(r.id) + " refused: " + text);
        },
        [this](const std::string& name, const std::exception& e) {
          journal.add(name + " failed: " + e.what());
        });
  }

  void wait_for_lines(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (journal.copy().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }

  Journal journal;
  std::promise<void> started;
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
};

TEST_F(ServiceWorkerTest, RunsInOrderAndRefusesBeyondItsQueue) {
  auto worker = make(2);
  worker->post({0});
  started.get_future().wait();  // request 0 runs, the queue is empty
  worker->post({1});
  worker->post({-1});
  worker->post({3});  // two wait already
  release_promise.set_value();
  wait_for_lines(4);
  EXPECT_THAT(journal.copy(),
              ElementsAre("3 refused: Server busy: too many pending requests on 'svc'.", "0 done",
                          "1 done", "svc failed: bad request"));
  // A handler that threw leaves the worker serving.
  worker->post({4});
  wait_for_lines(5);
  EXPECT_EQ(journal.copy().back(), "4 done");
}

// What waits can be refused by what it is, as a request that overtakes them does: the running
// request and the others go on, and the queue has room again.
TEST_F(ServiceWorkerTest, RefusesTheWaitingRequestsItIsToldToAndServesOn) {
  auto worker = make(3);
  worker->post({0});
  started.get_future().wait();
  worker->post({1});
  worker->post({2});
  worker->post({3});
  EXPECT_EQ(worker->refuse_waiting([](const Request& r) { return r.id != 2; }, "overtaken"), 2u);
  worker->post({5});
  worker->post({6});
  worker->post({7});  // 2, 5 and 6 wait
  release_promise.set_value();
  wait_for_lines(7);
  EXPECT_THAT(journal.copy(),
              ElementsAre("1 refused: overtaken", "3 refused: overtaken",
                          "7 refused: Server busy: too many pending requests on 'svc'.", "0 done",
                          "2 done", "5 done", "6 done"));
}

TEST_F(ServiceWorkerTest, StopInterruptsTheRunningRequestAndRefusesTheRest) {
  auto worker = make(4);
  worker->post({0});
  started.get_future().wait();
  worker->post({1});
  worker->post({2});
  worker->stop();  // returns once the running request has ended
  EXPECT_THAT(journal.copy(),
              UnorderedElementsAre("1 refused: closing", "2 refused: closing", "0 interrupted"));
  worker->post({3});
  worker->stop();  // again: nothing more happens
  EXPECT_EQ(journal.copy().size(), 4u);
  EXPECT_EQ(journal.copy().back(), "3 refused: closing");
}

}  // namespace
}  // namespace velmora_qvx::sdk
