/*
 * Shows a Pinocchio robot model in a meshcat scene. Loading creates a scene object for each
 * supported geometry below a root path, in the groups "collisions" and "visuals"; after that,
 * moving the robot takes only new placements. display() runs the forward kinematics for a
 * configuration, and place() turns the result into transforms for the groups that are switched on.
 * These steps share the Pinocchio data, the last configuration and the record of placements sent,
 * and they need a viewer set by initViewer first.
 */
#include "velmora_qvx/viewer/visualizer.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <coal/shape/geometric_shapes.h>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::viewer {

namespace {

// Packs red, green and blue as 0xRRGGBB, cutting fractions off: (1, 0.5, 0) gives 255, 127 and 0,
// or 0xff7f00. Components have to lie in 0..1, as a larger one would spill into the next channel.
// Alpha is left to the caller.
int to_material_color(const Eigen::Vector4d& rgba) {
  return static_cast<int>(rgba[0] * 255) * 256 * 256 + static_cast<int>(rgba[1] * 255) * 256 +
         static_cast<int>(rgba[2] * 255);
}

// Cylinders and capsules of the model run along their z axis, three.js's along y.
Eigen::Matrix4d y_to_z() {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // The second column is where y goes: (0, 1, 0) becomes (0, 0, 1), which puts the drawn
  // cylinder's axis on z.
  m.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, -1, 0, 1, 0;
  return m;
}

// Recognises a shape by its dynamic type. Coal stores half sizes and the drawing takes full ones,
// so a halfLength of 0.2 gives a height of 0.4. Other shapes, meshes among them, give nullopt, and
// the caller leaves them out.
std::optional<SceneObject> primitive(const pinocchio::GeometryObject& object) {
  const auto* shape = object.geometry.get();
  if (const auto* b = dynamic_cast<const coal::Box*>(shape)) {
    return box(2.0 * b->halfSide);
  }
  if (const auto* s = dynamic_cast<const coal::Sphere*>(shape)) {
    return sphere(s->radius);
  }
  if (const auto* c = dynamic_cast<const coal::Cylinder*>(shape)) {
    auto drawn = cylinder(2.0 * c->halfLength, c->radius);
    drawn.intrinsic = y_to_z();
    return drawn;
  }
  if (const auto* c = dynamic_cast<const coal::Capsule*>(shape)) {
    // Drawn as its cylindrical part: the rounded ends are left out.
    auto drawn = cylinder(2.0 * c->halfLength, c->radius);
    drawn.intrinsic = y_to_z();
    return drawn;
  }
  return std::nullopt;
}

}  // namespace

// The models are referred to, not copied, so they must outlive the visualizer. Either geometry
// model may be null; its GeometryData is then null too, so code that uses them has to check the
// model first.
struct MeshcatVisualizer::Impl {
  const pinocchio::Model& model;
  const pinocchio::GeometryModel* collision_model;
  const pinocchio::GeometryModel* visual_model;
  std::unique_ptr<pinocchio::Data> data;
  std::unique_ptr<pinocchio::GeometryData> collision_data;
  std::unique_ptr<pinocchio::GeometryData> visual_data;
  Eigen::VectorXd q;
  // The placement last sent for each path. meshcat's server keeps every node's transform (and
  // hands it to each page that opens), so a placement that has not changed is not sent again:
  // a robot standing still costs no exchange, a moving arm only those of its own links.
  std::unordered_map<std::string, Eigen::Matrix4d> sent;

  Impl(const pinocchio::Model& m, const pinocchio::GeometryModel* c,
       const pinocchio::GeometryModel* v)
      : model(m),
        collision_model(c),
        visual_model(v),
        data(std::make_unique<pinocchio::Data>(m)),
        q(pinocchio::neutral(m)) {
    if (c != nullptr) collision_data = std::make_unique<pinocchio::GeometryData>(*c);
    if (v != nullptr) visual_data = std::make_unique<pinocchio::GeometryData>(*v);
    // Fills in the joint placements for the neutral configuration, so that loading can place the
    // robot before the first display().
    pinocchio::forwardKinematics(model, *data, q);
  }

  // A frame added to the model after this data was made has no placement in it yet.
  void refresh() {
    // New data holds no computed placements, so the kinematics run again with the last
    // configuration before anyone reads it.
    if (data->oMf.size() != model.frames.size()) {
      data = std::make_unique<pinocchio::Data>(model);
      pinocchio::forwardKinematics(model, *data, q);
    }
  }
};

MeshcatVisualizer::MeshcatVisualizer(const pinocchio::Model& model,
                                     const pinocchio::GeometryModel* collision_model,
                                     const pinocchio::GeometryModel* visual_model)
    : impl_(std::make_unique<Impl>(model, collision_model, visual_model)) {}

MeshcatVisualizer::~MeshcatVisualizer() = default;

void MeshcatVisualizer::initViewer(const ViewerSettings& settings, bool load_model) {
  initViewer(std::make_unique<Meshcat>(settings), load_model);
}

// Takes ownership of the viewer and destroys one set earlier. With load_model false, no objects
// are created until loadViewerModel is called.
void MeshcatVisualizer::initViewer(std::unique_ptr<Meshcat> viewer, bool load_model) {
  viewer_ = std::move(viewer);
  if (load_model) loadViewerModel();
}

Meshcat& MeshcatVisualizer::viewer() {
  if (!viewer_) throw ViewerError("Meshcat viewer not started: call initViewer first");
  return *viewer_;
}

// Sets root_ first, since the paths built here and in the display methods start with it. It ends
// with the visuals shown and placed and the collisions and frames hidden; collision objects are
// placed only once they are switched on.
void MeshcatVisualizer::loadViewerModel(const std::string& root_node_name) {
  root_ = root_node_name;
  auto& v = viewer();
  // Objects made anew are placed anew.
  impl_->sent.clear();
  const auto load = [&](const pinocchio::GeometryModel* geometry, const std::string& group) {
    if (geometry == nullptr) return;
    for (const auto& object : geometry->geometryObjects) {
      auto drawn = primitive(object);
      if (!drawn) {
        base::StructuredLogger::instance().warning(
            "The geometry object named " + object.name +
            " is not supported by the viewer: it is not drawn");
        continue;
      }
      // The model's colour and alpha replace the white, opaque default of the material.
      drawn->material.color = to_material_color(object.meshColor);
      drawn->material.opacity = object.meshColor[3];
      v.set_object(root_ + "/" + group + "/" + object.name, *drawn);
    }
  };
  load(impl_->collision_model, "collisions");
  displayCollisions(false);
  load(impl_->visual_model, "visuals");
  displayVisuals(true);
  displayFrames(false);
}

namespace {

using SentPlacements = std::unordered_map<std::string, Eigen::Matrix4d>;

// Sends the placement of `path` unless the viewer has it already.
void set_transform(Meshcat& viewer, SentPlacements& sent, const std::string& path,
                   const Eigen::Matrix4d& placement) {
  // The comparison is exact: a change in one of the 16 values, however small, is sent. The new
  // placement is recorded only after the viewer has accepted it.
  const auto it = sent.find(path);
  if (it != sent.end() && it->second == placement) return;
  // Forgotten first: a send that fails leaves the path to be sent again.
  if (it != sent.end()) sent.erase(it);
  viewer.set_transform(path, placement);
  sent.emplace(path, placement);
}

// Needs up-to-date joint placements in `data`: updateGeometryPlacements combines them with each
// object's fixed offset but does not run the kinematics itself.
void place(Meshcat& viewer, SentPlacements& sent, const std::string& group,
           const pinocchio::Model& model, const pinocchio::Data& data,
           const pinocchio::GeometryModel& geometry, pinocchio::GeometryData& geometry_data) {
  pinocchio::updateGeometryPlacements(model, data, geometry, geometry_data);
  for (std::size_t i = 0; i < geometry.geometryObjects.size(); ++i) {
    const auto& object = geometry.geometryObjects[i];
    Eigen::Matrix4d placement = geometry_data.oMg[i].toHomogeneousMatrix();
    // Multiplying on the right scales along the object's own axes: a scale of (2, 1, 1) doubles
    // the first column only. The translation is untouched.
    placement.topLeftCorner<3, 3>() *= object.meshScale.asDiagonal();
    set_transform(viewer, sent, group + "/" + object.name, placement);
  }
}

}  // namespace

void MeshcatVisualizer::display(const Eigen::VectorXd& q) {
  auto& m = impl_->model;
  // Checked before the state changes, so a rejected configuration leaves the last one in force.
  if (q.size() != m.nq) {
    throw std::invalid_argument("Viewer display needs a configuration of " + std::to_string(m.nq) +
                                " values, not " + std::to_string(q.size()));
  }
  impl_->refresh();
  impl_->q = q;
  pinocchio::forwardKinematics(m, *impl_->data, q);
  auto& v = viewer();
  // Hidden groups are skipped, which saves their exchanges; displayCollisions and displayVisuals
  // place them when they are shown again.
  if (display_collisions_ && impl_->collision_model != nullptr) {
    place(v, impl_->sent, root_ + "/collisions", m, *impl_->data, *impl_->collision_model,
          *impl_->collision_data);
  }
  if (display_visuals_ && impl_->visual_model != nullptr) {
    place(v, impl_->sent, root_ + "/visuals", m, *impl_->data, *impl_->visual_model,
          *impl_->visual_data);
  }
  if (display_frames_) {
    // forwardKinematics covers the joints only, so the frame placements in oMf have to be derived
    // from them before they are read.
    pinocchio::updateFramePlacements(m, *impl_->data);
    for (const auto id : frame_ids_) {
      set_transform(v, impl_->sent, root_ + "/frames/" + m.frames[id].name,
                    impl_->data->oMf[id].toHomogeneousMatrix());
    }
  }
}

// Without a collision model the visibility is still sent, but the flag stays false, which keeps
// display() and the step below away from the null pointer.
void MeshcatVisualizer::displayCollisions(bool visible) {
  display_collisions_ = visible && impl_->collision_model != nullptr;
  auto& v = viewer();
  v.set_property(root_ + "/collisions", "visible", visible);
  if (display_collisions_) {
    // The robot may have moved while the group was hidden, so it is placed at the last
    // configuration right away.
    impl_->refresh();
    place(v, impl_->sent, root_ + "/collisions", impl_->model, *impl_->data,
          *impl_->collision_model, *impl_->collision_data);
  }
}

// Mirrors displayCollisions for the visual group; loadViewerModel relies on it for the first
// placement of the visuals.
void MeshcatVisualizer::displayVisuals(bool visible) {
  display_visuals_ = visible && impl_->visual_model != nullptr;
  auto& v = viewer();
  v.set_property(root_ + "/visuals", "visible", visible);
  if (display_visuals_) {
    impl_->refresh();
    place(v, impl_->sent, root_ + "/visuals", impl_->model, *impl_->data, *impl_->visual_model,
          *impl_->visual_data);
  }
}

// Showing rebuilds the group from `frame_ids`, while hiding changes only the visibility and keeps
// the nodes and frame_ids_. The triads are drawn without a placement and get one from the next
// display().
void MeshcatVisualizer::displayFrames(bool visible, const std::vector<std::size_t>& frame_ids) {
  display_frames_ = visible;
  auto& v = viewer();
  const std::string group = root_ + "/frames";
  if (visible) {
    // Deleting the group drops its transforms in the viewer, so their records must go too.
    // Otherwise a frame whose placement has not changed would be skipped and stay at the origin.
    std::erase_if(impl_->sent, [&](const auto& entry) { return entry.first.starts_with(group); });
    v.delete_path(group);
    frame_ids_.clear();
    const auto& m = impl_->model;
    // Three lines from the origin, 0.2 m long: x red, y green, z blue, each fading to its tip.
    SceneObject triad;
    triad.type = "LineSegments";
    triad.geometry.kind = Geometry::Kind::Points;
    triad.geometry.positions.resize(3, 6);
    // Each column is a vertex and each pair of columns a line: columns 0 and 1 run from (0, 0, 0)
    // to (1, 0, 0), which the scaling below turns into (0.2, 0, 0).
    triad.geometry.positions << 0, 1, 0, 0, 0, 0,  //
        0, 0, 0, 1, 0, 0,                          //
        0, 0, 0, 0, 0, 1;
    triad.geometry.positions *= 0.2f;
    triad.geometry.colors.resize(3, 6);
    triad.geometry.colors << 1, 1, 0, 0.6f, 0, 0,  //
        0, 0.6f, 1, 1, 0, 0.6f,                    //
        0, 0, 0, 0, 1, 1;
    triad.material = Material{"LineBasicMaterial", 0xffffff, 1.0, true, 2.0};
    // Goes through the model's ids, not through `frame_ids`, so repeated ids are drawn once and
    // ids the model does not have are ignored: with 5 frames, {3, 1, 9, 3} draws 1 and 3.
    for (std::size_t id = 0; id < m.frames.size(); ++id) {
      if (std::find(frame_ids.begin(), frame_ids.end(), id) == frame_ids.end()) continue;
      v.set_object(group + "/" + m.frames[id].name, triad);
      frame_ids_.push_back(id);
    }
  }
  v.set_property(group, "visible", visible);
}

// Only ViewerError is turned into a null result, which the caller has to check for; other
// exceptions pass through. On failure the local visualizer is destroyed, and a server it had
// started ends with it.
std::unique_ptr<MeshcatVisualizer> start_meshcat_visualizer(
    const pinocchio::Model& model, const pinocchio::GeometryModel* collision_model,
    const pinocchio::GeometryModel* visual_model) {
  try {
    auto viz = std::make_unique<MeshcatVisualizer>(model, collision_model, visual_model);
    viz->initViewer(ViewerSettings::from_environment(), true);
    return viz;
  } catch (const ViewerError& e) {
    std::cerr << e.what() << std::endl;
    return nullptr;
  }
}

}  // namespace velmora_qvx::viewer
