/*
 * Checks robot kinematics and a quadratic program solver against answers worked out by hand. The
 * first test parses a two-joint arm from URDF text, runs forward kinematics, and then compares the
 * tip position and its Jacobian with the planar formulas. The second gives a small box-constrained
 * problem to the solver and compares the minimiser. The two tests share no state.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <eiquadprog/eiquadprog.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>

namespace {

// Two revolute joints about z, links 0.5 m and 0.3 m along x: a planar arm whose tip
// position is known in closed form.
constexpr const char* kPlanarArm = R"(<?xml version="1.0"?>
<robot name="planar_arm">
  <link name="base"/>
  <link name="upper"><inertial><mass value="1"/><origin xyz="0.25 0 0"/>
    <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>
  <link name="lower"><inertial><mass value="1"/><origin xyz="0.15 0 0"/>
    <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>
  <link name="tip"/>
  <joint name="shoulder" type="revolute"><parent link="base"/><child link="upper"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="10" velocity="5"/></joint>
  <joint name="elbow" type="revolute"><parent link="upper"/><child link="lower"/>
    <origin xyz="0.5 0 0"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="10" velocity="5"/></joint>
  <joint name="tip_fixed" type="fixed"><parent link="lower"/><child link="tip"/>
    <origin xyz="0.3 0 0"/></joint>
</robot>)";

TEST(Pinocchio, ForwardKinematicsAndFrameJacobianOfAPlanarArm) {
  pinocchio::Model model;
  // Passing std::string across the library boundary proves our C++ string ABI matches the wheel's.
  pinocchio::urdf::buildModelFromXML(std::string(kPlanarArm), model);
  // The fixed joint adds no configuration variable, so only shoulder and elbow count.
  ASSERT_EQ(model.nq, 2);
  pinocchio::Data data(model);
  const auto tip = model.getFrameId("tip");
  // An unknown name would give an index equal to the number of frames, which this bound catches
  // before tip is used.
  ASSERT_LT(tip, model.frames.size());

  Eigen::VectorXd q(2);
  q << 0.3, -0.7;
  pinocchio::forwardKinematics(model, data, q);
  // Frame placements are derived from the joint placements that forwardKinematics has just stored
  // in data, so the order matters.
  pinocchio::updateFramePlacements(model, data);
  const Eigen::Vector3d p = data.oMf[tip].translation();
  // The forearm's heading is the sum of both angles, 0.3 - 0.7 = -0.4, which puts the tip near
  // (0.754, 0.031).
  EXPECT_NEAR(p.x(), 0.5 * std::cos(0.3) + 0.3 * std::cos(-0.4), 1e-12);
  EXPECT_NEAR(p.y(), 0.5 * std::sin(0.3) + 0.3 * std::sin(-0.4), 1e-12);

  pinocchio::computeJointJacobians(model, data, q);
  pinocchio::Data::Matrix6x J(6, model.nv);
  J.setZero();
  pinocchio::getFrameJacobian(model, data, tip, pinocchio::LOCAL_WORLD_ALIGNED, J);
  // The shoulder turns about z through the origin, so its linear column is z cross p, or (-y, x).
  EXPECT_NEAR(J(0, 0), -p.y(), 1e-12);
  EXPECT_NEAR(J(1, 0), p.x(), 1e-12);
  // The elbow's column depends only on the 0.3 m from elbow to tip.
  EXPECT_NEAR(J(0, 1), -0.3 * std::sin(-0.4), 1e-12);
}

TEST(Eiquadprog, BoxConstrainedQuadraticProgramHasTheKnownMinimum) {
  // min 1/2 |x - (2, -3)|^2  subject to  -1 <= x_i <= 1  -> x = (1, -1)
  Eigen::MatrixXd G = Eigen::MatrixXd::Identity(2, 2);
  Eigen::VectorXd g0(2);
  // Expanding the squared distance leaves minus the target (2, -3) as the linear term.
  g0 << -2.0, 3.0;
  Eigen::MatrixXd CE(2, 0);
  Eigen::VectorXd ce0(0);
  Eigen::MatrixXd CI(2, 4);
  // Each column is one constraint of the form CI^T x + ci0 >= 0. With ci0 all ones, the first two
  // read x0 + 1 >= 0 and 1 - x0 >= 0.
  CI << 1, -1, 0, 0, 0, 0, 1, -1;
  Eigen::VectorXd ci0 = Eigen::VectorXd::Ones(4);
  Eigen::VectorXd x(2);
  Eigen::VectorXi active(4);
  size_t active_size = 0;
  const double cost = eiquadprog::solvers::solve_quadprog(G, g0, CE, ce0, CI, ci0, x, active,
                                                          active_size);
  // The solver returns infinity for an infeasible problem.
  ASSERT_TRUE(std::isfinite(cost));
  EXPECT_NEAR(x(0), 1.0, 1e-12);
  EXPECT_NEAR(x(1), -1.0, 1e-12);
}

}  // namespace
