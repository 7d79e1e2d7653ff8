/*
 * Starts the meshcat server as a child process and talks to it in request and reply messages over
 * ZeroMQ. A scene command is encoded to MessagePack, then sent as three frames (command name, full
 * path, payload), and the caller blocks until the reply arrives or the timeout passes. Only the
 * reply "ok" counts as success for a scene command; a refusal or a timeout surfaces as
 * ViewerError. A client either connects to a running server or owns one, and an owned server is up
 * before the client connects and ends after the client's socket has closed.
 */
#include "velmora_qvx/viewer/meshcat.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string_view>

#include <fmt/format.h>
#include <msgpack.hpp>
#include <zmq.hpp>

extern char** environ;

namespace velmora_qvx::viewer {

namespace {

// Unset and empty both give 0. Otherwise the whole text has to be a decimal number: for "80a"
// strtol stops at the "a", so *end is not the terminator and the setting is rejected, as "70000"
// is for its range.
int port_setting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  // strtol reports an overflow only through errno and does not reset it on success, so an old
  // value has to be cleared first.
  errno = 0;
  const long port = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || port < 0 || port > 65535) {
    throw ViewerError(
        fmt::format("{} must be a port number from 0 to 65535, not \"{}\"", name, text));
  }
  return static_cast<int>(port);
}

// three.js links an object to its geometry and material by these identifiers.
std::string new_uuid() {
  // One generator per thread, seeded once, so concurrent callers need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto a = random();
  const auto b = random();
  // Shaped as a version 4 UUID: the third group starts with a fixed 4, and 0x8000 combined with 14
  // random bits keeps the fourth group between 8000 and bfff.
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

using Packer = msgpack::packer<msgpack::sbuffer>;

// Writes one string, key or value. MessagePack maps have no end marker: the count given to
// pack_map has to match the pairs that follow, so a field added to a map below needs its count
// raised too.
void put(Packer& p, std::string_view text) {
  p.pack_str(static_cast<std::uint32_t>(text.size()));
  p.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

void pack_matrix(Packer& p, const Eigen::Matrix4d& m) {
  // Column by column, as three.js reads a 4x4 matrix.
  p.pack_array(16);
  // With columns in the outer loop, a translation held in column 3 lands in elements 12 to 14,
  // counted from 0.
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) p.pack_double(m(r, c));
  }
}

void pack_float_array(Packer& p, const Eigen::Matrix3Xf& values) {
  // A typed array of three.js: Float32Array is extension type 0x17, items of three values.
  p.pack_map(4);
  put(p, "itemSize");
  p.pack_int(3);
  put(p, "type");
  put(p, "Float32Array");
  put(p, "array");
  // Eigen stores the matrix by columns, so x, y and z of a vertex lie side by side and the storage
  // can be sent as it is. Six vertices are 18 floats, or 72 bytes.
  const auto bytes = static_cast<std::uint32_t>(values.size() * sizeof(float));
  p.pack_ext(bytes, 0x17);
  p.pack_ext_body(reinterpret_cast<const char*>(values.data()), bytes);
  put(p, "normalized");
  p.pack_false();
}

// Writes one map whose fields depend on the kind; members of Geometry that the kind does not use
// are ignored. `uuid` has to be the one in the object's "geometry" field, or the two cannot be
// linked.
void pack_geometry(Packer& p, const Geometry& g, const std::string& uuid) {
  using Kind = Geometry::Kind;
  switch (g.kind) {
    case Kind::Box:
      p.pack_map(5);
      put(p, "uuid"), put(p, uuid);
      put(p, "type"), put(p, "BoxGeometry");
      put(p, "width"), p.pack_double(g.box.x());
      put(p, "height"), p.pack_double(g.box.y());
      put(p, "depth"), p.pack_double(g.box.z());
      return;
    case Kind::Sphere:
      p.pack_map(5);
      put(p, "uuid"), put(p, uuid);
      put(p, "type"), put(p, "SphereGeometry");
      put(p, "radius"), p.pack_double(g.radius);
      put(p, "widthSegments"), p.pack_int(20);
      put(p, "heightSegments"), p.pack_int(20);
      return;
    case Kind::Cylinder:
      p.pack_map(6);
      put(p, "uuid"), put(p, uuid);
      put(p, "type"), put(p, "CylinderGeometry");
      put(p, "radiusTop"), p.pack_double(g.radius);
      put(p, "radiusBottom"), p.pack_double(g.radius);
      put(p, "height"), p.pack_double(g.height);
      put(p, "radialSegments"), p.pack_int(50);
      return;
    case Kind::Points:
      p.pack_map(3);
      put(p, "uuid"), put(p, uuid);
      put(p, "type"), put(p, "BufferGeometry");
      put(p, "data");
      p.pack_map(1);
      put(p, "attributes");
      // Colours are optional. The count has to say so before the entries are written: 2 with
      // colours, 1 with positions alone.
      p.pack_map(g.colors.cols() > 0 ? 2 : 1);
      put(p, "position");
      pack_float_array(p, g.positions);
      if (g.colors.cols() > 0) {
        put(p, "color");
        pack_float_array(p, g.colors);
      }
      return;
  }
}

// Writes the same eleven fields for every material type, so a line material carries the mesh
// fields too. Reflectivity, side and the wireframe fields are fixed; the rest comes from `m`.
void pack_material(Packer& p, const Material& m, const std::string& uuid) {
  p.pack_map(11);
  put(p, "uuid"), put(p, uuid);
  put(p, "type"), put(p, m.type);
  put(p, "color"), p.pack_int(m.color);
  put(p, "reflectivity"), p.pack_double(0.5);
  put(p, "side"), p.pack_int(2);
  // An opacity below 1 only shows when the material is transparent.
  put(p, "transparent");
  m.opacity != 1.0 ? p.pack_true() : p.pack_false();
  put(p, "opacity"), p.pack_double(m.opacity);
  put(p, "linewidth"), p.pack_double(m.linewidth);
  put(p, "wireframe"), p.pack_false();
  put(p, "wireframeLinewidth"), p.pack_double(1.0);
  put(p, "vertexColors"), p.pack_int(m.vertex_colors ? 2 : 0);
}

// Built from pointer and size because packed bytes can contain zeros, at which a C string would
// end.
std::string text(const msgpack::sbuffer& buffer) { return {buffer.data(), buffer.size()}; }

// The fields every command carries first: its type and its path.
void pack_head(Packer& p, std::size_t fields, const char* type, const std::string& path) {
  // `fields` counts type and path as well: a command with one field of its own passes 3.
  p.pack_map(static_cast<std::uint32_t>(fields));
  put(p, "type"), put(p, type);
  put(p, "path"), put(p, path);
}

}  // namespace

// The interpreter can be replaced at run time, while the launcher is fixed when the program is
// built. An empty VELMORA_VIEWER_PYTHON counts as unset, and the timeouts keep their defaults.
ViewerSettings ViewerSettings::from_environment() {
  ViewerSettings settings;
  const char* python = std::getenv("VELMORA_VIEWER_PYTHON");
  settings.python = (python != nullptr && *python != '\0') ? python : VELMORA_VIEWER_PYTHON;
  settings.launcher = VELMORA_VIEWER_LAUNCHER;
  settings.zmq_port = port_setting("VELMORA_VIEWER_ZMQ_PORT");
  settings.web_port = port_setting("VELMORA_VIEWER_WEB_PORT");
  return settings;
}

SceneObject box(const Eigen::Vector3d& lengths, const Material& material) {
  SceneObject object;
  object.geometry.kind = Geometry::Kind::Box;
  object.geometry.box = lengths;
  object.material = material;
  return object;
}

SceneObject sphere(double radius, const Material& material) {
  SceneObject object;
  object.geometry.kind = Geometry::Kind::Sphere;
  object.geometry.radius = radius;
  object.material = material;
  return object;
}

// Height comes before radius; both are doubles, so swapped arguments would still compile. A caller
// that needs another axis than y sets `intrinsic` on the result.
SceneObject cylinder(double height, double radius, const Material& material) {
  SceneObject object;
  object.geometry.kind = Geometry::Kind::Cylinder;
  object.geometry.height = height;
  object.geometry.radius = radius;
  object.material = material;
  return object;
}

// The payload holds the geometry and the material as lists of one, and an object that names both
// by uuid. The uuids are drawn anew on each call, so encoding the same object twice gives
// different bytes.
std::string encode_set_object(const std::string& path, const SceneObject& object) {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  const std::string object_uuid = new_uuid();
  const std::string geometry_uuid = new_uuid();
  const std::string material_uuid = new_uuid();
  pack_head(p, 3, "set_object", path);
  put(p, "object");
  p.pack_map(4);
  put(p, "metadata");
  p.pack_map(2);
  put(p, "version"), p.pack_double(4.5);
  put(p, "type"), put(p, "Object");
  put(p, "geometries");
  p.pack_array(1);
  pack_geometry(p, object.geometry, geometry_uuid);
  put(p, "materials");
  p.pack_array(1);
  pack_material(p, object.material, material_uuid);
  put(p, "object");
  p.pack_map(5);
  put(p, "uuid"), put(p, object_uuid);
  put(p, "type"), put(p, object.type);
  put(p, "geometry"), put(p, geometry_uuid);
  put(p, "material"), put(p, material_uuid);
  put(p, "matrix");
  // The intrinsic placement travels inside the object, apart from the transform of the node that
  // set_transform sends, so moving the node leaves it in force.
  pack_matrix(p, object.intrinsic);
  return text(buffer);
}

std::string encode_set_transform(const std::string& path, const Eigen::Matrix4d& matrix) {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  pack_head(p, 3, "set_transform", path);
  put(p, "matrix");
  pack_matrix(p, matrix);
  return text(buffer);
}

std::string encode_set_property(const std::string& path, const std::string& property, bool value) {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  pack_head(p, 4, "set_property", path);
  put(p, "property"), put(p, property);
  put(p, "value");
  value ? p.pack_true() : p.pack_false();
  return text(buffer);
}

std::string encode_set_property(const std::string& path, const std::string& property,
                                const std::vector<double>& value) {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  pack_head(p, 4, "set_property", path);
  put(p, "property"), put(p, property);
  put(p, "value");
  p.pack_array(static_cast<std::uint32_t>(value.size()));
  for (const double v : value) p.pack_double(v);
  return text(buffer);
}

std::string encode_delete(const std::string& path) {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  pack_head(p, 2, "delete", path);
  return text(buffer);
}

// --- Server process ---------------------------------------------------------------------------

namespace {

[[noreturn]] void not_started(const std::string& why) {
  throw ViewerError("Meshcat viewer could not be started: " + why);
}

}  // namespace

// Checks the files, spawns the launcher with pipes on its standard input and output, then reads
// its output until both addresses are known. On return both URLs are set; a failure after the
// spawn ends the child before the exception leaves.
MeshcatServer::MeshcatServer(const ViewerSettings& settings) {
  if (::access(settings.python.c_str(), X_OK) != 0) {
    not_started("no Python interpreter at " + settings.python.string() +
                " (run `make deps`, or set VELMORA_VIEWER_PYTHON)");
  }
  if (::access(settings.launcher.c_str(), R_OK) != 0) {
    not_started("no launcher at " + settings.launcher.string());
  }
  int out[2];
  int in[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the child; the copies that dup2 makes on its
  // standard input and output lack the flag and survive. If the child also held in[1], closing
  // stdin_fd_ later would not give it an end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) not_started(std::strerror(errno));
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    not_started(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string zmq_port = std::to_string(settings.zmq_port);
  const std::string web_port = std::to_string(settings.web_port);
  std::vector<std::string> args{settings.python.string(),
                                settings.launcher.string(),
                                "--zmq-port",
                                zmq_port,
                                "--web-port",
                                web_port};
  // argv points into the strings of `args`, which must stay alive and unchanged until posix_spawn
  // returns. The null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawned) below.
  const int spawned =
      ::posix_spawn(&pid, settings.python.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent now gives up the child's ends. If it kept out[1] open, a server that died would not
  // show up as end of file in the read below.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    not_started(std::string("cannot run the server: ") + std::strerror(spawned));
  }
  // Recorded before the wait for the addresses, so that stop() can end the child if the wait
  // fails.
  pid_ = pid;
  stdin_fd_ = in[1];

  // The server prints "zmq_url=..." and "web_url=..." once both ports are bound.
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + settings.start_timeout;
  std::string failure;
  // One deadline covers the whole start. The time left is worked out anew on each pass, so
  // interrupted polls and partial output do not extend it.
  while (zmq_url_.empty() || web_url_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "the server did not report its addresses in time";
      break;
    }
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
      break;
    }
    // No event means that the poll ran out of time; the check of the deadline at the top of the
    // loop then sets the failure.
    if (fd.revents == 0) continue;
    std::array<char, 512> chunk{};
    const ssize_t n = ::read(out[0], chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: nobody holds the writing end of the pipe any more.
    if (n <= 0) {
      failure = "the server ended before it was ready (see its messages above)";
      break;
    }
    received.append(chunk.data(), static_cast<std::size_t>(n));
    // Only whole lines are taken, and the rest waits for the next read: after "zmq_url=a\nweb_"
    // the URL is "a" and "web_" stays in `received`. Both prefixes are 8 characters long, hence
    // substr(8).
    for (auto eol = received.find('\n'); eol != std::string::npos; eol = received.find('\n')) {
      const std::string line = received.substr(0, eol);
      received.erase(0, eol + 1);
      if (line.rfind("zmq_url=", 0) == 0) zmq_url_ = line.substr(8);
      if (line.rfind("web_url=", 0) == 0) web_url_ = line.substr(8);
    }
  }
  ::close(out[0]);
  if (!failure.empty()) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended here.
    stop();
    not_started(failure);
  }
}

MeshcatServer::~MeshcatServer() { stop(); }

// Can be called again, and before a process exists: each handle is set to -1 once it is released,
// and a negative one is skipped.
void MeshcatServer::stop() noexcept {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Collects the exit status so that no zombie process stays behind. The wait has no time limit
    // and is taken up again when a signal interrupts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

// --- Client -----------------------------------------------------------------------------------

namespace {

// A signal that reaches this thread (Ctrl-C for the program) interrupts the wait; the exchange
// itself goes on.
template <typename Call>
auto retry_interrupted(Call call) -> decltype(call()) {
  for (;;) {
    try {
      return call();
    } catch (const zmq::error_t& e) {
      // An interruption arrives as an exception with EINTR, while a timeout is an empty result
      // that goes back to the caller. Each retry starts with the full timeout again.
      if (e.num() != EINTR) throw;
    }
  }
}

}  // namespace

// The context is declared before the socket so that the socket closes first: ending a context
// waits for its open sockets. `broken` is not reset once set, so after a failed exchange a new
// client is needed.
struct Meshcat::Impl {
  zmq::context_t context{1};
  zmq::socket_t socket;
  std::string zmq_url;
  bool broken = false;

  Impl(const std::string& url, std::chrono::milliseconds reply_timeout)
      : socket(context, zmq::socket_type::req), zmq_url(url) {
    const int timeout = static_cast<int>(reply_timeout.count());
    socket.set(zmq::sockopt::rcvtimeo, timeout);
    socket.set(zmq::sockopt::sndtimeo, timeout);
    // Messages not yet delivered are dropped on close, so destroying the client does not hang on a
    // server that is gone.
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(url);
  }

  // Sends the frames as one message and waits for the reply. A timeout or socket error marks the
  // client broken, and later calls then fail at once instead of waiting out the timeout again.
  std::string exchange(std::vector<std::string> frames) {
    if (broken) throw ViewerError("Meshcat viewer at " + zmq_url + " stopped answering");
    try {
      for (std::size_t i = 0; i < frames.size(); ++i) {
        // Each frame but the last announces another one: three frames go out with sndmore,
        // sndmore, none.
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!retry_interrupted([&] { return socket.send(zmq::buffer(frames[i]), flags); })) {
          broken = true;
          throw ViewerError("Meshcat viewer at " + zmq_url + " does not take commands");
        }
      }
      zmq::message_t reply;
      if (!retry_interrupted([&] { return socket.recv(reply); })) {
        // A request socket that missed its reply can send nothing more.
        broken = true;
        throw ViewerError("Meshcat viewer at " + zmq_url + " did not answer");
      }
      return reply.to_string();
    } catch (const zmq::error_t& e) {
      broken = true;
      throw ViewerError("Meshcat viewer at " + zmq_url + ": " + e.what());
    }
  }
};

Meshcat::Meshcat(const std::string& zmq_url, std::chrono::milliseconds reply_timeout)
    : impl_(std::make_unique<Impl>(zmq_url, reply_timeout)) {}

// Relies on server_ being declared before impl_: the client needs the address of a server that has
// started, and on destruction the socket closes before the server is ended.
Meshcat::Meshcat(const ViewerSettings& settings)
    : server_(std::make_unique<MeshcatServer>(settings)),
      impl_(std::make_unique<Impl>(server_->zmq_url(), settings.reply_timeout)) {
  std::cout << "You can open the visualizer by visiting the following URL:\n"
            << server_->web_url() << std::endl;
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
Meshcat::~Meshcat() = default;

// Not a scene command: a single frame goes out and the reply is the address itself, so there is no
// "ok" to check.
std::string Meshcat::url() { return impl_->exchange({"url"}); }

const std::string& Meshcat::zmq_url() const { return impl_->zmq_url; }

std::string Meshcat::scene_path(const std::string& path) {
  // "box" becomes "/meshcat/box", an empty path becomes "/meshcat", and "/Background" stays as it
  // is.
  if (!path.empty() && path.front() == '/') return path;
  return path.empty() ? "/meshcat" : "/meshcat/" + path;
}

void Meshcat::request(const std::string& command, const std::string& path,
                      const std::string& payload) {
  const std::string reply = impl_->exchange({command, path, payload});
  // A refusal leaves the client usable: the reply has arrived, so the socket is ready for the next
  // request.
  if (reply != "ok") {
    throw ViewerError("Meshcat viewer refused " + command + " on " + path + ": " + reply);
  }
}

// The full path is worked out once because it goes out twice, as a frame and inside the payload,
// and the two have to agree. The other scene commands below follow the same pattern.
void Meshcat::set_object(const std::string& path, const SceneObject& object) {
  const auto full = scene_path(path);
  request("set_object", full, encode_set_object(full, object));
}

void Meshcat::set_transform(const std::string& path, const Eigen::Matrix4d& matrix) {
  const auto full = scene_path(path);
  request("set_transform", full, encode_set_transform(full, matrix));
}

void Meshcat::set_property(const std::string& path, const std::string& property, bool value) {
  const auto full = scene_path(path);
  request("set_property", full, encode_set_property(full, property, value));
}

void Meshcat::set_property(const std::string& path, const std::string& property,
                           const std::vector<double>& value) {
  const auto full = scene_path(path);
  request("set_property", full, encode_set_property(full, property, value));
}

void Meshcat::delete_path(const std::string& path) {
  const auto full = scene_path(path);
  request("delete", full, encode_delete(full));
}

}  // namespace velmora_qvx::viewer
