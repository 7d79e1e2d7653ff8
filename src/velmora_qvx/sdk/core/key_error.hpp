#pragma once

#include <stdexcept>

namespace velmora_qvx::sdk {

// A name that is not a key of a table (a frame or chain of the kinematic model, a member of a
// device-link lookup table) or a required entry that is missing. Servers that reply with an
// error text quote its message.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velmora_qvx::sdk
