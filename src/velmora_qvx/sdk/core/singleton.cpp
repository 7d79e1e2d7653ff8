/*
 * Holds the one construction lock as a function-local static, so it exists as soon as a singleton
 * first needs it, even during static initialization.
 */
#include "velmora_qvx/sdk/core/singleton.hpp"

namespace velmora_qvx::sdk {

std::recursive_mutex& singleton_lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace velmora_qvx::sdk
