// The markers of a straight-line arm move as the viewer receives them, on a stand-in server.

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <map>

#include "velmora_qvx/sdk/server/movel_markers.hpp"
#include "velmora_qvx/viewer/meshcat.hpp"
#include "viewer/recording_viewer.hpp"

namespace {

namespace markers = velmora_qvx::sdk::movel_markers;
using velmora_qvx::viewer::Meshcat;
using velmora_test::at;
using velmora_test::matrix_of;
using velmora_test::RecordingViewer;
using velmora_test::ViewerCommand;

// Packs a pose as seven numbers, position first and then the quaternion as x, y, z, w. The scalar
// part comes last, which is the order `transform` below unpacks.
Eigen::VectorXd pose(double x, double y, double z, const Eigen::Quaterniond& q) {
  Eigen::VectorXd p(7);
  p << x, y, z, q.x(), q.y(), q.z(), q.w();
  return p;
}

// The 4x4 matrix of a pose laid out as `pose` does it, worked out here independently of the marker
// code so that the two can be compared.
Eigen::Matrix4d transform(const Eigen::VectorXd& p) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // Eigen's four-number constructor takes w first, so p[6] leads although it is stored last.
  m.topLeftCorner<3, 3>() = Eigen::Quaterniond(p[6], p[3], p[4], p[5]).toRotationMatrix();
  m.block<3, 1>(0, 3) = p.head<3>();
  return m;
}

// "command path" for each command, in order.
std::vector<std::string> sequence(const std::vector<ViewerCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.command + " " + c.path);
  return out;
}

// Checks the exact command stream in two phases: first all that `show` sends, then, after clearing
// the recording, what `place_target` and `hide` send.
TEST(MovelMarkers, ShownPlacedAndHiddenPerChain) {
  RecordingViewer server;
  Meshcat viewer(server.zmq_url());
  const std::vector<std::string> chains{"right_arm", "left_arm"};
  // A turn about an axis with three different components gives four different nonzero quaternion
  // entries, so swapped entries would change the matrix. The axis must be unit length for
  // AngleAxisd to be a rotation.
  const Eigen::Quaterniond turned(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
  // The right arm starts turned and ends level, the left arm the reverse, and all four positions
  // differ. Exchanging chains, or start and end, therefore fails the placement check.
  const std::vector<Eigen::VectorXd> starts{pose(0.3, -0.2, 0.1, turned),
                                            pose(0.3, 0.2, 0.1, Eigen::Quaterniond::Identity())};
  const std::vector<Eigen::VectorXd> ends{pose(0.4, -0.2, 0.2, Eigen::Quaterniond::Identity()),
                                          pose(0.4, 0.25, 0.0, turned)};
  markers::show(viewer, chains, starts, ends);

  std::vector<std::string> expected;
  // Ten commands are expected per chain, 3 x 2 for creating the parts and 4 for colours and poses,
  // with the whole right arm before the left.
  for (const std::string chain : {"/meshcat/right_arm", "/meshcat/left_arm"}) {
    for (const char* part : {"_start", "_end", "_target"}) {
      expected.push_back("set_object " + chain + part);
      expected.push_back("set_property " + chain + part);
    }
    // This second property of the start and end boxes is their colour; the target gets neither a
    // colour nor a transform from `show`.
    expected.push_back("set_property " + chain + "_start");
    expected.push_back("set_property " + chain + "_end");
    expected.push_back("set_transform " + chain + "_start");
    expected.push_back("set_transform " + chain + "_end");
  }
  const auto shown = server.commands();
  ASSERT_EQ(sequence(shown), expected);

  // Boxes of 0.1 m in the viewer's default material, each made visible.
  for (const auto& c : server.find("set_object")) {
    const auto geometry = at(at(c.body(), "object"), "geometries").via.array.ptr[0];
    EXPECT_EQ(at(geometry, "type").as<std::string>(), "BoxGeometry") << c.path;
    for (const char* side : {"width", "height", "depth"}) {
      EXPECT_DOUBLE_EQ(at(geometry, side).as<double>(), 0.1) << c.path;
    }
    const auto material = at(at(c.body(), "object"), "materials").via.array.ptr[0];
    EXPECT_EQ(at(material, "color").as<int>(), 0xffffff) << c.path;
  }
  // Values are gathered per path in arrival order, so the comparisons below also fix that
  // visibility is set before colour.
  std::map<std::string, std::vector<std::string>> properties;
  for (const auto& c : server.find("set_property")) {
    const auto value = at(c.body(), "value");
    std::string text = at(c.body(), "property").as<std::string>() + "=";
    // A value is either a flag or a list of numbers, and converting one as the other would throw,
    // so the msgpack type decides.
    if (value.type == msgpack::type::BOOLEAN) {
      text += value.as<bool>() ? "true" : "false";
    } else {
      // to_string writes six decimals and each number is followed by a space, so 1.0 becomes
      // "1.000000 "; the expected colours end in a space for that reason.
      for (const double v : value.as<std::vector<double>>()) text += std::to_string(v) + " ";
    }
    properties[c.path].push_back(text);
  }
  const std::string red = "color=1.000000 0.000000 0.000000 1.000000 ";
  const std::string green = "color=0.000000 1.000000 0.000000 1.000000 ";
  EXPECT_EQ(properties["/meshcat/left_arm_start"], (std::vector<std::string>{"visible=true", red}));
  EXPECT_EQ(properties["/meshcat/left_arm_end"], (std::vector<std::string>{"visible=true", green}));
  // The target keeps the viewer's colour.
  EXPECT_EQ(properties["/meshcat/left_arm_target"], (std::vector<std::string>{"visible=true"}));

  // Start and end boxes at their chain's own poses.
  const auto placed = server.find("set_transform");
  // Stops the test on a wrong count, since the loop below indexes `placed` by the length of
  // `where`.
  ASSERT_EQ(placed.size(), 4u);
  const std::vector<std::pair<std::string, Eigen::VectorXd>> where{
      {"/meshcat/right_arm_start", starts[0]},
      {"/meshcat/right_arm_end", ends[0]},
      {"/meshcat/left_arm_start", starts[1]},
      {"/meshcat/left_arm_end", ends[1]}};
  for (std::size_t i = 0; i < where.size(); ++i) {
    EXPECT_EQ(placed[i].path, where[i].first);
    EXPECT_TRUE(matrix_of(at(placed[i].body(), "matrix")).isApprox(transform(where[i].second)))
        << where[i].first;
  }

  // Drops the commands already recorded, so that index 0 below is the first one sent by
  // `place_target`.
  server.clear();
  markers::place_target(viewer, "left_arm", ends[1]);
  markers::hide(viewer, chains);
  const auto later = server.commands();
  // One transform for the single target placed, then 2 chains x 3 parts = 6 property changes.
  // Hiding switches visibility off and deletes nothing.
  ASSERT_EQ(sequence(later), (std::vector<std::string>{
                                 "set_transform /meshcat/left_arm_target",
                                 "set_property /meshcat/right_arm_start",
                                 "set_property /meshcat/right_arm_end",
                                 "set_property /meshcat/right_arm_target",
                                 "set_property /meshcat/left_arm_start",
                                 "set_property /meshcat/left_arm_end",
                                 "set_property /meshcat/left_arm_target",
                             }));
  EXPECT_TRUE(matrix_of(at(later[0].body(), "matrix")).isApprox(transform(ends[1])));
  for (std::size_t i = 1; i < later.size(); ++i) {
    EXPECT_EQ(at(later[i].body(), "property").as<std::string>(), "visible");
    EXPECT_FALSE(at(later[i].body(), "value").as<bool>());
  }
}

TEST(MovelMarkers, APoseThatIsNoPoseIsAnError) {
  RecordingViewer server;
  Meshcat viewer(server.zmq_url());
  // One entry short of the seven a pose needs. A sized Eigen vector starts uninitialised, hence
  // the explicit zeroing.
  Eigen::VectorXd short_pose(6);
  short_pose.setZero();
  EXPECT_THROW(markers::place_target(viewer, "left_arm", short_pose), std::invalid_argument);
  // One chain is named but both pose lists are empty, so there is no start or end to read for it.
  EXPECT_THROW(markers::show(viewer, {"left_arm"}, {}, {}), std::out_of_range);
}

}  // namespace
