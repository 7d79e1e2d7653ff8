#pragma once

#include <tuple>
#include <utility>

#include "velmora_qvx/sdk/core/loop_manager.hpp"
#include "velmora_qvx/sdk/core/plugin_registrar.hpp"
#include "velmora_qvx/sdk/core/singleton.hpp"
#include "velmora_qvx/sdk/core/threaded_task.hpp"

// SDK utilities: the one-instance mechanism, the plugin registry, the loop timing manager,
// the threaded task base and the debug-print stand-in.
namespace velmora_qvx::sdk {

// Debug printing stand-in: prints nothing and hands its arguments back (nothing for none,
// the argument for one, a tuple of all for several).
inline void ic() {}
template <class T>
T&& ic(T&& arg) {
  return std::forward<T>(arg);
}
template <class T, class U, class... Rest>
auto ic(T&& a, U&& b, Rest&&... rest) {
  return std::make_tuple(std::forward<T>(a), std::forward<U>(b), std::forward<Rest>(rest)...);
}

}  // namespace velmora_qvx::sdk
