/*
 * Holds six joint gain tables to a second, independently written set of expectations, then checks
 * how such gains are converted to actuator units and printed. The expectations are keyed by joint
 * kind, so left and right share one row, while the order of the joints is kept separately for each
 * table. A table case joins the two: it names the function that builds the table, the column of
 * gains to compare with and the joint names in order. The conversion and printing tests work on
 * the VI1V2 table, whose order they reuse by index.
 */
#include "velmora_qvx/tools/pd_conversion.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "velmora_core/tools/pd_conversion.hpp"

#include <functional>
#include <map>
#include <optional>

namespace velmora_qvx::tools {
namespace {

using enum velmora_core::ActuatorZDVDRType;

// The order counts as well as the names: these lists are joined into the sequence a table is
// compared with, and later tests address joints by position.
const std::vector<std::string> kLegsAndWaist = {
    "l_hip_roll",    "l_hip_yaw",    "l_hip_pitch", "l_knee_pitch", "l_ankle_pitch",
    "l_ankle_roll",  "r_hip_roll",   "r_hip_yaw",   "r_hip_pitch",  "r_knee_pitch",
    "r_ankle_pitch", "r_ankle_roll", "waist_yaw",   "waist_pitch",  "waist_roll"};
const std::vector<std::string> kArms = {"l_shoulder_pitch", "l_shoulder_roll",  "l_shoulder_yaw",
                                        "l_elbow_pitch",    "r_shoulder_pitch", "r_shoulder_roll",
                                        "r_shoulder_yaw",   "r_elbow_pitch"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<std::string> names_of(const PdTable& t) {
  std::vector<std::string> names;
  for (const auto& [name, gain] : t) names.push_back(name);
  return names;
}

// Gains by joint kind (the name without its side) for the six tables, in the columns T1, T1V2,
// T1V3, T2, low stiffness, dic; nullopt where the table lacks the joint.
using Row = std::array<std::optional<PdGain>, 6>;
// Built once on the first call and then shared by reference. Inside the builder the order of the
// assignments matters, because some rows are copied from rows filled earlier.
const std::map<std::string, Row>& expected_gains() {
  static const std::map<std::string, Row> rows = [] {
    const PdGain waist{VDR_TYPE_57D394, 362.52, 10.0833};
    const PdGain shoulder{VDR_TYPE_38D507, 92.85, 2.575};
    const PdGain n4460{VDR_TYPE_38N4460, 112.06, 3.1};
    std::map<std::string, Row> r;
    // In the last two columns the stiffness is equal and the damping differs. Low stiffness uses a
    // tenth of kp, here 40 and 4.0, while dic uses a quarter of kp for this joint, 10.0, and three
    // quarters for others, such as 45 and 33.75 for the hip yaw.
    r["hip_roll"] = {
        PdGain{VDR_TYPE_74D215, 251.625, 14.72}, PdGain{VDR_TYPE_74D216, 251.625, 14.72},
        PdGain{VDR_TYPE_74D216, 251.625, 14.72}, PdGain{VDR_TYPE_74D215, 251.625, 14.72},
        PdGain{VDR_TYPE_74D215, 40, 4.0},        PdGain{VDR_TYPE_74D215, 40, 10.0}};
    r["hip_yaw"] = {waist,
                    waist,
                    waist,
                    waist,
                    PdGain{VDR_TYPE_57D394, 45, 4.5},
                    PdGain{VDR_TYPE_57D394, 45, 33.75}};
    for (const char* k : {"hip_pitch", "knee_pitch"}) {
      r[k] = {PdGain{VDR_TYPE_96H2K, 200, 11},   PdGain{VDR_TYPE_96H2K, 200, 11},
              PdGain{VDR_TYPE_96H47K, 200, 11},  PdGain{VDR_TYPE_96H2K, 200, 11},
              PdGain{VDR_TYPE_96H2K, 130, 13.0}, PdGain{VDR_TYPE_96H2K, 130, 32.5}};
    }
    // The damping differs slightly between the first four columns (0.599, 0.6, 0.6, 0.5991), so
    // they cannot be folded into one shared value as the waist gains are.
    for (const char* k : {"ankle_pitch", "ankle_roll"}) {
      r[k] = {PdGain{VDR_TYPE_27R59K, 10.98, 0.599}, PdGain{VDR_TYPE_27R59K, 10.98, 0.6},
              PdGain{VDR_TYPE_27R59K, 10.98, 0.6},   PdGain{VDR_TYPE_27R59K, 10.98, 0.5991},
              PdGain{VDR_TYPE_27R59K, 18, 1.8},      PdGain{VDR_TYPE_27R59K, 18, 4.5}};
    }
    // The hip yaw row must already be filled: indexing a map with a missing key would insert a row
    // of empty gains and copy that. Inserting the new key leaves the reference to the hip yaw row
    // valid.
    for (const char* k : {"waist_yaw", "waist_pitch", "waist_roll"}) r[k] = r["hip_yaw"];
    for (const char* k : {"head_yaw", "head_pitch", "head_roll"}) {
      r[k] = {n4460,        std::nullopt, std::nullopt, PdGain{VDR_TYPE_19D664, 10, 1},
              std::nullopt, std::nullopt};
    }
    for (const char* k : {"shoulder_pitch", "shoulder_roll"}) {
      r[k] = {shoulder,
              shoulder,
              shoulder,
              shoulder,
              PdGain{VDR_TYPE_38D507, 30, 3.0},
              PdGain{VDR_TYPE_38D507, 30, 22.5}};
    }
    for (const char* k : {"shoulder_yaw", "elbow_pitch"}) {
      r[k] = {n4460,
              n4460,
              n4460,
              n4460,
              PdGain{VDR_TYPE_38N4460, 30, 3.0},
              PdGain{VDR_TYPE_38N4460, 30, 22.5}};
    }
    r["wrist_yaw"] = {std::nullopt, std::nullopt, std::nullopt, PdGain{VDR_TYPE_38N4460, 10, 1},
                      std::nullopt, std::nullopt};
    r["wrist_roll"] = {std::nullopt, std::nullopt, std::nullopt, PdGain{VDR_TYPE_19D664, 10, 1},
                       std::nullopt, std::nullopt};
    r["wrist_pitch"] = r["wrist_roll"];
    return r;
  }();
  return rows;
}

// One table under test. The column indexes a Row of expected gains, so it has to lie in 0 to 5,
// and the rows are the full joint names in the order the table must list them.
struct TableCase {
  const char* name;
  std::function<PdTable()> make;
  int column;
  std::vector<std::string> rows;
};

std::vector<TableCase> table_cases() {
  const std::vector<std::string> without_head = concat({kLegsAndWaist, kArms});
  std::vector<std::string> t2_arms;
  // The side is the outer loop, so all seven left arm joints come before the right ones. With 15
  // leg and waist joints and 3 head joints these 14 make the 32 rows of VI1V2.
  for (const char* side : {"l_", "r_"}) {
    for (const char* j : {"shoulder_pitch", "shoulder_roll", "shoulder_yaw", "elbow_pitch",
                          "wrist_yaw", "wrist_roll", "wrist_pitch"}) {
      t2_arms.push_back(std::string(side) + j);
    }
  }
  // The head joints are spelled out per table because their order differs: QV1T1 runs yaw, pitch,
  // roll and VI1V2 runs roll, pitch, yaw.
  return {
      {"QV1T1", QV1T1_pd_dict, 0,
       concat({kLegsAndWaist, {"head_yaw", "head_pitch", "head_roll"}, kArms})},
      {"QV1T1V2", QV1T1V2_pd_dict, 1, without_head},
      {"QV1T1V3", QV1T1V3_pd_dict, 2, without_head},
      {"VI1V2", VI1V2_pd_dict, 3,
       concat({kLegsAndWaist, {"head_roll", "head_pitch", "head_yaw"}, t2_arms})},
      {"QV1T1_low_stiffness", QV1T1_low_stiffness_pd_dict, 4, without_head},
      {"QV1T1_dic", QV1T1_dic_pd_dict, 5, without_head},
  };
}

TEST(PdGainTables, RowsInOrderWithTheirModelsAndGains) {
  for (const auto& c : table_cases()) {
    SCOPED_TRACE(c.name);
    const PdTable table = c.make();
    EXPECT_EQ(names_of(table), c.rows);
    for (const auto& [name, gain] : table) {
      const bool sided = name.starts_with("l_") || name.starts_with("r_");
      // Dropping the two-character side prefix turns l_hip_yaw into hip_yaw, while waist_yaw is
      // looked up as it stands. A joint kind without expectations makes the lookup throw instead
      // of passing unnoticed.
      const auto& expected = expected_gains().at(sided ? name.substr(2) : name)[c.column];
      // Has to be a fatal check, since the next line dereferences the optional. It fails when a
      // table contains a joint that its column marks as absent.
      ASSERT_TRUE(expected.has_value()) << name;
      EXPECT_EQ(gain, *expected) << name;
    }
  }
}

TEST(PdGainTables, RowCountsOfTheRevisions) {
  const std::pair<const char*, size_t> counts[] = {{"QV1T1", 26},
                                                   {"QV1T1V2", 23},
                                                   {"QV1T1V3", 23},
                                                   {"VI1V2", 32},
                                                   {"QV1T1_low_stiffness", 23},
                                                   {"QV1T1_dic", 23}};
  const auto cases = table_cases();
  // The two lists are paired by position, so a new table case needs its count at the same index;
  // the name comparison catches entries that are out of step.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_STREQ(cases[i].name, counts[i].first);
    EXPECT_EQ(cases[i].make().size(), counts[i].second) << counts[i].first;
  }
}

TEST(PdConversion, GainsGoToTheActuatorsUnitsByTorqueConstantAndGearRatio) {
  const PdTable t2 = VI1V2_pd_dict();
  const PdTable converted = velmora_core::tools::pd_conversion_dict(t2);
  ASSERT_EQ(converted.size(), 32u);
  for (std::size_t i = 0; i < t2.size(); ++i) {
    const auto& [name, joint] = t2[i];
    const auto& [converted_name, actuator] = converted[i];
    EXPECT_EQ(converted_name, name);
    EXPECT_EQ(actuator.type, joint.type) << name;
    const auto m = velmora_core::tools::actuator_model(joint.type);
    // One joint radian is N·180/π motor degrees; one ampere gives Kt·N joint N·m.
    const double per_unit =
        std::numbers::pi / (180.0 * m.torque_constant * m.gear_ratio * m.gear_ratio);
    // Torque becomes current by dividing by Kt·N, and joint radians become motor degrees by
    // dividing by N·180/π, which is why the gear ratio enters squared. Damping takes the same
    // factor: a hip pitch kd of 11 becomes 11 π / 9360, about 0.00369.
    EXPECT_DOUBLE_EQ(actuator.kp, joint.kp * per_unit) << name;
    EXPECT_DOUBLE_EQ(actuator.kd, joint.kd * per_unit) << name;
    EXPECT_GT(actuator.kp, 0.0) << name;
  }
  // A hip pitch of 200 N·m/rad on a 20:1 drive with 0.13 N·m/A: 200 π / (180 · 0.13 · 400).
  EXPECT_NEAR(converted[2].second.kp, 0.0671280, 1e-7);
  EXPECT_THROW(
      velmora_core::tools::actuator_model(static_cast<velmora_core::ActuatorZDVDRType>(99)),
      std::invalid_argument);
}

TEST(PdConversion, PrintsOneLinePerConvertedJoint) {
  velmora_test::LogCapture log("INFO", "%v");
  print_pd_converted();
  const auto lines = log.lines();
  const PdTable converted = velmora_core::tools::pd_conversion_dict(VI1V2_pd_dict());
  ASSERT_EQ(lines.size(), converted.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i],
              converted[i].first + ", " + velmora_core::tools::to_string(converted[i].second));
  }
  // The loop above formats both sides with the same function, so this literal is what pins the
  // wording. Index 15 is the first joint after the legs and waist, and 44 characters end just
  // before the digits of kp.
  EXPECT_EQ(lines[15].substr(0, 44), "head_roll, {'type': 'VDR_TYPE_19D664', 'kp':");
}

}  // namespace
}  // namespace velmora_qvx::tools
