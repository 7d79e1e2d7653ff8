#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace velmora_qvx::sdk {

// Guards the first construction of every singleton class together. Recursive, so that the
// constructor of one singleton may itself create another.
std::recursive_mutex& singleton_lock();

// One instance per class per process. `Singleton<T>::instance(args...)` constructs T with
// these arguments the first time it succeeds and returns that same object ever after; later
// arguments are ignored. A constructor that throws leaves no instance, so the next call tries
// again. The instance lives until the process ends.
//
// A class governed this way derives from Singleton<T> and makes its constructors private,
// befriending Singleton<T>. A class derived from a singleton class gets an instance of its
// own through Singleton<Derived>.
template <class T>
class Singleton {
 public:
  template <class... Args>
  static T& instance(Args&&... args) {
    // Double-checked: once published, the instance is read without the lock.
    if (T* p = instance_.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(singleton_lock());
    if (T* p = instance_.load(std::memory_order_relaxed)) return *p;
    T* created = new T(std::forward<Args>(args)...);
    instance_.store(created, std::memory_order_release);
    return *created;
  }

 protected:
  Singleton() = default;

 private:
  // Never deleted: other objects may still log or look the instance up while the process
  // shuts down.
  static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace velmora_qvx::sdk
