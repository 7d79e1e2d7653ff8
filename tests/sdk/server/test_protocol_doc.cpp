// docs/protocol.md held against the tables the server and the robot work from: the joint tables'
// ranges (the T1's, and the T2's head) are the QV1 robot's and their limits the descriptions', the
// linkage reaches follow from the solvers and the actuators' rows, the wrist clip is the server's,
// and the chains move the joints the page names. A change to any of them fails here until the page
// says the same.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "velmora_core/control_targets.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"
#include "velmora_qvx/sdk/core/joint_layout.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace {

namespace layout = velmora_qvx::sdk::joint_layout;
using namespace velmora_qvx::robot::qv1;

constexpr double kDeg = 180.0 / std::numbers::pi;

std::string read_page() {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/docs/protocol.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The rows of the page's first table whose header line starts with `header` (the first after the
// line `after`, when given), each as its cells.
std::vector<std::vector<std::string>> table(const std::string& page, const std::string& header,
                                            const std::string& after = "") {
  std::vector<std::vector<std::string>> rows;
  const auto from = after.empty() ? 0 : page.find("\n" + after + "\n");
  if (from == std::string::npos) return rows;
  const auto at = page.find("\n" + header, from);
  if (at == std::string::npos) return rows;
  std::istringstream lines(page.substr(at + 1));
  std::string line;
  std::getline(lines, line);  // the header
  std::getline(lines, line);  // |---|
  while (std::getline(lines, line) && line.starts_with("|")) {
    std::vector<std::string> cells;
    std::istringstream parts(line.substr(1));
    std::string cell;
    while (std::getline(parts, cell, '|')) cells.push_back(trim(cell));
    rows.push_back(cells);
  }
  return rows;
}

bool linkage_slot(const Qv1Revision& revision, std::size_t j) {
  for (const auto& s :
       {layout::kLeftAnkle, layout::kRightAnkle, layout::kLeftWrist, layout::kRightWrist}) {
    if (j == s.first || j == s.second) return true;
  }
  return revision.neck && (j == layout::kHead.first || j == layout::kHead.second);
}

std::string range_text(double lo, double hi) {
  // Written with a plain "-"; -0.0 never appears in the table.
  return fmt::format("{:.1f}..{:.1f}", lo, hi);
}

// The page's rows of `revision`'s joints from `first` on, one per row: each joint's name in the
// server configuration, the range the robot clips it to (its revision's row where the revision
// sets one anew) and its description's effort and velocity limits.
void expect_joint_rows(const std::vector<std::vector<std::string>>& rows,
                       const Qv1Revision& revision, const std::string& configuration,
                       std::size_t first) {
  const Qv1JointLimits limits = qv1_joint_limits(revision);
  const auto names = YAML::LoadFile(std::string(VELMORA_SOURCE_DIR) + "/config/" +
                                    configuration)["robot_config"]["joint_names"]
                         .as<std::vector<std::string>>();
  const auto& robot_table = qv1_joint_table();
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const std::size_t j = first + row;
    ASSERT_LT(j, layout::kJoints);
    double lo = robot_table[j].min_position_rad, hi = robot_table[j].max_position_rad;
    for (const auto& change : revision.joint_changes) {
      if (change.joint == static_cast<int>(j)) {
        lo = change.min_position_rad;
        hi = change.max_position_rad;
      }
    }
    EXPECT_EQ(rows[row][0], std::to_string(j));
    EXPECT_EQ(rows[row][1], names[j]) << j;
    std::string range = range_text(lo * kDeg, hi * kDeg);
    if (linkage_slot(revision, j)) range += " (each actuator)";
    EXPECT_EQ(rows[row][3], range) << j << " " << names[j];
    ASSERT_EQ(rows[row].size(), 6u) << j;
    EXPECT_EQ(rows[row][4], fmt::format("{:g}", limits.urdf_effort_nm[j])) << names[j];
    EXPECT_EQ(rows[row][5], fmt::format("{:g}", limits.urdf_velocity_deg_s[j] / kDeg)) << names[j];
  }
}

constexpr const char* kJointTable = "| # | name | group | position range (°) |";
constexpr const char* kT2Head = "### The QV1 T2's head";

TEST(ProtocolDoc, JointTableIsTheRobotsAndTheWristClipTheServers) {
  const std::string page = read_page();
  const auto rows = table(page, kJointTable);
  ASSERT_EQ(rows.size(), layout::kJoints);
  expect_joint_rows(rows, qv1_revision_t1(), "qv1_t1_server.yaml", 0);
  const Qv1JointLimits limits = qv1_joint_limits(qv1_revision_t1());
  // What a linkage's actuators are bounded to, as the page gives it.
  const std::string actuators =
      fmt::format("(an ankle actuator {:.1f} N·m, a wrist actuator {:.1f} N·m)",
                  limits.effort_nm[4], limits.effort_nm[23]);
  EXPECT_NE(page.find(actuators), std::string::npos) << actuators;
  const auto& roll = layout::kWristBounds[0];
  const auto& pitch = layout::kWristBounds[1];
  const std::string clip = fmt::format(
      "the wrists are clipped to roll {:.0f}°..{:.0f}°, pitch "
      "{:.0f}°..{:.0f}°",
      roll.lower * kDeg, roll.upper * kDeg, pitch.lower * kDeg, pitch.upper * kDeg);
  EXPECT_NE(page.find(clip), std::string::npos) << clip;
}

// J^T J of a linkage pair at a pose (degrees), J the actuators' angles over the joints' (the
// linkage's inverse), taken by central differences.
std::array<std::array<double, 2>, 2> stiffness_factors(const LinkagePair& pair,
                                                       std::array<double, 2> pose) {
  constexpr double h = 1e-3;  // degrees
  std::array<std::array<double, 2>, 2> jacobian{};
  for (std::size_t axis = 0; axis < 2; ++axis) {
    PairValues plus, minus;
    plus.position = minus.position = pose;
    plus.position[axis] += h;
    minus.position[axis] -= h;
    const auto up = pair.inverse(plus).position;
    const auto down = pair.inverse(minus).position;
    for (std::size_t k = 0; k < 2; ++k) jacobian[k][axis] = (up[k] - down[k]) / (2.0 * h);
  }
  std::array<std::array<double, 2>, 2> product{};
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t m = 0; m < 2; ++m) {
      for (std::size_t k = 0; k < 2; ++k) product[i][m] += jacobian[k][i] * jacobian[k][m];
    }
  }
  return product;
}

// What a linkage joint's PD stiffness is, as the page gives it: each actuator takes its own joint's
// gains, so with one stiffness k on both joints the joints' stiffness is k J^T J, J the actuators'
// angles over the joints' (the linkage's inverse). The page gives its diagonal at the neutral pose,
// where the linkages have no coupling, and how fast the coupling grows as the pair's second joint
// (the ankles' roll) leaves it, per degree: what a loaded partner's error adds to a joint's effort.
TEST(ProtocolDoc, LinkageStiffnessFactorsAreTheSolvers) {
  struct Figures {
    std::string factors;  // the diagonal at the neutral pose
    double coupling;      // d(J^T J)_01 / d(second joint), per degree, the left side's
  };
  const auto figures = [](LinkageKind kind, SolverVariant variant) {
    Figures out;
    std::array<double, 2> diagonal{}, coupling{};
    for (std::size_t s = 0; s < 2; ++s) {
      const char* side = s == 0 ? "left" : "right";
      const auto pair = make_linkage_pair(kind, variant, side);
      const auto neutral = stiffness_factors(*pair, {0.0, 0.0});
      diagonal = {neutral[0][0], neutral[1][1]};
      EXPECT_NEAR(neutral[0][1], 0.0, 1e-3) << side;
      constexpr double step = 1.0;  // degrees
      coupling[s] = (stiffness_factors(*pair, {0.0, step})[0][1] -
                     stiffness_factors(*pair, {0.0, -step})[0][1]) /
                    (2.0 * step);
    }
    // The ankles' coupling has one sign on both sides; a wrist's is its mirror's negated.
    if (kind == LinkageKind::ANKLE) {
      EXPECT_NEAR(coupling[0], coupling[1], 1e-4);
    }
    out.factors = fmt::format("{:.2f} and {:.2f}", diagonal[0], diagonal[1]);
    out.coupling = coupling[0];
    return out;
  };
  using K = LinkageKind;
  using V = SolverVariant;
  const Figures ankle_t1 = figures(K::ANKLE, V::T1), ankle_t2 = figures(K::ANKLE, V::T2),
                ankle_t3 = figures(K::ANKLE, V::T3), wrist_t1 = figures(K::WRIST, V::T1),
                wrist_t2 = figures(K::WRIST, V::T2), wrist_t3 = figures(K::WRIST, V::T3),
                neck_t2 = figures(K::NECK, V::T2);
  std::string text = fmt::format(
      "on the ankles' pitch and roll {} on the T1 (T1V2, T1V3), {} on the T2, {} on the T3; on the "
      "wrists' roll and pitch {} on the T1 and T2, {} on the T3; on the T2 neck's pitch and roll "
      "{}.",
      ankle_t1.factors, ankle_t2.factors, ankle_t3.factors, wrist_t1.factors, wrist_t3.factors,
      neck_t2.factors);
  EXPECT_EQ(wrist_t1.factors, wrist_t2.factors);
  const std::string coupling = fmt::format(
      "the entry {:.4f} per degree of roll on the T1 ankles, {:.4f} on the T2's and {:.4f} on the "
      "T3's (on the wrists and the T2 neck less than 0.002 per degree)",
      ankle_t1.coupling, ankle_t2.coupling, ankle_t3.coupling);
  for (const Figures* f : {&wrist_t1, &wrist_t2, &wrist_t3, &neck_t2}) {
    EXPECT_LT(std::abs(f->coupling), 0.002) << f->factors;
  }
  // The page wraps its lines.
  std::string page = read_page();
  std::replace(page.begin(), page.end(), '\n', ' ');
  page = std::regex_replace(page, std::regex(" +"), " ");
  EXPECT_NE(page.find(text), std::string::npos) << text;
  EXPECT_NE(page.find(coupling), std::string::npos) << coupling;
}

// How far one joint of a linkage pair goes with the other at 0: the robot's solver converts the
// target, each actuator must stay within its row's range, and a wrist target is first clipped by
// the server. Scanned in steps of 0.1°, so the reach is at least what is written.
std::string reach_alone(LinkageKind kind, SolverVariant variant, layout::LinkageSlots slots,
                        std::size_t slot, std::optional<layout::WristBound> clip) {
  const auto pair = make_linkage_pair(kind, variant, "left");
  const auto& rows = qv1_joint_table();
  const std::array<std::size_t, 2> actuator_rows{slots.first, slots.second};
  const auto reach = [&](double sign) {
    double reached = 0.0;
    for (int step = 1; step <= 1800; ++step) {
      const double target = sign * 0.1 * step;
      if (clip && (target < clip->lower * kDeg || target > clip->upper * kDeg)) {
        return sign < 0 ? clip->lower * kDeg : clip->upper * kDeg;
      }
      PairValues joints;
      joints.position[slot] = target;
      std::array<double, 2> actuators{};
      try {
        actuators = pair->inverse(joints).position;
      } catch (const std::exception&) {
        break;
      }
      bool within = true;
      for (std::size_t k = 0; k < 2; ++k) {
        const auto& row = rows[actuator_rows[k]];
        within &= actuators[k] >= row.min_position_rad * kDeg &&
                  actuators[k] <= row.max_position_rad * kDeg;
      }
      if (!within) break;
      reached = target;
    }
    return reached;
  };
  const std::string lo = fmt::format("{:.1f}", reach(-1.0));
  const std::string hi = fmt::format("{:.1f}", reach(1.0));
  return lo == "-" + hi ? "±" + hi : lo + ".." + hi;
}

// The T2's head rows, in its own order (pitch, roll, yaw), and where its description ends the
// neck, which the simulated devices stop it at.
TEST(ProtocolDoc, TheT2HeadRowsAreTheRobotsAndItsDescriptions) {
  const std::string page = read_page();
  const Qv1Revision& t2 = qv1_revision_t2();
  const auto rows = table(page, kJointTable, kT2Head);
  ASSERT_EQ(rows.size(), 3u);
  expect_joint_rows(rows, t2, "qv1_t2_server.yaml", layout::kHead.first);
  const auto described = velmora_robot_descriptions::joint_limits(qv1_description(t2));
  const auto range = [&](const std::string& name) {
    const auto it = std::find_if(described.begin(), described.end(),
                                 [&](const auto& l) { return l.name == name; });
    EXPECT_NE(it, described.end()) << name;
    return it == described.end() ? std::string()
                                 : range_text(it->lower * kDeg, it->upper * kDeg) + "°";
  };
  std::string flat = page;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  const std::string ends = fmt::format(
      "The T2 description's ranges of the neck are {} for the pitch and {} for the roll",
      range("head_pitch"), range("head_roll"));
  EXPECT_NE(flat.find(ends), std::string::npos) << ends;
}

TEST(ProtocolDoc, LinkageReachFollowsFromTheSolversAndTheActuatorRanges) {
  const auto rows = table(read_page(), "| linkage joint | reaches alone (°) |");
  ASSERT_EQ(rows.size(), 3u);
  const Qv1Revision& t1 = qv1_revision_t1();
  EXPECT_EQ(rows[0][0], "ankle pitch (4, 10)");
  EXPECT_EQ(rows[0][1], reach_alone(LinkageKind::ANKLE, t1.ankle, layout::kLeftAnkle, 0, {}));
  EXPECT_EQ(rows[1][0], "wrist roll (23, 30)");
  EXPECT_EQ(rows[1][1], reach_alone(LinkageKind::WRIST, t1.wrist, layout::kLeftWrist, 0,
                                    layout::kWristBounds[0]));
  EXPECT_EQ(rows[2][0], "wrist pitch (24, 31)");
  EXPECT_EQ(rows[2][1], reach_alone(LinkageKind::WRIST, t1.wrist, layout::kLeftWrist, 1,
                                    layout::kWristBounds[1]));

  const Qv1Revision& t2 = qv1_revision_t2();
  ASSERT_TRUE(t2.neck);
  const auto neck = table(read_page(), "| linkage joint | reaches alone (°) |", kT2Head);
  ASSERT_EQ(neck.size(), 2u);
  EXPECT_EQ(neck[0][0], "neck pitch (15)");
  EXPECT_EQ(neck[0][1], reach_alone(LinkageKind::NECK, *t2.neck, layout::kHead, 0, {}));
  EXPECT_EQ(neck[1][0], "neck roll (16)");
  EXPECT_EQ(neck[1][1], reach_alone(LinkageKind::NECK, *t2.neck, layout::kHead, 1, {}));
}

// The page's targets for a linkage pair and what they become, through the bound the server puts
// a client's target through: the revision's solver, its description's ranges and its rows.
TEST(ProtocolDoc, ABoundedLinkageTargetBecomesWhatThePageSays) {
  const auto rows = table(read_page(), "| pair | target (°) | becomes (°) |");
  ASSERT_GE(rows.size(), 8u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0] + ": " + row[1]);
    ASSERT_EQ(row.size(), 3u);
    const std::smatch m = [&] {
      std::smatch found;
      static const std::regex pair(
          R"((T\d) (?:(left|right) )?(ankle|wrist|neck) \((\d+), (\d+)\))");
      EXPECT_TRUE(std::regex_match(row[0], found, pair));
      return found;
    }();
    ASSERT_EQ(m.size(), 6u);
    const Qv1Revision& revision = m[1] == "T1" ? qv1_revision_t1() : qv1_revision_t2();
    const LinkageKind kind = m[3] == "ankle"   ? LinkageKind::ANKLE
                             : m[3] == "wrist" ? LinkageKind::WRIST
                                               : LinkageKind::NECK;
    const SolverVariant variant = kind == LinkageKind::ANKLE   ? revision.ankle
                                  : kind == LinkageKind::WRIST ? revision.wrist
                                                               : *revision.neck;
    const std::array<std::size_t, 2> slots{std::stoul(m[4]), std::stoul(m[5])};
    const auto described = velmora_robot_descriptions::joint_limits(qv1_description(revision));
    const auto names = qv1_description_joints(revision);
    LinkageReach reach{};
    for (std::size_t k = 0; k < 2; ++k) {
      const auto it = std::find_if(described.begin(), described.end(),
                                   [&](const auto& l) { return l.name == names[slots[k]]; });
      ASSERT_NE(it, described.end());
      reach.lower[k] = it->lower * kDeg;
      reach.upper[k] = it->upper * kDeg;
      const auto& joint_row = qv1_joint_table()[slots[k]];
      reach.actuator_lower[k] = joint_row.min_position_rad * kDeg;
      reach.actuator_upper[k] = joint_row.max_position_rad * kDeg;
    }
    double a = 0.0, b = 0.0;
    ASSERT_EQ(std::sscanf(row[1].c_str(), "%lf, %lf", &a, &b), 2);
    const auto pair = make_linkage_pair(kind, variant, m[2].matched ? m[2].str() : "");
    const auto bounded = bound_to_reach(*pair, reach, {a, b});
    EXPECT_EQ(row[2], fmt::format("{:.1f}, {:.1f}", bounded[0], bounded[1]));
  }
}

// "12-14, 18-24" as the joint indices it names.
std::vector<std::size_t> joint_list(const std::string& text) {
  std::vector<std::size_t> out;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    part = trim(part);
    const auto dash = part.find('-');
    const std::size_t first = std::stoul(part.substr(0, dash));
    const std::size_t last = dash == std::string::npos ? first : std::stoul(part.substr(dash + 1));
    for (std::size_t j = first; j <= last; ++j) out.push_back(j);
  }
  return out;
}

// A solve for each chain, towards its frame moved a little from a pose clear of singularities,
// moves exactly the joints the page names: on the T1 (its third column) and on the T2, whose head
// joints come in another order (its fourth).
TEST(ProtocolDoc, EachChainMovesTheJointsThePageNames) {
  const auto rows = table(read_page(), "| chain | frame (its pose in `base_link`) |");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& [configuration, column] :
       {std::pair<std::string, std::size_t>{"qv1_t1_server.yaml", 2},
        std::pair<std::string, std::size_t>{"qv1_t2_server.yaml", 3}}) {
    const YAML::Node config =
        YAML::LoadFile(std::string(VELMORA_SOURCE_DIR) + "/config/" + configuration);
    velmora_qvx::sdk::Robot robot(config["robot_config"]);
    const auto names = config["robot_config"]["joint_names"].as<std::vector<std::string>>();
    std::vector<double> start(layout::kJoints, 0.05);  // within every joint's limits
    robot.set_joint_positions(names, start, false);
    for (const auto& row : rows) {
      ASSERT_GT(row.size(), column) << configuration;
      const std::string chain = row[0].substr(1, row[0].size() - 2);  // `left_arm`
      const Eigen::Matrix4d here = robot.forward_kinematics({chain}).front();
      Eigen::Matrix4d target = here;
      target.topRightCorner<3, 1>() += Eigen::Vector3d(0.02, -0.01, 0.03);
      target.topLeftCorner<3, 3>() =
          Eigen::AngleAxisd(0.1, Eigen::Vector3d(1.0, 1.0, 0.0).normalized()).toRotationMatrix() *
          here.topLeftCorner<3, 3>();
      const auto result = robot.inverse_kinematics(
          {chain}, {velmora_qvx::sdk::PoseTarget::matrix(target)}, 0.01, 50, 1e-12);
      ASSERT_FALSE(result.path.empty()) << configuration << " " << chain;
      std::vector<std::size_t> moved;
      for (std::size_t j = 0; j < layout::kJoints; ++j) {
        if (std::abs(result.path.back()[static_cast<Eigen::Index>(j)] - start[j]) > 1e-6) {
          moved.push_back(j);
        }
      }
      EXPECT_EQ(moved, joint_list(row[column])) << configuration << " " << chain;
    }
  }
}

// The maintenance queries answer only once the server's wait is out: their rows say so, with the
// wait's length, and the page's client waits longer than that for them, not its usual 10 s.
TEST(ProtocolDoc, TheMaintenanceQueriesAnswerAfterTheWaitAndTheExampleWaitsLonger) {
  const auto rows = table(read_page(), "| Key | Payload | Reply |");
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/docs/protocol_example.py");
  std::stringstream example;
  example << in.rdbuf();
  std::smatch timeout;
  const std::string text = example.str();
  ASSERT_TRUE(std::regex_search(text, timeout, std::regex(R"(\nMAINTENANCE_TIMEOUT = ([0-9.]+))")))
      << "the example names no timeout for the maintenance queries";
  for (const char* key : {"`control/set_home`", "`control/reboot`"}) {
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const auto& r) { return !r.empty() && r[0] == key; });
    ASSERT_NE(row, rows.end()) << key;
    const std::string& reply = (*row)[2];
    std::smatch wait;
    ASSERT_TRUE(std::regex_search(reply, wait, std::regex(R"(after the (server's|same) wait)")))
        << key << ": " << reply;
    ASSERT_TRUE(std::regex_search(reply, wait, std::regex(R"(([0-9]+) s)"))) << key;
    EXPECT_NE(reply.find("waits longer than that"), std::string::npos) << key << ": " << reply;
    EXPECT_GT(std::stod(timeout[1]), std::stod(wait[1])) << key;
  }
}

// The gains paragraph's figures are the PD law's, for the QV1 joints at their default gains and
// inertias at 400 Hz: the damping below which the law raises one, the bounds of the damping it
// raises to and of the one it uses as given, and the stiffness each holds.
TEST(ProtocolDoc, TheGainsParagraphsFiguresAreThePdLaws) {
  // One joint per class: shoulder pitch, elbow, head pitch, hip roll, hip yaw, hip pitch, waist
  // yaw, ankle pitch.
  const auto rating = [](int j) {
    velmora_core::ActuatorRating r = velmora_core::actuator_rating(
        velmora_core::JointTransmission{}, 0.0, 0.0, qv1_joint_inertia()[j]);
    r.control_period_s = 0.0025;
    return r;
  };
  const auto kp = [](int j) { return qv1_joint_table()[j].pd_kp; };
  // The least damping that holds the default stiffness within half the edge.
  const auto raised_below = [&](int j) {
    const velmora_core::ActuatorRating r = rating(j);
    double lo = 0.0, hi = r.max_raised_pd_damping();
    for (int step = 0; step < 100; ++step) {
      const double mid = (lo + hi) / 2.0;
      (r.max_pd_stiffness(mid) < kp(j) ? lo : hi) = mid;
    }
    return hi;
  };
  // Three significant figures, as the page writes a figure of 100 or more.
  const auto whole = [](double x) {
    const double unit = std::pow(10.0, std::floor(std::log10(x)) - 2.0);
    return fmt::format("{:.0f}", std::round(x / unit) * unit);
  };
  std::string page = read_page();
  page = std::regex_replace(page, std::regex(R"(\s+)"), " ");
  const std::vector<std::string> figures{
      fmt::format("the law raises a damping below {:.2f} N·m·s/rad on the shoulder pitches and "
                  "rolls, {:.2f} on the shoulder yaws, elbows and wrist yaws, {:.3f} on the head "
                  "and on the wrist's linkage actuators, {:.2f} on the hip rolls, {:.2f} on the "
                  "hip yaws, {:.2f} on the hip pitches and knees, {:.2f} on the waist and {:.3f} "
                  "on the ankle actuators",
                  raised_below(18), raised_below(21), raised_below(16), raised_below(0),
                  raised_below(1), raised_below(2), raised_below(12), raised_below(4)),
      fmt::format("its default damping ({:.3f} N·m·s/rad)", qv1_joint_table()[16].pd_kd / 7.0),
      fmt::format("kd·T/I = (√5 − 1)/4 = 0.309, {:.2f} N·m·s/rad on the QV1 arms and head at "
                  "400 Hz, {:.1f} on the hips and knees, {:.1f} on the waist, {:.2f} on the ankle "
                  "actuators",
                  rating(21).max_raised_pd_damping(), rating(0).max_raised_pd_damping(),
                  rating(12).max_raised_pd_damping(), rating(4).max_raised_pd_damping()),
      fmt::format("up to kd·T/I = 1/2, {:g} N·m·s/rad on the arms and head, {:g} on the hips and "
                  "knees, {:g} on the waist, {:g} on the ankle actuators",
                  rating(21).max_pd_damping(), rating(0).max_pd_damping(),
                  rating(12).max_pd_damping(), rating(4).max_pd_damping()),
      fmt::format("({} N·m/rad on the arms and head at 1/2, {} on the hips and knees, {} on the "
                  "waist, {} on the ankle actuators)",
                  whole(rating(21).max_pd_stiffness(rating(21).max_pd_damping())),
                  whole(rating(0).max_pd_stiffness(rating(0).max_pd_damping())),
                  whole(rating(12).max_pd_stiffness(rating(12).max_pd_damping())),
                  whole(rating(4).max_pd_stiffness(rating(4).max_pd_damping()))),
      fmt::format("{} N·m/rad on the arms and head, {} on the hips and knees, {} on the waist, {} "
                  "on the ankle actuators",
                  whole(rating(21).max_pd_stiffness(rating(21).max_raised_pd_damping())),
                  whole(rating(0).max_pd_stiffness(rating(0).max_raised_pd_damping())),
                  whole(rating(12).max_pd_stiffness(rating(12).max_raised_pd_damping())),
                  whole(rating(4).max_pd_stiffness(rating(4).max_raised_pd_damping()))),
  };
  for (const std::string& figure : figures) {
    EXPECT_NE(page.find(figure), std::string::npos) << figure;
  }
  // The head's light damping is one the law uses as given, and a tenth is raised.
  const velmora_core::ActuatorRating head = rating(16);
  const double kd = qv1_joint_table()[16].pd_kd;
  EXPECT_EQ(head.pd_gains(kp(16), kd / 7.0).kd, kd / 7.0);
  EXPECT_GT(head.pd_gains(kp(16), kd / 10.0).kd, kd / 10.0);
}

}  // namespace
