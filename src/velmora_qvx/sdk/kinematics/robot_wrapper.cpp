/*
 * Builds a pinocchio model from the robot's configuration, holds the current joint state and
 * answers questions about joints and frame poses. Callers speak in robot order, one value per
 * configured joint name, and the slots resolved at construction map those values to model vectors.
 * Measured positions are stored cheaply and enter the kinematics only when a pose is asked for, so
 * the newest state may lie in either of two places. The state mutex guards both, along with the
 * velocities and the shared pinocchio data. Drawing has its own mutex and, when the viewer is on,
 * its own thread.
 */
#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"
#include "velmora_qvx/base/python_text.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/joint/joint-free-flyer.hpp>

#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"
#include "velmora_qvx/viewer/display_thread.hpp"
#include "velmora_qvx/viewer/visualizer.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

namespace velmora_qvx::sdk {
namespace {

using velmora_robot_descriptions::loaders::LoadedRobot;

// The module's logger: the SDK logging facade.
void log_info(const std::string& text) { Logger::instance().info(text); }
void log_warning(const std::string& text) { Logger::instance().warning(text); }

// Python's text of a list of names: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", " : "") + base::str_repr(items[i]);
  }
  return out + "]";
}

std::string list_text(const std::vector<double>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", " : "") + base::float_repr(items[i]);
  }
  return out + "]";
}

Eigen::Isometry3d to_isometry(const pinocchio::SE3& m) {
  Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
  out.linear() = m.rotation();
  out.translation() = m.translation();
  return out;
}

pinocchio::SE3 to_se3(const Eigen::Isometry3d& m) {
  return pinocchio::SE3(m.linear(), m.translation());
}

}  // namespace

Eigen::Matrix3d rotation_from_xyzw(double x, double y, double z, double w, const char* what) {
  // Eigen's constructor takes w first, unlike the x, y, z, w order of the arguments.
  Eigen::Quaterniond quaternion(w, x, y, z);
  const double norm = quaternion.norm();
  // A norm near zero cannot be normalised. Other lengths are accepted and scaled, so (0, 0, 0, 2)
  // gives the identity rotation.
  if (!std::isfinite(norm) || norm < 1e-9) {
    throw std::invalid_argument(std::string("Invalid ") + what +
                                ": the quaternion has no direction");
  }
  return quaternion.normalized().toRotationMatrix();
}

RobotWrapper::RobotWrapper(const std::string& config_path)
    : config_(load_robot_config(config_path)) {
  build();
}

RobotWrapper::RobotWrapper(const YAML::Node& config) : config_(merge_robot_config(config)) {
  build();
}

RobotWrapper::~RobotWrapper() = default;

// The order of the steps matters. Locking replaces the robot with a reduced one, so limits, frames
// and collision pairs have to be applied after it. The data is rebuilt once the model is final,
// and the configuration and the slots come last because they rely on both.
void RobotWrapper::build() {
  namespace loaders = velmora_robot_descriptions::loaders;
  // Reading a mandatory field that the section left out throws MissingMandatoryValue here. Any
  // text other than "freeflyer" loads the robot without a root joint of its own.
  if (config_.root_joint_type.value() == "freeflyer") {
    robot_ = std::make_unique<LoadedRobot>(loaders::load_robot_description(
        config_.robot_name.value(), pinocchio::JointModel(pinocchio::JointModelFreeFlyer()),
        config_.urdf_commit_hash));
  } else {
    robot_ = std::make_unique<LoadedRobot>(loaders::load_robot_description(
        config_.robot_name.value(), std::nullopt, config_.urdf_commit_hash));
  }

  if (!config_.joints_to_lock.empty()) {
    log_info("[RobotWrapper] Locking joints: " + list_text(config_.joints_to_lock));
    // The reduced model no longer contains the locked joints, so a limit configured below for one
    // of them leads to a warning and is skipped.
    robot_ = std::make_unique<LoadedRobot>(robot_->buildReducedRobot(config_.joints_to_lock));
  }

  for (const auto& [name, limits] : config_.joint_limits) {
    log_info("[RobotWrapper] Setting joint limits for " + name + ": " + list_text(limits));
    if (limits.size() < 2) {
      throw std::out_of_range("Joint limits of " + name + " need a lower and an upper value");
    }
    set_joint_limits(name, limits[0], limits[1]);
  }

  for (const auto& [name, limit] : config_.velocity_limits) {
    log_info("[RobotWrapper] Setting velocity limits for " + name + ": " + base::float_repr(limit));
    set_velocity_limit(name, limit);
  }

  for (const auto& frame : config_.additional_frames) {
    log_info("[RobotWrapper] Adding dummy frame: " + frame.name.value());
    // The merge of the configuration accepts lists of any length, so the sizes are checked here
    // before the values are indexed.
    if (frame.rotation.size() < 4 || frame.translation.size() < 3) {
      throw std::out_of_range("Frame " + frame.name.value() +
                              " needs a rotation of 4 values and a translation of 3");
    }
    Eigen::Isometry3d placement = Eigen::Isometry3d::Identity();
    placement.linear() = rotation_from_xyzw(frame.rotation[0], frame.rotation[1], frame.rotation[2],
                                            frame.rotation[3], "frame rotation");
    placement.translation() =
        Eigen::Vector3d(frame.translation[0], frame.translation[1], frame.translation[2]);
    add_frame(frame.name.value(), frame.parent.value(), placement);
  }

  if (config_.self_collision.enable) {
    const auto& links = config_.self_collision.enabled_links;
    auto& geometry = robot_->collision_model;
    const auto geometry_id = [&](const std::string& link) {
      // Collision geometries are looked up as the link name followed by "_0"; further geometries
      // of a link get no pair here.
      const std::string name = link + "_0";
      if (!geometry.existGeometryName(name)) {
        throw std::invalid_argument("Link " + link + " has no collision geometry " + name);
      }
      return geometry.getGeometryId(name);
    };
    for (std::size_t i = 0; i < links.size(); ++i) {
      // Starting at i + 1 gives each pair of list positions once and pairs no position with
      // itself: three links give three pairs.
      for (std::size_t j = i + 1; j < links.size(); ++j) {
        log_info("[RobotWrapper] Adding collision pair: " + links[i] + " - " + links[j]);
        geometry.addCollisionPair(
            pinocchio::CollisionPair(geometry_id(links[i]), geometry_id(links[j])));
      }
    }
  }

  // Frames and collision pairs were added to the models since the data was made, so the data is
  // rebuilt to match. The requests changed below belong to the new collision data, hence the
  // order.
  robot_->rebuildData();
  for (auto& request : robot_->collision_data.collisionRequests) {
    request.enable_contact = true;
  }
  configuration_ = make_configuration(robot_->q0);
  // Gives the buffer its full size now, so that later measurements can be copied in without
  // allocating.
  measured_q_ = robot_->q0;
  velocity_state_ = Eigen::VectorXd::Zero(robot_->model.nv);
  for (const auto& name : config_.joint_names) {
    // Indices of -1 mark a joint without a place in the model. An unlocked joint that the model
    // lacks is not an error yet: slot_index() throws when the joint is first used.
    JointSlot slot{is_locked(name), -1, -1};
    if (!slot.locked && robot_->model.existJointName(name)) {
      const auto joint = get_joint_by_name(name);
      slot.idx_q = joint.idx_q;
      slot.idx_v = joint.idx_v;
    }
    slots_.push_back(slot);
  }

  if (config_.visualize) {
    viz_lock_ = std::make_unique<std::mutex>();
    std::lock_guard lock(*viz_lock_);
    viz_ = std::make_unique<viewer::MeshcatVisualizer>(robot_->model, &robot_->collision_model,
                                                       &robot_->visual_model);
    viz_->initViewer(viewer::ViewerSettings::from_environment(), true);
    viz_->displayCollisions(config_.display_collisions);
    std::vector<std::size_t> ids;
    for (const auto& name : config_.displayed_frames) {
      ids.push_back(robot_->model.getFrameId(name));
    }
    viz_->displayFrames(true, ids);
    viz_->display(current_q());
    display_thread_ = std::make_unique<viewer::DisplayThread>([this](const Eigen::VectorXd& q) {
      // A std::mutex promises no fairness, so a thread that draws again and again could keep a
      // waiting VizGuard out. The drawing thread therefore holds back while the counter shows a
      // waiter.
      while (viz_waiting_.load(std::memory_order_acquire) > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::lock_guard drawing(*viz_lock_);
      viz_->display(q);
    });
  }
}

std::unique_ptr<ik::Configuration> RobotWrapper::make_configuration(
    const Eigen::VectorXd& q) const {
  return std::make_unique<ik::Configuration>(robot_->model, robot_->data, q,
                                             &robot_->collision_model, &robot_->collision_data);
}

// --- Names and lookups ------------------------------------------------------------------------

const pinocchio::Model& RobotWrapper::model() const { return robot_->model; }
pinocchio::Model& RobotWrapper::model() { return robot_->model; }
pinocchio::Data& RobotWrapper::data() { return robot_->data; }
const Eigen::VectorXd& RobotWrapper::q0() const { return robot_->q0; }

// Pinocchio keeps links, joints and added frames in one list, so the result holds more than the
// links.
std::vector<std::string> RobotWrapper::link_names() const {
  std::vector<std::string> names;
  for (const auto& frame : robot_->model.frames) {
    names.push_back(frame.name);
  }
  return names;
}

std::vector<std::string> RobotWrapper::dof_joint_names() const {
  std::vector<std::string> names;
  for (std::size_t j = 0; j < robot_->model.names.size(); ++j) {
    // One position value marks an ordinary revolute or prismatic joint. The test drops pinocchio's
    // "universe" entry with none, a free flyer with seven and an unbounded revolute joint with
    // two.
    if (robot_->model.nqs[j] == 1) {
      names.push_back(robot_->model.names[j]);
    }
  }
  return names;
}

std::vector<std::string> RobotWrapper::active_joint_names() const {
  std::vector<std::string> names;
  for (const auto& name : config_.joint_names) {
    if (!is_locked(name)) {
      names.push_back(name);
    }
  }
  return names;
}

// Looks at the configured list, not at the model, which no longer knows the locked joints.
bool RobotWrapper::is_locked(const std::string& name) const {
  const auto& locked = config_.joints_to_lock;
  return std::find(locked.begin(), locked.end(), name) != locked.end();
}

JointEntry RobotWrapper::get_joint_by_name(const std::string& name) const {
  const auto& model = robot_->model;
  const auto id = model.getJointId(name);
  // For an unknown name pinocchio returns the number of joints instead of failing, so an id past
  // the end means not found.
  if (id >= model.joints.size()) {
    throw std::out_of_range("Joint " + name + " not found in robot model");
  }
  const auto& joint = model.joints[id];
  return JointEntry{id, joint.idx_q(), joint.idx_v(), joint.nq(), joint.nv()};
}

int RobotWrapper::get_idx_q_from_name(const std::string& name) const {
  return get_joint_by_name(name).idx_q;
}

int RobotWrapper::get_idx_v_from_name(const std::string& name) const {
  return get_joint_by_name(name).idx_v;
}

double RobotWrapper::get_q_from_name(const std::string& name) const {
  // Must come before the lookup, which would throw for a joint that the reduction removed. Locked
  // joints read as zero.
  if (is_locked(name)) {
    return 0.0;
  }
  const int idx = get_idx_q_from_name(name);
  std::lock_guard lock(state_mutex_);
  return latest_q()[idx];
}

double RobotWrapper::get_v_from_name(const std::string& name) const {
  if (is_locked(name)) {
    return 0.0;
  }
  const int idx = get_idx_v_from_name(name);
  std::lock_guard lock(state_mutex_);
  return velocity_state_[idx];
}

// --- Vector conversions ------------------------------------------------------------------------

Eigen::VectorXd RobotWrapper::current_q() const {
  std::lock_guard lock(state_mutex_);
  return latest_q();
}

// The caller must hold state_mutex_. Although const, this brings the configuration up to the last
// measurement, so kinematics runs once for the newest values however many measurements arrived in
// between.
const ik::Configuration& RobotWrapper::up_to_date() const {
  if (measured_pending_) {
    configuration_->update(measured_q_);
    measured_pending_ = false;
  }
  return *configuration_;
}

// The caller must hold state_mutex_ for as long as it uses the returned reference. It reads the
// newest positions without running the kinematics.
const Eigen::VectorXd& RobotWrapper::latest_q() const {
  return measured_pending_ ? measured_q_ : configuration_->q();
}

int RobotWrapper::slot_index(std::size_t i, bool velocity) const {
  const int idx = velocity ? slots_[i].idx_v : slots_[i].idx_q;
  if (idx < 0) {
    throw std::out_of_range("Joint " + config_.joint_names[i] + " not found in robot model");
  }
  return idx;
}

// Robot-order values written into a copy of a model vector. Names and values pair up by
// position and must be as many; locked joints are skipped.
template <bool Velocity>
Eigen::VectorXd RobotWrapper::real_to_model(Eigen::VectorXd base,
                                            const Eigen::VectorXd& values) const {
  const std::size_t count = config_.joint_names.size();
  // Walking the shorter length first means that a joint missing from the model is reported ahead
  // of a wrong length. `base` is a copy, so neither error changes any state. With names a, b, c
  // and a locked, the values 1, 2, 3 write 2 to b and 3 to c.
  const std::size_t n = std::min<std::size_t>(count, values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots_[i].locked) {
      base[slot_index(i, Velocity)] = values[static_cast<Eigen::Index>(i)];
    }
  }
  if (count != static_cast<std::size_t>(values.size())) {
    throw std::invalid_argument("Joint vector has " + std::to_string(values.size()) +
                                " entries for " + std::to_string(count) + " joint names");
  }
  return base;
}

template <bool Velocity>
Eigen::VectorXd RobotWrapper::model_to_real(const Eigen::VectorXd& values) const {
  const std::size_t count = config_.joint_names.size();
  Eigen::VectorXd out(static_cast<Eigen::Index>(count));
  for (std::size_t i = 0; i < count; ++i) {
    // Locked joints keep their place in the output with the value zero, so the result lines up
    // with joint_names.
    double value = 0.0;
    if (!slots_[i].locked) {
      const int idx = slot_index(i, Velocity);
      // The vector comes from the caller and may be too short: index 7 needs at least 8 entries.
      if (idx >= values.size()) {
        throw std::out_of_range("Model vector of " + std::to_string(values.size()) +
                                " entries has no entry " + std::to_string(idx) + " for joint " +
                                config_.joint_names[i]);
      }
      value = values[idx];
    }
    out[static_cast<Eigen::Index>(i)] = value;
  }
  return out;
}

Eigen::VectorXd RobotWrapper::q_real2pin(const Eigen::VectorXd& q_real) const {
  // Starting from the current configuration keeps the entries that no joint name covers, such as
  // those of a floating base.
  return real_to_model<false>(current_q(), q_real);
}

Eigen::VectorXd RobotWrapper::dq_real2pin(const Eigen::VectorXd& dq_real) const {
  Eigen::VectorXd base;
  {
    // The lock covers just the copy; the conversion then works on `base` alone.
    std::lock_guard lock(state_mutex_);
    base = velocity_state_;
  }
  return real_to_model<true>(std::move(base), dq_real);
}

void RobotWrapper::set_joint_velocities(const Eigen::VectorXd& dq_real) {
  // Converted (and checked) outside the lock, swapped in whole.
  Eigen::VectorXd next = dq_real2pin(dq_real);
  std::lock_guard lock(state_mutex_);
  // `next` is declared before the lock and so destroyed after it, which frees the old vector once
  // the mutex is released.
  velocity_state_.swap(next);
}

Eigen::VectorXd RobotWrapper::q_pin2real(const Eigen::VectorXd& q_pin) const {
  return model_to_real<false>(q_pin);
}

Eigen::VectorXd RobotWrapper::dq_pin2real(const Eigen::VectorXd& dq_pin) const {
  return model_to_real<true>(dq_pin);
}

Eigen::VectorXd RobotWrapper::q_real() const { return q_pin2real(current_q()); }

void RobotWrapper::set_q_real(const Eigen::VectorXd& q) {
  set_joint_positions(config_.joint_names, std::vector<double>(q.data(), q.data() + q.size()));
}

Eigen::VectorXd RobotWrapper::to_model_vector(const Eigen::VectorXd& q) const {
  // The vector's kind follows from its length: robot order has one entry per configured joint
  // name. When that equals nq the robot order wins, as clients send robot-order vectors.
  if (static_cast<std::size_t>(q.size()) == config_.joint_names.size()) {
    return q_real2pin(q);
  }
  // A model vector is used as given, including the entries of joints that have no configured name;
  // nothing is filled in from the current state.
  if (q.size() == robot_->model.nq) {
    return q;
  }
  throw std::invalid_argument(
      "Joint vector of " + std::to_string(q.size()) + " entries is neither in robot order (" +
      std::to_string(config_.joint_names.size()) + ") nor a model configuration (" +
      std::to_string(robot_->model.nq) + ")");
}

// --- Model changes -----------------------------------------------------------------------------

void RobotWrapper::add_frame(const std::string& frame_name, const std::string& parent,
                             const std::optional<Eigen::Isometry3d>& transform) {
  auto& model = robot_->model;
  // A name that any frame already bears is refused too: lookups by name must stay unambiguous.
  if (std::find(model.names.begin(), model.names.end(), frame_name) != model.names.end() ||
      model.existFrame(frame_name)) {
    log_warning("[RobotWrapper] Frame " + frame_name + " already exists in robot model");
    return;
  }
  if (!model.existFrame(parent)) {
    log_warning("[RobotWrapper] Parent frame " + parent + " not found in robot model");
    return;
  }
  const pinocchio::SE3 placement = transform ? to_se3(*transform) : pinocchio::SE3::Identity();
  std::lock_guard lock(state_mutex_);
  // The new frame hangs on the joint that carries the parent frame, and pinocchio reads a frame's
  // placement relative to that joint.
  const auto parent_id = model.getFrameId(parent);
  model.addFrame(pinocchio::Frame(frame_name, model.frames[parent_id].parentJoint, parent_id,
                                  placement, pinocchio::OP_FRAME));
  // After construction the data would miss the new frame: rebuild it at the current pose.
  if (configuration_) {
    velmora_robot_descriptions::loaders::renew_data(robot_->data, model);
    // The explicit copy matters: latest_q() can refer to the configuration's own vector, which
    // update() is about to overwrite. Any pending measurement is part of that copy, so the flag
    // can be cleared afterwards.
    configuration_->update(Eigen::VectorXd(latest_q()));
    measured_pending_ = false;
  }
}

// An unknown joint is logged and skipped, not thrown, so a configuration may list limits for
// joints that this model does not have.
void RobotWrapper::set_joint_limits(const std::string& joint_name, double lower, double upper) {
  auto& model = robot_->model;
  if (std::find(model.names.begin(), model.names.end(), joint_name) == model.names.end()) {
    log_warning("[RobotWrapper] Joint " + joint_name +
                " not found in robot model when setting joint limits");
    return;
  }
  const int idx = get_idx_q_from_name(joint_name);
  std::lock_guard lock(state_mutex_);
  model.lowerPositionLimit[idx] = lower;
  model.upperPositionLimit[idx] = upper;
}

void RobotWrapper::set_velocity_limit(const std::string& joint_name, double limit) {
  auto& model = robot_->model;
  if (std::find(model.names.begin(), model.names.end(), joint_name) == model.names.end()) {
    log_warning("[RobotWrapper] Joint " + joint_name +
                " not found in robot model when setting velocity limits");
    return;
  }
  // Velocity limits use the velocity index, which can differ from the position index. A free flyer
  // has 7 position and 6 velocity entries, so the joint after it starts at 7 in one vector and at
  // 6 in the other.
  const int idx = get_idx_v_from_name(joint_name);
  std::lock_guard lock(state_mutex_);
  model.velocityLimit[idx] = limit;
}

// --- Joint positions and poses -----------------------------------------------------------------

void RobotWrapper::set_joint_positions(const std::vector<std::string>& joint_names,
                                       const std::vector<double>& positions, bool degrees,
                                       bool clip) {
  std::vector<double> values = positions;
  if (degrees) {
    for (double& v : values) {
      // A position of 90 becomes about 1.5708.
      v *= std::numbers::pi / 180.0;
    }
  }
  // Every lookup before anything is applied, so a failure leaves the configuration unchanged.
  std::vector<std::pair<int, double>> writes;
  // As in real_to_model(), the names are looked up before the lengths are compared, so an unknown
  // name is the error reported first.
  const std::size_t n = std::min(joint_names.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_locked(joint_names[i])) {
      writes.emplace_back(get_idx_q_from_name(joint_names[i]), values[i]);
    }
  }
  if (joint_names.size() != values.size()) {
    throw std::invalid_argument(std::to_string(joint_names.size()) + " joint names for " +
                                std::to_string(values.size()) + " positions");
  }
  const auto& model = robot_->model;
  std::lock_guard lock(state_mutex_);
  // Read under the same lock as the update below, so that joints not named here keep their newest
  // values and no other setter can slip in between.
  Eigen::VectorXd q = latest_q();
  for (const auto& [idx, value] : writes) {
    double v = value;
    if (clip) {
      // Raised to the lower limit first, then lowered to the upper one.
      v = std::min(std::max(v, model.lowerPositionLimit[idx]), model.upperPositionLimit[idx]);
    }
    q[idx] = v;
  }
  configuration_->update(q);
  measured_pending_ = false;
}

void RobotWrapper::set_measured_positions(std::span<const double> q_real) {
  const std::size_t count = config_.joint_names.size();
  // Every slot resolved before anything is applied, so a failure leaves the configuration as
  // it was.
  const std::size_t n = std::min(count, q_real.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Called for its exception alone; the index is read again below.
    if (!slots_[i].locked) slot_index(i, false);
  }
  if (count != q_real.size()) {
    throw std::invalid_argument(std::to_string(count) + " joint names for " +
                                std::to_string(q_real.size()) + " positions");
  }
  const auto& model = robot_->model;
  std::lock_guard lock(state_mutex_);
  // Entries without a configured joint must carry over from the newest state. When a measurement
  // is already pending, the buffer is that state, and copying the configuration over it would lose
  // it.
  if (!measured_pending_) measured_q_ = configuration_->q();  // same size: no allocation
  for (std::size_t i = 0; i < count; ++i) {
    if (slots_[i].locked) continue;
    const int idx = slots_[i].idx_q;
    // Raised to the lower limit first, then lowered to the upper one.
    measured_q_[idx] =
        std::min(std::max(q_real[i], model.lowerPositionLimit[idx]), model.upperPositionLimit[idx]);
  }
  // Leaves the kinematics to up_to_date(), which keeps this call cheap enough for frequent
  // readings.
  measured_pending_ = true;
}

Eigen::VectorXd RobotWrapper::get_joint_positions(const std::vector<std::string>& joint_names,
                                                  bool degrees) const {
  std::vector<int> indices;
  for (const auto& name : joint_names) {
    // There is no test for locked joints, so a name that the reduced model lacks throws, whereas
    // get_q_from_name() returns zero for it.
    indices.push_back(get_idx_q_from_name(name));
  }
  // A single snapshot, so the returned values belong to the same moment.
  const Eigen::VectorXd q = current_q();
  Eigen::VectorXd out(static_cast<Eigen::Index>(indices.size()));
  for (std::size_t i = 0; i < indices.size(); ++i) {
    out[static_cast<Eigen::Index>(i)] = q[indices[i]] * (degrees ? 180.0 / std::numbers::pi : 1.0);
  }
  return out;
}

void RobotWrapper::check_frame_exists(const std::string& frame) const {
  if (!robot_->model.existFrame(frame)) {
    throw KeyError("Frame " + frame + " not found in the robot.");
  }
}

Eigen::Isometry3d RobotWrapper::frame_placement(const Eigen::VectorXd& q,
                                                const std::string& frame_name) {
  return frame_placement_model(to_model_vector(q), frame_name);
}

Eigen::Isometry3d RobotWrapper::frame_placement_model(const Eigen::VectorXd& q_pin,
                                                      const std::string& frame_name) {
  check_frame_exists(frame_name);
  auto& model = robot_->model;
  std::lock_guard lock(state_mutex_);
  // The data holds one placement per frame. After a frame was added to the model, the old array
  // would be too short for the new frame's id.
  if (robot_->data.oMf.size() != model.frames.size()) {
    velmora_robot_descriptions::loaders::renew_data(robot_->data, model);
  }
  const auto id = model.getFrameId(frame_name);
  // updateFramePlacement() derives the frame from the joint placements, so these must be computed
  // for q_pin first. The shared data is left at q_pin, not at the current state.
  pinocchio::forwardKinematics(model, robot_->data, q_pin);
  return to_isometry(pinocchio::updateFramePlacement(model, robot_->data, id));
}

std::vector<Eigen::Matrix4d> RobotWrapper::get_transforms(
    const std::vector<std::string>& frame_names) const {
  std::vector<Eigen::Matrix4d> out;
  // One lock over the whole loop, so the poses describe the same configuration.
  std::lock_guard lock(state_mutex_);
  const auto& configuration = up_to_date();
  for (const auto& name : frame_names) {
    out.push_back(configuration.get_transform_frame_to_world(name).toHomogeneousMatrix());
  }
  return out;
}

void RobotWrapper::update_display(const std::optional<Eigen::VectorXd>& q_real) {
  if (!viz_) return;
  // Taken before the drawing lock, so state_mutex_ is already released while the viewer draws.
  const Eigen::VectorXd q = q_real ? q_real2pin(*q_real) : current_q();
  std::lock_guard lock(*viz_lock_);
  viz_->display(q);
}

void RobotWrapper::request_display() {
  if (!display_thread_) return;
  std::lock_guard lock(state_mutex_);
  // Posting under the state lock keeps the requests in the order of the states they show. The
  // drawing itself happens on the other thread.
  display_thread_->post(latest_q());
}

void RobotWrapper::flush_display() {
  if (display_thread_) display_thread_->flush();
}

viewer::DisplayCounts RobotWrapper::display_counts() const {
  return display_thread_ ? display_thread_->counts() : viewer::DisplayCounts{};
}

VizGuard::VizGuard(const RobotWrapper& model) {
  // Without a viewer the guard stays empty and holds no lock.
  if (model.viz() == nullptr) return;
  // Raised before waiting for the lock, so the drawing thread sees the waiter and pauses before
  // its next picture. The local struct lowers the counter again when the constructor ends, also
  // when locking throws; by then lock_ holds the mutex.
  model.viz_waiting_.fetch_add(1, std::memory_order_acq_rel);
  struct Waited {
    std::atomic<int>& waiting;
    ~Waited() { waiting.fetch_sub(1, std::memory_order_acq_rel); }
  } waited{model.viz_waiting_};
  lock_ = std::unique_lock(*model.viz_lock());
  viz_ = model.viz();
}

Eigen::Matrix4d RobotWrapper::get_transform(const std::string& to_frame,
                                            const std::string& from_frame,
                                            const std::optional<Eigen::VectorXd>& q) {
  check_frame_exists(from_frame);
  check_frame_exists(to_frame);
  // Without `q` the kept configuration answers; with it the pose is worked out afresh, and the
  // current joint state is not changed.
  if (!q) {
    std::lock_guard lock(state_mutex_);
    return up_to_date().get_transform(to_frame, from_frame).toHomogeneousMatrix();
  }
  return transform_at(to_frame, from_frame, to_model_vector(*q));
}

Eigen::Matrix4d RobotWrapper::transform_at(const std::string& to_frame,
                                           const std::string& from_frame,
                                           const Eigen::VectorXd& q_pin) {
  const Eigen::Isometry3d to = frame_placement_model(q_pin, to_frame);
  const Eigen::Isometry3d from = frame_placement_model(q_pin, from_frame);
  // Gives the pose of to_frame as seen from from_frame. With equal orientations, from_frame at x =
  // 1 and to_frame at x = 3 yield a translation of 2.
  return (from.inverse() * to).matrix();
}

void RobotWrapper::compute_forward_kinematics(const Eigen::VectorXd& qpos) {
  // Converted before locking, because q_real2pin() takes state_mutex_ itself.
  const Eigen::VectorXd q = q_real2pin(qpos);
  std::lock_guard lock(state_mutex_);
  // The result stays in the shared data. Only joint placements are refreshed; frame placements
  // need their own update.
  pinocchio::forwardKinematics(robot_->model, robot_->data, q);
}

}  // namespace velmora_qvx::sdk
