#pragma once

// The kinematic model of the two arms of a QV1-layout robot: the whole robot loaded from its URDF
// with a floating base, an operational frame fixed to each wrist ("left_ee_frame" on
// "l_wrist_pitch", "right_ee_frame" on "r_wrist_pitch"), and one differential inverse-kinematics
// step per call that brings the hand frames towards targets given relative to "link_torso".
//
// Configuration vector (39 values): base position (3), base quaternion x, y, z, w (4), the six
// joints before the arms, the arm vector (positions 13 to 26: the left arm's seven joints, then
// the right arm's seven), the twelve joints after the arms. Poses are 4x4 homogeneous transforms.
//
// One caller at a time: every operation reads or changes the model's one configuration. Keeps
// pinocchio out of this header.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "velmora_core/end_effector.hpp"
#include "velmora_qvx/end_effector/rate_limiter.hpp"

namespace velmora_robot_descriptions::loaders {
class LoadedRobot;
}
namespace velmora_qvx::sdk::ik {
class Configuration;
class RelativeFrameTask;
}  // namespace velmora_qvx::sdk::ik

namespace velmora_qvx::end_effector {

// Where the arm vector sits in the configuration vector.
inline constexpr Eigen::Index kArmStart = 13;
inline constexpr Eigen::Index kArmJoints = 14;
inline constexpr Eigen::Index kConfigurationSize = 39;

// What both end-effector models share: everything except forward kinematics, whose form differs.
class DualArmEndEffector : public velmora_core::EndEffectorBase {
 public:
  // Loads `urdf_path` (meshes sought in "../meshes" beside the URDF's folder). The URDF must
  // have the joints "l_wrist_pitch", "r_wrist_pitch" and the frames "l_hand_pitch",
  // "r_hand_pitch", "link_torso", with 32 one-value joints in the layout above
  // (std::invalid_argument otherwise). `control_frequency` (Hz, positive) sets `dt`.
  DualArmEndEffector(std::string robot_name, const std::string& urdf_path, int control_frequency,
                     std::vector<std::shared_ptr<velmora_core::JointRotary>> joints = {});
  ~DualArmEndEffector() override;
  DualArmEndEffector(const DualArmEndEffector&) = delete;
  DualArmEndEffector& operator=(const DualArmEndEffector&) = delete;

  // Every frame name of the model in the model's order; the two hand frames come last.
  std::vector<std::string> frame_names() const;
  // Puts the 14-value arm vector `q` into the configuration: base at the origin with the
  // identity orientation, every other joint 0. std::invalid_argument for another length.
  void resetq(const Eigen::VectorXd& q);
  // Pose of `to_frame` in `from_frame` at the current configuration. sdk::KeyError
  // "Frame <name> not found in the robot." for an unknown name, `from_frame` checked first.
  Eigen::Matrix4d get_transform(const std::string& to_frame, const std::string& from_frame) const;
  // Sets the target of one hand task to get_transform("link_torso", from_frame) * target.
  void set_target_for_task(sdk::ik::RelativeFrameTask& task, const Eigen::Matrix4d& target,
                           const std::string& from_frame);
  // One differential-IK step of `dt` towards the given targets (relative to "link_torso"): only
  // the tasks of the given targets take part, right first; with none, both tasks take part with
  // the targets they last received. Returns the arm vector after the step. Errors of the IK (a
  // configuration outside its limits, a program without solution, a task never given a target)
  // pass unchanged, the targets set by this call staying set and the configuration unchanged.
  Eigen::VectorXd inverse_kinematics(const std::optional<Eigen::Matrix4d>& l_target = std::nullopt,
                                     const std::optional<Eigen::Matrix4d>& r_target = std::nullopt);
  void forward_dynamics() {}
  void inverse_dynamics() {}

  // The current configuration vector (39 values) and the arm vector in it.
  const Eigen::VectorXd& q() const;
  Eigen::VectorXd arm_q() const { return q().segment(kArmStart, kArmJoints); }

  const sdk::ik::Configuration& configuration() const;
  sdk::ik::RelativeFrameTask& left_hand_task();
  sdk::ik::RelativeFrameTask& right_hand_task();
  const velmora_robot_descriptions::loaders::LoadedRobot& robot() const;
  const std::filesystem::path& package_dir() const { return package_dir_; }

  const std::string robot_name;
  const int frequency;
  int left_ee_frame = -1;   // index of the added frame "left_ee_frame"
  int right_ee_frame = -1;  // index of the added frame "right_ee_frame"
  std::string solver;       // quadratic-program solver of every step
  RateLimiter rate;         // paces the demonstration loops; no operation here uses it
  const double dt;          // seconds: the step of every IK call, rate.period()

 protected:
  // (left hand pose, right hand pose) in "link_torso" at the current configuration.
  std::pair<Eigen::Matrix4d, Eigen::Matrix4d> hand_poses() const;

 private:
  struct Model;
  std::unique_ptr<Model> model_;
  std::filesystem::path package_dir_;
};

}  // namespace velmora_qvx::end_effector
