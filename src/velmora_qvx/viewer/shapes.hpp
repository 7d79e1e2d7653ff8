#pragma once

// Markers drawn the way meshcat-shapes draws them: a coordinate frame (a black origin sphere and
// a red x, green y and blue z axis) and a point (a sphere).

#include <string>

#include "velmora_qvx/viewer/meshcat.hpp"

namespace velmora_qvx::viewer::shapes {

struct FrameStyle {
  double axis_length = 0.1;       // metres
  double axis_thickness = 0.005;  // metres (the radius of each axis)
  double opacity = 1.0;
  int origin_color = 0x000000;
  double origin_radius = 0.01;  // metres
};

// Draws a frame at `path`: the origin at the path itself, the axes at path + "/x", "/y", "/z".
void frame(Meshcat& viewer, const std::string& path, const FrameStyle& style = {});

// Draws a sphere at `path`.
void point(Meshcat& viewer, const std::string& path, double radius = 0.01, int color = 0x000000,
           double opacity = 1.0);

}  // namespace velmora_qvx::viewer::shapes
