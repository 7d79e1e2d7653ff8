#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

// Exceptions of the SDK layers. VelmoraBaseException is the family the robot server and the
// motor service raise; the three errors below stay outside it, each inside the standard
// family of its kind (invalid value, time-out, connection). The device link has a separate
// family of its own.
namespace velmora_qvx::sdk {

// Standard families that C++ does not provide itself.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VelmoraBaseException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  VelmoraBaseException() : std::runtime_error("") {}
};

// Trigger a thread to exit.
class ThreadExitException : public VelmoraBaseException {
 public:
  using VelmoraBaseException::VelmoraBaseException;
};

class VelmoraTimeoutError : public TimeoutError {
 public:
  using TimeoutError::TimeoutError;
  VelmoraTimeoutError() : TimeoutError("") {}
};

class VelmoraValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  VelmoraValueError() : std::invalid_argument("") {}
};

class VelmoraConnectionError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
  VelmoraConnectionError() : ConnectionError("") {}
};

// The message of `e`, then that of each error nested in it (std::throw_with_nested), outermost
// first: what a program prints when it ends on an error.
inline std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> messages{e.what()};
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    const auto rest = error_chain(cause);
    messages.insert(messages.end(), rest.begin(), rest.end());
  } catch (...) {
  }
  return messages;
}

}  // namespace velmora_qvx::sdk
