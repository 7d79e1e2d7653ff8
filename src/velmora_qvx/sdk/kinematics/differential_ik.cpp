#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"

#include <Eigen/Cholesky>
#include <eiquadprog/eiquadprog-fast.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>

#include "velmora_qvx/sdk/core/key_error.hpp"
#include "velmora_qvx/sdk/kinematics/pinocchio_prebuilt.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

namespace velmora_qvx::sdk::ik {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// True for joints with one position value and one velocity (revolute, prismatic): the joints
// whose limits bound a step.
bool is_one_value(const pinocchio::Model& model, std::size_t joint) {
  return model.nqs[joint] == 1 && model.nvs[joint] == 1;
}

bool is_free_flyer(const pinocchio::Model& model, std::size_t joint) {
  return model.joints[joint].shortname() == "JointModelFreeFlyer";
}

}  // namespace

// --- Configuration ---------------------------------------------------------------------------

// The data is made anew from the model rather than copied from `data`: everything in it is
// recomputed from q, and copying a pinocchio::Data reads fields it never wrote.
Configuration::Configuration(const pinocchio::Model& model, const pinocchio::Data& /*data*/,
                             const Eigen::VectorXd& q,
                             const pinocchio::GeometryModel* collision_model,
                             const pinocchio::GeometryData* collision_data)
    : model_(&model),
      data_(std::make_unique<pinocchio::Data>(model)),
      collision_model_(collision_model),
      collision_data_(collision_data) {
  update(q);
}

Configuration::Configuration(const Configuration& other)
    : model_(other.model_),
      data_(std::make_unique<pinocchio::Data>(*other.model_)),
      collision_model_(other.collision_model_),
      collision_data_(other.collision_data_) {
  update(other.q_);
}

Configuration& Configuration::operator=(const Configuration& other) {
  if (this == &other) return *this;
  model_ = other.model_;
  collision_model_ = other.collision_model_;
  collision_data_ = other.collision_data_;
  velmora_robot_descriptions::loaders::renew_data(*data_, *model_);
  placed_.clear();
  update(other.q_);
  return *this;
}

Configuration::~Configuration() = default;

const pinocchio::Data& Configuration::data() const {
  refresh_data();
  return *data_;
}

void Configuration::update(const Eigen::VectorXd& q) {
  if (q.size() != model_->nq) {
    throw std::invalid_argument("Configuration vector has " + std::to_string(q.size()) +
                                " entries, the model " + std::to_string(model_->nq));
  }
  q_ = q;
  if (data_->oMf.size() != model_->frames.size()) {
    velmora_robot_descriptions::loaders::renew_data(*data_, *model_);
    placed_.clear();
  }
  static std::atomic<std::uint64_t> revisions{0};
  revision_ = ++revisions;
  // Nothing is computed here: the frames a step reads are placed when they are read.
  joints_current_ = false;
  frames_current_ = false;
  for (auto& placed : placed_) placed.current = false;
}

void Configuration::refresh_data() const {
  if (data_->oMf.size() != model_->frames.size()) {
    velmora_robot_descriptions::loaders::renew_data(*data_, *model_);
    placed_.clear();
    joints_current_ = false;
    frames_current_ = false;
  }
  if (!joints_current_) {
    pinocchio::computeJointJacobians(*model_, *data_, q_);
    joints_current_ = true;
    frames_current_ = false;
  }
  if (!frames_current_) {
    pinocchio::updateFramePlacements(*model_, *data_);
    frames_current_ = true;
  }
}

const Configuration::PlacedFrame& Configuration::place(pinocchio::FrameIndex frame) const {
  if (data_->oMf.size() != model_->frames.size()) refresh_data();
  auto it = std::find_if(placed_.begin(), placed_.end(),
                         [frame](const PlacedFrame& p) { return p.frame == frame; });
  if (it == placed_.end()) {
    placed_.push_back(
        {frame, Eigen::Matrix<double, 6, Eigen::Dynamic>::Zero(6, model_->nv), false});
    it = std::prev(placed_.end());
  }
  if (!it->current) {
    // The placements of the joints on the frame's support path, the frame's placement (the
    // same products as the update of all frames) and the columns of those joints.
    compute_frame_jacobian_local_world_aligned(*model_, *data_, q_, frame, it->jacobian);
    it->current = true;
  }
  return *it;
}

const pinocchio::SE3& Configuration::frame_placement(pinocchio::FrameIndex frame) const {
  if (data_->oMf.size() != model_->frames.size()) refresh_data();
  if (!frames_current_) place(frame);
  return data_->oMf[frame];
}

void Configuration::integrate_inplace(const Eigen::VectorXd& v, double dt) {
  update(pinocchio::integrate(*model_, q_, (v * dt).eval()));
}

pinocchio::FrameIndex Configuration::frame_id(const std::string& frame) const {
  const auto& frames = model_->frames;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].name == frame) {
      return i;
    }
  }
  throw KeyError("Frame " + frame + " not found in the robot.");
}

pinocchio::SE3 Configuration::get_transform_frame_to_world(const std::string& frame) const {
  return frame_placement(frame_id(frame));
}

pinocchio::SE3 Configuration::get_transform(const std::string& source,
                                            const std::string& dest) const {
  return get_transform(frame_id(source), frame_id(dest));
}

pinocchio::SE3 Configuration::get_transform(pinocchio::FrameIndex source,
                                            pinocchio::FrameIndex dest) const {
  return frame_placement(dest).actInv(frame_placement(source));
}

Eigen::MatrixXd Configuration::frame_jacobian_local(pinocchio::FrameIndex frame) const {
  const PlacedFrame& placed = place(frame);
  // The same velocity at the same origin, turned from the world's axes into the frame's.
  const Eigen::Matrix3d rotation_t = data_->oMf[frame].rotation().transpose();
  Eigen::MatrixXd jacobian(6, model_->nv);
  jacobian.topRows<3>().noalias() = rotation_t * placed.jacobian.topRows<3>();
  jacobian.bottomRows<3>().noalias() = rotation_t * placed.jacobian.bottomRows<3>();
  return jacobian;
}

bool Configuration::frame_is_fixed(pinocchio::FrameIndex frame) const {
  return model_->frames[frame].parentJoint == 0;
}

void Configuration::check_limits(double tolerance) const {
  for (std::size_t j = 1; j < model_->joints.size(); ++j) {
    if (!is_one_value(*model_, j)) {
      continue;
    }
    const int i = model_->idx_qs[j];
    const double lower = model_->lowerPositionLimit[i];
    const double upper = model_->upperPositionLimit[i];
    if (q_[i] < lower - tolerance || q_[i] > upper + tolerance) {
      throw NotWithinConfigurationLimits(
          "Joint " + model_->names[j] + " is at " + std::to_string(q_[i]) +
          ", outside its limits [" + std::to_string(lower) + ", " + std::to_string(upper) + "]");
    }
  }
}

// --- Tasks -----------------------------------------------------------------------------------

RelativeFrameTask::RelativeFrameTask(std::string frame, std::string root, double position_cost,
                                     double orientation_cost, double task_gain)
    : frame_(std::move(frame)),
      root_(std::move(root)),
      position_cost_(position_cost),
      orientation_cost_(orientation_cost) {
  gain = task_gain;
}

const pinocchio::SE3& RelativeFrameTask::checked_target() const {
  if (!target_) {
    throw std::logic_error("The task of frame " + frame_ + " has no target");
  }
  return *target_;
}

std::pair<pinocchio::FrameIndex, pinocchio::FrameIndex> RelativeFrameTask::frame_ids(
    const Configuration& configuration) const {
  const auto& model = configuration.model();
  if (ids_model_ != &model || ids_nframes_ != model.frames.size()) {
    ids_ = {configuration.frame_id(frame_), configuration.frame_id(root_)};
    ids_model_ = &model;
    ids_nframes_ = model.frames.size();
  }
  return ids_;
}

Eigen::VectorXd RelativeFrameTask::compute_error(const Configuration& configuration) const {
  if (error_revision_ != configuration.revision()) {
    const auto [frame, root] = frame_ids(configuration);
    const pinocchio::SE3 current = configuration.get_transform(frame, root);
    error_ = pinocchio::log6(checked_target().actInv(current)).toVector();
    error_revision_ = configuration.revision();
  }
  return error_;
}

Eigen::MatrixXd RelativeFrameTask::compute_jacobian(const Configuration& configuration) const {
  const auto [frame, root] = frame_ids(configuration);
  const pinocchio::SE3 current = configuration.get_transform(frame, root);
  // Body velocity of the pose of the frame in the root: the frame's own velocity minus the
  // root's, carried into the frame's coordinates. A root fixed to the world has no velocity.
  Eigen::MatrixXd relative = configuration.frame_jacobian_local(frame);
  if (!configuration.frame_is_fixed(root)) {
    relative.noalias() -=
        current.inverse().toActionMatrix() * configuration.frame_jacobian_local(root);
  }
  Eigen::Matrix<double, 6, 6> jlog;
  pinocchio::Jlog6(checked_target().actInv(current), jlog);
  return jlog * relative;
}

Eigen::VectorXd RelativeFrameTask::cost_weights(const Configuration&) const {
  Eigen::VectorXd weights(6);
  weights << position_cost_, position_cost_, position_cost_, orientation_cost_, orientation_cost_,
      orientation_cost_;
  return weights;
}

PostureTask::PostureTask(double cost, double task_gain) : cost_(cost) { gain = task_gain; }

Eigen::VectorXd PostureTask::compute_error(const Configuration& configuration) const {
  if (!target_) {
    throw std::logic_error("The posture task has no target");
  }
  const auto& model = configuration.model();
  Eigen::VectorXd error = pinocchio::difference(model, *target_, configuration.q());
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    if (is_free_flyer(model, j)) {
      error.segment(model.idx_vs[j], model.nvs[j]).setZero();
    }
  }
  return error;
}

Eigen::MatrixXd PostureTask::compute_jacobian(const Configuration& configuration) const {
  const auto& model = configuration.model();
  Eigen::MatrixXd jacobian = Eigen::MatrixXd::Identity(model.nv, model.nv);
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    if (is_free_flyer(model, j)) {
      jacobian.block(model.idx_vs[j], model.idx_vs[j], model.nvs[j], model.nvs[j]).setZero();
    }
  }
  return jacobian;
}

Eigen::VectorXd PostureTask::cost_weights(const Configuration& configuration) const {
  return Eigen::VectorXd::Constant(configuration.model().nv, cost_);
}

// --- Solve -----------------------------------------------------------------------------------

std::vector<std::string> available_solvers() { return {"quadprog"}; }

namespace {

// The tasks' weighted least squares 1/2 |A dq + b|^2 over the coordinates some task moves (the
// non-zero columns of A), as its normal equations: the Hessian A^T A and the linear term A^T b,
// both of the size of that chain, with `active` naming its coordinates in order. A task on one
// arm thus gives a problem of that arm's joints, whatever the size of the robot.
struct LeastSquares {
  Eigen::MatrixXd hessian;
  Eigen::VectorXd linear;
  std::vector<int> active;
};

LeastSquares stacked_tasks(const Configuration& configuration,
                           const std::vector<const Task*>& tasks) {
  const int nv = configuration.model().nv;
  std::vector<Eigen::MatrixXd> a;
  std::vector<Eigen::VectorXd> b;
  a.reserve(tasks.size());
  b.reserve(tasks.size());
  std::vector<char> moved(static_cast<std::size_t>(nv), 0);
  for (const Task* task : tasks) {
    const Eigen::VectorXd weights = task->cost_weights(configuration);
    a.emplace_back(weights.asDiagonal() * task->compute_jacobian(configuration));
    b.emplace_back(weights.asDiagonal() * (task->gain * task->compute_error(configuration)));
    for (int i = 0; i < nv; ++i) {
      moved[static_cast<std::size_t>(i)] |= a.back().col(i).cwiseAbs().maxCoeff() > 0.0;
    }
  }
  LeastSquares ls;
  for (int i = 0; i < nv; ++i) {
    if (moved[static_cast<std::size_t>(i)]) ls.active.push_back(i);
  }
  const auto n = static_cast<Eigen::Index>(ls.active.size());
  ls.hessian = Eigen::MatrixXd::Zero(n, n);
  ls.linear = Eigen::VectorXd::Zero(n);
  for (std::size_t t = 0; t < a.size(); ++t) {
    const Eigen::MatrixXd chain = a[t](Eigen::placeholders::all, ls.active);
    ls.hessian.noalias() += chain.transpose() * chain;
    ls.linear.noalias() += chain.transpose() * b[t];
  }
  return ls;
}

// Bounds of the displacement of each velocity coordinate over one step of `dt`: the position
// limits (approached at the configuration-limit gain) and the velocity limits.
struct Bounds {
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
};

Bounds displacement_bounds(const Configuration& configuration, double dt) {
  const auto& model = configuration.model();
  const auto& q = configuration.q();
  Bounds bounds{Eigen::VectorXd::Constant(model.nv, -kInf),
                Eigen::VectorXd::Constant(model.nv, kInf)};
  auto& [lower, upper] = bounds;
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    if (!is_one_value(model, j)) {
      continue;
    }
    const int iq = model.idx_qs[j];
    const int iv = model.idx_vs[j];
    if (std::isfinite(model.lowerPositionLimit[iq])) {
      lower[iv] = kConfigurationLimitGain * (model.lowerPositionLimit[iq] - q[iq]);
    }
    if (std::isfinite(model.upperPositionLimit[iq])) {
      upper[iv] = kConfigurationLimitGain * (model.upperPositionLimit[iq] - q[iq]);
    }
    const double speed = model.velocityLimit[iv];
    if (std::isfinite(speed) && speed > 0.0) {
      lower[iv] = std::max(lower[iv], -speed * dt);
      upper[iv] = std::min(upper[iv], speed * dt);
    }
    if (lower[iv] > upper[iv]) {
      throw NoSolutionFound("No step satisfies the limits of joint " + model.names[j]);
    }
  }
  return bounds;
}

// The solver and the matrices of its problem, made once per thread and sized anew only when the
// chain or its number of bounds changes: successive steps of one chain allocate nothing here.
struct QuadraticProgram {
  eiquadprog::solvers::EiquadprogFast solver;
  Eigen::LLT<Eigen::MatrixXd> llt;
  Eigen::MatrixXd g, ce, ci;
  Eigen::VectorXd g0, ce0, ci0, x;
  Eigen::Index variables = -1, inequalities = -1;

  void size(Eigen::Index n, Eigen::Index bounded) {
    if (n == variables && bounded == inequalities) return;
    solver.reset(static_cast<std::size_t>(n), 0, static_cast<std::size_t>(bounded));
    // The factorisation sizes its own storage at its first compute of the new size. A sized LLT
    // assigned in here would copy the status Eigen leaves unset until a compute: undefined.
    g.resize(n, n);
    g0.resize(n);
    ce.resize(0, n);
    ce0.resize(0);
    ci.resize(bounded, n);
    ci0.resize(bounded);
    x.resize(n);
    variables = n;
    inequalities = bounded;
  }
};

// The damped quadratic program over the coordinates `ls.active`, within their bounds; the
// result is written into those entries of `dq`.
void solve_bounded(const LeastSquares& ls, const Bounds& bounds, double damping,
                   Eigen::VectorXd& dq) {
  thread_local QuadraticProgram qp;
  const auto& active = ls.active;
  const int n = static_cast<int>(active.size());
  int bounded = 0;
  for (int r = 0; r < n; ++r) {
    bounded += std::isfinite(bounds.lower[active[r]]) + std::isfinite(bounds.upper[active[r]]);
  }
  qp.size(n, bounded);
  qp.g = ls.hessian;
  qp.g.diagonal().array() += damping;
  qp.g0 = ls.linear;
  // The dual method starts from the unconstrained minimum and returns it when it violates no
  // bound, as a step far from every limit does: that case needs only the factorisation.
  qp.llt.compute(qp.g);
  if (qp.llt.info() == Eigen::Success) {
    qp.x = -qp.g0;
    qp.llt.solveInPlace(qp.x);
    bool inside = qp.x.allFinite();
    for (int r = 0; inside && r < n; ++r) {
      inside = bounds.lower[active[r]] <= qp.x[r] && qp.x[r] <= bounds.upper[active[r]];
    }
    if (inside) {
      for (int r = 0; r < n; ++r) dq[active[r]] = qp.x[r];
      return;
    }
  }
  // Inequalities in the solver's form CI x + ci0 >= 0, a row per bound.
  qp.ci.setZero();
  int k = 0;
  for (int r = 0; r < n; ++r) {
    if (std::isfinite(bounds.lower[active[r]])) {
      qp.ci(k, r) = 1.0;
      qp.ci0[k++] = -bounds.lower[active[r]];
    }
    if (std::isfinite(bounds.upper[active[r]])) {
      qp.ci(k, r) = -1.0;
      qp.ci0[k++] = bounds.upper[active[r]];
    }
  }
  const auto status = qp.solver.solve_quadprog(qp.g, qp.g0, qp.ce, qp.ce0, qp.ci, qp.ci0, qp.x);
  if (status != eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL || !qp.x.allFinite()) {
    throw NoSolutionFound("The inverse-kinematics step has no solution");
  }
  // The dual method meets the bounds up to its own tolerance; the last micro-radians are
  // projected away so that no step ever ends beyond a limit.
  for (int r = 0; r < n; ++r) {
    dq[active[r]] = std::clamp(qp.x[r], bounds.lower[active[r]], bounds.upper[active[r]]);
  }
}

}  // namespace

Eigen::VectorXd solve_ik(const Configuration& configuration, const std::vector<const Task*>& tasks,
                         double dt, const std::string& solver, double damping, bool safety_break) {
  const auto solvers = available_solvers();
  if (std::find(solvers.begin(), solvers.end(), solver) == solvers.end()) {
    throw std::invalid_argument("Quadratic-program solver " + solver + " is not available");
  }
  if (!(dt > 0.0)) {
    throw std::invalid_argument("The step length must be positive");
  }
  if (safety_break) {
    configuration.check_limits();
  }
  const LeastSquares ls = stacked_tasks(configuration, tasks);
  const Bounds bounds = displacement_bounds(configuration, dt);

  // Coordinates that no task moves decouple from the rest: their optimum is the displacement
  // nearest to zero within their bounds. Only the others enter the quadratic program.
  const int nv = configuration.model().nv;
  Eigen::VectorXd dq(nv);
  for (int i = 0; i < nv; ++i) dq[i] = std::clamp(0.0, bounds.lower[i], bounds.upper[i]);
  if (!ls.active.empty()) {
    solve_bounded(ls, bounds, damping, dq);
  }
  return dq / dt;
}

}  // namespace velmora_qvx::sdk::ik
