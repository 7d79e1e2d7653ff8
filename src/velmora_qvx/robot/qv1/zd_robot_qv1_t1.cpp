#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t1.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t2.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t3.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_head_qv1_t2.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t1.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t2.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t3.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/core/joint_layout.hpp"
#include "velmora_qvx/task/encoder_home.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_install.hpp"
#include "velmora_qvx/tools/load_sensor_offset.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_qvx::robot::qv1 {

using namespace velmora_core;
namespace alg = velmora_qvx::algorithm::qv1;

namespace {

using sdk::joint_layout::kHead;
using sdk::joint_layout::kLeftAnkle;
using sdk::joint_layout::kLeftWrist;
using sdk::joint_layout::kRightAnkle;
using sdk::joint_layout::kRightWrist;

// ---- Solvers seen from the robot's slots ---------------------------------------------------

// How an actuator's rate and torque, as a solver hands them over, meet the actuator's own: one
// factor (+1 or -1) per actuator slot for its rate and one for its torque, used both ways (a
// sign undoes itself). The robot, its records and its devices count an actuator's rate and
// torque the way its angle counts, so that the rate is the angle's derivative and rate times
// torque the power it gives.
struct ActuatorCounting {
  std::array<double, 2> velocity;
  std::array<double, 2> torque;
};

// The ankle and wrist solvers already give their actuators' rates and torques so.
constexpr ActuatorCounting kCountedAsSolved{{1.0, 1.0}, {1.0, 1.0}};

// The neck's solver keeps results of its own, on which its fitted network and every neck
// position rely: of its actuators' angles it negates the l one (the side-1 crank's negated, the
// side-2 crank's as it is), of their rates the r one, of their torques neither, and its forward
// takes rates and torques back in that form. Counted as the angles count, both rates are the
// solver's negated, the l torque is the solver's negated and the r torque the solver's.
constexpr ActuatorCounting kNeckCountedAsItsAngles{{-1.0, -1.0}, {-1.0, 1.0}};

// Every solver is the linkage engine with a variant's table, and the robot's slots are the
// engine's interface slots (ankle and neck pitch, roll; wrist roll, pitch; actuators upper and
// lower, or l and r): the robot calls the engine itself, with no record of the solver's names in
// between, its actuators' rates and torques counted by `counting` on the way in and out.
// `Solver` owns the table the engine reads.
template <class Solver>
class EnginePair : public LinkagePair {
 public:
  EnginePair(std::unique_ptr<Solver> s, const ActuatorCounting& counting)
      : s_(std::move(s)), engine_(&s_->linkage()), counting_(&counting) {}
  PairValues forward(const PairValues& a) const override {
    return slots(engine_->forward(engine_actuators(a)));
  }
  PairValues inverse(const PairValues& j) const override {
    return actuator_slots(engine_->inverse({j.position, j.velocity, j.torque}));
  }
  // The engine computes in radians: the measured pose stays in radians until the rates and
  // torques are mapped at it.
  PairValues forward_measured(const PairValues& a) override {
    alg::EnginePose pose;
    const alg::JointValues j = engine_->forward(engine_actuators(a), &pose);
    measured_pose_ = pose;
    return slots(j);
  }
  PairValues inverse_at_measured(const PairValues& measured, PairValues j) const override {
    if (!measured_pose_) return LinkagePair::inverse_at_measured(measured, j);
    return actuator_slots(engine_->inverse_at(*measured_pose_, {{}, j.velocity, j.torque}));
  }
  std::optional<std::array<double, 2>> inverse_position(
      const std::array<double, 2>& position) const override {
    return engine_->inverse_position(position);
  }

 private:
  static PairValues slots(const alg::JointValues& j) {
    return {j.position_deg, j.velocity_deg_s, j.torque_nm};
  }
  // Called every tick: no allocation, no blocking, no I/O.
  PairValues actuator_slots(const alg::ActuatorValues& a) const {
    PairValues v{a.position_deg, a.velocity_deg_s, a.torque_nm};
    for (std::size_t k = 0; k < 2; ++k) {
      v.velocity[k] *= counting_->velocity[k];
      v.torque[k] *= counting_->torque[k];
    }
    return v;
  }
  // Called every tick: no allocation, no blocking, no I/O.
  alg::ActuatorValues engine_actuators(const PairValues& a) const {
    alg::ActuatorValues v{a.position, a.velocity, a.torque};
    for (std::size_t k = 0; k < 2; ++k) {
      v.velocity_deg_s[k] *= counting_->velocity[k];
      v.torque_nm[k] *= counting_->torque[k];
    }
    return v;
  }

  std::unique_ptr<Solver> s_;
  const alg::ParallelLinkage* engine_;
  const ActuatorCounting* counting_;
  std::optional<alg::EnginePose> measured_pose_;
};

template <class Solver, class... Args>
std::shared_ptr<LinkagePair> engine_pair(const ActuatorCounting& counting, Args&&... args) {
  return std::make_shared<EnginePair<Solver>>(std::make_unique<Solver>(std::forward<Args>(args)...),
                                              counting);
}

}  // namespace

// ---- Linkage reach ---------------------------------------------------------------------------

std::optional<std::array<double, 2>> LinkagePair::inverse_position(
    const std::array<double, 2>& position) const {
  try {
    return inverse({position, {}, {}}).position;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

bool within(double x, double lower, double upper) {
  return lower > upper || (x >= lower && x <= upper);
}

double clipped(double x, double lower, double upper) {
  return lower > upper ? x : std::clamp(x, lower, upper);
}

}  // namespace

bool reaches(const LinkagePair& pair, const LinkageReach& reach,
             const std::array<double, 2>& position) {
  for (std::size_t k = 0; k < 2; ++k) {
    if (!std::isfinite(position[k]) || !within(position[k], reach.lower[k], reach.upper[k])) {
      return false;
    }
  }
  const auto actuators = pair.inverse_position(position);
  if (!actuators) return false;
  for (std::size_t k = 0; k < 2; ++k) {
    if (!std::isfinite((*actuators)[k]) ||
        !within((*actuators)[k], reach.actuator_lower[k], reach.actuator_upper[k])) {
      return false;
    }
  }
  return true;
}

std::array<double, 2> bound_to_reach(const LinkagePair& pair, const LinkageReach& reach,
                                     const std::array<double, 2>& target) {
  if (reaches(pair, reach, target)) return target;
  const std::array<double, 2> clip{clipped(target[0], reach.lower[0], reach.upper[0]),
                                   clipped(target[1], reach.lower[1], reach.upper[1])};
  if (reaches(pair, reach, clip)) return clip;
  const std::array<double, 2> neutral{clipped(0.0, reach.lower[0], reach.upper[0]),
                                      clipped(0.0, reach.lower[1], reach.upper[1])};
  const auto along = [&](double s) {
    return std::array<double, 2>{neutral[0] + s * (clip[0] - neutral[0]),
                                 neutral[1] + s * (clip[1] - neutral[1])};
  };
  if (!reaches(pair, reach, neutral)) return clip;
  // The neutral pose reaches and the clipped target does not: the edge lies between.
  double in = 0.0, out = 1.0;
  for (int step = 0; step < kReachBisectionSteps; ++step) {
    const double mid = 0.5 * (in + out);
    (reaches(pair, reach, along(mid)) ? in : out) = mid;
  }
  return along(in);
}

namespace {

// ---- Revision tables -----------------------------------------------------------------------

using T = ActuatorZDVDRType;
constexpr std::array<ActuatorRow, kNumberOfJoints> kActuators{{
    {"192.168.137.70", T::VDR_TYPE_74D215},  {"192.168.137.71", T::VDR_TYPE_57D394},
    {"192.168.137.72", T::VDR_TYPE_96H2K},   {"192.168.137.73", T::VDR_TYPE_96H2K},
    {"192.168.137.74", T::VDR_TYPE_27R59K},  {"192.168.137.75", T::VDR_TYPE_27R59K},
    {"192.168.137.50", T::VDR_TYPE_74D215},  {"192.168.137.51", T::VDR_TYPE_57D394},
    {"192.168.137.52", T::VDR_TYPE_96H2K},   {"192.168.137.53", T::VDR_TYPE_96H2K},
    {"192.168.137.54", T::VDR_TYPE_27R59K},  {"192.168.137.55", T::VDR_TYPE_27R59K},
    {"192.168.137.90", T::VDR_TYPE_57D394},  {"192.168.137.91", T::VDR_TYPE_57D394},
    {"192.168.137.92", T::VDR_TYPE_57D394},  {"192.168.137.93", T::VDR_TYPE_19D664},
    {"192.168.137.94", T::VDR_TYPE_19D664},  {"192.168.137.95", T::VDR_TYPE_19D664},
    {"192.168.137.10", T::VDR_TYPE_38D507},  {"192.168.137.11", T::VDR_TYPE_38D507},
    {"192.168.137.12", T::VDR_TYPE_38N4460}, {"192.168.137.13", T::VDR_TYPE_38N4460},
    {"192.168.137.14", T::VDR_TYPE_38N4460}, {"192.168.137.15", T::VDR_TYPE_19D664},
    {"192.168.137.16", T::VDR_TYPE_19D664},  {"192.168.137.30", T::VDR_TYPE_38D507},
    {"192.168.137.31", T::VDR_TYPE_38D507},  {"192.168.137.32", T::VDR_TYPE_38N4460},
    {"192.168.137.33", T::VDR_TYPE_38N4460}, {"192.168.137.34", T::VDR_TYPE_38N4460},
    {"192.168.137.35", T::VDR_TYPE_19D664},  {"192.168.137.36", T::VDR_TYPE_19D664},
}};

constexpr std::array<EncoderRow, 15> kEncodersT1{{
    {0, "192.168.137.170", 1.0, 2.0},
    {1, "192.168.137.171", 1.0, 2.77},
    {2, "192.168.137.172", -1.0, 2.514},
    {3, "192.168.137.173", 1.0, 1.0},
    {4, "192.168.137.174", 1.0, 1.0},
    {5, "192.168.137.175", 1.0, 1.0},
    {6, "192.168.137.150", 1.0, 2.0},
    {7, "192.168.137.151", 1.0, 2.77},
    {8, "192.168.137.152", 1.0, 2.514},
    {9, "192.168.137.153", -1.0, 1.0},
    {10, "192.168.137.154", -1.0, 1.0},
    {11, "192.168.137.155", 1.0, 1.0},
    {12, "192.168.137.190", 1.0, 4.08},
    {13, "192.168.137.191", 1.0, 1.0},
    {14, "192.168.137.192", 1.0, 1.0},
}};

// T2: the left ankle roll's encoder turns the other way.
constexpr std::array<EncoderRow, 15> kEncodersT2 = [] {
  auto rows = kEncodersT1;
  rows[5].direction = -1.0;
  return rows;
}();

// T3: encoders on the ankle linkages only, addresses from the configuration.
constexpr std::array<EncoderRow, 4> kEncodersT3{{
    {4, "", 1.0, 1.0},
    {5, "", -1.0, 1.0},
    {10, "", -1.0, 1.0},
    {11, "", 1.0, 1.0},
}};

constexpr JointChangeRow kHipRollV2Left{0, -1.0, -0.09, 0.79, 29.0, 0.99715523, 0.07590791};
constexpr JointChangeRow kHipRollV2Right{6, -1.0, -0.09, 0.79, 29.0, 0.99715523, 0.07590791};
constexpr std::array<JointChangeRow, 2> kChangesT1V2{{kHipRollV2Left, kHipRollV2Right}};
constexpr std::array<JointChangeRow, 6> kChangesT1V3{{
    kHipRollV2Left,
    {2, 1.0, -1.75, 0.7, 14.0, 0.53030303, 0.12818166},
    {3, -1.0, -0.09, 1.92, 14.0, 0.53030303, 0.12818166},
    kHipRollV2Right,
    {8, -1.0, -1.75, 0.7, 14.0, 0.53030303, 0.12818166},
    {9, 1.0, -0.09, 1.92, 14.0, 0.53030303, 0.12818166},
}};

constexpr std::string_view kAnkleModeWarningT1 =
    "RobotVI1V2 parallel ankle can not have different control mode for parallel joints";
constexpr std::string_view kAnkleModeWarningT2 =
    "RobotVI1V2 parallel ankle: can not have different control mode for parallel joints";
constexpr std::string_view kWristModeWarning =
    "RobotVI1V2 parallel wrist can not have different control mode for parallel joints";
constexpr std::string_view kNeckModeWarning =
    "RobotVI1V2 parallel neck can not have different control mode for parallel joints";
constexpr std::string_view kSwitchInfo = "calculate error, switch back to TASK_SERVO_OFF";

constexpr Qv1Revision kT1{"T1",
                          kActuators,
                          kEncodersT1,
                          true,
                          SolverVariant::T1,
                          SolverVariant::T1,
                          std::nullopt,
                          ImuMount::T1,
                          OffsetSource::STORED_OR_DEFAULT,
                          true,
                          0.1,
                          0.01,
                          {},
                          kAnkleModeWarningT1};

// T1V2 and T1V3 are T1 with joint rows set anew.
constexpr Qv1Revision t1_with_changes(std::string_view mechanism,
                                      std::span<const JointChangeRow> changes) {
  Qv1Revision r = kT1;
  r.mechanism = mechanism;
  r.joint_changes = changes;
  return r;
}
constexpr Qv1Revision kT1V2 = t1_with_changes("T1V2", kChangesT1V2);
constexpr Qv1Revision kT1V3 = t1_with_changes("T1V3", kChangesT1V3);

// T2: its own solvers and encoder directions, a neck, the second IMU mounting; encoders read
// actuators (not ankle pitch and roll), with a short first pause.
constexpr Qv1Revision kT2 = [] {
  Qv1Revision r = kT1;
  r.mechanism = "T2";
  r.encoders = kEncodersT2;
  r.ankle = r.wrist = SolverVariant::T2;
  r.neck = SolverVariant::T2;
  r.imu_mount = ImuMount::T2;
  r.ankle_offsets_through_linkage = false;
  r.first_read_pause_s = 0.01;
  r.ankle_mode_warning = kAnkleModeWarningT2;
  return r;
}();

// T3: T2 without the neck, with its own solvers, encoders on the ankle linkages only (none left
// out by `actuator.comm_enable`) and offsets only from the data path.
constexpr Qv1Revision kT3 = [] {
  Qv1Revision r = kT2;
  r.mechanism = "T3";
  r.encoders = kEncodersT3;
  r.encoders_enabled_by_comm_enable = false;
  r.ankle = r.wrist = SolverVariant::T3;
  r.neck = std::nullopt;
  r.offsets = OffsetSource::DATA_PATH;
  return r;
}();

constexpr int kRetryMax = 5;

std::string data_path() { return task::sensor_offset_data_path().string(); }

}  // namespace

// ---- Tables and factories ------------------------------------------------------------------

const Qv1Revision& qv1_revision_t1() { return kT1; }
const Qv1Revision& qv1_revision_t1v2() { return kT1V2; }
const Qv1Revision& qv1_revision_t1v3() { return kT1V3; }
const Qv1Revision& qv1_revision_t2() { return kT2; }
const Qv1Revision& qv1_revision_t3() { return kT3; }

const Qv1Revision* qv1_revision(std::string_view mechanism) {
  for (const Qv1Revision* r : {&kT1, &kT1V2, &kT1V3, &kT2, &kT3}) {
    if (r->mechanism == mechanism) return r;
  }
  return nullptr;
}

std::string qv1_description(const Qv1Revision& revision) {
  return "QV1" + std::string(revision.mechanism);
}

std::vector<std::string> qv1_description_joints(const Qv1Revision& revision) {
  return qv1_description_joints(revision.mechanism == "T2" || revision.mechanism == "T3");
}

Qv1JointLimits qv1_joint_limits(const Qv1Revision& revision) {
  const JointLimits described =
      description_joint_limits(qv1_description(revision), qv1_description_joints(revision),
                               static_cast<std::size_t>(kNumberOfJoints));
  Qv1JointLimits limits{};
  std::copy(described.effort_nm.begin(), described.effort_nm.end(), limits.urdf_effort_nm.begin());
  std::copy(described.velocity_deg_s.begin(), described.velocity_deg_s.end(),
            limits.urdf_velocity_deg_s.begin());
  limits.effort_nm = limits.urdf_effort_nm;
  limits.velocity_deg_s = limits.urdf_velocity_deg_s;
  // The torque and rate maps of a linkage are linear at a pose: each actuator's largest torque
  // (or speed) for the pair's limits is at one of the four corners of the limits' box.
  const auto pair = [&](LinkageKind kind, SolverVariant variant, std::string_view side,
                        sdk::joint_layout::LinkageSlots slots) {
    const std::size_t a = slots.first, b = slots.second;
    const auto solver = make_linkage_pair(kind, variant, side);
    const auto at_corners = [&](const std::array<double, kNumberOfJoints>& joint_limit,
                                std::array<double, kNumberOfJoints>& actuator_limit,
                                std::array<double, 2> PairValues::*quantity) {
      if (!std::isfinite(joint_limit[a]) || !std::isfinite(joint_limit[b])) {
        actuator_limit[a] = actuator_limit[b] = std::numeric_limits<double>::infinity();
        return;
      }
      actuator_limit[a] = actuator_limit[b] = 0.0;
      for (const double sa : {-1.0, 1.0}) {
        for (const double sb : {-1.0, 1.0}) {
          PairValues joints;
          joints.*quantity = {sa * joint_limit[a], sb * joint_limit[b]};
          const PairValues actuators = solver->inverse(joints);
          actuator_limit[a] = std::max(actuator_limit[a], std::abs((actuators.*quantity)[0]));
          actuator_limit[b] = std::max(actuator_limit[b], std::abs((actuators.*quantity)[1]));
        }
      }
    };
    at_corners(limits.urdf_effort_nm, limits.effort_nm, &PairValues::torque);
    at_corners(limits.urdf_velocity_deg_s, limits.velocity_deg_s, &PairValues::velocity);
  };
  pair(LinkageKind::ANKLE, revision.ankle, "left", kLeftAnkle);
  pair(LinkageKind::ANKLE, revision.ankle, "right", kRightAnkle);
  pair(LinkageKind::WRIST, revision.wrist, "left", kLeftWrist);
  pair(LinkageKind::WRIST, revision.wrist, "right", kRightWrist);
  if (revision.neck) pair(LinkageKind::NECK, *revision.neck, "", kHead);
  return limits;
}

std::shared_ptr<LinkagePair> make_linkage_pair(LinkageKind kind, SolverVariant variant,
                                               std::string_view side) {
  switch (kind) {
    case LinkageKind::ANKLE:
      switch (variant) {
        case SolverVariant::T1:
          return engine_pair<alg::zd_parallel_ankle_qv1_t1::ParallelAnkle>(kCountedAsSolved, side);
        case SolverVariant::T2:
          return engine_pair<alg::zd_parallel_ankle_qv1_t2::ParallelAnkle>(kCountedAsSolved, side);
        case SolverVariant::T3:
          return engine_pair<alg::zd_parallel_ankle_qv1_t3::ParallelAnkle>(kCountedAsSolved, side);
      }
      break;
    case LinkageKind::WRIST:
      switch (variant) {
        case SolverVariant::T1:
          return engine_pair<alg::zd_parallel_wrist_qv1_t1::ParallelWrist>(kCountedAsSolved, side);
        case SolverVariant::T2:
          return engine_pair<alg::zd_parallel_wrist_qv1_t2::ParallelWrist>(kCountedAsSolved, side);
        case SolverVariant::T3:
          return engine_pair<alg::zd_parallel_wrist_qv1_t3::ParallelWrist>(kCountedAsSolved, side);
      }
      break;
    case LinkageKind::NECK:
      if (variant == SolverVariant::T2) {
        return engine_pair<alg::zd_parallel_head_qv1_t2::ParallelHead>(kNeckCountedAsItsAngles);
      }
      break;
  }
  throw std::invalid_argument("no such linkage solver");
}

// ---- Construction --------------------------------------------------------------------------

RobotQV1T1::RobotQV1T1() : RobotQV1T1(kT1) {}
RobotQV1T1::RobotQV1T1(const Qv1Revision& revision) : revision_(&revision) {
  stages_[0] = make_stage(0, "ankle", {ANKLE_LEFT, ANKLE_RIGHT}, 2, revision.ankle_mode_warning);
  stages_[1] = make_stage(1, "wrist", {WRIST_LEFT, WRIST_RIGHT}, 2, kWristModeWarning);
  stages_[2] = make_stage(2, "neck", {NECK, NECK}, 1, kNeckModeWarning);
  stage_count_ = revision.neck ? 3 : 2;
}

FunctionResult RobotQV1T1::_init_sensor() {
  RobotQV1::_init_sensor();
  mount_simulated_imu(revision_->imu_mount == ImuMount::T1 ? &RobotQV1T1::base_imu_reading
                                                           : &RobotQV1T1::base_imu_reading_t2);
  const auto& rows = revision_->encoders;
  number_of_sensor_zd_vnc = static_cast<int>(rows.size());
  const auto params = gl_config().parameters();
  sensor_zd_vnc.assign(rows.size(), nullptr);
  indexes_of_joints_match_sensor_zd_vnc.clear();
  vnc_comm_enable.assign(rows.size(), true);

  if (revision_->encoders_enabled_by_comm_enable) {
    // Only a literal false leaves an encoder out; the list must cover every encoder.
    const YAML::Node enable = params.section("actuator").raw("comm_enable");
    if (enable && !enable.IsNull()) {
      if (!enable.IsSequence() || enable.size() < rows.size()) {
        throw RobotConfigError(fmt::format(
            "actuator.comm_enable must list at least {} entries (one per absolute encoder)",
            rows.size()));
      }
      for (std::size_t k = 0; k < rows.size(); ++k) {
        vnc_comm_enable[k] = literal_bool(enable[k]) != std::optional<bool>(false);
      }
    }
  }
  std::vector<std::optional<std::string>> configured;
  const bool from_config =
      std::any_of(rows.begin(), rows.end(), [](const EncoderRow& r) { return r.ip.empty(); });
  if (from_config) {
    const YAML::Node ips = params.section("sensor_abs_encoder").raw("ip");
    if (!ips || !ips.IsSequence() || ips.size() < rows.size()) {
      throw RobotConfigError(fmt::format(
          "sensor_abs_encoder.ip must list {} encoder addresses (null for an encoder not fitted)",
          rows.size()));
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (ips[k].IsNull()) {
        configured.emplace_back();
      } else {
        configured.emplace_back(ips[k].as<std::string>());
      }
    }
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    indexes_of_joints_match_sensor_zd_vnc.push_back(rows[k].joint);
    std::optional<std::string> ip =
        rows[k].ip.empty() ? configured[k] : std::optional<std::string>(rows[k].ip);
    if (!vnc_comm_enable[k] || !ip) continue;
    sensor_zd_vnc[k] =
        std::make_shared<SensorZDVNC>(*ip, rows[k].direction, rows[k].reduction_ratio, 0.0);
  }
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1T1::_init_actuator() {
  use_actuator_table(revision_->actuators);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1T1::_init_joint() {
  RobotQV1::_init_joint();
  parallel_ankle_left = make_linkage_pair(LinkageKind::ANKLE, revision_->ankle, "left");
  parallel_ankle_right = make_linkage_pair(LinkageKind::ANKLE, revision_->ankle, "right");
  parallel_wrist_left = make_linkage_pair(LinkageKind::WRIST, revision_->wrist, "left");
  parallel_wrist_right = make_linkage_pair(LinkageKind::WRIST, revision_->wrist, "right");
  parallel_head =
      revision_->neck ? make_linkage_pair(LinkageKind::NECK, *revision_->neck, "") : nullptr;
  converted_ = ControlRecord::zeros(kNumberOfJoints);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1T1::construct_revision() {
  RobotQV1T1::_init_task();
  // Servo on, standing and walking need a calibrated robot: uncalibrated linkage joints read
  // actuator angles as pitch and roll, and a home of zero is no home. The stands switch the
  // servos on themselves.
  require_calibration(TaskMenuRobotBase::TASK_SERVO_ON);
  require_calibration(TaskMenuQV1::TASK_STAND_CONTROL);
  require_calibration(TaskMenuQV1::TASK_STAND_PD_CONTROL);
  require_calibration(TaskMenuQV1::TASK_NOHLA_STAND);
  require_calibration(TaskMenuQV1::TASK_NOHLA_RL_WALK);
  for (const auto id : {TaskMenuQV1::TASK_LOWER_LIMB_STAND, TaskMenuQV1::TASK_LOWER_LIMB_RL_WALK,
                        TaskMenuQV1::TASK_SIMPLE_STAND, TaskMenuQV1::TASK_SIMPLE_RL_WALK}) {
    require_calibration(id);
  }

  // Optional: a robot without its estimator still runs (base state at its defaults), so a
  // failure here is reported and construction goes on.
  state_estimator.reset();
  try {
    if (gl_config().parameters().get("robot.state_estimator", false)) {
      state_estimator = std::make_shared<BaseEstimation>(control_period);
    }
  } catch (const std::exception& e) {
    Logger::instance().print_warning("base state estimator not built:", e.what());
  }

  for (const auto& row : revision_->joint_changes) {
    JointRotary& j = *joints.at(row.joint);
    j.direction = row.direction;
    j.home_position = degrees(0.0);
    j.min_position = degrees(row.min_position_rad);
    j.max_position = degrees(row.max_position_rad);
    j.reduction_ratio = row.reduction_ratio;
    j.kinematic_reduction_ratio = 1;
    j.kinetic_reduction_ratio = 1.0 * row.reduction_ratio;
    j.set_target_position_control_kp(row.position_kp);
    j.set_target_velocity_control_kp(row.velocity_kp);
    j.set_target_velocity_control_ki(0);
  }
  return FunctionResult::SUCCESS;
}

void RobotQV1T1::_init_joint_limits() {
  RobotQV1::_init_joint_limits();
  const Qv1JointLimits limits = qv1_joint_limits(*revision_);
  description.effort_limit.assign(limits.effort_nm.begin(), limits.effort_nm.end());
  description.velocity_limit.assign(limits.velocity_deg_s.begin(), limits.velocity_deg_s.end());
  urdf_effort_limit_ = limits.urdf_effort_nm;
  urdf_velocity_limit_ = limits.urdf_velocity_deg_s;
}

FunctionResult RobotQV1T1::_init_task() {
  task_shortcuts["triangle"] = TaskMenuQV1::TASK_NOHLA_RL_WALK;
  task_shortcuts["circle"] = TaskMenuQV1::TASK_NOHLA_STAND;
  install_tasks(Qv1TaskSet::T1);
  task::qv1::install_qv1_t1_tasks(*this);
  // The walking configuration: the nohla tasks always; the lower-limb or simple configuration
  // adds its own stand and walking tasks and takes the two shortcuts.
  const std::string configuration =
      gl_config().parameters().get("robot.walking_configuration", "nohla");
  if (configuration == "lower_limb" || configuration == "simple") {
    const bool lower = configuration == "lower_limb";
    task::qv1::install_qv1_subset_tasks(*this, lower ? task::qv1::Qv1SubsetConfiguration::LOWER_LIMB
                                                     : task::qv1::Qv1SubsetConfiguration::SIMPLE);
    task_shortcuts["circle"] =
        lower ? TaskMenuQV1::TASK_LOWER_LIMB_STAND : TaskMenuQV1::TASK_SIMPLE_STAND;
    task_shortcuts["triangle"] =
        lower ? TaskMenuQV1::TASK_LOWER_LIMB_RL_WALK : TaskMenuQV1::TASK_SIMPLE_RL_WALK;
  } else if (configuration != "nohla") {
    throw RobotConfigError(fmt::format(
        "robot.walking_configuration must be \"nohla\", \"lower_limb\" or \"simple\", got \"{}\"",
        base::log_text(configuration)));
  }
  return FunctionResult::SUCCESS;
}

void RobotQV1T1::require_calibration(TaskId id) {
  auto entry = find_task(id);
  if (!entry) return;
  TaskEntry guarded = *entry;
  guarded.task_function = [this, id, tick = entry->task_function]() {
    if (flag_calibration != FlagState::SET) {
      Logger::instance().print_error(fmt::format(
          "{} refused: the robot has no home calibration (store it with {}, then restart)",
          task_id_text(id), kHowToSetHome));
      task_command = TaskMenuRobotBase::TASK_NONE;
      return FunctionResult::FAIL;
    }
    return tick();
  };
  add_task(std::move(guarded));
}

// ---- Linkage sides -------------------------------------------------------------------------

namespace {
constexpr std::string_view kAnkleLeftError =
    "control_loop_set_control() self.parallel_ankle_left.inverse error: ";
constexpr std::string_view kAnkleRightError =
    "control_loop_set_control() self.parallel_ankle_right.inverse error ";
constexpr std::string_view kWristLeftError =
    "control_loop_set_control() self.parallel_wrist_left.inverse error: ";
constexpr std::string_view kWristRightError =
    "control_loop_set_control() self.parallel_wrist_right.inverse error: ";
constexpr std::string_view kHeadError =
    "control_loop_set_control() self.parallel_head.inverse error: ";
}  // namespace

struct RobotQV1T1::SideRow {
  std::shared_ptr<LinkagePair> RobotQV1T1::*solver;  // the member, so a replaced solver is used
  sdk::joint_layout::LinkageSlots slots;
  std::string_view forward_name;
  std::string_view inverse_error;
  std::string_view kinetic_info;  // said before servo off when a torque conversion fails
};

const RobotQV1T1::SideRow& RobotQV1T1::side_row(Side side) {
  static constexpr std::array<SideRow, kSides> kTable{{
      {&RobotQV1T1::parallel_ankle_left, kLeftAnkle, "parallel_ankle_left", kAnkleLeftError,
       kSwitchInfo},
      {&RobotQV1T1::parallel_ankle_right, kRightAnkle, "parallel_ankle_right", kAnkleRightError,
       kSwitchInfo},
      {&RobotQV1T1::parallel_wrist_left, kLeftWrist, "parallel_wrist_left", kWristLeftError,
       kSwitchInfo},
      {&RobotQV1T1::parallel_wrist_right, kRightWrist, "parallel_wrist_right", kWristRightError,
       "calculate error, switch back to TASK_SERVER_OFF"},
      {&RobotQV1T1::parallel_head, kHead, "parallel_head", kHeadError, kSwitchInfo},
  }};
  return kTable[side];
}

// ---- Linkage inverse conversions -----------------------------------------------------------

void RobotQV1T1::request_servo_off(std::string_view info) {
  Logger::instance().print_info(std::string(info));
  set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF);
}

std::array<double, 2> RobotQV1T1::convert_side(Side side, Quantity q, double first, double second) {
  const SideRow& row = side_row(side);
  const auto [slot_a, slot_b] = row.slots;
  base::LogRateLimit& spell = inverse_spells_[side];
  const auto solve = [&]() -> std::array<double, 2> {
    const auto& solver = this->*row.solver;
    if (!solver) throw std::runtime_error("no solver");
    PairValues joints;
    if (q == Quantity::POSITION) {
      if (const auto held = measured_preimage(side, first, second)) return *held;
      joints.position = {first, second};
    } else {
      // Rates and torques map through the linkage at the pose measured this tick: the one its
      // forward conversion gave, else (uncalibrated) what URDF space holds.
      (q == Quantity::VELOCITY ? joints.velocity : joints.torque) = {first, second};
      if (forward_good_[side] && flag_calibration == FlagState::SET) {
        const PairValues actuators = solver->inverse_at_measured(last_forward_[side], joints);
        return q == Quantity::VELOCITY ? actuators.velocity : actuators.torque;
      }
      joints.position = {joint_urdf_group_measured_position[slot_a],
                         joint_urdf_group_measured_position[slot_b]};
    }
    const PairValues actuators = solver->inverse(joints);
    return q == Quantity::POSITION   ? actuators.position
           : q == Quantity::VELOCITY ? actuators.velocity
                                     : actuators.torque;
  };
  try {
    const std::array<double, 2> actuators = solve();
    if (spell.spell_failures() != 0) {
      if (const auto n = spell.succeeded(base::LogRateLimit::Clock::now())) {
        Logger::instance().print_info(
            fmt::format("{}.inverse solves again, {} failures before", row.forward_name, n));
      }
    }
    return actuators;
  } catch (const std::exception& e) {
    // Servo off is asked for at every failure; a target that stays out of reach (a client's
    // record is held from tick to tick) is said when its spell starts and when it ends, not
    // every tick.
    if (spell.failed(base::LogRateLimit::Clock::now())) {
      Logger::instance().print_warning(std::string(row.inverse_error) + base::log_text(e.what()) +
                                       fmt::format(" (target {:.6g}, {:.6g})", first, second));
      Logger::instance().print_info(
          std::string(q == Quantity::KINETIC ? row.kinetic_info : kSwitchInfo));
    }
    const auto& measured = q == Quantity::POSITION   ? joint_group_measured_position
                           : q == Quantity::VELOCITY ? joint_group_measured_velocity
                                                     : joint_group_measured_kinetic;
    conversion_failed_ = true;
    set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF);
    return {measured[slot_a], measured[slot_b]};
  }
}

std::array<double, 4> RobotQV1T1::convert_sides(Side left, Side right, Quantity q,
                                                const std::array<double, 4>& slots) {
  const auto l = convert_side(left, q, slots[0], slots[1]);
  const auto r = convert_side(right, q, slots[2], slots[3]);
  return {l[0], l[1], r[0], r[1]};
}

std::optional<std::array<double, 2>> RobotQV1T1::measured_preimage(Side k, double first,
                                                                   double second) {
  // Only the very pose that was reported: any other target goes through the inverse.
  const std::array<double, 2> pose{first, second};
  auto& held = held_pose_[k];
  if (held && held->pose == pose) return held->actuators;
  if (forward_good_[k] && last_forward_[k].position == pose) {
    held = HeldPose{pose, last_forward_actuators_[k]};
    return held->actuators;
  }
  return std::nullopt;
}

// The ankle arguments are in slot order; the wrist's first slot is its roll, so its (pitch,
// roll) arguments swap into the slots, and the results come back as (upper = the wrist's first
// slot, lower = its second).
std::array<double, 4> RobotQV1T1::_calculate_parallel_ankle_inverse_position(double left_pitch,
                                                                             double left_roll,
                                                                             double right_pitch,
                                                                             double right_roll) {
  return convert_sides(ANKLE_LEFT, ANKLE_RIGHT, Quantity::POSITION,
                       {left_pitch, left_roll, right_pitch, right_roll});
}
std::array<double, 4> RobotQV1T1::_calculate_parallel_ankle_inverse_velocity(double left_pitch,
                                                                             double left_roll,
                                                                             double right_pitch,
                                                                             double right_roll) {
  return convert_sides(ANKLE_LEFT, ANKLE_RIGHT, Quantity::VELOCITY,
                       {left_pitch, left_roll, right_pitch, right_roll});
}
std::array<double, 4> RobotQV1T1::_calculate_parallel_ankle_inverse_kinetic(double left_pitch,
                                                                            double left_roll,
                                                                            double right_pitch,
                                                                            double right_roll) {
  return convert_sides(ANKLE_LEFT, ANKLE_RIGHT, Quantity::KINETIC,
                       {left_pitch, left_roll, right_pitch, right_roll});
}
std::array<double, 4> RobotQV1T1::_calculate_parallel_wrist_inverse_position(double left_pitch,
                                                                             double left_roll,
                                                                             double right_pitch,
                                                                             double right_roll) {
  return convert_sides(WRIST_LEFT, WRIST_RIGHT, Quantity::POSITION,
                       {left_roll, left_pitch, right_roll, right_pitch});
}
std::array<double, 4> RobotQV1T1::_calculate_parallel_wrist_inverse_velocity(double left_pitch,
                                                                             double left_roll,
                                                                             double right_pitch,
                                                                             double right_roll) {
  return convert_sides(WRIST_LEFT, WRIST_RIGHT, Quantity::VELOCITY,
                       {left_roll, left_pitch, right_roll, right_pitch});
}
std::array<double, 4> RobotQV1T1::_calculate_parallel_wrist_inverse_kinetic(double left_pitch,
                                                                            double left_roll,
                                                                            double right_pitch,
                                                                            double right_roll) {
  return convert_sides(WRIST_LEFT, WRIST_RIGHT, Quantity::KINETIC,
                       {left_roll, left_pitch, right_roll, right_pitch});
}

std::array<double, 2> RobotQV1T1::_calculate_parallel_head_inverse_position(double pitch,
                                                                            double roll) {
  return convert_side(NECK, Quantity::POSITION, pitch, roll);
}
std::array<double, 2> RobotQV1T1::_calculate_parallel_head_inverse_velocity(double pitch,
                                                                            double roll) {
  return convert_side(NECK, Quantity::VELOCITY, pitch, roll);
}
std::array<double, 2> RobotQV1T1::_calculate_parallel_head_inverse_kinetic(double pitch,
                                                                           double roll) {
  return convert_side(NECK, Quantity::KINETIC, pitch, roll);
}

// ---- Control output ------------------------------------------------------------------------

namespace {

// How a stage's joints are driven together, by their modes.
enum class StageModes {
  POSITION,  // each position-like, in any mix
  VELOCITY,
  KINETIC,
  CURRENT,
  KEPT,   // each NONE or OTHER: nothing to convert, each keeps its command
  SPLIT,  // any other mix: no one conversion fits them all
};

template <class ModeOf>
StageModes stage_modes(std::span<const std::size_t> joints, ModeOf mode_of) {
  const auto all = [&](auto pred) {
    return std::all_of(joints.begin(), joints.end(),
                       [&](std::size_t j) { return pred(mode_of(j)); });
  };
  const auto is = [](auto... ms) { return [=](int v) { return ((v == value_of(ms)) || ...); }; };
  if (all(position_like)) return StageModes::POSITION;
  if (all(is(JointControlMode::VELOCITY))) return StageModes::VELOCITY;
  if (all(is(JointControlMode::KINETIC))) return StageModes::KINETIC;
  if (all(is(JointControlMode::CURRENT))) return StageModes::CURRENT;
  if (all(is(JointControlMode::NONE, JointControlMode::OTHER))) return StageModes::KEPT;
  return StageModes::SPLIT;
}

}  // namespace

RobotQV1T1::Stage RobotQV1T1::make_stage(std::size_t index, std::string_view name,
                                         std::array<Side, 2> sides, std::size_t count,
                                         std::string_view mode_warning) {
  Stage stage{index, name, sides, count, mode_warning, {}};
  for (std::size_t s = 0; s < count; ++s) {
    stage.slots[2 * s] = side_row(sides[s]).slots.first;
    stage.slots[2 * s + 1] = side_row(sides[s]).slots.second;
  }
  return stage;
}

std::optional<std::string> RobotQV1T1::control_modes_conflict(std::span<const int> modes) const {
  if (modes.size() < static_cast<std::size_t>(kNumberOfJoints)) return std::nullopt;
  for (const Stage& stage : stages()) {
    const auto mode_of = [&](std::size_t i) { return modes[i]; };
    if (stage_modes(stage.joints(), mode_of) != StageModes::SPLIT) continue;
    std::vector<int> given;
    for (const std::size_t i : stage.joints()) given.push_back(modes[i]);
    return fmt::format(
        "the {} linkage joints {} cannot be driven in modes {} together: they must all be "
        "position-like (POSITION, PD), all VELOCITY, all EFFORT, all CURRENT, or all NONE or "
        "OTHER",
        stage.name, fmt::join(stage.joints(), ", "), fmt::join(given, ", "));
  }
  return std::nullopt;
}

void RobotQV1T1::keep_stage(const Stage& stage) {
  // No conversion fits, and pitch and roll sent to the actuators as they are would drive them
  // to wrong angles, speeds or torques: the stage's joints take nothing from this record, so
  // each actuator goes on with the last command it was given (a PD or position hold keeps
  // holding where it was told, stiff, instead of giving way under its load).
  if (mode_spells_[stage.index].failed(base::LogRateLimit::Clock::now())) {
    Logger::instance().print_warning(std::string(stage.mode_warning));
  }
  for (const std::size_t j : stage.joints()) {
    converted_.control_mode[j] = value_of(JointControlMode::NONE);
  }
}

bool RobotQV1T1::run_stage(const Stage& stage, const ControlRecord& record) {
  const auto mode_of = [&](std::size_t j) { return record.control_mode[j]; };
  const StageModes modes = stage_modes(stage.joints(), mode_of);
  if (modes == StageModes::KEPT || modes == StageModes::SPLIT) {
    keep_stage(stage);
    return true;
  }
  base::LogRateLimit& spell = mode_spells_[stage.index];
  if (spell.spell_failures() != 0) {
    if (const auto n = spell.succeeded(base::LogRateLimit::Clock::now())) {
      Logger::instance().print_info(fmt::format(
          "parallel {} converted again, {} ticks kept their last command before", stage.name, n));
    }
  }
  if (modes == StageModes::CURRENT) return true;  // currents are the actuators' own
  const Quantity quantity = modes == StageModes::POSITION   ? Quantity::POSITION
                            : modes == StageModes::VELOCITY ? Quantity::VELOCITY
                                                            : Quantity::KINETIC;
  std::vector<double>& values = quantity == Quantity::POSITION   ? converted_.position
                                : quantity == Quantity::VELOCITY ? converted_.velocity
                                                                 : converted_.effort;
  // A speed or torque is bounded where the client meant it, at each joint, before the linkage
  // shares it out: one joint's pair of actuators could otherwise put both their torques into it.
  if (quantity != Quantity::POSITION) {
    const auto& limit = quantity == Quantity::VELOCITY ? urdf_velocity_limit_ : urdf_effort_limit_;
    for (const std::size_t j : stage.joints()) {
      values[j] = std::clamp(values[j], -limit[j], limit[j]);
    }
  }
  bool solved = true;
  for (std::size_t s = 0; s < stage.count; ++s) {
    const std::size_t a = stage.slots[2 * s];
    const std::size_t b = stage.slots[2 * s + 1];
    conversion_failed_ = false;
    auto r = convert_side(stage.sides[s], quantity, values[a], values[b]);
    solved &= !conversion_failed_;
    if (quantity == Quantity::POSITION) bound_pair_stiffness(a, b);
    if (quantity != Quantity::POSITION) {
      // Each actuator is rated for the pair's limits at the linkage's neutral pose; away from
      // it the conversion can ask one of them for more. Bounded on its own, that actuator would
      // turn the joints' torques (or speeds) aside, one of them past its limit: the pair is
      // scaled down together instead, keeping their direction.
      const auto& rated =
          quantity == Quantity::VELOCITY ? description.velocity_limit : description.effort_limit;
      double scale = 1.0;
      if (std::abs(r[0]) > rated[a]) scale = std::min(scale, rated[a] / std::abs(r[0]));
      if (std::abs(r[1]) > rated[b]) scale = std::min(scale, rated[b] / std::abs(r[1]));
      r[0] *= scale;
      r[1] *= scale;
    }
    values[a] = r[0];
    values[b] = r[1];
  }
  return solved;
}

void RobotQV1T1::bound_pair_stiffness(std::size_t a, std::size_t b) {
  // Each of the pair's actuators' PD laws is bounded to the stiffness its own tick holds at the
  // most it raises a damping to (device_command, which raises a damping the stiffness needs more
  // of); the pair shares the lower of the two (pair_pd_stiffness_bounds). It is not scaled down
  // in proportion: with 1e20 on the ankle pitch and the default on its roll, the roll's actuator
  // was left with about 1e-18 N·m/rad and the foot turned 0.18 rad under its weight. The bound
  // is judged at the robot's own period, which an actuator learns only when it is first driven.
  const auto pd = [&](std::size_t j) {
    return converted_.control_mode[j] == value_of(JointControlMode::PD) && joints[j] &&
           joints[j]->actuator;
  };
  const auto scale = [&](std::size_t j) {
    const JointTransmission& tr = description.transmissions[j];
    return pd(j) ? tr.kinematic_reduction_ratio * tr.kinetic_reduction_ratio : 0.0;
  };
  const auto own_bound = [&](std::size_t j) {
    if (scale(j) == 0.0) return std::numeric_limits<double>::infinity();
    ActuatorRating rating = joints[j]->actuator->rating;
    rating.control_period_s = control_period;
    return joint_pd_stiffness_limit(description.transmissions[j], rating);
  };
  const std::array<double, 2> own{own_bound(a), own_bound(b)};
  const std::array<double, 2> bound = pair_pd_stiffness_bounds(own, {scale(a), scale(b)});
  // Where its own bound is the shared one, device_command bounds the actuator itself.
  for (std::size_t k = 0; k < 2; ++k) {
    const std::size_t j = k == 0 ? a : b;
    if (scale(j) != 0.0 && bound[k] < own[k]) {
      converted_.pd_control_kp[j] = std::min(converted_.pd_control_kp[j], bound[k]);
    }
  }
}

std::vector<std::array<std::size_t, 2>> RobotQV1T1::linkage_pairs() const {
  std::vector<std::array<std::size_t, 2>> pairs;
  for (const Stage& stage : stages()) {
    for (std::size_t s = 0; s < stage.count; ++s) {
      pairs.push_back({stage.slots[2 * s], stage.slots[2 * s + 1]});
    }
  }
  return pairs;
}

std::shared_ptr<LinkagePair> RobotQV1T1::own_solver(Side side) const {
  switch (side) {
    case ANKLE_LEFT:
      return make_linkage_pair(LinkageKind::ANKLE, revision_->ankle, "left");
    case ANKLE_RIGHT:
      return make_linkage_pair(LinkageKind::ANKLE, revision_->ankle, "right");
    case WRIST_LEFT:
      return make_linkage_pair(LinkageKind::WRIST, revision_->wrist, "left");
    case WRIST_RIGHT:
      return make_linkage_pair(LinkageKind::WRIST, revision_->wrist, "right");
    case NECK:
      break;
  }
  return make_linkage_pair(LinkageKind::NECK, *revision_->neck, "");
}

LinkageReach RobotQV1T1::linkage_reach(Side side) const {
  const auto [a, b] = side_row(side).slots;
  const auto described = velmora_robot_descriptions::joint_limits(qv1_description(*revision_));
  const auto names = qv1_description_joints(*revision_);
  // Unbounded where the description or the rows say nothing.
  LinkageReach reach{{1.0, 1.0}, {-1.0, -1.0}, {1.0, 1.0}, {-1.0, -1.0}};
  const std::array<std::size_t, 2> slots{a, b};
  for (std::size_t k = 0; k < 2; ++k) {
    for (const auto& l : described) {
      if (slots[k] < names.size() && l.name == names[slots[k]]) {
        reach.lower[k] = degrees(l.lower);
        reach.upper[k] = degrees(l.upper);
      }
    }
    if (slots[k] < description.transmissions.size()) {
      reach.actuator_lower[k] = description.transmissions[slots[k]].min_position;
      reach.actuator_upper[k] = description.transmissions[slots[k]].max_position;
    }
  }
  return reach;
}

HumanoidRobot::LinkageReachBound RobotQV1T1::linkage_reach_bound() const {
  struct Bounded {
    std::shared_ptr<const LinkagePair> solver;
    std::size_t a, b;
    LinkageReach reach;
  };
  // Their inverse keeps no state, so threads may share them.
  std::vector<Bounded> pairs;
  for (const Stage& stage : stages()) {
    for (std::size_t s = 0; s < stage.count; ++s) {
      const Side side = stage.sides[s];
      const auto [a, b] = side_row(side).slots;
      pairs.push_back({own_solver(side), a, b, linkage_reach(side)});
    }
  }
  return [pairs = std::move(pairs)](std::span<double> position_deg) {
    for (const Bounded& p : pairs) {
      if (p.a >= position_deg.size() || p.b >= position_deg.size()) continue;
      const auto bounded =
          bound_to_reach(*p.solver, p.reach, {position_deg[p.a], position_deg[p.b]});
      position_deg[p.a] = bounded[0];
      position_deg[p.b] = bounded[1];
    }
  };
}

decltype(velmora_core::PdStiffnessTable::pair_jacobian) RobotQV1T1::linkage_pair_jacobian() const {
  // In linkage_pairs()' order. Their inverse keeps no state, so threads may share them.
  std::vector<std::shared_ptr<const LinkagePair>> solvers;
  for (const Stage& stage : stages()) {
    for (std::size_t s = 0; s < stage.count; ++s) solvers.push_back(own_solver(stage.sides[s]));
  }
  using Jacobian = velmora_core::PdStiffnessTable::PairJacobian;
  return [solvers = std::move(solvers)](
             std::size_t pair, const std::array<double, 2>& position) -> std::optional<Jacobian> {
    if (pair >= solvers.size()) return std::nullopt;
    // Central differences of the inverse, which takes and gives degrees: the ratio has no unit.
    constexpr double h = 1e-3;  // degrees
    Jacobian jacobian{};
    try {
      for (std::size_t axis = 0; axis < 2; ++axis) {
        PairValues plus, minus;
        for (std::size_t i = 0; i < 2; ++i) {
          plus.position[i] = minus.position[i] = position[i] * (180.0 / std::numbers::pi);
        }
        plus.position[axis] += h;
        minus.position[axis] -= h;
        const auto up = solvers[pair]->inverse(plus).position;
        const auto down = solvers[pair]->inverse(minus).position;
        for (std::size_t k = 0; k < 2; ++k) jacobian[k][axis] = (up[k] - down[k]) / (2.0 * h);
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return jacobian;
  };
}

FunctionResult RobotQV1T1::control_loop_set_control(const ControlRecord* control_dict) {
  if (!control_dict) return FunctionResult::SUCCESS;
  if (!control_record_usable(*control_dict)) return FunctionResult::FAIL;
  const ControlRecord& r = *control_dict;
  for (const int j : parallel_joint_idx) {
    for (auto field : {&ControlRecord::position, &ControlRecord::velocity, &ControlRecord::effort,
                       &ControlRecord::current, &ControlRecord::position_control_kp,
                       &ControlRecord::velocity_control_kp, &ControlRecord::velocity_control_ki,
                       &ControlRecord::pd_control_kp, &ControlRecord::pd_control_kd}) {
      (converted_.*field)[j] = (r.*field)[j];
    }
    converted_.control_mode[j] = r.control_mode[j];
  }

  bool solved = true;
  for (const Stage& stage : stages()) solved &= run_stage(stage, r);

  // Every joint gets its targets once: the linkage pairs from their converted entries, the
  // rest from the record; a side that could not be solved holds what its actuators measure,
  // and the tick is told.
  dispatch_control_record(r, converted_, parallel_joint_mask);
  return solved ? FunctionResult::SUCCESS : FunctionResult::FAIL;
}

// ---- State update --------------------------------------------------------------------------

ImuReadings RobotQV1T1::base_imu_transform(const ImuReadings& raw) {
  return imu_upright_mount_transform(raw);
}

ImuReadings RobotQV1T1::base_imu_transform_t2(const ImuReadings& raw) {
  const auto& q = raw.quat;
  const auto& a = raw.angle;
  const auto& w = raw.angular_velocity;
  const auto& f = raw.linear_acceleration;
  return {{-q[3], -q[2], -q[0], q[1]},
          {a[0] > 0 ? -(180 - a[0]) : 180 + a[0], -a[1], a[2]},
          {w[1], w[0], -w[2]},
          {f[1] * -9.81, f[0] * -9.81, -f[2] * -9.81}};
}

velmora_core::ImuReading RobotQV1T1::base_imu_reading(const velmora_core::ImuReading& aligned) {
  return imu_upright_mount_reading(aligned);
}

velmora_core::ImuReading RobotQV1T1::base_imu_reading_t2(const velmora_core::ImuReading& aligned) {
  const auto& b = aligned.quat;
  const auto& e = aligned.angle;
  const auto& w = aligned.angular_velocity;
  const auto& f = aligned.acceleration;
  velmora_core::ImuReading r;
  r.quat = {-b[2], b[3], -b[1], -b[0]};
  // A level roll reads -180, which the transform folds to +0.
  r.angle = {e[0] > 0 ? e[0] - 180 : (e[0] == 0 ? -180 : 180 + e[0]), -e[1], e[2]};
  r.angular_velocity = {w[1], w[0], -w[2]};
  r.acceleration = {f[1], f[0], -f[2]};
  return r;
}

bool RobotQV1T1::forward_side(Side k) {
  const SideRow& row = side_row(k);
  const auto [a, b] = row.slots;
  PairValues actuators{{joint_group_measured_position[a], joint_group_measured_position[b]},
                       {joint_group_measured_velocity[a], joint_group_measured_velocity[b]},
                       {joint_group_measured_kinetic[a], joint_group_measured_kinetic[b]}};
  bool solved = true;
  try {
    last_forward_[k] = (this->*row.solver)->forward_measured(actuators);
    last_forward_actuators_[k] = actuators.position;
    forward_good_[k] = true;
    forward_failing_[k] = false;
  } catch (const std::exception& e) {
    solved = false;
    // Keep the last pose the linkage gave and stop the robot, as a failed inverse does; said
    // once per failing spell, not every tick.
    if (!forward_failing_[k]) {
      forward_failing_[k] = true;
      Logger::instance().print_warning(fmt::format(
          "control_loop_update_state() self.{}.forward error: {}", row.forward_name, e.what()));
      request_servo_off(kSwitchInfo);
    }
    if (!forward_good_[k]) return solved;  // nothing better than the joint-space copy yet
  }
  const PairValues& j = last_forward_[k];
  joint_urdf_group_measured_position[a] = j.position[0];
  joint_urdf_group_measured_position[b] = j.position[1];
  joint_urdf_group_measured_velocity[a] = j.velocity[0];
  joint_urdf_group_measured_velocity[b] = j.velocity[1];
  joint_urdf_group_measured_kinetic[a] = j.torque[0];
  joint_urdf_group_measured_kinetic[b] = j.torque[1];
  return solved;
}

FunctionResult RobotQV1T1::control_loop_update_state() {
  const FunctionResult read = RobotQV1::control_loop_update_state();
  bool solved = true;
  if (flag_calibration == FlagState::SET) {
    for (const Side side : {ANKLE_LEFT, ANKLE_RIGHT, WRIST_LEFT, WRIST_RIGHT, NECK}) {
      if (this->*side_row(side).solver) solved &= forward_side(side);
    }
  }
  mount_first_imu(revision_->imu_mount == ImuMount::T1 ? &RobotQV1T1::base_imu_transform
                                                       : &RobotQV1T1::base_imu_transform_t2);
  base_xyz = {0.0, 0.0, 0.9};
  base_xyz_vel = {0.0, 0.0, 0.0};
  if (state_estimator && number_of_sensor_usb_imu > 0) run_estimator();
  return read & (solved ? FunctionResult::SUCCESS : FunctionResult::FAIL);
}

void RobotQV1T1::run_estimator() {
  const auto& a = sensor_usb_imu_group_measured_angle;
  const auto& w = sensor_usb_imu_group_measured_angular_velocity;
  const auto& f = sensor_usb_imu_group_measured_linear_acceleration;
  // The mounting transform already gives m/s²; the estimator gets it once, as it is.
  const BaseEstimationInput input{std::span(joint_urdf_group_measured_position).first(12),
                                  std::span(joint_urdf_group_measured_velocity).first(12),
                                  std::span(joint_urdf_group_measured_kinetic).first(12),
                                  {a[0], a[1], a[2]},
                                  {w[0], w[1], w[2]},
                                  {f[0], f[1], f[2]}};
  try {
    state_estimator->step(input, base_xyz, base_xyz_vel);
    estimator_failing_ = false;
  } catch (const std::exception& e) {
    base_xyz = {0.0, 0.0, 0.9};
    base_xyz_vel = {0.0, 0.0, 0.0};
    if (!estimator_failing_) {
      estimator_failing_ = true;
      Logger::instance().print_warning("base state estimation failed:", e.what());
    }
  }
}

// ---- Home calibration ----------------------------------------------------------------------

bool RobotQV1T1::read_encoders(bool warn_empty) {
  for (std::size_t k = 0; k < sensor_zd_vnc.size(); ++k) {
    if (!sensor_zd_vnc[k] && warn_empty && vnc_comm_enable[k]) {
      Logger::instance().print_warning(fmt::format("sensor_zd_vnc[{}] is None. Skipping.", k));
    }
  }
  // Five attempts for each encoder, made for all of them at once: a robot whose encoders are
  // all silent costs five request timeouts, not five per encoder.
  const auto unread = velmora_core::SensorZDVNC::upload_all(sensor_zd_vnc, kRetryMax);
  const auto failure = [this](std::size_t k) {
    return fmt::format("Upload zd_vnc fail! (absolute encoder {} did not answer {} attempts)",
                       base::log_text(sensor_zd_vnc[k]->ip, 64), kRetryMax);
  };
  for (const std::size_t k : unread) Logger::instance().print_error(failure(k));
  if (unread.empty()) return true;
  // The set home about to run reads every encoder itself and names all those without a
  // reading.
  if (gl_config().set_home_announced()) return false;
  throw CalibrationError(failure(unread.front()));
}

FunctionResult RobotQV1T1::_init_encoders() {
  auto& log = Logger::instance();
  log.print_debug("RobotQV1 prepare() read stored abs encoder calibrate value");
  // Before an announced set home the stored offsets are about to be replaced, so a file that
  // cannot serve is said and left to it: ending start-up there would leave no way to repair it.
  const bool announced = gl_config().set_home_announced();
  const auto before_set_home = [&log](const std::string& why) {
    log.print_warning(why + ": no home calibration before the set-home about to run");
  };
  bool unusable = false;
  const auto read_stored = [&](const std::string& path) -> std::optional<nlohmann::ordered_json> {
    if (!announced) return tools::read_sensor_offset_file(path);
    try {
      return tools::read_sensor_offset_file(path);
    } catch (const std::exception& e) {
      before_set_home("stored encoder offsets unusable (" + base::log_text(e.what()) + ")");
      unusable = true;
      return std::nullopt;
    }
  };
  std::optional<nlohmann::ordered_json> offsets;
  if (revision_->offsets == OffsetSource::STORED_OR_DEFAULT) {
    // The set-home task writes the data path, so that file comes first: fresh offsets win
    // over an older file in the configuration folder.
    const std::vector<std::string> candidates{data_path(),
                                              gl_config().config_dir() + "/sensor_offset.json"};
    // The earlier software's angles are an optional default: when that file is not there at
    // all, nothing is said about it (a stored file or the missing-home error follows).
    std::error_code no_legacy;
    const bool legacy = std::filesystem::exists(tools::origin_sensor_offset_file_path(), no_legacy);
    if (auto defaults = legacy ? tools::load_sensor_offset_dict() : std::nullopt) {
      log.print_debug(
          "default_sensor_offset loaded from ~/Tarvik/bin/pythonscripts/absAngle.json = \n" +
          defaults->dump(4));
      offsets = std::move(defaults);
    }
    for (const auto& path : candidates) {
      if (!std::filesystem::exists(path)) continue;
      log.print_debug("home_angle file exists: " + path);
      offsets = read_stored(path);
      if (offsets) log.print_debug("home_angle = \n" + offsets->dump(4));
      break;
    }
    if (!offsets && announced && !unusable) {
      log.print_info(
          fmt::format("no stored encoder offsets yet ({}): the set-home about to run "
                      "stores them",
                      candidates[0]));
    } else if (!offsets && !announced) {
      log.print_error(
          fmt::format("['{}', '{}'] file not exists, please store the encoder offsets "
                      "first ({})",
                      candidates[0], candidates[1], kHowToSetHome));
    }
  } else {
    const std::string path = data_path();
    if (std::filesystem::exists(path)) {
      log.print_debug("home_angle file exists");
      offsets = read_stored(path);
      if (offsets) log.print_debug("home_angle = " + offsets->dump(4));
    } else if (announced) {
      log.print_info("no stored encoder offsets yet (" + path +
                     "): the set-home about to run stores them");
    } else {
      log.print_warning(fmt::format(
          "{} file not exists, please store the encoder offsets first ({})", path, kHowToSetHome));
    }
  }
  flag_calibration = offsets ? FlagState::SET : FlagState::CLEAR;

  log.print_debug("RobotQV1 prepare() upload zd_vnc raw value");
  if (!read_encoders(true)) {
    before_set_home("absolute encoders without a reading");
    flag_calibration = FlagState::CLEAR;
    return FunctionResult::FAIL;
  }
  nlohmann::ordered_json raw = nlohmann::ordered_json::object();
  for (const auto& e : sensor_zd_vnc) {
    if (e) raw[e->id()] = std::round(e->measured_angle_raw * 1e6) / 1e6;
  }
  log.print_debug("abs_encoder_raw_value = " + raw.dump(4));

  log.print_debug("RobotQV1 prepare() setup zd_vnc offset");
  if (offsets) {
    // Every present encoder's angle is found before any is assigned: stored offsets that lack
    // one change no encoder's offset.
    for (const auto& e : sensor_zd_vnc) {
      if (!e) continue;
      const auto it = offsets->find(e->id());
      if (it != offsets->end() && it->is_number()) continue;
      const std::string why =
          "stored offsets hold no angle for absolute encoder " + base::log_text(e->id(), 64);
      if (!announced) throw CalibrationError(why);
      before_set_home(why);
      flag_calibration = FlagState::CLEAR;
      return FunctionResult::FAIL;
    }
    for (const auto& e : sensor_zd_vnc) {
      if (e) e->sensor_offset = offsets->find(e->id())->get<double>();
    }
  }
  log.print_debug("RobotQV1 prepare() upload zd_vnc calibrate value");
  read_encoders(false);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1T1::_prepare() {
  auto& log = Logger::instance();
  if (!calibrating_deploy_mode()) return FunctionResult::SUCCESS;
  joint_home_position.assign(kNumberOfJoints, 0.0);
  _init_encoders();

  std::vector<double> joint_angle_offset(kNumberOfJoints, 0.0);
  for (std::size_t k = 0; k < sensor_zd_vnc.size(); ++k) {
    if (sensor_zd_vnc[k]) {
      joint_angle_offset[indexes_of_joints_match_sensor_zd_vnc[k]] =
          sensor_zd_vnc[k]->measured_angle;
    }
  }
  log.print_debug("joint_urdf_angle_offset = \n" + rounded(joint_angle_offset, 3));

  // A home is the joint's own reading where its encoder reads zero, so the joints are read
  // against their construction homes (zero), whatever an earlier calibration in this process
  // (at start-up, before a set-home) left in them. The actuators are read before anything is
  // converted, so that a conversion that falls back to the measured actuator angles falls back
  // to real ones.
  for (const auto& joint : joints) {
    if (joint) joint->home_position = 0.0;
  }
  read_devices_twice(revision_->first_read_pause_s);
  conversion_failed_ = false;
  if (revision_->ankle_offsets_through_linkage) {
    const auto r =
        _calculate_parallel_ankle_inverse_position(joint_angle_offset[4], joint_angle_offset[5],
                                                   joint_angle_offset[10], joint_angle_offset[11]);
    joint_angle_offset[4] = r[0];
    joint_angle_offset[5] = r[1];
    joint_angle_offset[10] = r[2];
    joint_angle_offset[11] = r[3];
  }
  log.print_debug("joint_angle_offset = \n" + rounded(joint_angle_offset, 1));
  log.print_debug("joint_group_measured_position (before calibration) = \n" +
                  rounded(joint_group_measured_position, 1));
  for (int j : indexes_of_joints_match_sensor_zd_vnc) {
    joint_home_position[j] = -1 * (joint_angle_offset[j] - joint_group_measured_position[j]);
  }
  log.print_debug("joint_home_position = \n" + rounded(joint_home_position, 1));
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (joints[i]) joints[i]->home_position = joint_home_position[i];
  }
  read_devices_twice(revision_->second_read_pause_s);
  log.print_debug("joint_group_measured_position (after calibration) = \n" +
                  rounded(joint_group_measured_position, 1));

  if (conversion_failed_) {
    flag_calibration = FlagState::CLEAR;
    log.print_error(
        "the ankle encoders' angles lie outside the linkage's reach: no home calibration");
  }
  if (flag_calibration != FlagState::SET) {
    if (!conversion_failed_ && gl_config().set_home_announced()) {
      log.print_info("joint home position calibration waits for the set-home about to run");
    } else {
      log.print_error(fmt::format(
          "joint home position calibration incomplete: servo on and walking are refused until a "
          "set-home has stored the encoder offsets ({})",
          kHowToSetHome));
    }
    return FunctionResult::FAIL;
  }
  log.print_info("Finish joint home position calibration !");
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1T1::task_set_home() {
  auto& log = Logger::instance();
  for (const auto& a : actuators) {
    const auto abs_position = a->upload_abs_position();
    if (!abs_position || a->download_abs_offset(*abs_position) != FunctionResult::SUCCESS) {
      log.print_warning(a->ip, "actuator.download_abs_offset() failed");
    }
  }
  task::store_encoder_home_offsets(number_of_sensor_zd_vnc, sensor_zd_vnc);
  task_command = TaskMenuRobotBase::TASK_NONE;
  task_state = TaskMenuRobotBase::TASK_NONE;
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::robot::qv1
