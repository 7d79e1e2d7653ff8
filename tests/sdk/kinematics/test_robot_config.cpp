#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

#include "velmora_qvx/sdk/robot_config.hpp"

namespace velmora_qvx::sdk {
namespace {

TEST(RobotConfigSchema, OnlyTheMandatoryFieldsGiveEveryDefault) {
  const RobotConfig c =
      merge_robot_config(YAML::Load("robot_name: QV1T1\nroot_joint_type: freeflyer"));
  EXPECT_EQ(c.robot_name.value(), "QV1T1");
  EXPECT_EQ(c.root_joint_type.value(), "freeflyer");
  EXPECT_FALSE(c.urdf_commit_hash.has_value());
  EXPECT_TRUE(c.joint_names.empty());
  EXPECT_TRUE(c.joints_to_lock.empty());
  EXPECT_TRUE(c.joint_limits.empty());
  EXPECT_TRUE(c.velocity_limits.empty());
  EXPECT_TRUE(c.additional_frames.empty());
  EXPECT_FALSE(c.self_collision.enable);
  EXPECT_DOUBLE_EQ(c.self_collision.min_distance, 0.02);
  EXPECT_TRUE(c.self_collision.enabled_links.empty());
  EXPECT_FALSE(c.visualize);
  EXPECT_FALSE(c.display_collisions);
  EXPECT_TRUE(c.displayed_frames.empty());
}

TEST(RobotConfigSchema, GivenFieldsReplaceDefaultsAndMapsKeepTheirOrder) {
  const RobotConfig c = merge_robot_config(YAML::Load(R"(
robot_name: QV2
root_joint_type: fixed
urdf_commit_hash: abc123
joint_names: [a, b]
joints_to_lock: [b]
joint_limits: {waist: [-0.5, 0.5], arm: [-1, 1, 7]}
velocity_limits: {waist: 3}
additional_frames:
  - {name: tool, parent: hand}
  - {name: cam, parent: head, rotation: [0, 0, 1, 0], translation: [0.0, 0.0, 0.1]}
self_collision: {enable: yes, enabled_links: [x, y]}
visualize: true
displayed_frames: [tool]
)"));
  EXPECT_EQ(c.urdf_commit_hash, "abc123");
  EXPECT_EQ(c.joint_names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(c.joint_limits.size(), 2u);
  EXPECT_EQ(c.joint_limits[0].first, "waist");
  EXPECT_EQ(c.joint_limits[1].first, "arm");
  // The schema does not count the values; the model reads the first two.
  EXPECT_EQ(c.joint_limits[1].second, (std::vector<double>{-1, 1, 7}));
  EXPECT_EQ(c.velocity_limits[0], (std::pair<std::string, double>{"waist", 3.0}));
  ASSERT_EQ(c.additional_frames.size(), 2u);
  EXPECT_EQ(c.additional_frames[0].rotation, (std::vector<double>{0, 0, 0, 1}));
  EXPECT_EQ(c.additional_frames[0].translation, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(c.additional_frames[1].parent.value(), "head");
  EXPECT_EQ(c.additional_frames[1].translation[2], 0.1);
  EXPECT_TRUE(c.self_collision.enable);
  EXPECT_DOUBLE_EQ(c.self_collision.min_distance, 0.02);
  EXPECT_TRUE(c.visualize);
}

TEST(RobotConfigSchema, SectionsThatDoNotFitAreRejectedWithTheReasonNested) {
  const char* const invalid[] = {
      "robot_nam: QV1\nroot_joint_type: fixed",  // misspelled field
      "robot_name: QV1\nroot_joint_type: fixed\nself_collision: {enabel: true}",
      "robot_name: QV1\nroot_joint_type: fixed\nadditional_frames: [{name: a, parnt: b}]",
      "robot: {name: QV1}\nrobot_config: {robot_name: QV1, root_joint_type: fixed}",
      "[robot_name, root_joint_type]",  // not a mapping
      "just text",
      "robot_name: QV1\nroot_joint_type: fixed\nvisualize: maybe",    // not a boolean
      "robot_name: QV1\nroot_joint_type: fixed\njoint_names: waist",  // not a list
      "robot_name: QV1\nroot_joint_type: fixed\njoint_limits: {waist: 0.5}",
      "robot_name: QV1\nroot_joint_type: fixed\nvelocity_limits: {waist: fast}",
      "robot_name: QV1\nroot_joint_type: fixed\nadditional_frames: [{name: a, parent: b, "
      "rotation: [x, y, z, w]}]",
      "robot_name: [QV1]\nroot_joint_type: fixed",
      "robot_name: QV1\nroot_joint_type: fixed\nself_collision: [x]",
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    try {
      merge_robot_config(YAML::Load(text));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid robot config: ", 0), 0u) << e.what();
      bool has_cause = false;
      try {
        std::rethrow_if_nested(e);
      } catch (const std::exception&) {
        has_cause = true;
      }
      EXPECT_TRUE(has_cause);
    }
  }
}

TEST(RobotConfigSchema, AMissingMandatoryFieldFailsWhenRead) {
  const RobotConfig c =
      merge_robot_config(YAML::Load("root_joint_type: fixed\nadditional_frames: [{name: a}]"));
  EXPECT_TRUE(c.robot_name.is_missing());
  EXPECT_THROW(c.robot_name.value(), MissingMandatoryValue);
  EXPECT_EQ(c.additional_frames[0].name.value(), "a");
  try {
    c.additional_frames[0].parent.value();
    FAIL();
  } catch (const MissingMandatoryValue& e) {
    EXPECT_STREQ(e.what(), "Missing mandatory value: parent");
  }
}

TEST(RobotConfigSchema, LoadsAFileWhoseTopLevelIsTheSection) {
  const auto path = std::filesystem::temp_directory_path() / "velmora_robot_config_test.yaml";
  std::ofstream(path) << "robot_name: QVTiny1\nroot_joint_type: fixed\njoint_names: [a]\n";
  EXPECT_EQ(load_robot_config(path.string()).robot_name.value(), "QVTiny1");
  std::filesystem::remove(path);
  // Loading errors reach the caller as the YAML library reports them.
  EXPECT_THROW(load_robot_config(path.string()), YAML::BadFile);
}

}  // namespace
}  // namespace velmora_qvx::sdk
