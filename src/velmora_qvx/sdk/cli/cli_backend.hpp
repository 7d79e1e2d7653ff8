// The command line's backend on the real robot server and robot client.
#pragma once

#include <memory>

#include "velmora_qvx/sdk/cli/cli.hpp"

namespace velmora_qvx::sdk::cli {

// `connect` opens a RobotClient; `run_server` builds a RobotServer and runs its loop until
// SIGINT or SIGTERM, which close it (servos off) and make it return true.
std::unique_ptr<CliBackend> make_robot_backend();

}  // namespace velmora_qvx::sdk::cli
