#include "velmora_qvx/viewer/shapes.hpp"

#include <numbers>

#include <Eigen/Geometry>

namespace velmora_qvx::viewer::shapes {

void frame(Meshcat& viewer, const std::string& path, const FrameStyle& style) {
  viewer.set_object(
      path, sphere(style.origin_radius,
                   Material{"MeshLambertMaterial", style.origin_color, style.opacity, false, 1.0}));
  // Each axis is a cylinder, which three.js draws along y: turned a quarter about z for x,
  // kept for y, turned about x for z, and moved half its length out along its axis.
  const char* names[3] = {"x", "y", "z"};
  const int colors[3] = {0xff0000, 0x00ff00, 0x0000ff};
  const Eigen::Vector3d turn_axes[3] = {Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitY(),
                                        Eigen::Vector3d::UnitX()};
  for (int i = 0; i < 3; ++i) {
    const std::string axis_path = path + "/" + names[i];
    viewer.set_object(
        axis_path, cylinder(style.axis_length, style.axis_thickness,
                            Material{"MeshLambertMaterial", colors[i], style.opacity, false, 1.0}));
    Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
    placement.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(std::numbers::pi / 2, turn_axes[i]).toRotationMatrix();
    placement.block<3, 1>(0, 3) = 0.5 * style.axis_length * Eigen::Vector3d::Unit(i);
    viewer.set_transform(axis_path, placement);
  }
}

void point(Meshcat& viewer, const std::string& path, double radius, int color, double opacity) {
  viewer.set_object(path,
                    sphere(radius, Material{"MeshLambertMaterial", color, opacity, false, 1.0}));
}

}  // namespace velmora_qvx::viewer::shapes
