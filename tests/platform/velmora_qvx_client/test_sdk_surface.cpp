/*
 * Pins the names the SDK namespace offers to the types behind them, mostly at compile time: an
 * alias that became a separate type would stop the build before a test could run.
 */
#include <type_traits>

#include <gtest/gtest.h>

#include "velmora_qvx/sdk/core/task_command.hpp"
#include "velmora_qvx/sdk/sdk.hpp"
#include "velmora_qvx/version.hpp"
#include "velmora_qvx_client/control_group.hpp"

namespace {

// The SDK level offers the home types themselves.
static_assert(std::is_same_v<velmora_qvx::sdk::ZenohSession, velmora_qvx_client::ZenohSession>);
static_assert(std::is_same_v<velmora_qvx::sdk::TaskCommand, velmora_core::TaskMenuRobotBase>);
static_assert(std::is_same_v<velmora_qvx_client::ControlGroup, velmora_qvx::sdk::ControlGroup>);

TEST(SdkSurface, TaskCommandMembersAreTheFrameworksAndTheVersionIsSet) {
  EXPECT_EQ(velmora_qvx::sdk::TaskCommand::TASK_SERVO_OFF,
            velmora_core::TaskMenuRobotBase::TASK_SERVO_OFF);
  EXPECT_EQ(velmora_qvx::sdk::TaskCommand::TASK_SET_HOME.value(), 3);
  EXPECT_FALSE(velmora_qvx::version.empty());
  // npos means that no character outside digits and dots was found, so a suffix such as "-rc1"
  // fails. An empty string would pass here too, hence the check before it.
  EXPECT_EQ(velmora_qvx::version.find_first_not_of("0123456789."), std::string_view::npos);
}

}  // namespace
