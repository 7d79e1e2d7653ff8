#include "velmora_qvx/sdk/core/singleton.hpp"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_qvx::sdk {
namespace {

class Config : public Singleton<Config> {
 public:
  std::string name;
  int value;
  static inline int constructions = 0;

 private:
  friend class Singleton<Config>;
  Config(std::string n, int v) : name(std::move(n)), value(v) { ++constructions; }
};

TEST(Singleton, FirstArgumentsWinAndLaterOnesAreIgnored) {
  Config& a = Config::instance("first", 1);
  Config& b = Config::instance("second", 2);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.name, "first");
  EXPECT_EQ(b.value, 1);
  EXPECT_EQ(Config::constructions, 1);
}

class Slow : public Singleton<Slow> {
 public:
  static inline std::atomic<int> constructions{0};

 private:
  friend class Singleton<Slow>;
  Slow() {
    ++constructions;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST(Singleton, ConcurrentFirstConstructionsYieldOneObject) {
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<Slow*> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        seen[i] = &Slow::instance();
      });
    }
  }
  for (Slow* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(Slow::constructions, 1);
}

class Base : public Singleton<Base> {
 protected:
  friend class Singleton<Base>;
  Base() = default;
};
class Derived : public Base {
  friend class Singleton<Derived>;
  Derived() = default;
};

TEST(Singleton, EachClassHasItsOwnInstance) {
  Base& base = Singleton<Base>::instance();
  Derived& derived = Singleton<Derived>::instance();
  EXPECT_NE(static_cast<void*>(&base), static_cast<void*>(&derived));
  EXPECT_EQ(&Singleton<Derived>::instance(), &derived);
  EXPECT_NE(static_cast<void*>(&Config::instance("ignored", 0)), static_cast<void*>(&base));
}

class Flaky : public Singleton<Flaky> {
 public:
  static inline int attempts = 0;

 private:
  friend class Singleton<Flaky>;
  Flaky() {
    if (++attempts == 1) throw std::runtime_error("device not ready");
  }
};

TEST(Singleton, FailedConstructionLeavesNoInstanceAndIsRetried) {
  EXPECT_THROW(Flaky::instance(), std::runtime_error);
  Flaky& f = Flaky::instance();  // would deadlock if the lock had been kept
  EXPECT_EQ(&Flaky::instance(), &f);
  EXPECT_EQ(Flaky::attempts, 2);
}

class Inner : public Singleton<Inner> {
  friend class Singleton<Inner>;
  Inner() = default;
};
class Outer : public Singleton<Outer> {
 public:
  Inner* inner;

 private:
  friend class Singleton<Outer>;
  Outer() : inner(&Inner::instance()) {}
};

TEST(Singleton, AConstructorMayCreateAnotherSingleton) {
  EXPECT_EQ(Outer::instance().inner, &Inner::instance());
}

}  // namespace
}  // namespace velmora_qvx::sdk
