/*
 * Checks how request records for gravity compensation, joint moves and linear moves are built from
 * decoded MessagePack maps, and how the Sides enum converts to and from text. Requests first pass
 * through wire(), which packs and unpacks them, so from_value() sees the types that a real
 * transfer produces. It then converts arrays and numbers, turns absent optional fields into empty
 * ones, and refuses malformed input with invalid_argument. The error text names the record and the
 * field, and the tests match on it.
 */
#include "velmora_qvx/sdk/core/messages.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora_qvx/sdk/core/utils.hpp"

namespace velmora_qvx::sdk {
namespace {

using ::testing::HasSubstr;

// Decodes a request the way the server receives it: as bytes on the wire.
Value wire(const Value& v) { return Serde::unpack(Serde::pack(v)); }

TEST(Sides, TextsAndLookups) {
  EXPECT_EQ(value(Sides::LEFT), "left");
  EXPECT_TRUE(std::string_view("right") == Sides::RIGHT);
  // MessagePack writes a short text as 0xA0 plus its length, so four letters give 0xA4.
  EXPECT_EQ(Serde::pack(Sides::LEFT), (std::vector<std::uint8_t>{0xA4, 'l', 'e', 'f', 't'}));
  EXPECT_EQ(sides_from_value("right"), Sides::RIGHT);
  EXPECT_EQ(sides_from_name("LEFT"), Sides::LEFT);
  try {
    // Lookups are case-sensitive: the value is "left" and the name is "LEFT", and neither function
    // accepts the other's spelling loosely.
    sides_from_value("Left");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'Left' is not a valid Sides");
  }
}

TEST(Messages, OptionalFieldsAreNoneWhenAbsentOrNil) {
  const Value left = NdArray::from_vector(Eigen::Vector3d(0.1, 0.2, 0.3));
  const Value right = NdArray::from_vector(Eigen::Vector3d(-0.1, -0.2, -0.3));

  // Velocity is sent as nil while the limits are left out altogether; both must end up as an empty
  // optional.
  const auto movej = MovejMsg::from_value(wire(Value::Map{
      {"sides", Value::Array{"left", "right"}},
      {"positions", Value::Array{left, right}},
      {"velocity", Value()},
  }));
  EXPECT_EQ(movej.sides, (std::vector<std::string>{"left", "right"}));
  ASSERT_EQ(movej.positions.size(), 2u);
  // Entry order follows the sides: the first array is the left arm's.
  EXPECT_EQ(movej.positions[0].to_vector(), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(movej.positions[1].to_vector(), Eigen::Vector3d(-0.1, -0.2, -0.3));
  EXPECT_FALSE(movej.velocity || movej.acceleration || movej.max_velocity ||
               movej.max_acceleration || movej.max_jerk);

  const auto gravity = GravityCompensationMsg::from_value(wire(Value::Map{{"position", left}}));
  EXPECT_FALSE(gravity.velocity || gravity.acceleration);

  const auto movel = MovelMsg::from_value(wire(Value::Map{
      {"sides", Value::Array{"right"}},
      {"start_poses", Value::Array{left}},
      {"end_poses", Value::Array{right}},
  }));
  EXPECT_FALSE(movel.max_velocity || movel.max_acceleration || movel.max_jerk || movel.dt);
}

TEST(Messages, ArraysMayArriveAsPlainListsOfAnyNumericType) {
  // A Python client may send a list, an int32 array or a float32 array.
  const auto from_list = GravityCompensationMsg::from_value(
      wire(Value::Map{{"position", Value::Array{1, 2.5}},
                      {"velocity", NdArray::from_int32s(std::vector<std::int32_t>{3, 4})},
                      {"acceleration", NdArray::from_floats(std::vector<float>{0.5f, 1.5f})}}));
  // The list mixes an integer with a float and still becomes a vector of doubles. The float32
  // values 0.5 and 1.5 have exact binary forms, so widening them allows an exact comparison.
  EXPECT_EQ(from_list.position.to_vector(), Eigen::Vector2d(1.0, 2.5));
  EXPECT_EQ(from_list.velocity->to_vector(), Eigen::Vector2d(3.0, 4.0));
  EXPECT_EQ(from_list.acceleration->to_vector(), Eigen::Vector2d(0.5, 1.5));

  // Limits of a Cartesian move may be integers or floats.
  const auto movel = MovelMsg::from_value(wire(Value::Map{
      {"sides", Value::Array{"left"}},
      {"start_poses", Value::Array{Value::Array{0, 0, 0}}},
      {"end_poses", Value::Array{Value::Array{1, 0, 0}}},
      {"max_velocity", 1},
      {"dt", 0.0025},
  }));
  // Comparing the optional with a number also checks that it is set, since an empty optional is
  // unequal to any value. The integer 1 is widened to 1.0.
  EXPECT_EQ(movel.max_velocity, 1.0);
  EXPECT_EQ(movel.dt, 0.0025);
}

TEST(Messages, RoundTripThroughTheWire) {
  // The braces fill the members in declaration order, so moving a field of the record changes
  // which one each entry sets.
  MovejMsg sent{{"left"},
                {NdArray::from_vector(Eigen::VectorXd::LinSpaced(7, 0.0, 0.6))},
                std::nullopt,
                std::nullopt,
                std::vector<ArrayField>{NdArray::from_vector(Eigen::VectorXd::Ones(7))},
                std::nullopt,
                std::nullopt};
  const auto got = MovejMsg::from_value(wire(sent.to_value()));
  EXPECT_EQ(got.sides, sent.sides);
  EXPECT_EQ(got.positions, sent.positions);
  EXPECT_EQ(got.max_velocity, sent.max_velocity);
  EXPECT_FALSE(got.velocity);
}

TEST(Messages, SidesThatAreNotTextsKeepTheirPythonTextForm) {
  const Value pose = NdArray::from_vector(Eigen::VectorXd::Zero(7));
  // A side that is not a text is not refused but rendered as Python's str() would do it. A text on
  // its own stays bare while one inside a list gets quotes, 3.0 keeps its fraction, and true
  // becomes "True" rather than "1".
  const std::vector<std::pair<Value, std::string>> cases = {
      {"left", "left"},
      {1, "1"},
      {-2.5, "-2.5"},
      {3.0, "3.0"},
      {true, "True"},
      {Value(), "None"},
      {Value::Bytes{'l', 'e', 'f', 't'}, "b'left'"},
      {Value::Array{"a", 1}, "['a', 1]"},
      {Value::Map{{"k", 2.0}}, "{'k': 2.0}"},
  };
  for (const auto& [side, text] : cases) {
    SCOPED_TRACE(text);
    const auto movej = MovejMsg::from_value(
        wire(Value::Map{{"sides", Value::Array{side}}, {"positions", Value::Array{pose}}}));
    EXPECT_EQ(movej.sides, std::vector<std::string>{text});
    const auto movel = MovelMsg::from_value(wire(Value::Map{{"sides", Value::Array{side}},
                                                            {"start_poses", Value::Array{pose}},
                                                            {"end_poses", Value::Array{pose}}}));
    EXPECT_EQ(movel.sides, std::vector<std::string>{text});
  }
}

TEST(Messages, RejectsMalformedRequests) {
  const Value pose = NdArray::from_vector(Eigen::VectorXd::Zero(7));
  struct Case {
    std::string name;
    Value request;
    std::string error;
    int record;  // 0 gravity, 1 movej, 2 movel
  };
  // Each request breaks one rule. Required fields must be present, unknown keys are refused, and
  // per-side lists must be as long as the list of sides: two sides with one max_jerk entry fail
  // even though positions match. For a bad list element the error gives its zero-based index, so
  // "x" in [1.0, "x"] is reported at 1. A list nested three deep is refused as an array.
  const std::vector<Case> cases = {
      {"missing end_poses",
       Value::Map{{"sides", Value::Array{"left"}}, {"start_poses", Value::Array{pose}}},
       "MovelMsg missing required field 'end_poses'", 2},
      {"unknown key", Value::Map{{"position", pose}, {"stiffness", 1.0}},
       "GravityCompensationMsg got an unexpected field 'stiffness'", 0},
      {"not a map", Value::Array{pose}, "GravityCompensationMsg must be built from a map", 0},
      {"text where an array belongs", Value::Map{{"position", "zero"}},
       "GravityCompensationMsg field 'position'", 0},
      {"list with a text", Value::Map{{"position", Value::Array{1.0, "x"}}}, "got str at index 1",
       0},
      {"three-dimensional list",
       Value::Map{{"position", Value::Array{Value::Array{Value::Array{1.0}}}}},
       "GravityCompensationMsg field 'position'", 0},
      {"sides not a list", Value::Map{{"sides", "left"}, {"positions", Value::Array{pose}}},
       "MovejMsg field 'sides': expected a list, got str", 1},
      {"fewer positions than sides",
       Value::Map{{"sides", Value::Array{"left", "right"}}, {"positions", Value::Array{pose}}},
       "MovejMsg field 'positions' has 1 entries for 2 sides", 1},
      {"fewer limits than sides",
       Value::Map{{"sides", Value::Array{"left", "right"}},
                  {"positions", Value::Array{pose, pose}},
                  {"max_jerk", Value::Array{pose}}},
       "MovejMsg field 'max_jerk' has 1 entries", 1},
      {"limit as a text",
       Value::Map{{"sides", Value::Array{"left"}},
                  {"start_poses", Value::Array{pose}},
                  {"end_poses", Value::Array{pose}},
                  {"dt", "fast"}},
       "MovelMsg field 'dt': expected a number, got str", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding stays outside the try block, so that only a refusal by from_value() can count as
    // the expected error.
    const Value request = wire(c.request);
    try {
      if (c.record == 0) GravityCompensationMsg::from_value(request);
      if (c.record == 1) MovejMsg::from_value(request);
      if (c.record == 2) MovelMsg::from_value(request);
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST(Messages, UnknownSideTextsAreKeptForTheServerToAnswer) {
  // from_value() checks the form of a request, not its meaning: "middle" stays a plain string
  // instead of being looked up in Sides, and a position with a single element is accepted.
  const auto msg = MovejMsg::from_value(wire(Value::Map{
      {"sides", Value::Array{"middle"}},
      {"positions", Value::Array{Value::Array{0.0}}},
  }));
  EXPECT_EQ(msg.sides, std::vector<std::string>{"middle"});
}

}  // namespace
}  // namespace velmora_qvx::sdk
