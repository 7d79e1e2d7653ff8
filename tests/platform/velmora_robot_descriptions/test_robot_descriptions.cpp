/*
 * Loads robot descriptions through the Pinocchio loader and pins their joint order, limits, frame
 * names, sizes and masses, then checks how floating-base, reduced, copied and moved robots keep
 * models and work data in step. The later tests feed in unknown names, malformed indexes and
 * unphysical URDFs and check the type and often the text of the exception. Tests that need their
 * own index write it to a temporary folder and point an environment variable at it, which is state
 * shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <set>
#include <string>
#include <utility>

#include <unistd.h>

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/joint/joint-free-flyer.hpp>

#include "platform/velmora_robot_descriptions/joint_orders.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

namespace {

using velmora_test::k29JointNames;

using velmora_robot_descriptions::RobotDescriptionNotFound;
using velmora_robot_descriptions::loaders::load_robot_description;
using velmora_robot_descriptions::loaders::LoadedRobot;

// Joint names in the model's order (depth-first over the tree), for each geometry family.
std::vector<std::string> model_joint_names(const pinocchio::Model& model) {
  // Entry 0 of Pinocchio's joint names is the fixed "universe" joint, which belongs to no robot,
  // so the list starts at entry 1.
  return {model.names.begin() + 1, model.names.end()};
}

// This is not the robot's joint order in kQv1JointNames, which begins with the legs. l_hip_roll
// has index 0 there and index 20 here, so an index taken from one list must not be used in the
// other.
const std::vector<std::string> kQv1ModelOrder = {
    "waist_yaw",      "waist_pitch",      "waist_roll",      "head_yaw",         "head_pitch",
    "head_roll",      "l_shoulder_pitch", "l_shoulder_roll", "l_shoulder_yaw",   "l_elbow_pitch",
    "l_wrist_yaw",    "l_wrist_roll",     "l_wrist_pitch",   "r_shoulder_pitch", "r_shoulder_roll",
    "r_shoulder_yaw", "r_elbow_pitch",    "r_wrist_yaw",     "r_wrist_roll",     "r_wrist_pitch",
    "l_hip_roll",     "l_hip_yaw",        "l_hip_pitch",     "l_knee_pitch",     "l_ankle_pitch",
    "l_ankle_roll",   "r_hip_roll",       "r_hip_yaw",       "r_hip_pitch",      "r_knee_pitch",
    "r_ankle_pitch",  "r_ankle_roll"};

struct Shipped {
  const char* name;
  // Also the expected nv and length of q0: with a fixed base, each of these joints adds one
  // position and one velocity.
  int nq;
  std::vector<std::string> frames;  // frames other code looks up by name
};

const std::vector<std::string> kQv1Frames = {"base",
                                             "base_link",
                                             "link_torso",
                                             "head_yaw_link",
                                             "left_end_effector_link",
                                             "right_end_effector_link",
                                             "l_hand_pitch",
                                             "r_hand_pitch",
                                             "l_foot_roll",
                                             "r_foot_roll"};
const std::vector<std::string> k29Frames = {"base",
                                            "base_link",
                                            "link_torso",
                                            "waist_yaw_link",
                                            "head_yaw_link",
                                            "left_end_effector_link",
                                            "right_end_effector_link",
                                            "left_foot_pitch_link",
                                            "right_foot_pitch_link"};

TEST(RobotDescriptions, EveryShippedNameLoadsWithItsJointsAndNamedFrames) {
  const std::vector<Shipped> shipped = {
      {"QV1", 32, kQv1Frames},      {"QV1T1", 32, kQv1Frames},
      {"QV1T1V2", 32, kQv1Frames},  {"QV1T1V3", 32, kQv1Frames},
      {"QV1T2", 32, kQv1Frames},    {"QV1T3", 32, kQv1Frames},
      {"QV2", 29, k29Frames},       {"QV2T1", 29, k29Frames},
      {"QV2T2", 29, k29Frames},     {"QVMini1", 29, k29Frames},
      {"QVMini1T1", 29, k29Frames}, {"QVTiny1", 29, k29Frames},
      {"QVTiny1T1", 29, k29Frames}, {"QV1LowerLimb", 12, {"base", "l_foot_roll", "r_foot_roll"}}};
  // Comparing the counts makes a description that is added to the index without a row in this
  // table fail the test.
  EXPECT_EQ(velmora_robot_descriptions::robot_description_names().size(), shipped.size());
  for (const auto& s : shipped) {
    SCOPED_TRACE(s.name);
    const LoadedRobot robot = load_robot_description(s.name);
    EXPECT_EQ(robot.model.nq, s.nq);
    EXPECT_EQ(robot.model.nv, s.nq);
    EXPECT_EQ(robot.q0.size(), s.nq);
    for (const auto& frame : s.frames) {
      EXPECT_TRUE(robot.model.existFrame(frame)) << frame;
    }
    // Frames are looked up by name alone, so no two may share one.
    std::set<std::string> names;
    for (const auto& frame : robot.model.frames) {
      // insert() returns false in second when the name is already in the set, so the failure is
      // reported at the second frame that carries it.
      EXPECT_TRUE(names.insert(frame.name).second) << "duplicate frame " << frame.name;
    }
    // Every movable joint has finite limits, and the neutral pose lies within them.
    for (int i = 0; i < robot.model.nq; ++i) {
      // Strictly less, so two equal limits fail, and so does a NaN in either one.
      EXPECT_LT(robot.model.lowerPositionLimit[i], robot.model.upperPositionLimit[i]);
      EXPECT_GE(robot.q0[i], robot.model.lowerPositionLimit[i]);
      EXPECT_LE(robot.q0[i], robot.model.upperPositionLimit[i]);
      EXPECT_GT(robot.model.velocityLimit[i], 0.0);
    }
    EXPECT_EQ(robot.collision_model.ngeoms, robot.visual_model.ngeoms);
    // Equal counts alone would also hold for two empty geometry models.
    EXPECT_GT(robot.collision_model.ngeoms, 0u);
  }
}

TEST(RobotDescriptions, ModelJointOrderIsTheOneTheKinematicsCodeReliesOn) {
  // QV1: waist and head, then the arms, then the legs (arm joints at configuration positions
  // 13 to 26 under a floating root).
  EXPECT_EQ(model_joint_names(load_robot_description("QV1T1").model), kQv1ModelOrder);
  // QV1T2 chains its head joints as pitch, roll, yaw instead of yaw, pitch, roll. They sit at
  // indices 3 to 5, after the three waist joints, and the rest of the order is unchanged.
  auto t2 = kQv1ModelOrder;
  t2[3] = "head_pitch";
  t2[4] = "head_roll";
  t2[5] = "head_yaw";
  EXPECT_EQ(model_joint_names(load_robot_description("QV1T2").model), t2);
  for (const char* name : {"QV2", "QVMini1", "QVTiny1"}) {
    EXPECT_EQ(model_joint_names(load_robot_description(name).model), k29JointNames) << name;
  }
  // Three waist, three head and fourteen arm joints come first, so the legs start at index 20 and
  // the remaining 12 names are the whole lower-limb model.
  const std::vector<std::string> legs(kQv1ModelOrder.begin() + 20, kQv1ModelOrder.end());
  EXPECT_EQ(model_joint_names(load_robot_description("QV1LowerLimb").model), legs);
}

struct LimitCase {
  const char* robot;
  const char* joint;
  double lower, upper;
};

TEST(RobotDescriptions, JointLimitsFollowTheJointTables) {
  // Left and right joints need not have matching limits. On QV1T1 the upper limit is 0.79 for
  // l_hip_roll but 0.09 for r_hip_roll, while QV1T1V2 and QV1T1V3 have 0.79 on the right as well,
  // so these rows must not be evened out.
  const LimitCase cases[] = {
      {"QV1T1", "l_hip_roll", -0.09, 0.79},
      {"QV1T1", "r_hip_roll", -0.09, 0.09},
      {"QV1T1V2", "r_hip_roll", -0.09, 0.79},
      {"QV1T1V3", "r_hip_roll", -0.09, 0.79},
      {"QV1T1", "waist_pitch", -0.52, 1.22},
      {"QV1T1", "head_yaw", -2.71, 2.71},
      {"QV1T1", "head_roll", -0.52, 0.35},
      {"QV1T1", "l_shoulder_roll", -0.57, 3.27},
      {"QV1T1", "r_shoulder_roll", -0.57, 0.57},
      {"QV1T1", "r_wrist_pitch", -0.61, 0.61},
      {"QV1T1", "l_knee_pitch", -0.09, 1.92},
      {"QV1T1", "l_ankle_pitch", -1.05, 0.52},
      {"QV2", "left_hip_pitch_joint", -2.617, 2.617},
      {"QV2", "right_hip_roll_joint", -1.622, 0.698},
      {"QV2", "left_knee_pitch_joint", -0.087, 2.355},
      {"QV2", "head_pitch_joint", -0.523, 0.698},
      {"QVTiny1", "left_shoulder_roll_joint", -0.087, 2.791},
      {"QVMini1", "right_elbow_pitch_joint", -1.919, 0.087},
      {"QV2", "right_wrist_roll_joint", -0.959, 0.959},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.robot) + " " + c.joint);
    const LoadedRobot robot = load_robot_description(c.robot);
    // Fatal, because getJointId returns the number of joints for an unknown name, and the lookup
    // below would then read past the end of the joint list.
    ASSERT_TRUE(robot.model.existJointName(c.joint));
    // The limit vectors are indexed by position in the configuration, not by joint id. With a
    // fixed base the first joint has id 1 but idx_q 0, because the universe joint takes id 0 and
    // no position.
    const auto idx = robot.model.joints[robot.model.getJointId(c.joint)].idx_q();
    // The tolerance is only a few units in the last place, so the table has to hold the
    // description's own decimals: -0.523 would not match a limit of -0.5236.
    EXPECT_DOUBLE_EQ(robot.model.lowerPositionLimit[idx], c.lower);
    EXPECT_DOUBLE_EQ(robot.model.upperPositionLimit[idx], c.upper);
  }
}

// Adds up the inertias from entry 0, the universe joint, onwards, so that mass fixed to the world
// is counted along with the moving links.
double total_mass(const pinocchio::Model& model) {
  return std::accumulate(model.inertias.begin(), model.inertias.end(), 0.0,
                         [](double m, const pinocchio::Inertia& i) { return m + i.mass(); });
}

// Runs the kinematics at the neutral pose q0 on work data of its own and returns the frame's
// origin in world coordinates. The frame must exist, since its id is used as an index without a
// check.
Eigen::Vector3d frame_position(const LoadedRobot& robot, const std::string& frame) {
  pinocchio::Data data(robot.model);
  pinocchio::framesForwardKinematics(robot.model, data, robot.q0);
  return data.oMf[robot.model.getFrameId(frame)].translation();
}

TEST(RobotDescriptions, BodySizesAndMassesArePlausibleHumanoids) {
  const LoadedRobot qv1 = load_robot_description("QV1");
  EXPECT_NEAR(total_mass(qv1.model), 55.0, 1e-9);
  // Standing straight: the soles 0.9 m below the base, the top of the head 1.6 m above them.
  const Eigen::Vector3d foot = frame_position(qv1, "l_foot_roll");
  // The foot frame lies 0.04 m above the sole, so it is expected at z = -0.86: -0.86 - 0.04 =
  // -0.90.
  EXPECT_NEAR(foot.z() - 0.04, -0.90, 1e-12);
  EXPECT_NEAR(foot.y(), 0.09, 1e-12);
  // Adding 0.16 goes from the head frame to the top of the head, and adding 0.90 moves the origin
  // from the base to the soles. The frame is therefore expected at z = 0.54: 0.54 + 0.16 + 0.90 =
  // 1.60.
  EXPECT_NEAR(frame_position(qv1, "head_roll_link").z() + 0.16 + 0.90, 1.60, 1e-12);
  // Hands hang beside the body, mirrored.
  const Eigen::Vector3d left = frame_position(qv1, "left_end_effector_link");
  const Eigen::Vector3d right = frame_position(qv1, "right_end_effector_link");
  EXPECT_NEAR(left.y(), -right.y(), 1e-12);
  EXPECT_GT(left.y(), 0.15);
  EXPECT_LT(left.z(), frame_position(qv1, "link_torso").z());

  // The 29-joint robots share one geometry, scaled; the base stands 0.998 m high at full size.
  const double full = total_mass(load_robot_description("QV2").model);
  // Mass follows volume, so it scales with the cube of the length: a scale of 0.75 leaves about
  // 0.42 of the full mass, and a scale of 0.5 leaves 0.125.
  EXPECT_NEAR(total_mass(load_robot_description("QVMini1").model), full * 0.75 * 0.75 * 0.75, 1e-9);
  EXPECT_NEAR(total_mass(load_robot_description("QVTiny1").model), full * 0.125, 1e-9);
  // The offset from the foot frame to the sole shrinks with the robot. At full size the frame is
  // expected at -0.950 and 0.048 is taken off; at half size it is -0.475 and 0.024, which gives
  // -0.499.
  const auto sole = [](const char* name, double s) {
    return frame_position(load_robot_description(name), "left_foot_pitch_link").z() - 0.048 * s;
  };
  EXPECT_NEAR(sole("QV2", 1.0), -0.998, 1e-12);
  EXPECT_NEAR(sole("QVTiny1", 0.5), -0.499, 1e-12);
}

TEST(RobotDescriptions, FloatingRootAndReducedRobot) {
  const LoadedRobot robot =
      load_robot_description("QV1", pinocchio::JointModel(pinocchio::JointModelFreeFlyer()));
  // A free-flyer root adds seven positions, three for translation and four for a quaternion, but
  // six velocities: 32 + 7 = 39 and 32 + 6 = 38.
  EXPECT_EQ(robot.model.nq, 39);
  EXPECT_EQ(robot.model.nv, 38);
  EXPECT_EQ(robot.model.names[1], "root_joint");
  // The arm joints sit at configuration positions 13 to 26.
  EXPECT_EQ(robot.model.joints[robot.model.getJointId("l_shoulder_pitch")].idx_q(), 13);
  EXPECT_EQ(robot.model.joints[robot.model.getJointId("r_wrist_pitch")].idx_q(), 26);

  const LoadedRobot reduced = robot.buildReducedRobot({"head_yaw", "l_hip_roll"});
  // Locking two joints of one position each leaves 39 - 2 = 37.
  EXPECT_EQ(reduced.model.nq, 37);
  EXPECT_FALSE(reduced.model.existJointName("head_yaw"));
  // The locked joint disappears, but its link stays in the model as a frame, so lookups by link
  // name still work on a reduced robot. The geometry count below stays the same for the same
  // reason.
  EXPECT_TRUE(reduced.model.existFrame("head_yaw_link"));
  EXPECT_EQ(reduced.collision_model.ngeoms, robot.collision_model.ngeoms);
  // The work data has to be made for the reduced model. oMi has one entry per joint, the universe
  // and the root included, so reusing the full robot's data would leave two entries too many.
  EXPECT_EQ(reduced.data.oMi.size(), static_cast<size_t>(reduced.model.njoints));
  // An unknown joint name is an error and not skipped, so a misspelt name cannot leave a joint
  // movable unnoticed.
  EXPECT_THROW(robot.buildReducedRobot({"no_such_joint"}), std::invalid_argument);
}

TEST(RobotDescriptions, CollisionGeometryIsNamedAfterItsLink) {
  const LoadedRobot robot = load_robot_description("QV1");
  for (const char* link :
       {"link_torso", "l_hand_pitch", "r_hand_pitch", "head_roll_link", "base"}) {
    // Geometry names are the link's name plus a number, so the first shape of "base" is "base_0".
    EXPECT_TRUE(robot.collision_model.existGeometryName(std::string(link) + "_0")) << link;
  }
}

// A copy or a move owns its models, and its work data is made for them; the robot it came from
// keeps models of its own, so nothing the two share changes under either.
TEST(RobotDescriptions, ACopyOrAMoveHasModelsAndWorkDataOfItsOwn) {
  LoadedRobot robot = load_robot_description("QV1T2");
  const int nq = robot.model.nq;
  const std::size_t nframes = robot.model.frames.size();
  const std::size_t ngeoms = robot.visual_model.ngeoms;

  LoadedRobot copy(robot);
  // Different addresses show that the copy's names do not refer to the source robot's models.
  EXPECT_NE(&copy.model, &robot.model);
  EXPECT_NE(&copy.visual_model, &robot.visual_model);
  copy.model.addFrame(
      pinocchio::Frame("extra", 0, 0, pinocchio::SE3::Identity(), pinocchio::OP_FRAME));
  // Work data is sized for the model it was made from. After a frame is added it must be rebuilt,
  // or oMf would still have nframes entries and lack one for "extra".
  copy.rebuildData();
  EXPECT_EQ(copy.data.oMf.size(), nframes + 1);
  EXPECT_EQ(robot.model.frames.size(), nframes);
  EXPECT_EQ(robot.data.oMf.size(), nframes);

  LoadedRobot moved(std::move(copy));
  EXPECT_EQ(moved.model.nq, nq);
  // The added frame exists only in the copy, so finding it here shows that the move took over the
  // copy's changed model and did not load a fresh one.
  EXPECT_TRUE(moved.model.existFrame("extra"));
  EXPECT_EQ(moved.data.oMf.size(), nframes + 1);
  EXPECT_EQ(moved.visual_model.ngeoms, ngeoms);
  EXPECT_EQ(moved.visual_data.oMg.size(), ngeoms);
  EXPECT_EQ(moved.q0.size(), nq);
  EXPECT_EQ(moved.q0, robot.q0);
  // The moved-from robot's names still refer to models of its own.
  EXPECT_NE(&copy.model, &moved.model);
  EXPECT_NE(&copy.data, &moved.data);
}
// Points the loader at another folder for the lifetime of the object. The destructor also runs
// when a fatal check returns early or an exception leaves the test, so the variable does not stay
// set for later tests.
class ScopedDescriptionsDir {
 public:
  explicit ScopedDescriptionsDir(const std::filesystem::path& dir) {
    // The final 1 overwrites an existing value. setenv copies the text, so dir need not outlive
    // this call.
    setenv("VELMORA_ROBOT_DESCRIPTIONS_DIR", dir.c_str(), 1);
  }
  ~ScopedDescriptionsDir() { unsetenv("VELMORA_ROBOT_DESCRIPTIONS_DIR"); }
};

TEST(RobotDescriptions, AnythingNotInstalledIsAClearErrorAndNothingIsFetched) {
  try {
    load_robot_description("QV9");
    // FAIL returns from the test without throwing, so a load that succeeds is not mistaken for the
    // expected exception.
    FAIL() << "unknown robot loaded";
  } catch (const RobotDescriptionNotFound& e) {
    EXPECT_NE(std::string(e.what()).find("'QV9' is not installed"), std::string::npos);
    // Besides the missing name, the message must mention one that is installed, so that a caller
    // with a typing error sees what to choose from.
    EXPECT_NE(std::string(e.what()).find("QV1T1"), std::string::npos);
  }
  try {
    load_robot_description("QV1", std::nullopt, std::string("0123456789ab"));
    FAIL() << "unknown revision loaded";
  } catch (const RobotDescriptionNotFound& e) {
    EXPECT_NE(std::string(e.what()).find("no revision '0123456789ab'"), std::string::npos);
  }
  // The installed default revision can also be asked for by its id.
  const auto description = velmora_robot_descriptions::find_robot_description("QV2");
  EXPECT_EQ(load_robot_description("QV2", std::nullopt, description.commit).model.nq, 29);
  // A name is a key of the index, never part of a path.
  EXPECT_THROW(load_robot_description("../qv1/urdf/qv1_t1"), RobotDescriptionNotFound);
}

TEST(RobotDescriptions, AnIndexCannotPointOutsideItsFolder) {
  const auto dir = std::filesystem::temp_directory_path() / "velmora_descriptions_test";
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader reads it.
  std::ofstream(dir / "index.yaml") << "descriptions:\n  Evil:\n    default: \"a\"\n"
                                       "    revisions:\n      \"a\": ../../etc/passwd\n";
  ScopedDescriptionsDir scoped(dir);
  // An entry whose path climbs out of the folder is reported with the same type as a name that is
  // not in the index.
  EXPECT_THROW(load_robot_description("Evil"), RobotDescriptionNotFound);
  std::filesystem::remove_all(dir);
}

// A two-link URDF whose second link has the given <inertial> body.
std::string two_link_urdf(const std::string& inertial) {
  // The base link has valid mass and inertia, so a failed load can be put down to the arm's
  // inertial text. The one revolute joint makes nq 1 when the load succeeds.
  return "<robot name=\"r\">\n"
         "  <link name=\"base\"><inertial><mass value=\"1\"/>"
         "<inertia ixx=\"0.1\" iyy=\"0.1\" izz=\"0.1\" ixy=\"0\" ixz=\"0\" iyz=\"0\"/>"
         "</inertial></link>\n"
         "  <link name=\"arm\"><inertial>" +
         inertial +
         "</inertial></link>\n"
         "  <joint name=\"j\" type=\"revolute\"><parent link=\"base\"/><child link=\"arm\"/>"
         "<axis xyz=\"0 0 1\"/><limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/>"
         "</joint>\n</robot>\n";
}

// What urdfdom only prints, and values no body can have, fail the load with the file's name.
TEST(RobotDescriptions, AUrdfThatDoesNotParseOrHasNoPhysicalMassFailsTheLoad) {
  // The process id in the folder name keeps test processes running at the same time from
  // overwriting or removing each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora_urdf_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string inertia =
      "<inertia ixx=\"0.01\" iyy=\"0.01\" izz=\"0.01\" ixy=\"0\" "
      "ixz=\"0\" iyz=\"0\"/>";
  struct Case {
    const char* name;
    std::string inertial;
    std::string error;  // after "<path>: "; empty: loads
  };
  // "word" and "overflow" fail while the number is read, since 1e400 is beyond the largest double,
  // about 1.8e308. The last three hold readable numbers and fail the physical check, which names
  // the link.
  const Case cases[] = {
      {"good", "<mass value=\"0.5\"/>" + inertia, ""},
      {"word", "<mass value=\"heavy\"/>" + inertia, "not a valid URDF"},
      {"overflow", "<mass value=\"1e400\"/>" + inertia, "not a valid URDF"},
      {"negative", "<mass value=\"-2\"/>" + inertia,
       "link arm: mass must be a finite positive number"},
      {"zero", "<mass value=\"0\"/>" + inertia, "link arm: mass must be a finite positive number"},
      {"inertia",
       "<mass value=\"1\"/><inertia ixx=\"-0.01\" iyy=\"0.01\" izz=\"0.01\" "
       "ixy=\"0\" ixz=\"0\" iyz=\"0\"/>",
       "link arm: principal inertias must be finite and positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / (std::string(c.name) + ".urdf");
    std::ofstream(file) << two_link_urdf(c.inertial);
    if (c.error.empty()) {
      EXPECT_EQ(velmora_robot_descriptions::loaders::load_urdf(file).model.nq, 1);
      continue;
    }
    try {
      velmora_robot_descriptions::loaders::load_urdf(file);
      // Records a failure without returning, so the remaining cases still run and the folder is
      // removed at the end.
      ADD_FAILURE() << "loaded";
    } catch (const velmora_robot_descriptions::RobotDescriptionError& e) {
      // rfind with start position 0 can match only at the beginning, so this tests that the
      // message starts with the file and the error; more text may follow.
      EXPECT_EQ(std::string(e.what()).rfind(file.string() + ": " + c.error, 0), 0u) << e.what();
    }
  }
  // Neither path gets as far as parsing: the first file was never written and the second path is
  // the folder itself. Here the whole message must match, not just its start.
  for (const auto& [file, error] :
       {std::pair{dir / "absent.urdf", std::string(": No such file or directory")},
        std::pair{dir, std::string(": is a directory")}}) {
    try {
      velmora_robot_descriptions::loaders::load_urdf(file);
      ADD_FAILURE() << file << " loaded";
    } catch (const velmora_robot_descriptions::RobotDescriptionError& e) {
      EXPECT_EQ(std::string(e.what()), file.string() + error);
    }
  }
  std::filesystem::remove_all(dir);
}

// An index of the wrong shape names the index file instead of passing on yaml-cpp's own text.
TEST(RobotDescriptions, AnIndexOfTheWrongShapeNamesItsFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora_index_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ScopedDescriptionsDir scoped(dir);
  const std::pair<const char*, const char*> cases[] = {
      {"descriptions: [QV1]\n", "\"descriptions\" must be a mapping of robot names"},
      {"descriptions:\n  QV1: {default: [a], revisions: {a: x.urdf}}\n",
       "QV1.default must be a text"},
      {"descriptions:\n  QV1: {default: a, revisions: [x.urdf]}\n",
       "QV1.revisions must be a mapping"},
      {"descriptions:\n  QV1: {default: a, revisions: {a: {file: x}}}\n",
       "QV1.revisions.a must be a text"},
      {"descriptions: {QV1: [\n",
       "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
  };
  const auto index = dir / "index.yaml";
  for (const auto& [text, error] : cases) {
    // Opening the stream truncates the file, so each case replaces the index of the one before.
    // The lookup must therefore read the index afresh on each call.
    std::ofstream(index) << text;
    try {
      // Looking up the description is enough to reach the index errors, so the x.urdf named in the
      // texts need not exist.
      velmora_robot_descriptions::find_robot_description("QV1");
      ADD_FAILURE() << text << " accepted";
    } catch (const velmora_robot_descriptions::RobotDescriptionError& e) {
      EXPECT_EQ(std::string(e.what()), index.string() + ": " + error) << text;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
