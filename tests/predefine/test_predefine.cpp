/*
 * Pins the model names, the numeric model codes and the task enumerations to literal values, so
 * that a renamed member, a reordered list or a changed number fails here. Names and codes are
 * walked by index against tables written out in the tests, which makes the order of members() part
 * of what is checked. The enumerations are checked from member to number and back, including the
 * exception for a number that has no member.
 */
#include "velmora_qvx/predefine/predefine.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace velmora_qvx::predefine {
namespace {

TEST(RobotNameQVX, MembersAreTheirTextsAndOfferTheFrameworkBase) {
  const std::array<std::string_view, 9> names{"QV1",     "QV2",     "QV3",     "QVMini1", "QVMini2",
                                              "QVMini3", "QVTiny1", "QVTiny2", "QVTiny3"};
  // ASSERT, because the loop below indexes members() up to names.size() and must not run past a
  // shorter list.
  ASSERT_EQ(RobotNameQVX::members().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(RobotNameQVX::members()[i] == names[i]);
    EXPECT_EQ(RobotNameQVX::members()[i].value(), names[i]);
  }
  EXPECT_TRUE(RobotNameQVX::QVMini1 == std::string_view("QVMini1"));
  for (const auto& m : RobotNameQVX::members()) {
    EXPECT_FALSE(m == std::string_view("qvmini1"));
    EXPECT_FALSE(m == std::string_view("QVMINI1"));
  }
  // BASE comes from the framework's RobotName, not from the family.
  EXPECT_EQ(RobotNameQVX::BASE, velmora_core::RobotName::BASE);
}

TEST(RobotTypeQVX, CodesAreTheAsciiBytesOfTheModel) {
  struct Case {
    velmora_core::RobotType type;
    std::uint32_t decimal;
    std::array<char, 4> bytes;
  };
  // Each code packs four characters with the first in the top byte: 'Q' 0x51, 'V' 0x56, '1' 0x31
  // and a zero byte give 0x51563100 = 1364603136. The number sits in the third byte for QV1 and
  // QV2, which are therefore 256 apart, but in the last byte for QVMini1 and QVMini2, which differ
  // by 1.
  const std::array<Case, 9> cases{{
      {RobotTypeQVX::QV1, 1364603136u, {'Q', 'V', '1', '\0'}},
      {RobotTypeQVX::QV2, 1364603392u, {'Q', 'V', '2', '\0'}},
      {RobotTypeQVX::QV3, 1364603648u, {'Q', 'V', '3', '\0'}},
      {RobotTypeQVX::QVMini1, 1364610353u, {'Q', 'V', 'M', '1'}},
      {RobotTypeQVX::QVMini2, 1364610354u, {'Q', 'V', 'M', '2'}},
      {RobotTypeQVX::QVMini3, 1364610355u, {'Q', 'V', 'M', '3'}},
      {RobotTypeQVX::QVTiny1, 1364612145u, {'Q', 'V', 'T', '1'}},
      {RobotTypeQVX::QVTiny2, 1364612146u, {'Q', 'V', 'T', '2'}},
      {RobotTypeQVX::QVTiny3, 1364612147u, {'Q', 'V', 'T', '3'}},
  }};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(RobotTypeQVX::members()[i], c.type);
    EXPECT_EQ(c.type.value(), c.decimal);
    for (int b = 0; b < 4; ++b) {
      // The shift runs 24, 16, 8, 0, so byte 0 is the most significant one whatever the host's
      // byte order.
      EXPECT_EQ(static_cast<char>((c.type.value() >> (24 - 8 * b)) & 0xFF), c.bytes[b]) << i;
    }
  }
  EXPECT_EQ(RobotTypeQVX::BASE, velmora_core::RobotType::BASE);
}

TEST(TaskEnumerations, ValuesAndLookups) {
  EXPECT_EQ(static_cast<int>(TaskFunctionType::LEGACY), 1);
  EXPECT_EQ(static_cast<int>(TaskFunctionType::ZENOH), 2);
  EXPECT_EQ(static_cast<int>(TaskCallbackType::BEGIN), 1);
  EXPECT_EQ(static_cast<int>(TaskCallbackType::END), 2);
  EXPECT_EQ(task_function_type_from_value(2), TaskFunctionType::ZENOH);
  EXPECT_EQ(task_callback_type_from_value(1), TaskCallbackType::BEGIN);
  EXPECT_EQ(to_string(TaskFunctionType::ZENOH), "ZENOH");
  // Neither has a member of value 0.
  try {
    // ADD_FAILURE is reached only if the call returns instead of throwing.
    task_function_type_from_value(0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "0 is not a valid TaskFunctionType");
  }
  try {
    task_callback_type_from_value(0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "0 is not a valid TaskCallbackType");
  }
}

}  // namespace
}  // namespace velmora_qvx::predefine
