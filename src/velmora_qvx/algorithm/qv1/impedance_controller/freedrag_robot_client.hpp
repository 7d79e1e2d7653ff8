#pragma once

// Free drag's client on a running robot server: the robot client behind FreeDragClient.

#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::algorithm::qv1 {

// Hands free drag's calls to a RobotClient that outlives it. control_settings() reads the
// server's modes ("/control/modes") and gains ("/control/gains").
class FreeDragRobotClient : public FreeDragClient {
 public:
  explicit FreeDragRobotClient(velmora_qvx_client::RobotClient& client) : client_(client) {}

  void set_enable(bool enable) override;
  void set_control_modes(const std::vector<sdk::ControlMode>& modes) override;
  void set_gains(const GainMap& gains) override;
  void control_joints(const std::string& control_type, const Eigen::VectorXd& commands) override;
  void move_joints(const JointSelection& group, const Eigen::VectorXd& position, double duration,
                   bool blocking) override;
  Eigen::VectorXd joint_positions() override;
  Eigen::VectorXd joint_velocity() override;
  Eigen::VectorXd joint_current() override;
  ControlSettings control_settings() override;

 private:
  velmora_qvx_client::RobotClient& client_;
};

}  // namespace velmora_qvx::algorithm::qv1
