#pragma once

#include "velmora_qvx/sdk/core/utils.hpp"

namespace velmora_qvx_client {

// The client's joint groups are the SDK's: same members, pairs and slices.
using velmora_qvx::sdk::ControlGroup;

}  // namespace velmora_qvx_client
