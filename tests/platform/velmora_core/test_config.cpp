#include "velmora_core/config.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace velmora_core {
namespace {

ConfigNode parse(const char* yaml) { return ConfigNode(YAML::Load(yaml)); }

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
  EXPECT_FALSE(cfg.contains("robot.nothing"));
  EXPECT_TRUE(cfg.contains("robot.name"));
}

TEST(ConfigNode, SectionThatIsNotAMappingIsAnError) {
  const auto cfg = parse(kRobotYaml);
  try {
    (void)cfg.section("actuator");
    FAIL() << "a list section must be refused";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("'actuator' is not a mapping"), std::string::npos);
  }
  EXPECT_THROW((void)cfg.get("actuator.ip", std::vector<std::string>{}), ConfigError);
  EXPECT_THROW((void)cfg.get("robot.name.inner", 1), ConfigError);
}

TEST(ConfigNode, WrongKindNamesTheKey) {
  const auto cfg = parse("robot: {control_period: fast, count: 1.5, flag: 1}");
  struct Case {
    const char* key;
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
    std::optional<bool> expected;
  };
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
  std::ofstream(file) << "robot:\n  name: QV2\n";

  GlConfig config;
  const std::string option = "--config=" + file.string();
  const char* argv_eq[] = {"prog", "run", option.c_str()};
  ASSERT_TRUE(config.load_from_args(3, argv_eq));
  EXPECT_EQ(config.parameters().get("robot.name", ""), "QV2");
  EXPECT_EQ(std::filesystem::path(config.config_dir()), std::filesystem::absolute(dir));

  const char* argv_none[] = {"prog", "run"};
  EXPECT_FALSE(config.load_from_args(2, argv_none));

  const std::string missing = (dir / "absent.yaml").string();
  const char* argv_missing[] = {"prog", "--config", missing.c_str()};
  EXPECT_THROW(config.load_from_args(3, argv_missing), ConfigError);
  // A failed load keeps what was loaded before.
  EXPECT_EQ(config.parameters().get("robot.name", ""), "QV2");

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

// The robot and server sections know their keys: a misspelt one is an error naming the file,
// the section and the key, and a failed load keeps what was loaded before.
TEST(GlConfig, RobotAndServerSectionsRefuseUnknownKeys) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("velmora_strict_" + std::to_string(::getpid()) + ".yaml");
  GlConfig config;
  config.load_string(
      "robot: {name: QV1, mechanism: T1, control_period: 0.0025, communication_period: 0.01,\n"
      "        algorithm_period: 0.01, state_estimator: false, realtime: false,\n"
      "        realtime_priority: 80, realtime_lock_memory: false}\n"
      "robot_server: {listen: [tcp/127.0.0.1:7447]}\n"
      "other_section: {anything: 1}\n");
  EXPECT_EQ(config.parameters().get("robot.name", ""), "QV1");
  struct Case {
    const char* yaml;
    const char* section;
    const char* key;
  };
  for (const Case& c :
       {Case{"robot_server: {lisen: [tcp/127.0.0.1:7447]}\n", "robot_server", "lisen"},
        Case{"robot: {name: QV1, mechansim: T1}\n", "robot", "mechansim"}}) {
    std::ofstream(file) << c.yaml;
    try {
      config.load_file(file);
      ADD_FAILURE() << c.yaml;
    } catch (const ConfigError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(file.string()), std::string::npos) << text;
      EXPECT_NE(text.find(std::string(c.section) + ": unknown key \"" + c.key + "\""),
                std::string::npos)
          << text;
    }
    EXPECT_THROW(config.load_string(c.yaml), ConfigError);
    EXPECT_EQ(config.parameters().get("robot.name", ""), "QV1");
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace velmora_core
