// The small libraries: one real use each, the way the system uses them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

TEST(Msgpack, MapWithBinaryKeyRoundTrips) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  // The header promises two pairs and the packer does not check it; exactly four objects must
  // follow, key before value.
  packer.pack_map(2);
  // A binary object is written in two parts, the length and then the bytes. The key "nd" thus
  // keeps the type BIN, distinct from the text key "type".
  packer.pack_bin(2);
  packer.pack_bin_body("nd", 2);
  packer.pack(true);
  packer.pack(std::string("type"));
  packer.pack(std::string("<f8"));
  const auto handle = msgpack::unpack(buffer.data(), buffer.size());
  // The object refers to memory owned by the handle, which must stay alive while it is read.
  const msgpack::object& obj = handle.get();
  ASSERT_EQ(obj.type, msgpack::type::MAP);
  ASSERT_EQ(obj.via.map.size, 2u);
  EXPECT_EQ(obj.via.map.ptr[0].key.type, msgpack::type::BIN);
  EXPECT_EQ(obj.via.map.ptr[1].val.as<std::string>(), "<f8");
}

TEST(YamlCpp, NestedSectionsAndDefaults) {
  const YAML::Node root = YAML::Load("robot:\n  name: QV1\n  control_period: 0.0025\n");
  EXPECT_EQ(root["robot"]["name"].as<std::string>(), "QV1");
  EXPECT_DOUBLE_EQ(root["robot"]["control_period"].as<double>(), 0.0025);
  // Looking up an absent key gives a node that tests false instead of throwing, which is how an
  // optional setting can be detected.
  EXPECT_FALSE(root["robot"]["mechanism"]);
}

// The plain json type would sort the keys and put "property" before "reqTarget"; the ordered one
// keeps insertion order.
TEST(NlohmannJson, OrderedJsonKeepsFieldOrder) {
  nlohmann::ordered_json j;
  j["method"] = "GET";
  j["reqTarget"] = "/";
  j["property"] = "";
  EXPECT_EQ(j.dump(), R"({"method":"GET","reqTarget":"/","property":""})");
}

TEST(Spdlog, MessagesReachTheSink) {
  std::ostringstream out;
  // The sink keeps a reference to the stream, so the stream is declared first and outlives it.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger logger("dep-test", sink);
  // Level and message only: without the default timestamp the output can be compared exactly.
  logger.set_pattern("%l %v");
  logger.info("value {}", 42);
  logger.flush();
  EXPECT_EQ(out.str(), "info value 42\n");
}

TEST(CLI11, ParsesASubcommandWithAnOption) {
  CLI::App app{"velmora"};
  std::string config;
  auto* run = app.add_subcommand("run");
  // A name without dashes makes this a positional argument, so "robot.yaml" needs no flag in front
  // of it.
  run->add_option("config", config)->required();
  const char* argv[] = {"velmora", "run", "robot.yaml"};
  app.parse(3, argv);
  EXPECT_TRUE(run->parsed());
  EXPECT_EQ(config, "robot.yaml");
}

TEST(Libevdev, DescribesADeviceWithoutHardware) {
  libevdev* dev = libevdev_new();
  ASSERT_NE(dev, nullptr);
  libevdev_set_name(dev, "test pad");
  EXPECT_EQ(libevdev_enable_event_code(dev, EV_ABS, ABS_X, nullptr), -1)  // needs absinfo
      << "absolute axes need their range";
  // Value initialisation zeroes the fields that are not set below.
  input_absinfo info{};
  info.minimum = -32768;
  info.maximum = 32767;
  EXPECT_EQ(libevdev_enable_event_code(dev, EV_ABS, ABS_X, &info), 0);
  EXPECT_TRUE(libevdev_has_event_code(dev, EV_ABS, ABS_X));
  EXPECT_STREQ(libevdev_event_code_get_name(EV_ABS, ABS_X), "ABS_X");
  libevdev_free(dev);
}

namespace {
struct Clock {
  virtual ~Clock() = default;
  virtual double now() const = 0;
};
struct MockClock : Clock {
  // The const qualifier has to match the base method, and override makes the compiler reject a
  // mismatch.
  MOCK_METHOD(double, now, (), (const, override));
};
}  // namespace

TEST(GoogleMock, MocksAVirtualInterface) {
  MockClock clock;
  // WillOnce expects exactly one call; a missing call is reported when the mock is destroyed.
  EXPECT_CALL(clock, now()).WillOnce(testing::Return(1.5));
  EXPECT_DOUBLE_EQ(clock.now(), 1.5);
}
