/*
 * Checks the robot wrapper from YAML config to drawn picture, comparing its answers with
 * hand-worked numbers or with a second route to the same result. Two vector layouts run through
 * the tests: robot order, with one slot per configured joint name, and the model vector, which
 * drops locked joints and starts with seven root entries on a floating base. Frame poses come
 * either from the stored configuration or from a vector passed with the call, which must leave the
 * stored one alone. Some tests add threads, to check that drawing waits for the viewer's lock and
 * that a reader gets one whole configuration, not a blend.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

#include "kinematics_fixtures.hpp"
#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/viewer/visualizer.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"
#include "viewer/meshcat_scene.hpp"

namespace velmora_qvx::sdk {
namespace {

using testing::k29JointNames;
using testing::kQv1JointNames;
using testing::LogCapture;
using testing::qv1_config;
using testing::robot_config;

// A name that is not in the list gives names.size(), one past the last valid index, so callers
// that index with the result must pass a name that is present.
std::size_t index_of(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The fixed seed makes each run draw the same numbers. The small range matters: some tests compare
// a pose computed straight from such a vector with the pose after set_q_real, which clamps, so the
// values have to lie inside the joint limits for the two to agree.
Eigen::VectorXd random_vector(Eigen::Index n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  Eigen::VectorXd v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

Eigen::Vector3d position(const Eigen::Matrix4d& m) { return m.block<3, 1>(0, 3); }

// Entries that cannot be applied (limits for a missing joint, a frame name already taken, an
// unknown parent) only log a warning, and construction goes on with the next entry.
TEST(RobotWrapper, BuildsTheConfiguredModelAndReportsEachStep) {
  LogCapture log;
  RobotWrapper robot(qv1_config(R"(
joints_to_lock: [head_yaw, head_pitch, head_roll]
joint_limits: {l_elbow_pitch: [-1.0, 0.5], head_yaw: [-1, 1]}
velocity_limits: {l_elbow_pitch: 2.5, no_such_joint: 1}
additional_frames:
  - {name: tool, parent: l_hand_pitch, translation: [0.0, 0.0, 0.1]}
  - {name: palm, parent: left_end_effector_link}
  - {name: l_elbow_pitch, parent: link_torso}
  - {name: probe, parent: nowhere}
self_collision: {enable: true, enabled_links: [l_hand_pitch, r_hand_pitch, link_torso]}
)"));
  const std::vector<std::string> expected = {
      "INFO [RobotWrapper] Locking joints: ['head_yaw', 'head_pitch', 'head_roll']",
      "INFO [RobotWrapper] Setting joint limits for l_elbow_pitch: [-1.0, 0.5]",
      "INFO [RobotWrapper] Setting joint limits for head_yaw: [-1.0, 1.0]",
      "WARNING [RobotWrapper] Joint head_yaw not found in robot model when setting joint limits",
      "INFO [RobotWrapper] Setting velocity limits for l_elbow_pitch: 2.5",
      "INFO [RobotWrapper] Setting velocity limits for no_such_joint: 1.0",
      "WARNING [RobotWrapper] Joint no_such_joint not found in robot model when setting velocity "
      "limits",
      "INFO [RobotWrapper] Adding dummy frame: tool",
      "INFO [RobotWrapper] Adding dummy frame: palm",
      "INFO [RobotWrapper] Adding dummy frame: l_elbow_pitch",
      "WARNING [RobotWrapper] Frame l_elbow_pitch already exists in robot model",
      "INFO [RobotWrapper] Adding dummy frame: probe",
      "WARNING [RobotWrapper] Parent frame nowhere not found in robot model",
      "INFO [RobotWrapper] Adding collision pair: l_hand_pitch - r_hand_pitch",
      "INFO [RobotWrapper] Adding collision pair: l_hand_pitch - link_torso",
      "INFO [RobotWrapper] Adding collision pair: r_hand_pitch - link_torso",
  };
  // The whole list is compared, so the order of the steps counts: locking runs first, which is why
  // head_yaw is already gone when its limits are applied and draws a warning.
  EXPECT_EQ(log.lines(), expected);

  const auto& model = robot.model();
  EXPECT_EQ(model.nq, 29);
  const int elbow = robot.get_idx_q_from_name("l_elbow_pitch");
  EXPECT_EQ(model.lowerPositionLimit[elbow], -1.0);
  EXPECT_EQ(model.upperPositionLimit[elbow], 0.5);
  // Velocity limits go by the velocity index, not the position index; the two differ on a floating
  // base, where the root takes seven position entries but six velocity entries.
  EXPECT_EQ(model.velocityLimit[robot.get_idx_v_from_name("l_elbow_pitch")], 2.5);
  const auto& pairs = robot.robot().collision_model.collisionPairs;
  // Three enabled links give 3 * 2 / 2 = 3 pairs. ASSERT stops the test on any other count,
  // because pairs[2] is read below.
  ASSERT_EQ(pairs.size(), 3u);
  const auto& geometry = robot.robot().collision_model;
  EXPECT_EQ(geometry.geometryObjects[pairs[0].first].name, "l_hand_pitch_0");
  EXPECT_EQ(geometry.geometryObjects[pairs[2].second].name, "link_torso_0");

  // Extra frames hang on the joint that carries their parent, placed relative to that joint.
  const Eigen::Matrix4d tool = robot.get_transform("tool", "l_hand_pitch");
  EXPECT_TRUE(position(tool).isApprox(Eigen::Vector3d(0, 0, 0.1), 1e-12));
  const Eigen::Matrix4d palm = robot.get_transform("palm", "l_hand_pitch");
  EXPECT_TRUE(palm.isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  const auto links = robot.link_names();
  EXPECT_NE(std::find(links.begin(), links.end(), "tool"), links.end());
  EXPECT_EQ(std::find(links.begin(), links.end(), "probe"), links.end());
}

// The expected sizes are 32 joints with a fixed root and 32 + 7 = 39 position entries with a
// floating one, whose root holds three for translation and four for a quaternion.
TEST(RobotWrapper, RootJointAndLockedJointsShapeTheModel) {
  {
    LogCapture log;
    RobotWrapper fixed(qv1_config());
    EXPECT_EQ(fixed.model().nq, 32);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(fixed.configuration().q(), fixed.q0());
    EXPECT_EQ(fixed.dof_joint_names().size(), 32u);
    EXPECT_EQ(fixed.active_joint_names(), kQv1JointNames);
  }
  // Only the exact text "freeflyer" gives a floating base.
  EXPECT_EQ(RobotWrapper(qv1_config("", "FreeFlyer")).model().nq, 32);
  const RobotWrapper floating(qv1_config("", "freeflyer"));
  EXPECT_EQ(floating.model().nq, 39);
  const auto dof = floating.dof_joint_names();
  EXPECT_EQ(std::find(dof.begin(), dof.end(), "root_joint"), dof.end());
  EXPECT_EQ(dof.size(), 32u);
  // A locked joint that the joint list does not name changes nothing in the active list.
  const std::vector<std::string> legs(kQv1JointNames.begin(), kQv1JointNames.begin() + 12);
  const RobotWrapper partial(robot_config("QV1", "fixed", legs, "joints_to_lock: [head_yaw]"));
  EXPECT_EQ(partial.active_joint_names(), legs);
}

TEST(RobotWrapper, ReadsItsSectionFromAFile) {
  const auto path = std::filesystem::temp_directory_path() / "velmora_robot_wrapper_test.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Robot opens it.
  std::ofstream(path) << "robot_name: QVMini1\nroot_joint_type: freeflyer\n";
  const Robot robot(path.string());
  EXPECT_EQ(robot.model().nq, 36);
  std::filesystem::remove(path);
  try {
    Robot{path.string()};
    FAIL() << "a missing file loaded";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid robot config: " + path.string() + ": No such file or directory");
  }
}

TEST(RobotWrapper, ConstructionFailuresReachTheCaller) {
  EXPECT_THROW(RobotWrapper(robot_config("QV9", "fixed", {})),
               velmora_robot_descriptions::RobotDescriptionNotFound);
  EXPECT_THROW(RobotWrapper(YAML::Load("root_joint_type: fixed")), MissingMandatoryValue);
  // Locking a joint that the model lacks throws, whereas limits for such a joint only give a
  // warning.
  EXPECT_THROW(RobotWrapper(qv1_config("joints_to_lock: [no_such_joint]")), std::invalid_argument);
  EXPECT_THROW(
      RobotWrapper(qv1_config("self_collision: {enable: true, enabled_links: [base_link, base]}")),
      std::invalid_argument);
  // A viewer that cannot start: its error reaches the caller.
  ::setenv("VELMORA_VIEWER_PYTHON", "/nonexistent/python3", 1);
  try {
    RobotWrapper robot(qv1_config("visualize: true"));
    FAIL() << "a viewer was pretended";
  } catch (const viewer::ViewerError& e) {
    // rfind with a start position of 0 can match only at the very beginning, so this checks the
    // prefix and leaves the rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("Meshcat viewer could not be started: ", 0), 0u)
        << e.what();
  }
  ::unsetenv("VELMORA_VIEWER_PYTHON");
}

TEST(RobotWrapper, TheViewerExistsOnlyWhenAskedForAndShowsTheConfiguredFrames) {
  RobotWrapper plain(qv1_config());
  EXPECT_EQ(plain.viz(), nullptr);
  EXPECT_EQ(plain.viz_lock(), nullptr);
  plain.update_display();  // no viewer: nothing to do, nothing to lock

  RobotWrapper robot(qv1_config(R"(
visualize: true
display_collisions: true
displayed_frames: [tool, no_such_frame, left_end_effector_link]
additional_frames:
  - {name: tool, parent: l_hand_pitch}
)"));
  ASSERT_NE(robot.viz(), nullptr);
  ASSERT_NE(robot.viz_lock(), nullptr);
  EXPECT_TRUE(robot.viz()->collisions_shown());
  // Frames in the model's order; a name that is no frame shows nothing.
  const auto& model = robot.model();
  // tool comes first in displayed_frames but was added after the description's own frames, so it
  // has the higher id and comes last here.
  EXPECT_EQ(robot.viz()->frame_ids(),
            (std::vector<std::size_t>{model.getFrameId("left_end_effector_link"),
                                      model.getFrameId("tool")}));

  // A given vector changes the picture only, not the configuration.
  const Eigen::VectorXd before = robot.q_real();
  robot.update_display(random_vector(static_cast<Eigen::Index>(kQv1JointNames.size()), 7));
  EXPECT_TRUE(robot.q_real().isApprox(before));
  robot.update_display();

  // Drawing waits for whoever holds the viewer's lock (the server's markers).
  std::atomic<bool> drawn = false;
  {
    // held must be unlocked by hand before the block ends. Locals are destroyed in reverse order,
    // so the jthread joins first; with the lock still held, update_display could not finish and
    // the join would wait forever.
    std::unique_lock held(*robot.viz_lock());
    std::jthread display([&] {
      robot.update_display();
      drawn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(drawn);
    held.unlock();
  }
  EXPECT_TRUE(drawn);

  // The viewer's own thread draws what request_display asks for: asking does not wait for
  // whoever holds the viewer, and the drawing follows once the viewer is free.
  const std::string url = robot.viz()->viewer().zmq_url();
  const auto& visual = robot.robot().visual_model;
  const auto moved = std::find_if(
      visual.geometryObjects.begin(), visual.geometryObjects.end(),
      [&](const auto& g) { return g.parentJoint == model.getJointId("l_elbow_pitch"); });
  ASSERT_NE(moved, visual.geometryObjects.end());
  const std::string path = "/meshcat/pinocchio/visuals/" + moved->name;
  // Asks the viewer's server for its scene and returns the node's last set_transform, or a zero
  // matrix if there is none. It uses EXPECT_NE because ASSERT_NE contains a bare return, which
  // does not compile in a lambda that returns a matrix.
  const auto placed = [&] {
    const auto scene = velmora_test::meshcat_scene(url);
    const auto node = scene.find(path);
    EXPECT_NE(node, scene.end()) << path;
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    if (node == scene.end()) return m;
    for (const auto& c : node->second) {
      if (c.command == "set_transform")
        m = velmora_test::matrix_of(velmora_test::at(c.body(), "matrix"));
    }
    return m;
  };
  const Eigen::Matrix4d before_move = placed();
  {
    // The guard is held while the request is made and released at the end of the block.
    // flush_display comes after it, because the requested drawing can run only once the viewer is
    // free.
    VizGuard guard(robot);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard.get(), robot.viz());
    robot.set_joint_positions({"l_elbow_pitch"}, {-0.8});
    robot.request_display();
  }
  // Needed before the scene is read again: the drawing happens on another thread, and placed()
  // could otherwise still return the old transform.
  robot.flush_display();
  EXPECT_FALSE(placed().isApprox(before_move, 1e-6));

  // Without a viewer the guard gives none and takes nothing; asking for a drawing does nothing.
  VizGuard none(plain);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
  plain.request_display();
  plain.flush_display();
}

struct ConversionCase {
  const char* name;
  YAML::Node config;
};

// Takes a vector from robot order to model order and back, for positions and then for velocities.
// The floating case turns 32 entries into 7 + 32 - 3 = 36, the QV2 case 29 into 28.
TEST(RobotWrapper, VectorsRoundTripBetweenRobotAndModelOrder) {
  const std::vector<ConversionCase> cases = {
      {"QV1 fixed", qv1_config()},
      {"QV1 floating, head locked",
       qv1_config("joints_to_lock: [head_yaw, head_pitch, head_roll]", "freeflyer")},
      {"QV2 waist locked",
       robot_config("QV2", "fixed", k29JointNames, "joints_to_lock: [waist_yaw_joint]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RobotWrapper robot(c.config);
    const auto& names = robot.config().joint_names;
    const auto& locked = robot.config().joints_to_lock;
    const Eigen::VectorXd v = random_vector(static_cast<Eigen::Index>(names.size()), 7);
    const Eigen::VectorXd q_pin = robot.q_real2pin(v);
    EXPECT_EQ(q_pin.size(), robot.model().nq);
    const Eigen::VectorXd back = robot.q_pin2real(q_pin);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool is_locked = std::find(locked.begin(), locked.end(), names[i]) != locked.end();
      // A locked joint has no slot in the model vector, so its value is lost on the way there and
      // comes back as 0.0. The other entries must match exactly, since conversion only moves them.
      EXPECT_EQ(back[i], is_locked ? 0.0 : v[i]) << names[i];
      if (!is_locked) {
        EXPECT_EQ(q_pin[robot.get_idx_q_from_name(names[i])], v[i]) << names[i];
      }
    }
    // A floating root keeps the configuration's own entries.
    if (robot.model().names[1] == "root_joint") {
      // In a Pinocchio model names[0] is the universe, so names[1] is the first real joint and
      // tells whether the root is floating.
      EXPECT_EQ(q_pin.head<7>(), robot.configuration().q().head<7>());
    }
    const Eigen::VectorXd dv = robot.dq_pin2real(robot.dq_real2pin(v));
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool is_locked = std::find(locked.begin(), locked.end(), names[i]) != locked.end();
      EXPECT_EQ(dv[i], is_locked ? 0.0 : v[i]);
    }
  }
}

TEST(RobotWrapper, ConversionErrorsChangeNothing) {
  RobotWrapper robot(qv1_config("joints_to_lock: [head_yaw]"));
  const Eigen::VectorXd before = robot.configuration().q();
  EXPECT_THROW(robot.q_real2pin(Eigen::VectorXd::Ones(33)), std::invalid_argument);
  // With one joint locked the model vector has 31 entries, but 31 is refused all the same: this
  // call takes robot order only, which is 32 here.
  EXPECT_THROW(robot.q_real2pin(Eigen::VectorXd::Ones(31)), std::invalid_argument);
  EXPECT_THROW(robot.dq_real2pin(Eigen::VectorXd::Ones(31)), std::invalid_argument);
  EXPECT_EQ(robot.configuration().q(), before);
  EXPECT_THROW(robot.q_pin2real(Eigen::VectorXd::Zero(10)), std::out_of_range);
  // Locked joints read 0.0 without a lookup, and fail any lookup of the reduced model; the
  // message keeps the name exactly as given.
  EXPECT_EQ(robot.get_q_from_name("head_yaw"), 0.0);
  EXPECT_EQ(robot.get_v_from_name("head_yaw"), 0.0);
  try {
    // The leading space makes this an unknown name, and the message must show two spaces: its own
    // and the one from the argument.
    robot.get_idx_q_from_name(" head_yaw");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Joint  head_yaw not found in robot model");
  }
  EXPECT_THROW(robot.get_idx_v_from_name("head_yaw"), std::out_of_range);
}

// The velocity state reads zeros until measured velocities are fed; then every reader of it
// sees them, locked joints still 0.0, and a vector of the wrong length changes nothing.
TEST(RobotWrapper, FedJointVelocitiesReachTheVelocityReaders) {
  RobotWrapper robot(qv1_config("joints_to_lock: [head_yaw]", "freeflyer"));
  EXPECT_EQ(robot.get_v_from_name("l_elbow_pitch"), 0.0);
  // Steps of 0.1 give each joint its own value, so a mix-up of two joints would show: slot 21
  // holds 2.2 and slot 31 holds 3.2.
  Eigen::VectorXd dq = Eigen::VectorXd::LinSpaced(32, 0.1, 3.2);
  robot.set_joint_velocities(dq);
  EXPECT_EQ(robot.get_v_from_name("l_elbow_pitch"), dq[21]);
  EXPECT_EQ(robot.get_v_from_name("head_yaw"), 0.0);
  const Eigen::VectorXd model_v = robot.dq_real2pin(Eigen::VectorXd::Zero(32));
  EXPECT_EQ(model_v.head<6>(), Eigen::VectorXd::Zero(6));  // the root is not measured
  EXPECT_THROW(robot.set_joint_velocities(Eigen::VectorXd::Ones(31)), std::invalid_argument);
  // Still 3.2 and not 1.0, so the refused vector left the stored velocities alone.
  EXPECT_EQ(robot.get_v_from_name("r_wrist_pitch"), dq[31]);
}

// l_elbow_pitch stands at slots 21 and 32 of a list of 33. Both write to the same model entry and
// the later write wins, so 0.2 replaces 0.1 and both slots read 0.2 on the way back.
TEST(RobotWrapper, ANameListedTwiceKeepsItsLaterValue) {
  auto names = kQv1JointNames;
  names.push_back("l_elbow_pitch");
  RobotWrapper robot(robot_config("QV1", "fixed", names));
  Eigen::VectorXd v = Eigen::VectorXd::Zero(33);
  v[21] = 0.1;
  v[32] = 0.2;
  const Eigen::VectorXd back = robot.q_pin2real(robot.q_real2pin(v));
  EXPECT_EQ(back[21], 0.2);
  EXPECT_EQ(back[32], 0.2);
}

TEST(RobotWrapper, SetJointPositionsConvertsClampsAndAppliesAllOrNothing) {
  RobotWrapper robot(qv1_config("joints_to_lock: [head_yaw]"));
  const auto deg = [](double d) { return d * std::numbers::pi / 180.0; };

  // The last argument marks the values as degrees. 90 becomes about 1.571 rad and fits; 200
  // becomes about 3.491 rad and is cut to 2.27. A value for the locked head_yaw is accepted
  // without an exception, although get_joint_positions throws for that name.
  robot.set_joint_positions({"l_elbow_pitch", "r_elbow_pitch", "head_yaw"}, {90.0, 200.0, 45.0},
                            true);
  EXPECT_NEAR(robot.get_q_from_name("l_elbow_pitch"), deg(90.0), 1e-15);
  EXPECT_EQ(robot.get_q_from_name("r_elbow_pitch"), 2.27);  // degrees converted, then clamped
  EXPECT_THROW(robot.get_joint_positions({"head_yaw"}), std::out_of_range);
  EXPECT_NEAR(robot.get_joint_positions({"l_elbow_pitch"}, true)[0], 90.0, 1e-12);

  robot.set_joint_positions({"r_elbow_pitch"}, {3.0}, false, false);
  EXPECT_EQ(robot.get_q_from_name("r_elbow_pitch"), 3.0);
  // With the lower limit above the upper one (the configuration refuses such a pair, the
  // operation stores it) every clamp yields the upper limit.
  robot.set_joint_limits("waist_yaw", 0.5, -0.5);
  robot.set_joint_positions({"waist_yaw"}, {0.9});
  // The upper limit is applied last: max(0.9, 0.5) = 0.9, then min(0.9, -0.5) = -0.5. With the
  // steps swapped the result would be 0.5.
  EXPECT_EQ(robot.get_q_from_name("waist_yaw"), -0.5);
  robot.set_joint_positions({"l_wrist_yaw", "l_wrist_yaw"}, {0.1, 0.2});
  EXPECT_EQ(robot.get_q_from_name("l_wrist_yaw"), 0.2);

  const Eigen::VectorXd before = robot.configuration().q();
  // The unknown name is in the middle, so writing joint by joint would already have changed
  // l_wrist_yaw when the exception came. The comparison with before catches that.
  EXPECT_THROW(robot.set_joint_positions({"l_wrist_yaw", "nope", "r_wrist_yaw"}, {1, 1, 1}),
               std::out_of_range);
  EXPECT_THROW(robot.set_joint_positions({"l_wrist_yaw", "r_wrist_yaw"}, {1.0}),
               std::invalid_argument);
  EXPECT_EQ(robot.configuration().q(), before);
  EXPECT_EQ(robot.get_joint_positions({}).size(), 0);

  // Writing q_real clamps and reading it back gives locked slots 0.0.
  Eigen::VectorXd v = Eigen::VectorXd::Constant(32, 0.3);
  // Slot 21 is l_elbow_pitch, which ends at its lower limit of -2.27; slot 15 is the locked
  // head_yaw.
  v[21] = -9.0;
  robot.set_q_real(v);
  const Eigen::VectorXd read = robot.q_real();
  EXPECT_EQ(read[21], -2.27);
  EXPECT_EQ(read[15], 0.0);
  EXPECT_EQ(read[0], 0.3);
}

TEST(RobotWrapper, ZeroAndKnownPosesMatchTheDescriptionGeometry) {
  RobotWrapper robot(qv1_config());
  struct Case {
    const char* frame;
    Eigen::Vector3d expected;
  };
  // Standing straight with the arms down (base frame at the pelvis).
  const Case zero[] = {{"l_foot_roll", {0, 0.09, -0.86}},
                       {"r_foot_roll", {0, -0.09, -0.86}},
                       {"link_torso", {0, 0, 0.12}},
                       {"head_yaw_link", {0, 0, 0.50}},
                       {"left_end_effector_link", {0, 0.22, -0.15}},
                       {"right_end_effector_link", {0, -0.22, -0.15}}};
  for (const auto& c : zero) {
    // Eigen's isApprox is relative to the size of the vectors, so 1e-12 works here because no
    // expected position is zero; against a zero vector it would demand an exact match.
    EXPECT_TRUE(position(robot.get_transform(c.frame, "base")).isApprox(c.expected, 1e-12))
        << c.frame << "\n"
        << position(robot.get_transform(c.frame, "base"));
  }
  // Left elbow bent a right angle: the forearm (0.32 m to the hand frame) points forward.
  robot.set_joint_positions({"l_elbow_pitch"}, {-std::numbers::pi / 2});
  // With the arm straight the hand is at z = -0.15 and the forearm is 0.32 long, so the elbow is
  // at z = 0.17. Bent, the hand keeps the elbow's height and lies 0.32 forward.
  EXPECT_TRUE(position(robot.get_transform("left_end_effector_link", "base"))
                  .isApprox(Eigen::Vector3d(0.32, 0.22, 0.17), 1e-12));
  // Waist turned a quarter left: the left hand swings behind the torso axis.
  Eigen::VectorXd q = Eigen::VectorXd::Zero(32);
  q[12] = std::numbers::pi / 2;
  // A quarter turn about z takes (0, 0.22) to (-0.22, 0). The height is -0.15 again, not 0.17,
  // because the given vector replaces the whole stored pose, the bent elbow included.
  EXPECT_TRUE(position(robot.get_transform("left_end_effector_link", "base", q))
                  .isApprox(Eigen::Vector3d(-0.22, 0.0, -0.15), 1e-12));
}

TEST(RobotWrapper, TransformsBetweenFrames) {
  RobotWrapper robot(qv1_config());
  EXPECT_TRUE(robot.get_transform("l_hand_pitch", "l_hand_pitch")
                  .isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  // Each row holds the target, the source and the name the error must mention. In the first row
  // both are unknown and "gone" is reported, so the source frame is looked up first.
  for (const auto& [to, from, missing] : std::vector<std::array<std::string, 3>>{
           {"nope", "gone", "gone"}, {"nope", "base", "nope"}, {"base", "gone", "gone"}}) {
    try {
      robot.get_transform(to, from);
      FAIL();
    } catch (const KeyError& e) {
      EXPECT_EQ(std::string(e.what()), "Frame " + missing + " not found in the robot.");
    }
  }
  EXPECT_THROW(robot.get_transforms({"base", "nope"}), KeyError);
  EXPECT_THROW(robot.frame_placement(Eigen::VectorXd::Zero(32), "nope"), KeyError);
  EXPECT_TRUE(robot.get_transforms({}).empty());

  // A joint vector changes only that answer; the configuration stays where it is.
  const Eigen::Matrix4d at_rest = robot.get_transform("left_end_effector_link", "link_torso");
  Eigen::VectorXd q = random_vector(32, 3);
  const Eigen::Matrix4d moved = robot.get_transform("left_end_effector_link", "link_torso", q);
  EXPECT_FALSE(moved.isApprox(at_rest, 1e-6));
  // A tolerance of 0 asks for exact equality: the query with q must leave no trace in the stored
  // pose.
  EXPECT_TRUE(robot.get_transform("left_end_effector_link", "link_torso").isApprox(at_rest, 0));
  robot.compute_forward_kinematics(q);
  EXPECT_TRUE(robot.get_transform("left_end_effector_link", "link_torso").isApprox(at_rest, 0));
  // After set_joint_positions the same pose comes without the vector.
  robot.set_q_real(q);
  EXPECT_TRUE(robot.get_transform("left_end_effector_link", "link_torso").isApprox(moved, 1e-12));
  const Eigen::Matrix4d world = robot.get_transforms({"left_end_effector_link"})[0];
  EXPECT_TRUE(world.isApprox(robot.frame_placement(q, "left_end_effector_link").matrix(), 1e-12));

  // A frame added after construction is usable at once.
  robot.add_frame("marker", "l_hand_pitch");
  // Pinocchio sizes its kinematic data from the model when the data is created, so a frame added
  // to the model alone would have no placement to read here.
  EXPECT_TRUE(robot.get_transform("marker", "l_hand_pitch").isApprox(Eigen::Matrix4d::Identity()));
}

TEST(RobotWrapper, AVectorsKindFollowsTheConfiguredJointCount) {
  // 29 configured joints, one locked: 29 entries are robot order, 28 a model vector.
  RobotWrapper robot(
      robot_config("QV2", "fixed", k29JointNames, "joints_to_lock: [waist_yaw_joint]"));
  Eigen::VectorXd real = Eigen::VectorXd::Zero(29);
  // The bent elbow gives a pose unlike the zero pose; otherwise a and b could agree even if the
  // vector were ignored.
  real[index_of(k29JointNames, "left_elbow_pitch_joint")] = -1.0;
  const Eigen::VectorXd model = robot.q_real2pin(real);
  ASSERT_EQ(model.size(), 28);
  const Eigen::Matrix4d a = robot.frame_placement(real, "left_end_effector_link").matrix();
  const Eigen::Matrix4d b = robot.frame_placement(model, "left_end_effector_link").matrix();
  EXPECT_TRUE(a.isApprox(b, 1e-12));
  EXPECT_FALSE(a.isApprox(
      robot.frame_placement(Eigen::VectorXd::Zero(28), "left_end_effector_link").matrix(), 1e-6));
  EXPECT_THROW(robot.frame_placement(Eigen::VectorXd::Zero(30), "base"), std::invalid_argument);

  // On a floating QV1 a 32-entry vector is robot order and 39 entries the model vector.
  RobotWrapper floating(qv1_config("", "freeflyer"));
  Eigen::VectorXd q = random_vector(32, 11);
  const Eigen::VectorXd q_pin = floating.q_real2pin(q);
  EXPECT_TRUE(floating.get_transform("left_end_effector_link", "base", q)
                  .isApprox(floating.get_transform("left_end_effector_link", "base", q_pin)));
}

TEST(RobotWrapper, ReadersSeeWholeConfigurationsWhileTheLoopWrites) {
  RobotWrapper robot(qv1_config());
  const Eigen::VectorXd a = Eigen::VectorXd::Zero(32);
  const Eigen::VectorXd b = random_vector(32, 5);
  // Both poses are worked out before the writer starts; from then on a whole read can give only
  // one of them. A read may also come before the first write, and passes then because the robot
  // starts at the zero pose.
  const Eigen::Matrix4d pose_a = robot.get_transform("left_end_effector_link", "base", a);
  const Eigen::Matrix4d pose_b = robot.get_transform("left_end_effector_link", "base", b);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      robot.set_q_real(i % 2 ? b : a);
    }
  });
  int mixed = 0;
  for (int i = 0; i < 20000; ++i) {
    const Eigen::Matrix4d pose = robot.get_transform("left_end_effector_link", "base");
    mixed += !(pose.isApprox(pose_a, 1e-12) || pose.isApprox(pose_b, 1e-12));
    robot.frame_placement(i % 2 ? a : b, "l_hand_pitch");
  }
  stop = true;
  // The writer uses robot, a, b and stop by reference, so it must be joined before they go out of
  // scope; destroying a std::thread that is still joinable would also end the program.
  writer.join();
  EXPECT_EQ(mixed, 0);
}

// A loop stores the measured positions every tick; the kinematics follow only when a reader
// asks, and every reader sees the stored positions as if set_q_real had set them.
TEST(RobotWrapper, MeasuredPositionsReachEveryReaderWhenItAsks) {
  RobotWrapper robot(qv1_config("joints_to_lock: [head_yaw]"));
  // Gets the same values through set_q_real, so the checks compare the deferred route with the
  // immediate one.
  RobotWrapper reference(qv1_config("joints_to_lock: [head_yaw]"));
  Eigen::VectorXd q = random_vector(32, 7);
  q[21] = -9.0;  // beyond the elbow's limit: clamped as set_joint_positions clamps
  robot.set_measured_positions(std::span<const double>(q.data(), 32));
  reference.set_q_real(q);

  EXPECT_EQ(robot.q_real(), reference.q_real());
  EXPECT_EQ(robot.get_q_from_name("l_elbow_pitch"), reference.get_q_from_name("l_elbow_pitch"));
  EXPECT_TRUE(robot.get_transform("left_end_effector_link", "base")
                  .isApprox(reference.get_transform("left_end_effector_link", "base"), 1e-12));
  EXPECT_EQ(robot.get_transforms({"l_hand_pitch", "r_hand_pitch"}),
            reference.get_transforms({"l_hand_pitch", "r_hand_pitch"}));
  EXPECT_EQ(robot.configuration().q(), reference.configuration().q());

  // A later write of some joints keeps the others where the measurement put them.
  robot.set_joint_positions({"r_elbow_pitch"}, {0.4});
  reference.set_joint_positions({"r_elbow_pitch"}, {0.4});
  EXPECT_EQ(robot.q_real(), reference.q_real());

  // Refused whole: a vector of another length changes nothing.
  const Eigen::VectorXd before = robot.q_real();
  // 31 is the size of the model vector here, with one joint locked, and is refused too:
  // measurements come in robot order.
  EXPECT_THROW(robot.set_measured_positions(std::span<const double>(q.data(), 31)),
               std::invalid_argument);
  EXPECT_EQ(robot.q_real(), before);
}

TEST(RobotWrapper, ReadersSeeWholeMeasurementsWhileTheLoopStoresThem) {
  RobotWrapper robot(qv1_config());
  const Eigen::VectorXd a = Eigen::VectorXd::Zero(32);
  const Eigen::VectorXd b = random_vector(32, 5);
  const Eigen::Matrix4d pose_a = robot.get_transform("left_end_effector_link", "base", a);
  const Eigen::Matrix4d pose_b = robot.get_transform("left_end_effector_link", "base", b);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const Eigen::VectorXd& q = i % 2 ? b : a;
      // Storing a measurement leaves the kinematics to the next reader. The loop below therefore
      // brings them up to date while this thread replaces the values, and must still work from one
      // whole vector.
      robot.set_measured_positions(std::span<const double>(q.data(), 32));
    }
  });
  int mixed = 0;
  for (int i = 0; i < 20000; ++i) {
    const Eigen::Matrix4d pose = robot.get_transform("left_end_effector_link", "base");
    mixed += !(pose.isApprox(pose_a, 1e-12) || pose.isApprox(pose_b, 1e-12));
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace velmora_qvx::sdk
