/*
 * Builds the joint gain tables in two stages. A set holds one gain per joint kind, and build()
 * expands it into named rows for the left and right side. The T1 set is the base that the other
 * sets copy and then override, so a change to it can reach several tables. Each public function
 * returns a freshly built table, and the printing function sends one of them through the
 * framework's conversion to the log.
 */
#include "velmora_qvx/tools/pd_conversion.hpp"

#include <array>
#include <optional>

#include "velmora_qvx/tools/zd_tool_logger.hpp"

namespace velmora_qvx::tools {

namespace {

using enum velmora_core::ActuatorZDVDRType;

// One table's gains per joint kind; left and right joints of a kind are equal in every table.
struct GainSet {
  PdGain hip_roll, hip_yaw, hip_pitch, knee_pitch, ankle_pitch, ankle_roll;
  PdGain waist;
  std::optional<PdGain> head;  // the same for all three head joints
  PdGain shoulder_pitch, shoulder_roll, shoulder_yaw, elbow_pitch;
  // An empty optional means the table has no rows for that joint, not rows with zero gains.
  std::optional<PdGain> wrist_yaw, wrist_roll, wrist_pitch;
  bool head_roll_first = false;  // head rows as roll, pitch, yaw instead of yaw, pitch, roll
};

// Row order is left leg, right leg, waist, head if present, left arm, right arm. The T1 set gives
// 12 + 3 + 3 + 8 = 26 rows; dropping the head leaves 23, and keeping it with three wrist joints
// per arm gives 32.
PdTable build(const GainSet& g) {
  PdTable t;
  for (const char* side : {"l_", "r_"}) {
    const std::string s(side);
    t.emplace_back(s + "hip_roll", g.hip_roll);
    t.emplace_back(s + "hip_yaw", g.hip_yaw);
    t.emplace_back(s + "hip_pitch", g.hip_pitch);
    t.emplace_back(s + "knee_pitch", g.knee_pitch);
    t.emplace_back(s + "ankle_pitch", g.ankle_pitch);
    t.emplace_back(s + "ankle_roll", g.ankle_roll);
  }
  for (const char* joint : {"waist_yaw", "waist_pitch", "waist_roll"})
    t.emplace_back(joint, g.waist);
  if (g.head) {
    using Order = std::array<const char*, 3>;
    // Only the order of the names differs; all three rows get the same gain.
    const Order order = g.head_roll_first ? Order{"head_roll", "head_pitch", "head_yaw"}
                                          : Order{"head_yaw", "head_pitch", "head_roll"};
    for (const char* joint : order) t.emplace_back(joint, *g.head);
  }
  for (const char* side : {"l_", "r_"}) {
    const std::string s(side);
    t.emplace_back(s + "shoulder_pitch", g.shoulder_pitch);
    t.emplace_back(s + "shoulder_roll", g.shoulder_roll);
    t.emplace_back(s + "shoulder_yaw", g.shoulder_yaw);
    t.emplace_back(s + "elbow_pitch", g.elbow_pitch);
    if (g.wrist_yaw) t.emplace_back(s + "wrist_yaw", *g.wrist_yaw);
    if (g.wrist_roll) t.emplace_back(s + "wrist_roll", *g.wrist_roll);
    if (g.wrist_pitch) t.emplace_back(s + "wrist_pitch", *g.wrist_pitch);
  }
  return t;
}

// The wrist gains are not set here, so they stay empty and a set copied from this one has no wrist
// rows unless it adds them.
GainSet t1_set() {
  GainSet g{};
  g.hip_roll = {VDR_TYPE_74D215, 251.625, 14.72};
  g.hip_yaw = {VDR_TYPE_57D394, 362.52, 10.0833};
  g.hip_pitch = {VDR_TYPE_96H2K, 200, 11};
  g.knee_pitch = {VDR_TYPE_96H2K, 200, 11};
  g.ankle_pitch = {VDR_TYPE_27R59K, 10.98, 0.599};
  g.ankle_roll = {VDR_TYPE_27R59K, 10.98, 0.599};
  g.waist = {VDR_TYPE_57D394, 362.52, 10.0833};
  g.head = PdGain{VDR_TYPE_38N4460, 112.06, 3.1};
  g.shoulder_pitch = {VDR_TYPE_38D507, 92.85, 2.575};
  g.shoulder_roll = {VDR_TYPE_38D507, 92.85, 2.575};
  g.shoulder_yaw = {VDR_TYPE_38N4460, 112.06, 3.1};
  g.elbow_pitch = {VDR_TYPE_38N4460, 112.06, 3.1};
  return g;
}

GainSet t1v2_set() {
  GainSet g = t1_set();
  g.head.reset();
  g.hip_roll.type = VDR_TYPE_74D216;
  g.ankle_pitch.kd = 0.6;
  g.ankle_roll.kd = 0.6;
  return g;
}

// The two further T1 sets: T1 models without the head, new gains per joint group.
GainSet t1_group_gains(double hip_roll_kd, double hip_yaw_kd, double hip_knee_kd, double ankle_kd,
                       double arm_kd) {
  // Every gain taken from the T1 set is replaced or removed below, so editing a T1 gain does not
  // change the tables built from here; only the empty wrists and the head order carry over.
  GainSet g = t1_set();
  g.head.reset();
  g.hip_roll = {VDR_TYPE_74D215, 40, hip_roll_kd};
  g.hip_yaw = {VDR_TYPE_57D394, 45, hip_yaw_kd};
  // The waist shares the hip yaw damping, so that one argument sets five rows: two hip yaw and
  // three waist.
  g.waist = {VDR_TYPE_57D394, 45, hip_yaw_kd};
  g.hip_pitch = {VDR_TYPE_96H2K, 130, hip_knee_kd};
  g.knee_pitch = {VDR_TYPE_96H2K, 130, hip_knee_kd};
  g.ankle_pitch = {VDR_TYPE_27R59K, 18, ankle_kd};
  g.ankle_roll = {VDR_TYPE_27R59K, 18, ankle_kd};
  g.shoulder_pitch = {VDR_TYPE_38D507, 30, arm_kd};
  g.shoulder_roll = {VDR_TYPE_38D507, 30, arm_kd};
  g.shoulder_yaw = {VDR_TYPE_38N4460, 30, arm_kd};
  g.elbow_pitch = {VDR_TYPE_38N4460, 30, arm_kd};
  return g;
}

}  // namespace

PdTable QV1T1_pd_dict() { return build(t1_set()); }

PdTable QV1T1V2_pd_dict() { return build(t1v2_set()); }

PdTable QV1T1V3_pd_dict() {
  GainSet g = t1v2_set();
  // Only the actuator model changes; kp 200 and kd 11 stay as the T1 set has them.
  g.hip_pitch.type = VDR_TYPE_96H47K;
  g.knee_pitch.type = VDR_TYPE_96H47K;
  return build(g);
}

PdTable VI1V2_pd_dict() {
  GainSet g = t1_set();
  g.ankle_pitch.kd = 0.5991;
  g.ankle_roll.kd = 0.5991;
  // Replaces the T1 head gain as a whole: actuator, kp and kd.
  g.head = PdGain{VDR_TYPE_19D664, 10, 1};
  g.head_roll_first = true;
  g.wrist_yaw = PdGain{VDR_TYPE_38N4460, 10, 1};
  g.wrist_roll = PdGain{VDR_TYPE_19D664, 10, 1};
  g.wrist_pitch = PdGain{VDR_TYPE_19D664, 10, 1};
  return build(g);
}

PdTable QV1T1_low_stiffness_pd_dict() { return build(t1_group_gains(4.0, 4.5, 13.0, 1.8, 3.0)); }

// Damping is not one fixed share of kp here: hip roll has 10 / 40 = 0.25, as do hip pitch, knee
// and ankle, while hip yaw, waist and arms have 0.75, for example 22.5 / 30.
PdTable QV1T1_dic_pd_dict() { return build(t1_group_gains(10.0, 33.75, 32.5, 4.5, 22.5)); }

void print_pd_converted() {
  // The whole table is converted before the first line is logged, so a conversion that throws logs
  // no rows.
  const PdTable converted = velmora_core::tools::pd_conversion_dict(VI1V2_pd_dict());
  for (const auto& [joint, entry] : converted) {
    Logger::instance().print_info(joint + ", " + velmora_core::tools::to_string(entry));
  }
}

}  // namespace velmora_qvx::tools
