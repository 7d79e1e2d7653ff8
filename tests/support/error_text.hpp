// The text of the exception a call throws, for tests that check an error's exact words.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace velmora_test {

// what() of the exception `f` throws; "<no error>" when it returns.
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace velmora_test
