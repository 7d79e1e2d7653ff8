#pragma once

// What SDK users need most, at the level of the SDK: the client package's robot client and
// session, the SDK's exceptions and its control types. Each name is the very type of its home,
// not a wrapper.
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/core/utils.hpp"
#include "velmora_qvx_client/robot_client.hpp"
#include "velmora_qvx_client/zenoh_session.hpp"

namespace velmora_qvx::sdk {

using velmora_qvx_client::RobotClient;
using velmora_qvx_client::ZenohSession;

}  // namespace velmora_qvx::sdk
