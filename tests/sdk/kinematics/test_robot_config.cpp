/*
 * Checks how YAML text becomes a RobotConfig: what fills in for absent fields, which input is
 * refused, and what the error says. The schema tests hand parsed text straight to
 * merge_robot_config, while the last test goes through load_robot_config with real files in a
 * temporary directory. Refusals arrive as std::invalid_argument with the prefix "Invalid robot
 * config: ". A mandatory field that is absent is different: the merge accepts it, and
 * MissingMandatoryValue is thrown only when the value is read.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <unistd.h>

#include "velmora_qvx/sdk/kinematics/robot_config.hpp"

namespace velmora_qvx::sdk {
namespace {

// Pins the defaults: lists and maps read as empty, flags as false, and self_collision is filled in
// even though its section is absent. Changing a default changes every config that leaves the field
// out, so it has to show up here.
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

// The maps are held as sequences of pairs. Waist is written before arm on purpose: a container
// sorted by key would put arm first and fail the checks on joint_limits.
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
  // The first frame gives neither rotation nor translation, so it gets a zero offset and the
  // identity quaternion, whose 1 stands in the last place.
  EXPECT_EQ(c.additional_frames[0].rotation, (std::vector<double>{0, 0, 0, 1}));
  EXPECT_EQ(c.additional_frames[0].translation, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(c.additional_frames[1].parent.value(), "head");
  EXPECT_EQ(c.additional_frames[1].translation[2], 0.1);
  // The text says yes, which yaml-cpp converts to a boolean just as it does true.
  EXPECT_TRUE(c.self_collision.enable);
  // Only enable and enabled_links were given. The section is merged field by field, so
  // min_distance keeps its default.
  EXPECT_DOUBLE_EQ(c.self_collision.min_distance, 0.02);
  EXPECT_TRUE(c.visualize);
}

TEST(RobotConfigSchema, SectionsThatDoNotFitAreRejectedWithTheReasonNested) {
  // Entries cover unknown keys at the top and in nested sections, a config wrapped one level too
  // deep, nodes of the wrong kind, and scalars that do not convert. The first one fails because
  // robot_nam is unknown, not because robot_name is absent, since a merge tolerates that.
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
      // This records the failure without leaving the loop, so one accepted entry does not hide the
      // ones after it.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid robot config: ", 0), 0u) << e.what();
      bool has_cause = false;
      try {
        // Without a nested exception this call does nothing and has_cause stays false, so the flag
        // tells a wrapped cause from a bare message.
        std::rethrow_if_nested(e);
      } catch (const std::exception&) {
        has_cause = true;
      }
      EXPECT_TRUE(has_cause);
    }
  }
}

// Limits no joint can have are refused with the joint's key; a pair of equal limits (a joint held
// still) and a zero velocity limit are limits all the same.
TEST(RobotConfigSchema, LimitsMustBeFiniteAndInOrder) {
  struct Case {
    const char* limits;
    const char* error;  // empty: accepted
  };
  // The non-finite cases need their own check, because an order check alone would let them
  // through: a comparison with nan is false, and -1 to infinity is in order.
  const Case cases[] = {
      {"joint_limits: {waist: [0.5, -0.5]}",
       "'joint_limits.waist' has its lower limit above its upper limit"},
      {"joint_limits: {waist: [.nan, 1]}",
       "Value '.nan' of 'joint_limits.waist[0]' is not a finite number"},
      {"joint_limits: {waist: [-1, .inf]}",
       "Value '.inf' of 'joint_limits.waist[1]' is not a finite number"},
      {"joint_limits: {waist: [-.inf, 1]}",
       "Value '-.inf' of 'joint_limits.waist[0]' is not a finite number"},
      {"joint_limits: {waist: [0.5]}", "'joint_limits.waist' needs a lower and an upper limit"},
      {"velocity_limits: {waist: -3}", "Value '-3' of 'velocity_limits.waist' is negative"},
      {"velocity_limits: {waist: .nan}",
       "Value '.nan' of 'velocity_limits.waist' is not a finite number"},
      {"velocity_limits: {waist: .inf}",
       "Value '.inf' of 'velocity_limits.waist' is not a finite number"},
      {"joint_limits: {waist: [0.25, 0.25]}\nvelocity_limits: {waist: 0}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    const std::string text = std::string("robot_name: QV1\nroot_joint_type: fixed\n") + c.limits;
    if (*c.error == '\0') {
      EXPECT_NO_THROW(merge_robot_config(YAML::Load(text)));
      continue;
    }
    try {
      merge_robot_config(YAML::Load(text));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The whole message is compared, so the key path, the index and the value as written in the
      // text are part of what callers can rely on.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid robot config: ") + c.error);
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
    // The frame was merged with only a name. The message gives the bare field, parent, without the
    // path of the frame it belongs to.
    c.additional_frames[0].parent.value();
    FAIL();
  } catch (const MissingMandatoryValue& e) {
    EXPECT_STREQ(e.what(), "Missing mandatory value: parent");
  }
}

TEST(RobotConfigSchema, LoadsAFileWhoseTopLevelIsTheSection) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmora_robot_config_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "robot_config.yaml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << "robot_name: QVTiny1\nroot_joint_type: fixed\njoint_names: [a]\n";
  EXPECT_EQ(load_robot_config(path.string()).robot_name.value(), "QVTiny1");

  // A file that cannot be loaded is a value error naming the file, whatever went wrong.
  const auto bad_yaml = dir / "bad.yaml";
  std::ofstream(bad_yaml) << "robot_name: [QV1\n";
  // Three kinds of failure, a path that does not exist, a directory, and a list that is never
  // closed, must all come out as the same exception type.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "absent.yaml", ": No such file or directory"},
      {dir, ": is a directory"},
      {bad_yaml, ": yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& [file, reason] : cases) {
    try {
      load_robot_config(file.string());
      ADD_FAILURE() << file << " loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid robot config: " + file.string() + reason);
    }
  }
  // The checks above do not return on failure, so the directory is removed after a failed check
  // too.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora_qvx::sdk
