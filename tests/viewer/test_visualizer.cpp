// The robot model and the markers as the viewer receives them, checked on a stand-in server.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numbers>
#include <set>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>

#include "velmora_qvx/viewer/shapes.hpp"
#include "velmora_qvx/viewer/visualizer.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"
#include "viewer/recording_viewer.hpp"

namespace {

using velmora_qvx::viewer::Meshcat;
using velmora_qvx::viewer::MeshcatVisualizer;
using velmora_test::at;
using velmora_test::matrix_of;
using velmora_test::RecordingViewer;

// The conversion throws when the object is not a string, so a field of the wrong type fails the
// test instead of comparing as empty text.
std::string text(const msgpack::object& o) { return o.as<std::string>(); }

// Each test starts with the robot already loaded, since the constructor's initViewer call also
// loads the model. The load's commands are therefore in the recording, and a test that wants only
// its own clears the server first.
class VisualizerTest : public ::testing::Test {
 protected:
  VisualizerTest()
      : robot_(velmora_robot_descriptions::loaders::load_robot_description("QV1T2")),
        viz_(robot_.model, &robot_.collision_model, &robot_.visual_model) {
    viz_.initViewer(std::make_unique<Meshcat>(server_.zmq_url()), true);
  }

  // The order of these members matters. The visualizer is built with pointers into the robot's
  // models, so the robot is constructed before it and destroyed after it; the server stands first,
  // so it outlives the client connected to it.
  RecordingViewer server_;
  velmora_robot_descriptions::loaders::LoadedRobot robot_;
  MeshcatVisualizer viz_;
};

TEST_F(VisualizerTest, LoadsEveryGeometryShowingVisualsAndHidingCollisionsAndFrames) {
  const auto visuals = server_.find("set_object", "/meshcat/pinocchio/visuals/");
  const auto collisions = server_.find("set_object", "/meshcat/pinocchio/collisions/");
  // One object for each geometry, collisions included: hidden geometry is still sent and only its
  // visibility differs.
  ASSERT_EQ(visuals.size(), robot_.visual_model.geometryObjects.size());
  ASSERT_EQ(collisions.size(), robot_.collision_model.geometryObjects.size());

  std::set<std::string> kinds;
  for (const auto& c : visuals) {
    // The path travels twice: as the second frame and inside the command.
    EXPECT_EQ(text(at(c.body(), "path")), c.path);
    EXPECT_EQ(text(at(c.body(), "type")), "set_object");
    const auto object = at(c.body(), "object");
    const auto geometry = at(object, "geometries").via.array.ptr[0];
    const auto material = at(object, "materials").via.array.ptr[0];
    // three.js finds the geometry and material of the object by their identifiers.
    EXPECT_EQ(text(at(at(object, "object"), "geometry")), text(at(geometry, "uuid")));
    EXPECT_EQ(text(at(at(object, "object"), "material")), text(at(material, "uuid")));
    kinds.insert(text(at(geometry, "type")));
    if (text(at(geometry, "type")) == "CylinderGeometry") {
      // The model's cylinders run along z, three.js's along y: the object turns y onto z.
      const Eigen::Matrix4d intrinsic = matrix_of(at(at(object, "object"), "matrix"));
      // The absolute value accepts a quarter turn either way. Turning y onto z or onto -z gives
      // the same cylinder, as its two ends are alike.
      EXPECT_TRUE((intrinsic.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitY())
                      .cwiseAbs()
                      .isApprox(Eigen::Vector3d::UnitZ()));
    }
  }
  // Compared as a whole set, so a missing kind fails and so does an unexpected one.
  EXPECT_EQ(kinds, (std::set<std::string>{"BoxGeometry", "CylinderGeometry", "SphereGeometry"}));

  const auto visible = [&](const std::string& group) {
    const auto props = server_.find("set_property", "/meshcat/pinocchio/" + group);
    EXPECT_FALSE(props.empty()) << group;
    // The last value sent is the one in force, so earlier settings of the same group do not
    // matter. The emptiness test comes first because back() on an empty list is undefined.
    return !props.empty() && at(props.back().body(), "value").as<bool>();
  };
  EXPECT_TRUE(visible("visuals"));
  EXPECT_FALSE(visible("collisions"));
  EXPECT_FALSE(visible("frames"));
  EXPECT_FALSE(viz_.collisions_shown());
}

// Paths of the geometry whose placement differs between the configurations `from` and `to`.
std::vector<std::string> moved(const pinocchio::Model& model,
                               const pinocchio::GeometryModel& geometry, const std::string& group,
                               const Eigen::VectorXd& from, const Eigen::VectorXd& to) {
  // One Data serves both configurations: each update recomputes the joint placements and writes
  // the results into its own GeometryData, so the second call leaves `before` untouched.
  pinocchio::Data data(model);
  pinocchio::GeometryData before(geometry), after(geometry);
  pinocchio::updateGeometryPlacements(model, data, geometry, before, from);
  pinocchio::updateGeometryPlacements(model, data, geometry, after, to);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < geometry.geometryObjects.size(); ++i) {
    // The tolerance keeps rounding noise from counting as movement. Paths come out in the model's
    // geometry order, and the tests compare whole lists, so the viewer's sending order is checked
    // as well.
    if (!before.oMg[i].isApprox(after.oMg[i], 1e-12)) {
      paths.push_back("/meshcat/pinocchio/" + group + "/" + geometry.geometryObjects[i].name);
    }
  }
  return paths;
}

std::vector<std::string> paths_of(const std::vector<velmora_test::ViewerCommand>& commands) {
  std::vector<std::string> paths;
  for (const auto& c : commands) paths.push_back(c.path);
  return paths;
}

TEST_F(VisualizerTest, DisplayPlacesEachShownGeometryWhereTheModelPutsIt) {
  const Eigen::VectorXd neutral = pinocchio::neutral(robot_.model);
  Eigen::VectorXd q = neutral;
  // Entries cycle through -0.1, -0.05, 0, 0.05, 0.1, 0.15 and 0.2, so neighbouring joints get
  // different angles and a mix-up between them would show in the placements.
  for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = 0.05 * static_cast<double>(i % 7) - 0.1;
  // Drops the load's own placements, so that the transforms found below come from display alone.
  server_.clear();
  viz_.display(q);

  pinocchio::Data data(robot_.model);
  pinocchio::GeometryData geometry_data(robot_.visual_model);
  pinocchio::updateGeometryPlacements(robot_.model, data, robot_.visual_model, geometry_data, q);
  const auto moves = server_.find("set_transform");
  // Collisions are hidden: only the visual geometry moves, and of it only what the new
  // configuration moved (the viewer keeps the rest where the load placed it).
  const auto expected = moved(robot_.model, robot_.visual_model, "visuals", neutral, q);
  ASSERT_FALSE(expected.empty());
  // With some but not all geometry expected to move, the comparison proves both halves: what moved
  // is sent, and what stayed is left out.
  ASSERT_LT(expected.size(), robot_.visual_model.geometryObjects.size());
  EXPECT_EQ(paths_of(moves), expected);
  for (const auto& move : moves) {
    // The geometry's name is the part of the path after the last slash, which leads back to its
    // index in the visual model.
    const auto id = robot_.visual_model.getGeometryId(move.path.substr(move.path.rfind('/') + 1));
    EXPECT_TRUE(matrix_of(at(move.body(), "matrix"))
                    .isApprox(geometry_data.oMg[id].toHomogeneousMatrix(), 1e-12))
        << move.path;
  }

  // The same configuration again sends nothing; one joint more sends the links it carries.
  server_.clear();
  viz_.display(q);
  EXPECT_TRUE(server_.find("set_transform").empty());
  Eigen::VectorXd elbow = q;
  // A joint's id is not its place in the configuration vector: id 0 is the fixed universe, and
  // joints may take several entries. idx_qs gives the first entry of the joint.
  elbow[robot_.model.idx_qs[robot_.model.getJointId("l_elbow_pitch")]] += 0.3;
  viz_.display(elbow);
  const auto elbow_moves = paths_of(server_.find("set_transform"));
  // The baseline is q, the configuration displayed last, not the neutral one: display sends
  // differences from what the viewer already shows.
  EXPECT_EQ(elbow_moves, moved(robot_.model, robot_.visual_model, "visuals", q, elbow));
  EXPECT_FALSE(elbow_moves.empty());

  // Loading the model anew makes its objects anew: every one is placed again.
  server_.clear();
  viz_.loadViewerModel();
  // The count covers visuals only, as the collisions are still hidden.
  EXPECT_EQ(server_.find("set_transform").size(), robot_.visual_model.geometryObjects.size());

  // A configuration of the wrong length, here one entry too long, is refused with an exception.
  EXPECT_THROW(viz_.display(Eigen::VectorXd::Zero(q.size() + 1)), std::invalid_argument);
}

TEST_F(VisualizerTest, CollisionsShownMoveWithTheDisplay) {
  const Eigen::VectorXd neutral = pinocchio::neutral(robot_.model);
  // Shown before the recording is cleared, so that whatever showing them sends is not mistaken for
  // the display's own moves.
  viz_.displayCollisions(true);
  server_.clear();
  Eigen::VectorXd q = neutral;
  // Overwrites every entry; the neutral configuration above only supplies the right size.
  q.setConstant(0.1);
  viz_.display(q);
  const auto collisions = moved(robot_.model, robot_.collision_model, "collisions", neutral, q);
  ASSERT_FALSE(collisions.empty());
  EXPECT_EQ(paths_of(server_.find("set_transform", "/meshcat/pinocchio/collisions/")), collisions);
  // Showing the collisions does not replace the visuals: both groups follow the same display call.
  EXPECT_EQ(paths_of(server_.find("set_transform", "/meshcat/pinocchio/visuals/")),
            moved(robot_.model, robot_.visual_model, "visuals", neutral, q));
}

TEST_F(VisualizerTest, FramesShowATriadOnEachChosenFrameOnly) {
  const auto& model = robot_.model;
  const std::size_t torso = model.getFrameId("link_torso");
  const std::size_t wrist = model.getFrameId("l_wrist_pitch");
  // Pinocchio returns the number of frames for an unknown name, so this catches a renamed frame
  // before the id is used as an index.
  ASSERT_LT(torso, model.frames.size());
  ASSERT_LT(wrist, model.frames.size());
  server_.clear();
  // An index past the frame table is no frame: ignored, never read.
  viz_.displayFrames(true, {wrist, model.frames.size() + 3, torso});
  const auto triads = server_.find("set_object", "/meshcat/pinocchio/frames/");
  ASSERT_EQ(triads.size(), 2u);
  // In the model's frame order.
  EXPECT_EQ(triads[0].path, "/meshcat/pinocchio/frames/link_torso");
  EXPECT_EQ(triads[1].path, "/meshcat/pinocchio/frames/l_wrist_pitch");
  const auto object = at(triads[0].body(), "object");
  // three.js draws LineSegments from separate pairs of vertices, so each axis is a pair of its
  // own.
  EXPECT_EQ(text(at(at(object, "object"), "type")), "LineSegments");
  const auto attributes = at(at(at(object, "geometries").via.array.ptr[0], "data"), "attributes");
  const auto position = at(at(attributes, "position"), "array");
  ASSERT_EQ(position.type, msgpack::type::EXT);
  EXPECT_EQ(position.via.ext.type(), 0x17);  // Float32Array
  // Three axes of two vertices with three coordinates each make 18 floats, or 72 bytes. Checking
  // the size first keeps the copy below within the payload.
  ASSERT_EQ(position.via.ext.size, 6 * 3 * sizeof(float));
  // The payload sits wherever msgpack put it, not on a float boundary: copied out, not cast.
  std::array<float, 6 * 3> xyz;
  std::memcpy(xyz.data(), position.via.ext.data(), sizeof(xyz));
  // Vertex 1 is the x axis's tip, 0.2 m out.
  EXPECT_FLOAT_EQ(xyz[3], 0.2f);
  EXPECT_FLOAT_EQ(xyz[4], 0.0f);

  server_.clear();
  Eigen::VectorXd q = pinocchio::neutral(model);
  q.setConstant(0.1);
  viz_.display(q);
  const auto moves = server_.find("set_transform", "/meshcat/pinocchio/frames/");
  ASSERT_EQ(moves.size(), 2u);
  pinocchio::Data data(model);
  pinocchio::framesForwardKinematics(model, data, q);
  // Entry 1 is the wrist although it was asked for first, because the moves follow the model's
  // frame order as the objects do. The reference placement is computed here independently with
  // Pinocchio.
  EXPECT_TRUE(matrix_of(at(moves[1].body(), "matrix"))
                  .isApprox(data.oMf[wrist].toHomogeneousMatrix(), 1e-12));
}

TEST(MeshcatShapes, FrameIsAnOriginSphereAndThreeColouredAxesAlongXYZ) {
  RecordingViewer server;
  Meshcat viewer(server.zmq_url());
  velmora_qvx::viewer::shapes::frame(viewer, "left_ee_transform_target", {.opacity = 0.5});

  const auto objects = server.find("set_object");
  ASSERT_EQ(objects.size(), 4u);
  // The sphere sits on the frame's own path and the axes on children of it, so one transform set
  // on that path carries the whole triad.
  EXPECT_EQ(objects[0].path, "/meshcat/left_ee_transform_target");
  const auto geometry = [](const velmora_test::ViewerCommand& c) {
    return at(at(c.body(), "object"), "geometries").via.array.ptr[0];
  };
  const auto material = [](const velmora_test::ViewerCommand& c) {
    return at(at(c.body(), "object"), "materials").via.array.ptr[0];
  };
  EXPECT_EQ(text(at(geometry(objects[0]), "type")), "SphereGeometry");
  EXPECT_DOUBLE_EQ(at(geometry(objects[0]), "radius").as<double>(), 0.01);
  EXPECT_EQ(at(material(objects[0]), "color").as<int>(), 0x000000);

  const auto moves = server.find("set_transform");
  // Three transforms for four objects: the sphere stays at the origin of its path and needs none.
  ASSERT_EQ(moves.size(), 3u);
  const char* names[3] = {"x", "y", "z"};
  const int colors[3] = {0xff0000, 0x00ff00, 0x0000ff};
  for (int i = 0; i < 3; ++i) {
    // Object 0 is the sphere, so the axis i is object i + 1, while the transforms start with the x
    // axis at index 0.
    const auto& axis = objects[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(axis.path, std::string("/meshcat/left_ee_transform_target/") + names[i]);
    EXPECT_EQ(text(at(geometry(axis), "type")), "CylinderGeometry");
    EXPECT_DOUBLE_EQ(at(geometry(axis), "height").as<double>(), 0.1);
    EXPECT_DOUBLE_EQ(at(geometry(axis), "radiusTop").as<double>(), 0.005);
    EXPECT_EQ(at(material(axis), "color").as<int>(), colors[i]);
    EXPECT_EQ(text(at(material(axis), "type")), "MeshLambertMaterial");
    EXPECT_DOUBLE_EQ(at(material(axis), "opacity").as<double>(), 0.5);
    // three.js blends a material by its opacity only when it is also marked transparent, so 0.5
    // alone would have no visible effect.
    EXPECT_TRUE(at(material(axis), "transparent").as<bool>());
    // The cylinder (three.js's y) lies along its axis and its middle sits half a length out.
    const Eigen::Matrix4d placement =
        matrix_of(at(moves[static_cast<std::size_t>(i)].body(), "matrix"));
    // The sign is ignored, as a cylinder pointing along -x looks the same as one along x. The
    // position of its middle, checked next, is what puts the axis on the positive side.
    EXPECT_TRUE((placement.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitY())
                    .cwiseAbs()
                    .isApprox(Eigen::Vector3d::Unit(i)));
    const Eigen::Vector3d middle = placement.block<3, 1>(0, 3);
    // Half of the 0.1 height is 0.05, so the cylinder reaches from the origin to 0.1 along its
    // axis.
    EXPECT_TRUE(middle.isApprox(0.05 * Eigen::Vector3d::Unit(i)));
  }
}

TEST(Meshcat, SendsTransformsColumnByColumnAndPropertiesAsTheyAre) {
  RecordingViewer server;
  Meshcat viewer(server.zmq_url());
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) << 1, 2, 3;
  viewer.set_transform("marker", m);
  viewer.set_property("/Background", "visible", false);
  viewer.set_property("marker", "color", std::vector<double>{1, 0, 0, 1});
  viewer.delete_path("marker");
  EXPECT_EQ(viewer.url(), "http://127.0.0.1:7000/static/");

  const auto all = server.commands();
  // A transform, two properties and a deletion; asking for the URL adds no command to the
  // recording.
  ASSERT_EQ(all.size(), 4u);
  // Column by column, the translation fills entries 12 to 14 and the corner 1 is entry 15. Sent
  // row by row, the last four would be 0, 0, 0, 1 instead of 1, 2, 3, 1.
  const auto values = at(all[0].body(), "matrix").as<std::vector<double>>();
  EXPECT_EQ((std::vector<double>(values.begin() + 12, values.end())),
            (std::vector<double>{1, 2, 3, 1}));
  // A path with a leading slash is taken as it is, while a bare name such as "marker" is placed
  // under /meshcat.
  EXPECT_EQ(all[1].path, "/Background");
  EXPECT_EQ(text(at(all[1].body(), "property")), "visible");
  EXPECT_FALSE(at(all[1].body(), "value").as<bool>());
  EXPECT_EQ(at(all[2].body(), "value").as<std::vector<double>>(),
            (std::vector<double>{1, 0, 0, 1}));
  EXPECT_EQ(all[3].command, "delete");
  EXPECT_EQ(all[3].path, "/meshcat/marker");
}

TEST(Meshcat, AViewerThatDoesNotAnswerIsAnErrorNotAHang) {
  // A request socket connected where nothing listens never gets its reply.
  Meshcat viewer("tcp://127.0.0.1:9", std::chrono::milliseconds(200));
  // ZeroMQ connects in the background, so constructing the client succeeds even without a peer.
  // The missing reply is noticed only at the first request, after the 200 ms given above.
  EXPECT_THROW(viewer.set_transform("x", Eigen::Matrix4d::Identity()),
               velmora_qvx::viewer::ViewerError);
  // Asked on the same client after a failed request: a ZeroMQ request socket still waiting for a
  // reply normally refuses another send, and this too has to surface as a ViewerError.
  EXPECT_THROW(viewer.url(), velmora_qvx::viewer::ViewerError);
}

}  // namespace
