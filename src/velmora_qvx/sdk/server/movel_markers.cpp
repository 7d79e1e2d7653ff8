/*
 * Draws and moves box markers in the viewer, each addressed by its chain's name plus a suffix.
 * show() comes first because it creates the boxes; place_target() then moves one of them, and
 * hide() only switches visibility off. Nothing is stored here, so the names alone link the calls.
 */
#include "velmora_qvx/sdk/server/movel_markers.hpp"

#include "velmora_qvx/viewer/meshcat.hpp"
#include "velmora_qvx_client/utils.hpp"

namespace velmora_qvx::sdk::movel_markers {

namespace {

constexpr const char* kParts[] = {"_start", "_end", "_target"};

}  // namespace

void show(viewer::Meshcat& viewer, const std::vector<std::string>& chains,
          const std::vector<Eigen::VectorXd>& start_poses,
          const std::vector<Eigen::VectorXd>& end_poses) {
  for (std::size_t i = 0; i < chains.size(); ++i) {
    const std::string& chain = chains[i];
    for (const char* part : kParts) {
      viewer.set_object(chain + part, viewer::box(Eigen::Vector3d::Constant(0.1)));
      // Set explicitly because an earlier hide() may have left this name invisible.
      viewer.set_property(chain + part, "visible", true);
    }
    viewer.set_property(chain + "_start", "color", {1.0, 0.0, 0.0, 1.0});
    viewer.set_property(chain + "_end", "color", {0.0, 1.0, 0.0, 1.0});
    // With fewer poses than chains, at() throws after this chain's boxes have been created and
    // shown.
    viewer.set_transform(chain + "_start", velmora_qvx_client::xyzquat_to_se3(start_poses.at(i)));
    viewer.set_transform(chain + "_end", velmora_qvx_client::xyzquat_to_se3(end_poses.at(i)));
  }
}

void place_target(viewer::Meshcat& viewer, const std::string& chain, const Eigen::VectorXd& pose) {
  viewer.set_transform(chain + "_target", velmora_qvx_client::xyzquat_to_se3(pose));
}

void hide(viewer::Meshcat& viewer, const std::vector<std::string>& chains) {
  for (const auto& chain : chains) {
    for (const char* part : kParts) viewer.set_property(chain + part, "visible", false);
  }
}

}  // namespace velmora_qvx::sdk::movel_markers
