/*
 * Checks how YAML configuration is read and when it is refused. Short texts become ConfigNode
 * trees that are read by section or dotted key with a default, while whole texts and temporary
 * files go through GlConfig, which checks them on loading and then offers the tree through
 * parameters(). Absent and null values give the default, but a value of the wrong kind raises
 * ConfigError, whose message has to name the key and, for a file, its path. Several tests reload
 * one GlConfig and depend on a refused load leaving the earlier parameters in place.
 */
#include "velmora_core/config.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace velmora_core {
namespace {

// Builds the tree without GlConfig's check of section and key names, so the texts given here may
// hold sections such as empty_section.
ConfigNode parse(const char* yaml) { return ConfigNode(YAML::Load(yaml)); }

// Holds the shapes the reads must tell apart: filled keys, a key with a null value (nothing), a
// null section (empty_section) and a list where a section could be expected (actuator).
constexpr const char* kRobotYaml = R"(
robot:
  name: QV1
  mechanism: T1
  control_period: 0.0025
  state_estimator: true
  nothing:
sensor_usb_imu:
  usb: [ttyUSB0]
actuator: [1, 2, 3]
empty_section:
)";

TEST(ConfigNode, ReadsKeysWithDefaultsAtSectionAndKeyLevel) {
  const auto cfg = parse(kRobotYaml);
  const auto robot = cfg.section("robot");
  EXPECT_EQ(robot.get<std::string>("name", ""), "QV1");
  EXPECT_DOUBLE_EQ(robot.get("control_period", 0.01), 0.0025);
  EXPECT_DOUBLE_EQ(robot.get("communication_period", 0.01), 0.01);  // absent key
  EXPECT_DOUBLE_EQ(robot.get("nothing", 0.5), 0.5);                 // null key
  EXPECT_TRUE(cfg.get("robot.state_estimator", false));             // dotted key
  EXPECT_EQ(cfg.get<std::vector<std::string>>("sensor_usb_imu.usb", {}),
            std::vector<std::string>{"ttyUSB0"});

  // Absent and null sections read as empty mappings.
  EXPECT_EQ(cfg.section("sensor_abs_encoder").get("data_path", "x"), "x");
  EXPECT_TRUE(cfg.section("empty_section").keys().empty());
  EXPECT_EQ(cfg.get("no_such.section.key", 7), 7);
  // A key written with no value counts as not contained, in agreement with get, which returns the
  // default for it.
  EXPECT_FALSE(cfg.contains("robot.nothing"));
  EXPECT_TRUE(cfg.contains("robot.name"));
}

TEST(ConfigNode, SectionThatIsNotAMappingIsAnError) {
  const auto cfg = parse(kRobotYaml);
  // Caught by hand because the message is checked as well as the type; FAIL returns from the test
  // if nothing is thrown.
  try {
    (void)cfg.section("actuator");
    FAIL() << "a list section must be refused";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("'actuator' is not a mapping"), std::string::npos);
  }
  // A missing parent, as in no_such.section.key above, gives the default, but a parent that exists
  // as a list or a single value is an error. Falling back here would hide a malformed section.
  EXPECT_THROW((void)cfg.get("actuator.ip", std::vector<std::string>{}), ConfigError);
  EXPECT_THROW((void)cfg.get("robot.name.inner", 1), ConfigError);
}

TEST(ConfigNode, WrongKindNamesTheKey) {
  // Each value is close to what is asked for without being it: 1.5 would have to be truncated to
  // an int, and 1 would have to be taken as true.
  const auto cfg = parse("robot: {control_period: fast, count: 1.5, flag: 1}");
  struct Case {
    const char* key;
    // Wrapping each read in a function lets reads of different types share one table; the lambdas
    // hold cfg by reference, so it must outlive them.
    std::function<void()> read;
  };
  const Case cases[] = {
      {"robot.control_period", [&] { (void)cfg.get("robot.control_period", 0.0); }},
      {"robot.count", [&] { (void)cfg.get("robot.count", 0); }},
      {"robot.flag", [&] { (void)cfg.get("robot.flag", false); }},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.key << " read without error";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
}

TEST(ConfigNode, OnlyLiteralBooleansAreBooleans) {
  struct Case {
    const char* yaml;
    // An empty optional means "not a boolean", which keeps it apart from a literal false.
    std::optional<bool> expected;
  };
  // YAML 1.1 words such as yes and on are not accepted, nor are numbers. Quotes turn 'true' into a
  // text, and a list or a null is no boolean either.
  const Case cases[] = {
      {"true", true},           {"True", true},           {"FALSE", false},    {"false", false},
      {"yes", std::nullopt},    {"on", std::nullopt},     {"1", std::nullopt}, {"0", std::nullopt},
      {"'true'", std::nullopt}, {"[true]", std::nullopt}, {"~", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(literal_bool(YAML::Load(c.yaml)), c.expected) << c.yaml;
  }
}

TEST(GlConfig, LoadsFileNamedOnCommandLineAndKnowsItsDirectory) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmora_config_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "robot.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(file) << "robot:\n  name: QV2\n";

  GlConfig config;
  // The argument array only stores a pointer into this string, so the string must stay alive
  // through the load.
  const std::string option = "--config=" + file.string();
  const char* argv_eq[] = {"prog", "run", option.c_str()};
  ASSERT_TRUE(config.load_from_args(3, argv_eq));
  EXPECT_EQ(config.parameters().get("robot.name", ""), "QV2");
  EXPECT_EQ(std::filesystem::path(config.config_dir()), std::filesystem::absolute(dir));

  const char* argv_none[] = {"prog", "run"};
  // Without the option the call returns false and throws nothing; a named file that does not exist
  // is an error instead, as the next case shows.
  EXPECT_FALSE(config.load_from_args(2, argv_none));

  const std::string missing = (dir / "absent.yaml").string();
  // The option is also accepted as two arguments, the path following --config.
  const char* argv_missing[] = {"prog", "--config", missing.c_str()};
  EXPECT_THROW(config.load_from_args(3, argv_missing), ConfigError);
  // A failed load keeps what was loaded before.
  EXPECT_EQ(config.parameters().get("robot.name", ""), "QV2");

  // Opening the file again truncates it, so the robot mapping is gone and only a top-level list
  // remains, which is valid YAML but no configuration.
  std::ofstream(file) << "- a list\n- at the top\n";
  EXPECT_THROW(config.load_file(file), ConfigError);
  // A directory is a ConfigError naming it, like every other file that cannot be loaded.
  try {
    config.load_file(dir);
    ADD_FAILURE() << "a directory loaded";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot load configuration file " + dir.string() + ": is a directory");
  }
  std::filesystem::remove_all(dir);
}

// A configuration file is checked whole when it is loaded: a misspelt section or key, or a value
// of the wrong kind, is an error naming the file, the key and what was expected, never a setting
// that silently keeps its default (a server that then listens on every interface). A failed
// load keeps what was loaded before.
TEST(GlConfig, RefusesUnknownSectionsKeysAndWrongKindsNamingFileAndKey) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("velmora_strict_" + std::to_string(::getpid()) + ".yaml");
  GlConfig config;
  // Gives the configuration a known name that must still be there after every refused load in the
  // loop.
  config.load_string("robot: {name: QV1}\n");
  struct Case {
    const char* yaml;
    const char* error;  // after "<file>: "
  };
  // The texts are beginnings of messages, so the first may stop partway through the list of known
  // sections. Faults inside lists are named with their index, as in listen[0] or k[1].
  const Case cases[] = {
      {"robot_sever: {listen: [tcp/127.0.0.1:7447]}",
       "unknown section \"robot_sever\" (known: robot, device_link, sensor_usb_imu"},
      {"robot_server: {lisen: [tcp/127.0.0.1:7447]}", "robot_server: unknown key \"lisen\""},
      {"robot: {name: QV1, mechansim: T1}", "robot: unknown key \"mechansim\""},
      {"robot_server: {listen: 7447}", "robot_server.listen: \"7447\" is not a list of texts"},
      {"robot_server: {listen: [[tcp/127.0.0.1:7447]]}", "robot_server.listen[0]: must be a text"},
      {"robot: {control_period: fast}", "robot.control_period: \"fast\" is not a number"},
      {"robot: {algorithm_period: 0}",
       "robot.algorithm_period: \"0\" is not a finite number above 0"},
      {"robot: {state_estimator: yes}", "robot.state_estimator: \"yes\" is not true or false"},
      {"robot: {realtime_priority: 80.5}",
       "robot.realtime_priority: \"80.5\" is not a whole number"},
      {"robot: [QV1]", "robot must be a mapping"},
      {"sensor_usb_imu: {usb: sim-imu0}",
       "sensor_usb_imu.usb: \"sim-imu0\" is not a list of texts"},
      {"actuator: {comm_enable: true}",
       "actuator.comm_enable: \"true\" is not a list of single values"},
      {"actuator: {comm_enable: [true, [1]]}",
       "actuator.comm_enable[1]: must be a single value or null"},
      {"zenoh_client: {server_port: 70000}",
       "zenoh_client.server_port: \"70000\" is outside 1 to 65535"},
      {"zenoh_client: {session: {listen: tcp/127.0.0.1:7448}}",
       "zenoh_client.session.listen: \"tcp/127.0.0.1:7448\" is not a list of texts"},
      {"upper_impedance_controller: {k: [1, x]}",
       "upper_impedance_controller.k[1]: \"x\" is not a number"},
      {"device_link: {bind_ip: everywhere}",
       "device_link.bind_ip: \"everywhere\" is not an IPv4 address"},
      {"robot_config: [QV1T1]", "robot_config must be a mapping"},
  };
  for (const Case& c : cases) {
    std::ofstream(file) << c.yaml << "\n";
    try {
      config.load_file(file);
      ADD_FAILURE() << c.yaml << ": accepted";
    } catch (const ConfigError& e) {
      // Searching backwards from position 0 can match only at the very start, so the result is 0
      // when the message begins with the file and the expected text, and npos otherwise.
      EXPECT_EQ(std::string(e.what()).rfind(file.string() + ": " + c.error, 0), 0u) << e.what();
    }
    // Checked after each case, so a load that replaced the parameters before finding the fault
    // would be noticed where it happened.
    EXPECT_EQ(config.parameters().get("robot.name", ""), "QV1");
  }
  std::filesystem::remove(file);
}

// Every section some program reads, with every key, is accepted; so is every shipped file.
TEST(GlConfig, AcceptsEverySectionTheProgramsReadAndTheShippedFiles) {
  GlConfig config;
  // No assertion is needed around the load, since an exception escaping from it fails the test.
  // The text also covers null entries (~) in the address and type lists, which are accepted.
  config.load_string(R"(
robot: {name: QV1, mechanism: T1, control_period: 0.0025, communication_period: 0.01,
        algorithm_period: 0.01, state_estimator: false, realtime: false, realtime_priority: 80,
        realtime_lock_memory: false, walking_configuration: nohla}
device_link: {bind_ip: 127.0.0.1, address_map: [{robot: 192.168.137.0/24, wire: 127.0.0.0/24}]}
sensor_usb_imu: {usb: [sim-imu0], simulated: true}
sensor_abs_encoder: {data_path: ./sensor_offset.json, ip: [192.168.137.170, ~]}
actuator: {ip: [192.168.137.11], type: [~], comm_enable: [true, false]}
robot_server: {listen: [tcp/127.0.0.1:7447]}
robot_config: {robot_name: QV1T1, root_joint_type: fixed, joint_names: [a, b]}
upper_impedance_controller: {k: [1.0], b: [1], m: [0], max_effort: [50], head_kp: [10, 10, 10],
                             head_kd: [1, 1, 1], left_wrist_kp: [1, 1, 1], left_wrist_kd: [1, 1, 1],
                             right_wrist_kp: [1, 1, 1], right_wrist_kd: [1, 1, 1]}
zenoh_client: {server_ip: 127.0.0.1, server_port: 7447,
               session: {library_defaults: false, listen: [tcp/127.0.0.1:7448], connect: []}}
varden_control: {server_ip: 127.0.0.1, command_port: 4197, state_port: 4198}
peripheral_joystick: {device: /dev/input/event0}
devices: [{name: hip, ip: 192.168.137.11, type: actuator}]
)");
  EXPECT_EQ(config.parameters().get("varden_control.state_port", 0), 4198);
  // (config/customize/ holds a kinematic model's section alone, read by its own reader.)
  for (const auto& entry : std::filesystem::directory_iterator(VELMORA_CONFIG_DIR)) {
    // The iterator does not descend into subdirectories, so only the .yaml files directly in the
    // folder are loaded. The non-fatal check lets one bad file be reported without hiding the
    // others.
    if (entry.path().extension() == ".yaml") {
      EXPECT_NO_THROW(config.load_file(entry.path())) << entry.path();
    }
  }
}

// What a value read later is checked against names the file too.
TEST(GlConfig, AReadOfTheWrongKindNamesTheFileTheKeyAndTheKind) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("velmora_kind_" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(file) << "robot: {name: QV1}\n";
  GlConfig config;
  config.load_file(file);
  try {
    (void)config.parameters().section("robot").get("name", 0.0);
    ADD_FAILURE() << "a text read as a number";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              file.string() + ": Configuration key 'robot.name': \"QV1\" is not a number");
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace velmora_core
