#pragma once

// A robot model in the meshcat viewer: its visual geometry (and its collision geometry when
// asked) placed at a configuration, and coordinate triads on chosen frames. Scene layout below
// the root: "<root>/visuals/<geometry>", "<root>/collisions/<geometry>", "<root>/frames/<frame>",
// with "pinocchio" as the root, as pinocchio's own meshcat visualiser lays them out.
//
// The visualiser keeps its own kinematic data, so drawing never touches the data of the model's
// other users; the model itself must not change while a call runs. One caller at a time.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/fwd.hpp>

#include "velmora_qvx/viewer/meshcat.hpp"

namespace velmora_qvx::viewer {

class MeshcatVisualizer {
 public:
  // The models must outlive the visualiser; either geometry model may be absent.
  MeshcatVisualizer(const pinocchio::Model& model, const pinocchio::GeometryModel* collision_model,
                    const pinocchio::GeometryModel* visual_model);
  ~MeshcatVisualizer();
  MeshcatVisualizer(const MeshcatVisualizer&) = delete;
  MeshcatVisualizer& operator=(const MeshcatVisualizer&) = delete;

  // Starts a viewer of its own (ViewerError when it cannot) and, with `load_model`, loads the
  // model into it. The browser is never opened: the address is printed.
  void initViewer(const ViewerSettings& settings, bool load_model);
  // The same on a viewer that already runs.
  void initViewer(std::unique_ptr<Meshcat> viewer, bool load_model);

  // Draws every geometry object of both models; collisions start hidden, visuals shown, frames
  // hidden. A geometry the viewer cannot draw (anything but a box, sphere, cylinder or capsule)
  // is skipped with a warning.
  void loadViewerModel(const std::string& root_node_name = "pinocchio");

  // Places the shown geometry and frames at the model configuration `q` (the model's nq
  // values; std::invalid_argument otherwise). Only the placements that changed since they were
  // last sent go to the viewer, which keeps the others.
  void display(const Eigen::VectorXd& q);
  void displayCollisions(bool visible);
  void displayVisuals(bool visible);
  // Shows a triad on each frame whose index is in `frame_ids` (indices that are no frame of the
  // model are ignored), or hides them.
  void displayFrames(bool visible, const std::vector<std::size_t>& frame_ids = {});

  Meshcat& viewer();
  bool collisions_shown() const { return display_collisions_; }
  const std::vector<std::size_t>& frame_ids() const { return frame_ids_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Meshcat> viewer_;
  std::string root_ = "pinocchio";
  bool display_collisions_ = false;
  bool display_visuals_ = false;
  bool display_frames_ = false;
  std::vector<std::size_t> frame_ids_;
};

// Opens a viewer of its own on the model (settings from the environment), loads the model and
// returns the visualiser; nullptr when the viewer cannot be started, after writing why to the
// error output.
std::unique_ptr<MeshcatVisualizer> start_meshcat_visualizer(
    const pinocchio::Model& model, const pinocchio::GeometryModel* collision_model,
    const pinocchio::GeometryModel* visual_model);

}  // namespace velmora_qvx::viewer
