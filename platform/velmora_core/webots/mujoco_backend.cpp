/*
 * Compiles a world's URDF into a MuJoCo model and runs it behind the SimBackend interface. The
 * constructor parses joint limits and the root link from the text, loads the model, fills the
 * motor table, sets contacts, places the robot and takes the first sensor readings; each stage
 * relies on the ones before it. Commands only change a motor's record: step() turns the records
 * into joint forces at every physics substep, then refreshes the cached sensor values that most
 * sensor getters return. The numbers from find_motor index the motor table and double as position
 * sensor numbers.
 */
#include "velmora_core/webots/mujoco_backend.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <mujoco/mujoco.h>

#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_core::webots {

namespace {

//---- reading the description's URDF text --------------------------------------------------------

// Value of attribute `name` in the tag text `tag` (empty when absent).
std::string attribute(std::string_view tag, std::string_view name) {
  // The leading blank keeps "name" from matching the end of a longer attribute such as "filename".
  const std::string key = std::string(" ") + std::string(name) + "=\"";
  const auto at = tag.find(key);
  if (at == std::string_view::npos) return {};
  const auto begin = at + key.size();
  const auto end = tag.find('"', begin);
  if (end == std::string_view::npos) return {};
  return std::string(tag.substr(begin, end - begin));
}

// Every opening tag `<element ...>` of the text, in order.
std::vector<std::string_view> tags(std::string_view text, std::string_view element) {
  std::vector<std::string_view> out;
  // The trailing blank keeps "link" from matching a longer element name.
  const std::string open = "<" + std::string(element) + " ";
  for (auto at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const auto end = text.find('>', at);
    if (end == std::string_view::npos) break;
    out.push_back(text.substr(at, end - at + 1));
  }
  return out;
}

struct UrdfJoint {
  std::string name;
  double effort = 0.0;    // N·m; 0 when the description gives none
  double velocity = 0.0;  // rad/s; 0 when the description gives none
};

// The moving joints of the description with their effort limits.
std::vector<UrdfJoint> urdf_moving_joints(std::string_view text) {
  std::vector<UrdfJoint> out;
  for (auto at = text.find("<joint "); at != std::string_view::npos;
       at = text.find("<joint ", at + 1)) {
    // Without a closing tag the block runs to the end of the text.
    const auto close = text.find("</joint>", at);
    const std::string_view block =
        text.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
    // The type is read from the joint's own tag, not from its children. If no '>' follows, npos +
    // 1 wraps to 0, the head is empty and the joint is skipped below.
    const std::string_view head = block.substr(0, block.find('>') + 1);
    const std::string type = attribute(head, "type");
    if (type != "revolute" && type != "continuous" && type != "prismatic") continue;
    UrdfJoint joint{attribute(head, "name")};
    for (const auto limit : tags(block, "limit")) {
      const std::string effort = attribute(limit, "effort");
      if (!effort.empty()) joint.effort = std::stod(effort);
      const std::string velocity = attribute(limit, "velocity");
      if (!velocity.empty()) joint.velocity = std::stod(velocity);
    }
    out.push_back(std::move(joint));
  }
  return out;
}

// The link that is no joint's child.
std::string urdf_root_link(std::string_view text) {
  // All child names are gathered first, since a link may appear before the joint that names it as
  // child. With links "base" and "arm" and one joint whose child is "arm", the result is "base";
  // with several candidates the first in the text wins.
  std::set<std::string> children;
  for (const auto child : tags(text, "child")) children.insert(attribute(child, "link"));
  for (const auto link : tags(text, "link")) {
    std::string name = attribute(link, "name");
    if (!children.count(name)) return name;
  }
  throw SimWorldError("the description has no root link");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SimWorldError("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

//---- the model -----------------------------------------------------------------------------------

struct MjModelDeleter {
  // Models and data are allocated by MuJoCo, so they must be released by its own functions.
  void operator()(mjModel* m) const { mj_deleteModel(m); }
};
struct MjDataDeleter {
  void operator()(mjData* d) const { mj_deleteData(d); }
};

// Lowest world height of a geom's surface.
double geom_lowest_z(const mjModel* m, const mjData* d, int g) {
  // The poses come from the last kinematics pass, so the caller must have run one for the current
  // state.
  const double* p = d->geom_xpos + 3 * g;
  const double* r = d->geom_xmat + 9 * g;  // row-major: the third row maps local axes to world z
  const double* s = m->geom_size + 3 * g;
  switch (m->geom_type[g]) {
    case mjGEOM_SPHERE:
      return p[2] - s[0];
    case mjGEOM_CAPSULE:
      // r[8] is the cosine between the capsule's axis and world z. With radius 0.05, half length
      // 0.2 and centre at 1.0, an upright capsule reaches down to 0.75 and a lying one to 0.95.
      return p[2] - std::abs(r[8]) * s[1] - s[0];
    case mjGEOM_CYLINDER:
      // The rim adds the radius times the sine of the tilt. The max guards against rounding that
      // makes r[8] squared exceed 1, which would give the square root a negative argument.
      return p[2] - std::abs(r[8]) * s[1] - s[0] * std::sqrt(std::max(0.0, 1.0 - r[8] * r[8]));
    case mjGEOM_BOX:
      // Each half extent counts by how far its axis leans along z: a cube of half size 0.1 turned
      // 45 degrees about x reaches 0.141 below its centre.
      return p[2] - (std::abs(r[6]) * s[0] + std::abs(r[7]) * s[1] + std::abs(r[8]) * s[2]);
    default:
      // Other shapes, such as meshes, use the bounding sphere. It reaches at least as low as the
      // surface, so the robot may start slightly higher than asked.
      return p[2] - m->geom_rbound[g];
  }
}

class MujocoBackend final : public SimBackend {
 public:
  MujocoBackend(const SimWorld& world, const MujocoOptions& options) : world_(world) {
    const auto description = velmora_robot_descriptions::find_robot_description(world.description);
    const std::string urdf = read_file(description.urdf_path);
    const std::vector<UrdfJoint> urdf_joints = urdf_moving_joints(urdf);
    const std::string root = urdf_root_link(urdf);
    load(urdf, root, options.fixed_base);

    // Motors: every hinge or slide joint, in the model's joint order.
    for (int j = 0; j < model_->njnt; ++j) {
      const int type = model_->jnt_type[j];
      // The free root joint is neither type, so it never becomes a motor.
      if (type != mjJNT_HINGE && type != mjJNT_SLIDE) continue;
      Motor motor;
      motor.joint = mj_id2name(model_.get(), mjOBJ_JOINT, j);
      motor.qpos = model_->jnt_qposadr[j];
      motor.dof = model_->jnt_dofadr[j];
      const auto found = std::find_if(urdf_joints.begin(), urdf_joints.end(),
                                      [&](const UrdfJoint& u) { return u.name == motor.joint; });
      constexpr double unlimited = std::numeric_limits<double>::infinity();
      const bool described = found != urdf_joints.end();
      // An absent joint or a zero limit means unlimited: clamping to infinity then changes
      // nothing.
      motor.max_torque = described && found->effort > 0.0 ? found->effort : unlimited;
      motor.max_velocity = described && found->velocity > 0.0 ? found->velocity : unlimited;
      motor.available_torque = motor.max_torque;
      // Joints without a range keep the infinite defaults, so their position targets pass
      // unclamped.
      if (model_->jnt_limited[j]) {
        motor.min_position = model_->jnt_range[2 * j];
        motor.max_position = model_->jnt_range[2 * j + 1];
      }
      const ServoGains gains = world.servo_for(motor.joint);
      motor.kp = gains.kp;
      motor.kd = gains.kd;
      model_->dof_armature[motor.dof] = gains.armature;
      // The index is taken before the push, so it equals the new motor's slot; the name must be
      // read before the motor is moved from.
      motor_index_[motor.joint] = static_cast<int>(motors_.size());
      motors_.push_back(std::move(motor));
    }
    for (const auto& [device, joint] : world.motor_aliases) {
      const auto it = motor_index_.find(joint);
      // A world serves several descriptions; an alias of a joint this one lacks offers nothing.
      if (it != motor_index_.end()) alias_index_[device] = it->second;
    }

    const std::string sensor_link = world.sensor_link.empty() ? root : world.sensor_link;
    sensor_body_ = mj_name2id(model_.get(), mjOBJ_BODY, sensor_link.c_str());
    if (sensor_body_ < 0) {
      throw SimWorldError(
          fmt::format("world {}: no link '{}' for the sensors", world.file.string(), sensor_link));
    }

    // Contacts: the robot touches the floor only.
    for (int g = 0; g < model_->ngeom; ++g) {
      // Body 0 is the world, which owns the floor. Two geoms collide when one's contype shares a
      // bit with the other's conaffinity: robot parts at 1 and 0 never match each other, but they
      // match the floor, whose conaffinity keeps its default of 1.
      if (model_->geom_bodyid[g] == 0) {
        model_->geom_friction[3 * g] = world.floor_friction;
      } else {
        model_->geom_contype[g] = 1;
        model_->geom_conaffinity[g] = 0;
      }
    }
    model_->opt.timestep = world.physics_step_ms / 1000.0;

    place_robot(options);
    // Read after placement, so that every servo starts by holding the initial pose instead of
    // pulling towards zero.
    for (auto& motor : motors_) motor.target = data_->qpos[motor.qpos];
    // A zero interval gives no velocity difference, so the first accelerometer reading contains
    // gravity alone.
    refresh_sensors(0.0);
  }

  //---- SimBackend ----
  std::string robot_name() const override { return world_.robot_name; }
  int physics_step_ms() const override { return world_.physics_step_ms; }

  std::optional<int> find_motor(const std::string& name) const override {
    // Joint names win over aliases when both match.
    if (const auto it = motor_index_.find(name); it != motor_index_.end()) return it->second;
    if (const auto it = alias_index_.find(name); it != alias_index_.end()) return it->second;
    return std::nullopt;
  }
  std::optional<int> find_position_sensor(const std::string& name) const override {
    static const std::string suffix = "_sensor";
    // The bare suffix is refused because no motor name would remain; "knee_sensor" resolves to the
    // motor "knee".
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    return find_motor(name.substr(0, name.size() - suffix.size()));
  }
  std::optional<int> find_link(const std::string& name) const override {
    std::string body = name;
    if (const auto it = world_.link_aliases.find(name); it != world_.link_aliases.end()) {
      body = it->second;
    }
    const int id = mj_name2id(model_.get(), mjOBJ_BODY, body.c_str());
    if (id <= 0) return std::nullopt;  // 0 is the world itself
    return id;
  }
  bool has_inertial_unit(const std::string& name) const override {
    return name == world_.inertial_unit_name;
  }
  bool has_gyro(const std::string& name) const override { return name == world_.gyro_name; }
  bool has_accelerometer(const std::string& name) const override {
    return name == world_.accelerometer_name;
  }
  std::vector<std::string> motor_names() const override {
    std::vector<std::string> names;
    for (const auto& m : motors_) names.push_back(m.joint);
    return names;
  }

  void set_position(int motor, double position_rad) override {
    // at() also catches a negative index, which the cast turns into a huge one.
    Motor& m = motors_.at(static_cast<std::size_t>(motor));
    m.mode = MotorMode::POSITION;
    m.target = std::clamp(position_rad, m.min_position, m.max_position);
  }
  void set_torque(int motor, double torque_nm) override {
    Motor& m = motors_.at(static_cast<std::size_t>(motor));
    m.mode = MotorMode::TORQUE;
    // Only the fixed limit applies here. The available torque is applied in step(), so lowering it
    // later still affects a torque already commanded.
    m.torque = std::clamp(torque_nm, -m.max_torque, m.max_torque);
  }
  void set_available_torque(int motor, double torque_nm) override {
    Motor& m = motors_.at(static_cast<std::size_t>(motor));
    // A negative request becomes 0, which leaves the motor limp in both modes.
    m.available_torque = std::clamp(torque_nm, 0.0, m.max_torque);
  }
  double available_torque(int motor) const override {
    return motors_.at(static_cast<std::size_t>(motor)).available_torque;
  }
  MotorMode motor_mode(int motor) const override {
    return motors_.at(static_cast<std::size_t>(motor)).mode;
  }
  MotorLimits motor_limits(int motor) const override {
    const Motor& m = motors_.at(static_cast<std::size_t>(motor));
    return {m.min_position, m.max_position, m.max_torque};
  }
  double torque_feedback(int motor) const override {
    return motors_.at(static_cast<std::size_t>(motor)).applied;
  }
  double position_sensor_value(int sensor) const override {
    return data_->qpos[motors_.at(static_cast<std::size_t>(sensor)).qpos];
  }
  std::array<double, 4> inertial_unit_quaternion() const override { return quaternion_; }
  std::array<double, 3> gyro_values() const override { return gyro_; }
  std::array<double, 3> accelerometer_values() const override { return accelerometer_; }
  std::array<double, 3> base_position_world() const override {
    // This is the position of the sensor link, which need not be the root link.
    const double* p = data_->xpos + 3 * sensor_body_;
    return {p[0], p[1], p[2]};
  }
  std::array<double, 3> base_linear_velocity_world() const override { return linear_velocity_; }

  void step(int ms) override {
    // The division is whole, so ms is expected to be a multiple of the physics step: 20 ms at 5 ms
    // gives 4 substeps.
    const int substeps = ms / world_.physics_step_ms;
    for (int s = 0; s < substeps; ++s) {
      for (auto& m : motors_) {
        const double q = data_->qpos[m.qpos];
        const double v = data_->qvel[m.dof];
        double tau = m.torque;
        if (m.mode == MotorMode::POSITION) {
          // kp (target - q) - kd q', written as kd (v_wanted - q') with the wanted speed capped
          // at the joint's velocity limit: far from the target the servo moves at that speed and
          // keeps its damping instead of swinging through on saturated torque.
          const double wanted =
              std::clamp(m.kp / m.kd * (m.target - q), -m.max_velocity, m.max_velocity);
          // With kp 100, kd 5 and a joint at rest, an error of 0.1 asks for 2 rad/s and gives 10
          // N·m, exactly kp times the error. An error of 0.5 asks for 10 rad/s; capped at 4 it
          // gives 20 N·m instead of 50. The division requires a nonzero kd.
          tau = m.kd * (wanted - v);
        }
        m.applied = std::clamp(tau, -m.available_torque, m.available_torque);
        // MuJoCo keeps applied forces between steps, so each motor's entry is overwritten every
        // substep.
        data_->qfrc_applied[m.dof] = m.applied;
      }
      mj_step(model_.get(), data_.get());
    }
    // Sensors are refreshed once per call, so the accelerometer sees the mean acceleration over
    // the whole frame, not that of the last substep.
    refresh_sensors(ms / 1000.0);
  }
  double time_s() const override { return data_->time; }

 private:
  struct Motor {
    std::string joint;
    // The two addresses differ: a free root takes 7 position entries but 6 velocity entries, so a
    // hinge right after it has qpos 7 and dof 6.
    int qpos = 0;
    int dof = 0;
    double kp = 0.0, kd = 0.0;
    double min_position = -std::numeric_limits<double>::infinity();
    double max_position = std::numeric_limits<double>::infinity();
    double max_torque = std::numeric_limits<double>::infinity();
    double max_velocity = std::numeric_limits<double>::infinity();
    double available_torque = std::numeric_limits<double>::infinity();  // <= max_torque
    MotorMode mode = MotorMode::POSITION;
    double target = 0.0;
    double torque = 0.0;
    // Torque after clamping, as reported by torque_feedback().
    double applied = 0.0;
  };

  void load(const std::string& urdf, const std::string& root, bool fixed_base) {
    const auto robot_tag = urdf.find("<robot");
    // A missing tag passes npos on, so one check covers both failures.
    const auto robot_end = robot_tag == std::string::npos ? robot_tag : urdf.find('>', robot_tag);
    if (robot_end == std::string::npos)
      throw SimWorldError("the description has no <robot> element");
    // Keep every link a body (sensors and links are found by name), drop the visual copies of
    // the collision shapes, lay a floor (top face at z = 0) and join the root to the world.
    const std::string additions = fmt::format(
        R"(<mujoco><compiler fusestatic="false" discardvisual="true"/></mujoco>)"
        R"(<link name="world"><collision><origin xyz="0 0 -0.05" rpy="0 0 0"/>)"
        R"(<geometry><box size="100 100 0.1"/></geometry></collision></link>)"
        R"(<joint name="velmora_root" type="{}"><parent link="world"/><child link="{}"/></joint>)",
        fixed_base ? "fixed" : "floating", root);
    std::string text = urdf;
    text.insert(robot_end + 1, additions);

    // The struct holds large fixed tables, so it lives on the heap rather than the stack.
    auto vfs = std::make_unique<mjVFS>();
    mj_defaultVFS(vfs.get());
    const char* file = "robot.urdf";
    if (mj_makeEmptyFileVFS(vfs.get(), file, static_cast<int>(text.size())) != 0) {
      throw SimWorldError("cannot stage the robot description for MuJoCo");
    }
    std::memcpy(vfs->filedata[mj_findFileVFS(vfs.get(), file)], text.data(), text.size());
    std::array<char, 1024> error{};
    mjModel* model = mj_loadXML(file, vfs.get(), error.data(), static_cast<int>(error.size()));
    // Frees the staged file buffer, which the unique_ptr does not own; doing it before the check
    // covers success and failure alike.
    mj_deleteVFS(vfs.get());
    if (!model) {
      throw SimWorldError(
          fmt::format("MuJoCo rejects the model of {}: {}", world_.robot_name, error.data()));
    }
    model_.reset(model);
    data_.reset(mj_makeData(model));
    // A fixed joint does not become a model joint, so this is -1 for a fixed base, and
    // place_robot() branches on that.
    free_joint_ = mj_name2id(model, mjOBJ_JOINT, "velmora_root");
    root_body_ = mj_name2id(model, mjOBJ_BODY, root.c_str());
  }

  // Puts the robot's lowest point just above the floor (free base) or well above it (fixed).
  void place_robot(const MujocoOptions& options) {
    // Fills in the geom poses that geom_lowest_z() reads.
    mj_forward(model_.get(), data_.get());
    double lowest = std::numeric_limits<double>::infinity();
    for (int g = 0; g < model_->ngeom; ++g) {
      if (model_->geom_bodyid[g] != 0)
        lowest = std::min(lowest, geom_lowest_z(model_.get(), data_.get(), g));
    }
    // A robot without collision shapes leaves the minimum at infinity, so its height offset is
    // counted from 0.
    if (!std::isfinite(lowest)) lowest = 0.0;
    if (free_joint_ >= 0 && model_->jnt_type[free_joint_] == mjJNT_FREE) {
      // Entry 2 of a free joint is its z. If the lowest point is at -0.75 and the drop height is
      // 0.001, the base rises by 0.751.
      data_->qpos[model_->jnt_qposadr[free_joint_] + 2] += options.drop_height_m - lowest;
    } else {
      // A welded base has no coordinate to move, so the body's offset in the model itself is
      // shifted.
      model_->body_pos[3 * root_body_ + 2] += options.fixed_base_clearance_m - lowest;
    }
    mj_forward(model_.get(), data_.get());
    // The jump to the start pose is not motion and must not show up as acceleration.
    previous_velocity_valid_ = false;
  }

  void refresh_sensors(double dt) {
    mjModel* m = model_.get();
    mjData* d = data_.get();
    // Positions and velocities of the bodies for the state just reached.
    mj_kinematics(m, d);
    mj_comPos(m, d);
    mj_comVel(m, d);
    const double* xq = d->xquat + 4 * sensor_body_;  // w, x, y, z
    // MuJoCo stores w first, while the interface returns x, y, z, w.
    quaternion_ = {xq[1], xq[2], xq[3], xq[0]};
    std::array<double, 6> local{};
    // The final 1 asks for the link's own axes and the 0 further down for world axes. The result
    // holds the angular part first, then the linear part.
    mj_objectVelocity(m, d, mjOBJ_BODY, sensor_body_, local.data(), 1);
    gyro_ = {local[0], local[1], local[2]};
    std::array<double, 6> global{};
    mj_objectVelocity(m, d, mjOBJ_BODY, sensor_body_, global.data(), 0);
    const std::array<double, 3> velocity{global[3], global[4], global[5]};
    // Specific force: the base's acceleration (difference over the step) less gravity, in the
    // base frame.
    std::array<double, 3> acceleration{};
    if (previous_velocity_valid_ && dt > 0.0) {
      for (int k = 0; k < 3; ++k) acceleration[k] = (velocity[k] - linear_velocity_[k]) / dt;
    }
    double world_force[3];
    // At rest under gravity of -9.81 along z this gives +9.81, as a real accelerometer would read.
    for (int k = 0; k < 3; ++k) world_force[k] = acceleration[k] - m->opt.gravity[k];
    double body_force[3];
    mju_rotVecMatT(body_force, world_force, d->xmat + 9 * sensor_body_);
    accelerometer_ = {body_force[0], body_force[1], body_force[2]};
    // Stored only now, because the difference above needs the previous velocity.
    linear_velocity_ = velocity;
    previous_velocity_valid_ = true;
  }

  SimWorld world_;
  std::unique_ptr<mjModel, MjModelDeleter> model_;
  // Declared after the model, so it is destroyed before it.
  std::unique_ptr<mjData, MjDataDeleter> data_;
  std::vector<Motor> motors_;
  std::map<std::string, int> motor_index_;
  std::map<std::string, int> alias_index_;
  int free_joint_ = -1;
  int root_body_ = -1;
  int sensor_body_ = -1;
  std::array<double, 4> quaternion_{0, 0, 0, 1};
  std::array<double, 3> gyro_{};
  std::array<double, 3> accelerometer_{};
  std::array<double, 3> linear_velocity_{};
  bool previous_velocity_valid_ = false;
};

}  // namespace

// A failed description lookup is rethrown as SimWorldError, so callers handle it like other load
// failures.
std::shared_ptr<SimBackend> make_mujoco_backend(const SimWorld& world,
                                                const MujocoOptions& options) {
  try {
    return std::make_shared<MujocoBackend>(world, options);
  } catch (const velmora_robot_descriptions::RobotDescriptionNotFound& e) {
    throw SimWorldError(e.what());
  }
}

}  // namespace velmora_core::webots
