/*
 * Builds a 12-joint two-leg robot as URDF text, turns it into a Pinocchio model, and synthesises a
 * sensor log whose true motion is known. The text passes through a temporary file into the loader.
 * Each log sample is worked backwards from the wanted foot positions: Newton steps give the joint
 * angles, a linear solve gives the rates, and the dynamics with an assumed ground load give the
 * torques. Joint offsets 0 and 6 are written into the code, so a model passed in must hold the six
 * left-leg joints first, then the six right-leg ones.
 */
#include "leg_fixture.hpp"

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include <Eigen/LU>

#include <unistd.h>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

namespace velmora_qvx::algorithm::qv1::state_estimator::testing {

namespace {

std::string link(const std::string& name, double mass, double com_z) {
  std::ostringstream s;
  s << "  <link name=\"" << name << "\"><inertial><mass value=\"" << mass << "\"/>"
    << "<origin xyz=\"0 0 " << com_z << "\"/>"
    << "<inertia ixx=\"0.01\" ixy=\"0\" ixz=\"0\" iyy=\"0.01\" iyz=\"0\" izz=\"0.005\"/>"
    << "</inertial></link>\n";
  return s.str();
}

// The origin carries no rotation, so at zero angle the child frame stays aligned with its parent;
// the hand-computed foot poses depend on that.
std::string joint(const std::string& name, const std::string& parent, const std::string& child,
                  double x, double y, double z, const char* axis) {
  std::ostringstream s;
  s << "  <joint name=\"" << name << "\" type=\"revolute\"><parent link=\"" << parent
    << "\"/><child link=\"" << child << "\"/><origin xyz=\"" << x << ' ' << y << ' ' << z
    << "\"/><axis xyz=\"" << axis << "\"/>"
    << "<limit lower=\"-3\" upper=\"3\" effort=\"200\" velocity=\"20\"/></joint>\n";
  return s.str();
}

// The chain order here (roll, yaw, pitch, knee, ankle pitch, ankle roll) fixes what offsets 2, 3
// and 4 within a leg mean to the rest of the code. Thigh and shank have their mass halfway down
// the segment.
std::string leg(char side, double y) {
  const std::string p(1, side);
  return link(p + "_hip_roll_link", 1.0, 0.0) + link(p + "_hip_yaw_link", 1.0, 0.0) +
         link(p + "_thigh", 4.0, -kThigh / 2) + link(p + "_shank", 2.0, -kShank / 2) +
         link(p + "_ankle_link", 0.3, 0.0) + link(p + "_foot_roll", 1.0, -0.03) +
         joint(p + "_hip_roll", "base", p + "_hip_roll_link", 0, y, kHipRollZ, "1 0 0") +
         joint(p + "_hip_yaw", p + "_hip_roll_link", p + "_hip_yaw_link", 0, 0, kHipStep, "0 0 1") +
         joint(p + "_hip_pitch", p + "_hip_yaw_link", p + "_thigh", 0, 0, kHipStep, "0 1 0") +
         joint(p + "_knee", p + "_thigh", p + "_shank", 0, 0, -kThigh, "0 1 0") +
         joint(p + "_ankle_pitch", p + "_shank", p + "_ankle_link", 0, 0, -kShank, "0 1 0") +
         joint(p + "_ankle_roll", p + "_ankle_link", p + "_foot_roll", 0, 0, 0, "1 0 0");
}

using Leg6 = Eigen::Matrix<double, 6, 6>;

// Places the foot frame of one leg at `target` (flat, aligned with the base) by Newton steps
// on the leg's own six joints, starting from the leg's entries of `q`.
void solve_leg(const pinocchio::Model& model, pinocchio::Data& data, Eigen::VectorXd& q,
               pinocchio::FrameIndex foot, int first, const Eigen::Vector3d& target) {
  const pinocchio::SE3 wanted(Eigen::Matrix3d::Identity(), target);
  Eigen::Matrix<double, 6, Eigen::Dynamic> J(6, model.nv);
  for (int iteration = 0; iteration < 50; ++iteration) {
    pinocchio::computeJointJacobians(model, data, q);
    pinocchio::updateFramePlacements(model, data);
    // The error is a twist in the foot's own frame, which is why the Jacobian below is taken as
    // LOCAL; mixing frames would send the step the wrong way.
    const Eigen::Matrix<double, 6, 1> error =
        pinocchio::log6(data.oMf[foot].actInv(wanted)).toVector();
    if (error.norm() < 1e-13) {
      return;
    }
    // Pinocchio fills in only the columns of joints that carry the frame, so stale values from the
    // previous iteration must be cleared first.
    J.setZero();
    pinocchio::getFrameJacobian(model, data, foot, pinocchio::LOCAL, J);
    // The foot depends on its own six joints alone, so this square block holds all of its motion
    // and the other leg's angles stay untouched.
    const Leg6 block = J.middleCols<6>(first);
    q.segment<6>(first) += block.partialPivLu().solve(error);
  }
  // Reached when 50 steps have not brought the error under 1e-13, so a bad target stops the test
  // instead of yielding a wrong log.
  throw std::runtime_error("fixture: foot target out of reach");
}

}  // namespace

std::string leg_urdf() {
  return "<?xml version=\"1.0\"?>\n<robot name=\"fixture_legs\">\n" + link("base", 10.0, 0.05) +
         leg('l', kHipY) + leg('r', -kHipY) + "</robot>\n";
}

std::filesystem::path write_temp_file(const std::string& stem, const std::string& text) {
  static int counter = 0;
  // The process id keeps parallel test runs apart and the counter keeps calls within one process
  // apart.
  const auto path = std::filesystem::temp_directory_path() /
                    (stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::ofstream(path) << text;
  return path;
}

// Through the project's loader, which reads a file: pinocchio's URDF parser header brings its
// whole geometry and collision library into the file that includes it.
std::shared_ptr<const pinocchio::Model> model_from_urdf(const std::string& text) {
  struct RemovedAfterwards {
    std::filesystem::path path;
    ~RemovedAfterwards() {
      // The error_code overload is used because a throw from a destructor during unwinding would
      // end the process.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } file{write_temp_file("model", text)};
  // The file is removed after the model is built, and also when the loader throws.
  return std::make_shared<const pinocchio::Model>(
      velmora_robot_descriptions::loaders::load_urdf_model(file.path));
}

std::shared_ptr<const pinocchio::Model> leg_model() { return model_from_urdf(leg_urdf()); }

std::string synthesise_log(const pinocchio::Model& model, const SyntheticMotion& motion) {
  pinocchio::Data data(model);
  const auto left = model.getFrameId("l_foot_roll");
  const auto right = model.getFrameId("r_foot_roll");
  std::mt19937 rng(motion.seed);
  // A sigma of zero draws nothing from the generator, so switching one noise source on or off
  // shifts the random values the others receive.
  auto noise = [&rng](double sigma) {
    return sigma > 0.0 ? std::normal_distribution<double>(0.0, sigma)(rng) : 0.0;
  };

  // Knees bent so the Newton steps start on the right branch.
  Eigen::VectorXd q = Eigen::VectorXd::Zero(model.nq);
  // The pitches sum to zero (-0.4 + 0.8 - 0.4), so both feet also start flat, as the target wants
  // them.
  for (const int first : {0, 6}) {
    q(first + 2) = -0.4;
    q(first + 3) = 0.8;
    q(first + 4) = -0.4;
  }
  // Feet stay put while the base moves: in the base frame each foot moves at -v, without
  // turning, so its velocity in its own (flat) frame is -v too.
  Eigen::Matrix<double, 6, 1> foot_twist = Eigen::Matrix<double, 6, 1>::Zero();
  foot_twist.head<3>() = -motion.base_velocity;
  Eigen::Matrix<double, 6, 1> load = Eigen::Matrix<double, 6, 1>::Zero();
  load(2) = motion.foot_force_n;  // ground pushing up on the foot, linear part first

  std::ostringstream out;
  // Seventeen significant digits let a double survive the trip through text unchanged.
  out.precision(17);
  Eigen::Matrix<double, 6, Eigen::Dynamic> JL(6, model.nv);
  Eigen::Matrix<double, 6, Eigen::Dynamic> JR(6, model.nv);
  for (int i = 0; i < motion.samples; ++i) {
    const double t = i * motion.dt;
    // q carries over from the previous sample, so each solve starts close to its answer and stays
    // on the same knee branch.
    solve_leg(model, data, q, left, 0, motion.left_foot_start - motion.base_velocity * t);
    solve_leg(model, data, q, right, 6, motion.right_foot_start - motion.base_velocity * t);
    pinocchio::computeJointJacobians(model, data, q);
    JL.setZero();
    JR.setZero();
    pinocchio::getFrameJacobian(model, data, left, pinocchio::LOCAL, JL);
    pinocchio::getFrameJacobian(model, data, right, pinocchio::LOCAL, JR);
    Eigen::VectorXd v(model.nv);
    // Inverts the foot Jacobian to find the joint rates that give the foot exactly foot_twist.
    v.head<6>() = Leg6(JL.middleCols<6>(0)).partialPivLu().solve(foot_twist);
    v.tail<6>() = Leg6(JR.middleCols<6>(6)).partialPivLu().solve(foot_twist);
    // Gravity and velocity torques, less the share the ground carries. The load is given in foot
    // axes, and since the feet are flat its z is vertical.
    const Eigen::VectorXd tau = pinocchio::nonLinearEffects(model, data, q, v) -
                                JL.transpose() * load - JR.transpose() * load;

    // One row is 1 time + 12 angles + 12 rates + 12 torques + 9 IMU values = 46 columns; the order
    // must match what the replay reads.
    out << t;
    for (int j = 0; j < 12; ++j) out << ' ' << q(j) + noise(motion.angle_noise_rad);
    for (int j = 0; j < 12; ++j) out << ' ' << v(j) + noise(motion.rate_noise_rad_s);
    for (int j = 0; j < 12; ++j) out << ' ' << tau(j) + noise(motion.torque_noise_nm);
    // Angles: a yaw the replay discards, pitch (stored negated) and roll, all level here.
    out << ' ' << 1.234 << ' ' << 0.0 << ' ' << 0.0;
    out << ' ' << 0.0 << ' ' << 0.0 << ' ' << 0.0;
    out << ' ' << noise(motion.accel_noise_m_s2) << ' ' << noise(motion.accel_noise_m_s2) << ' '
        << -9.81 + noise(motion.accel_noise_m_s2) << '\n';
  }
  return out.str();
}

// Noise-free truth to compare estimates with. With a start of -0.70 m, a base speed of 0.1 m/s
// upwards, i = 400 and dt = 0.0025, t is 1 s and the height is 0.80 m.
double right_foot_height(const SyntheticMotion& motion, int i) {
  return -(motion.right_foot_start.z() - motion.base_velocity.z() * i * motion.dt);
}

}  // namespace velmora_qvx::algorithm::qv1::state_estimator::testing
