// The robot selection: each accepted (name, mechanism) pair builds its robot and type; every
// other pair is a start-up error that names what was asked and what exists, and leaves the
// robot holder as it was.
#include "velmora_qvx/robot/zd_robot_interface.hpp"

#include <algorithm>
#include <typeindex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/predefine/zd_robot_type.hpp"
#include "velmora_qvx/robot/qv1/qv1.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2_t1.hpp"
#include "velmora_qvx/robot/qvmini1/zd_robot_qvmini1_t1.hpp"
#include "velmora_qvx/robot/qvtiny1/zd_robot_qvtiny1_t1.hpp"

namespace velmora_qvx::robot {
namespace {

using namespace velmora_core;
using predefine::RobotTypeQVX;

// Drives select_robot() from YAML text loaded into the global configuration and checks what ends
// up in the global robot holder and in the log. Tests load a configuration first, then select,
// then look at the holder's instance and type; two parameterised suites cover accepted and refused
// pairs, and single tests cover a malformed entry, a throwing constructor and repeated runs. The
// holder and the configuration are process-wide, so this fixture resets the holder before each
// test and clears both afterwards. Without that, one test's robot or YAML would still be there for
// the next.
struct SelectionTest : ::testing::Test {
  void SetUp() override { RobotInterface::get().reset(); }
  void TearDown() override {
    RobotInterface::get().reset();
    gl_config().clear();
  }
};

// One row of the accepted table. The class name is spelled out because it does not follow from the
// pair: QV1 with T2 builds RobotVI1V2.
struct AcceptedPair {
  const char* name;
  const char* mechanism;
  const char* class_name;
  RobotType type;
  // A std::type_index, since std::type_info cannot be copied into a row; typeid results convert to
  // it implicitly.
  std::type_index robot_class;
  // Further top-level YAML appended after the robot line, set only by the row whose robot needs
  // more configuration.
  const char* extra_yaml = "";
};

class SelectsTheRobot : public SelectionTest, public ::testing::WithParamInterface<AcceptedPair> {};

TEST_P(SelectsTheRobot, BuildsItStoresItWithItsTypeAndSaysSo) {
  const auto& c = GetParam();
  // Doubled braces come out of fmt as single ones, so the first row loads "robot: {name: QV1,
  // mechanism: T1}" and a newline, which lets extra_yaml start its own key.
  gl_config().load_string(
      fmt::format("robot: {{name: {}, mechanism: {}}}\n{}", c.name, c.mechanism, c.extra_yaml));
  velmora_test::LogCapture log("DEBUG", "%v");
  select_robot();
  const auto& robot = RobotInterface::get().instance;
  ASSERT_TRUE(robot);
  // Dereferencing gives the class actually built. The type check below cannot replace this, as
  // five rows share RobotTypeQVX::QV1.
  EXPECT_EQ(std::type_index(typeid(*robot)), c.robot_class);
  EXPECT_EQ(RobotInterface::get().type, c.type);
  const auto lines = log.lines();
  const std::string success = std::string("RobotInterface().instance init ") + c.class_name;
  // Compares whole lines, so the capture's "%v" pattern has to leave the bare message with no time
  // or level before it.
  const auto at = std::find(lines.begin(), lines.end(), success);
  // Must be fatal: with no match, at + 1 below would step beyond the end iterator.
  ASSERT_NE(at, lines.end()) << log.text();
  // The robot's own description follows the success line.
  EXPECT_NE(at + 1, lines.end());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectsTheRobot,
    ::testing::Values(
        AcceptedPair{"QV1", "T1", "RobotQV1T1", RobotTypeQVX::QV1, typeid(qv1::RobotQV1T1)},
        AcceptedPair{"QV1", "T1V2", "RobotQV1T1V2", RobotTypeQVX::QV1, typeid(qv1::RobotQV1T1V2)},
        AcceptedPair{"QV1", "T1V3", "RobotQV1T1V3", RobotTypeQVX::QV1, typeid(qv1::RobotQV1T1V3)},
        AcceptedPair{"QV1", "T2", "RobotVI1V2", RobotTypeQVX::QV1, typeid(qv1::RobotVI1V2)},
        // The T3 robot needs the addresses of its four encoders.
        AcceptedPair{"QV1", "T3", "RobotQV1T3", RobotTypeQVX::QV1, typeid(qv1::RobotQV1T3),
                     "sensor_abs_encoder: {ip: [192.168.137.174, 192.168.137.175, "
                     "192.168.137.154, 192.168.137.155]}\n"},
        AcceptedPair{"QV2", "T1", "RobotQV2T1", RobotTypeQVX::QV2, typeid(qv2::RobotQV2T1)},
        AcceptedPair{"QVMini1", "T1", "RobotQVMini1T1", RobotTypeQVX::QVMini1,
                     typeid(qvmini1::RobotQVMini1T1)},
        AcceptedPair{"QVTiny1", "T1", "RobotQVTiny1T1", RobotTypeQVX::QVTiny1,
                     typeid(qvtiny1::RobotQVTiny1T1)}),
    [](const auto& info) {
      // Test names must be unique within the suite, and the model name alone repeats for QV1; the
      // first row becomes QV1_RobotQV1T1.
      return std::string(info.param.name) + "_" + std::string(info.param.class_name);
    });

struct RefusedPair {
  const char* label;
  const char* yaml;
  const char* asked;  // the part of the error that names what was asked
};

class RefusesThePair : public SelectionTest, public ::testing::WithParamInterface<RefusedPair> {};

TEST_P(RefusesThePair, WithAnErrorNamingTheAskAndTheAcceptedPairs) {
  const auto& c = GetParam();
  gl_config().load_string(c.yaml);
  // No row of the accepted table yields QV3, so a refusal that stored one of those types would
  // show in the check at the end.
  RobotInterface::get().type = RobotTypeQVX::QV3;  // whatever it held stays
  velmora_test::LogCapture log("DEBUG", "%v");
  try {
    select_robot();
    // FAIL() returns from the test, so the checks after the catch run only once a
    // RobotSelectionError has been caught.
    FAIL() << "selected a robot for " << c.yaml;
  } catch (const RobotSelectionError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(c.asked), std::string::npos) << what;
    // Pins the order and the separators of the accepted QV1 pairs, so a new QV1 mechanism listed
    // among them changes this text.
    EXPECT_NE(what.find("QV1 T1, QV1 T1V2, QV1 T1V3, QV1 T2, QV1 T3"), std::string::npos) << what;
    EXPECT_EQ(e.exit_code(), -1);
  }
  EXPECT_FALSE(RobotInterface::get().instance);
  EXPECT_EQ(RobotInterface::get().type, RobotTypeQVX::QV3);
  EXPECT_TRUE(
      log.contains("velmora_qvx.robot.zd_robot_interface RobotInterface().instance is None"))
      << log.text();
}

// Names match by exact case, and a missing entry is reported by its fallback, "UNKNOWN" for the
// mechanism and "BASE" for the name. In the last row YAML turns \n into a real line break, while
// the expected message holds a backslash and an n.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusesThePair,
    ::testing::Values(
        RefusedPair{"QV2_T2", "robot: {name: QV2, mechanism: T2}",
                    "robot.name \"QV2\" with robot.mechanism \"T2\""},
        RefusedPair{"NameInOtherCase", "robot: {name: qv1, mechanism: T1}", "\"qv1\""},
        RefusedPair{"MechanismInOtherCase", "robot: {name: QV1, mechanism: t1}", "\"t1\""},
        RefusedPair{"NoMechanism", "robot: {name: QV1}", "robot.mechanism \"UNKNOWN\""},
        RefusedPair{"NoRobotSection", "sensor_usb_imu: {usb: []}", "robot.name \"BASE\""},
        RefusedPair{"UnknownModel", "robot: {name: QV3, mechanism: T1}", "\"QV3\""},
        RefusedPair{"QVMini2", "robot: {name: QVMini2, mechanism: T1}", "\"QVMini2\""},
        RefusedPair{"QVTiny1_T2", "robot: {name: QVTiny1, mechanism: T2}", "\"QVTiny1\""},
        // Outside text reaches the message escaped: no line breaks of its own.
        RefusedPair{"EscapedText", "robot: {name: \"QV1\\nforged\", mechanism: T1}",
                    "QV1\\nforged"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SelectionTest, ARobotEntryThatIsNoMappingIsAConfigurationError) {
  // The configuration refuses it as it is read, so no robot is selected from it.
  EXPECT_THROW(gl_config().load_string("robot: QV1\n"), ConfigError);
  // Selecting after the failed load still ends in the ordinary refusal, not in a robot built from
  // the bare "QV1".
  EXPECT_THROW(select_robot(), RobotSelectionError);
  EXPECT_FALSE(RobotInterface::get().instance);
}

TEST_F(SelectionTest, AFailingRobotConstructorReachesTheCallerAndStoresNothing) {
  // The T3 robot cannot be built without its encoders' addresses.
  gl_config().load_string("robot: {name: QV1, mechanism: T3}\n");
  // Differs from the QV1 type this pair would store, so a type written before the constructor
  // threw would be noticed.
  RobotInterface::get().type = RobotTypeQVX::QV2;
  EXPECT_THROW(select_robot(), qv1::RobotConfigError);
  EXPECT_FALSE(RobotInterface::get().instance);
  EXPECT_EQ(RobotInterface::get().type, RobotTypeQVX::QV2);
}

TEST_F(SelectionTest, RunsOnceThroughTheRobotHolder) {
  gl_config().load_string("robot: {name: QV1, mechanism: T1}\n");
  RobotInterface::get().set_robot_selection(&select_robot);
  velmora_test::LogCapture log("DEBUG", "%v");
  RobotInterface::get().run_robot_selection_once();
  // A copy, not a reference to the holder's member, so the later comparison sets the earlier robot
  // against the current one.
  const auto first = RobotInterface::get().instance;
  ASSERT_TRUE(first);
  RobotInterface::get().run_robot_selection_once();
  EXPECT_EQ(RobotInterface::get().instance, first);
  // One success line after two runs shows that the second call did not build and log another
  // robot.
  EXPECT_EQ(log.count("RobotInterface().instance init RobotQV1T1"), 1u);
}

}  // namespace
}  // namespace velmora_qvx::robot
