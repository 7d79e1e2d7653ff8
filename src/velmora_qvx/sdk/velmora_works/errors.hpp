// Error families of the device link.
//
// Where an error replaces another, the replaced one is attached with std::throw_with_nested
// and can be read back with std::rethrow_if_nested (see nested_cause()).
#pragma once

#include "velmora_qvx/sdk/core/key_error.hpp"

#include <exception>
#include <stdexcept>
#include <string>

namespace velmora_qvx::sdk::velmora_works {

// Base of the device link's own errors; a family apart from the SDK's other exceptions.
class ZDException : public std::runtime_error {
 public:
  explicit ZDException(const std::string& message = "") : std::runtime_error(message) {}
};

// A failed request to a device.
class UDPRequestException : public ZDException {
 public:
  using ZDException::ZDException;
};

// Discovery found no device, or a client was started without any discovered device.
class UDPDiscoverFailedException : public ZDException {
 public:
  using ZDException::ZDException;
};

// A name that is not a member of a lookup table, or a required entry that is missing: the one
// key error of the SDK.
using sdk::KeyError;

// A value of a kind that the operation cannot handle (for example a JSON value that has no
// text form on the wire).
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A receive that waited its whole time-out without a datagram.
class SocketTimeout : public std::runtime_error {
 public:
  SocketTimeout() : std::runtime_error("timed out") {}
};

// The error attached to `error` as its cause, or null when it has none.
std::exception_ptr nested_cause(const std::exception& error);

}  // namespace velmora_qvx::sdk::velmora_works
