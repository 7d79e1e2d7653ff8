#pragma once

// The meshcat 3-D viewer: its server (meshcat's own, from the project's Python environment,
// started by meshcat_server.py with both ports on 127.0.0.1) and a client speaking meshcat's
// command protocol over ZeroMQ. Scene paths are meshcat's: "/meshcat/..." below the root the
// browser shows, or absolute paths such as "/Background".
//
// One caller at a time per Meshcat (a ZeroMQ request socket): the owners serialise their use.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace velmora_qvx::viewer {

// A viewer that cannot be started or stops answering.
class ViewerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the viewer's server comes from and where it listens (always 127.0.0.1).
struct ViewerSettings {
  std::filesystem::path python;    // interpreter with meshcat installed
  std::filesystem::path launcher;  // meshcat_server.py
  int zmq_port = 0;                // command port; 0: a free port chosen by the system
  int web_port = 0;                // port of the viewer's page; 0: a free port
  std::chrono::milliseconds start_timeout{30000};
  std::chrono::milliseconds reply_timeout{10000};

  // The project's environment and launcher, with the ports of the settings
  // VELMORA_VIEWER_ZMQ_PORT and VELMORA_VIEWER_WEB_PORT and the interpreter of
  // VELMORA_VIEWER_PYTHON when they are set. ViewerError for a port that is not 0..65535.
  static ViewerSettings from_environment();
};

// Geometry and material of one scene object, as meshcat's Python objects lower them.
struct Geometry {
  enum class Kind { Box, Sphere, Cylinder, Points };
  Kind kind = Kind::Box;
  Eigen::Vector3d box{1, 1, 1};  // width, height, depth (x, y, z)
  double radius = 1.0;           // sphere, cylinder (top and bottom)
  double height = 1.0;           // cylinder, along its own y axis as three.js draws it
  Eigen::Matrix3Xf positions;    // points: one column per vertex
  Eigen::Matrix3Xf colors;       // points: one RGB column per vertex (0..1), or empty
};

struct Material {
  std::string type = "MeshPhongMaterial";  // or MeshLambertMaterial, LineBasicMaterial
  int color = 0xffffff;
  double opacity = 1.0;
  bool vertex_colors = false;
  double linewidth = 1.0;
};

struct SceneObject {
  std::string type = "Mesh";  // or LineSegments
  Geometry geometry;
  Material material;
  Eigen::Matrix4d intrinsic = Eigen::Matrix4d::Identity();  // placement of the geometry
};

SceneObject box(const Eigen::Vector3d& lengths, const Material& material = {});
SceneObject sphere(double radius, const Material& material = {});
// A cylinder along three.js's y axis (meshcat's convention), centred on the origin.
SceneObject cylinder(double height, double radius, const Material& material = {});

// The encoded commands (MessagePack), as the server receives them in the third frame.
std::string encode_set_object(const std::string& path, const SceneObject& object);
std::string encode_set_transform(const std::string& path, const Eigen::Matrix4d& matrix);
std::string encode_set_property(const std::string& path, const std::string& property, bool value);
std::string encode_set_property(const std::string& path, const std::string& property,
                                const std::vector<double>& value);
std::string encode_delete(const std::string& path);

// The server process, started on construction and ended (and waited for) on destruction.
class MeshcatServer {
 public:
  // ViewerError "Meshcat viewer could not be started: ..." when the interpreter or launcher is
  // missing, a port is taken, or the server does not report its addresses within the timeout.
  explicit MeshcatServer(const ViewerSettings& settings);
  ~MeshcatServer();
  MeshcatServer(const MeshcatServer&) = delete;
  MeshcatServer& operator=(const MeshcatServer&) = delete;

  const std::string& zmq_url() const { return zmq_url_; }
  const std::string& web_url() const { return web_url_; }
  int pid() const { return pid_; }

 private:
  void stop() noexcept;
  int pid_ = -1;
  int stdin_fd_ = -1;  // closing it tells the server to end
  std::string zmq_url_;
  std::string web_url_;
};

// A client of one meshcat server.
class Meshcat {
 public:
  // Connects to a running server at `zmq_url` (tcp://127.0.0.1:port).
  explicit Meshcat(const std::string& zmq_url,
                   std::chrono::milliseconds reply_timeout = std::chrono::seconds(10));
  // Starts a server of its own and prints its web address, as meshcat does.
  explicit Meshcat(const ViewerSettings& settings);
  ~Meshcat();
  Meshcat(const Meshcat&) = delete;
  Meshcat& operator=(const Meshcat&) = delete;

  // The page to open in a browser (asks the server).
  std::string url();
  // The server's command address (tcp://127.0.0.1:port).
  const std::string& zmq_url() const;

  // `path` relative to the scene root "/meshcat", or absolute when it starts with '/'.
  static std::string scene_path(const std::string& path);

  void set_object(const std::string& path, const SceneObject& object);
  void set_transform(const std::string& path, const Eigen::Matrix4d& matrix);
  void set_property(const std::string& path, const std::string& property, bool value);
  void set_property(const std::string& path, const std::string& property,
                    const std::vector<double>& value);
  void delete_path(const std::string& path);

 private:
  void request(const std::string& command, const std::string& path, const std::string& payload);
  struct Impl;
  std::unique_ptr<MeshcatServer> server_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_qvx::viewer
