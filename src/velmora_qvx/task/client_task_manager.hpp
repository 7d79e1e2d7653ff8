// What a class-style task needs of the task manager that runs it in the client process of the
// two-process program: the robot client through which its tick reaches the robot server.
//
// The ticks are written against the calls of velmora_qvx_client::RobotClient they make; a
// manager hands them its client behind RobotClientPort, so a test can hand them a recording
// client instead:
//
//   class MyClientManager : public ClientTaskManager {
//     RobotClientPort& robot_client() override { return port_; }
//     velmora_qvx_client::RobotClient client_;
//     RobotClientRef<velmora_qvx_client::RobotClient> port_{client_};
//   };
#pragma once

#include <span>
#include <stdexcept>

#include <Eigen/Core>

#include "velmora_core/task_manager.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::task {

// The robot client's calls that the client ticks make; units as the client's (degrees).
class RobotClientPort {
 public:
  virtual ~RobotClientPort() = default;
  virtual velmora_qvx_client::RobotStates states() const = 0;
  virtual velmora_qvx_client::Value set_gains(const velmora_qvx_client::Gains& gains) = 0;
  virtual velmora_qvx_client::Value set_control_modes(
      std::span<const velmora_qvx_client::ControlMode> control_mode) = 0;
  virtual void move_joints(const velmora_qvx_client::ControlGroup& group,
                           const Eigen::VectorXd& positions, double duration, bool blocking,
                           velmora_qvx_client::AngleUnit unit) = 0;
};

// A client of any type with those calls behind the port; the client must outlive it.
template <class Client>
class RobotClientRef final : public RobotClientPort {
 public:
  explicit RobotClientRef(Client& client) : client_(client) {}
  velmora_qvx_client::RobotStates states() const override { return client_.states(); }
  velmora_qvx_client::Value set_gains(const velmora_qvx_client::Gains& gains) override {
    return client_.set_gains(gains);
  }
  velmora_qvx_client::Value set_control_modes(
      std::span<const velmora_qvx_client::ControlMode> control_mode) override {
    return client_.set_control_modes(control_mode);
  }
  void move_joints(const velmora_qvx_client::ControlGroup& group, const Eigen::VectorXd& positions,
                   double duration, bool blocking, velmora_qvx_client::AngleUnit unit) override {
    client_.move_joints(group, positions, duration, blocking, unit);
  }

 private:
  Client& client_;
};

// A task manager that offers its tasks a robot client (the client process's).
class ClientTaskManager : public velmora_core::TaskManager {
 public:
  virtual RobotClientPort& robot_client() = 0;
};

// The robot client of the manager a task was registered with; std::logic_error when that
// manager offers none (a client tick registered with a robot).
inline RobotClientPort& robot_client_of(velmora_core::TaskManager* manager) {
  auto* host = dynamic_cast<ClientTaskManager*>(manager);
  if (host == nullptr) {
    throw std::logic_error("the task's manager offers no robot client for its client tick");
  }
  return host->robot_client();
}

// A tick that could not be completed (the control model refused its measurements, with the
// reason already logged): thrown so it reaches the task manager, as every error of a tick does.
class TaskTickError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velmora_qvx::task
