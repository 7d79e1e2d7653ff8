// The weight of a humanoid's body on its simulated actuators: the generalised gravity of the
// robot's description at the posture the actuators hold, mapped to each actuator as the robot
// maps a joint torque to it. The base is held upright and still (the robot on a stand), so each
// leg carries only itself.
//
//   actuator's absolute position (deg) --direction--> joint space --to_urdf--> URDF space
//   gravity of the description (N·m, URDF space) --to_joint_space--> joint space --direction-->
//   the pull on the actuator (the holding torque reversed)
//
// The joints are taken as the robots build them: homes at zero and kinematic ratios of one, so
// an actuator's absolute position is its joint's value times the joint's direction. Device i
// drives robot joint i; devices beyond the joints (encoders) carry nothing. pinocchio stays in
// the .cpp.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/device_load.hpp"

namespace velmora_qvx::robot {

class SimulatedGravity : public velmora_devices::DeviceLoad {
 public:
  // `description`: the robot description's name, loaded with a fixed base; `model_joints`: the
  // description's joint of each robot joint (robot order), or none where the description's
  // joints are in robot order; `directions`: each joint's direction.
  // Throws the loader's errors, and std::invalid_argument for a joint the description lacks or
  // lists of different lengths.
  SimulatedGravity(const std::string& description, const std::vector<std::string>& model_joints,
                   std::vector<double> directions);
  ~SimulatedGravity() override;
  SimulatedGravity(const SimulatedGravity&) = delete;
  SimulatedGravity& operator=(const SimulatedGravity&) = delete;

  // Called about every millisecond of device time, on one thread at a time: no allocation, no
  // blocking, no I/O.
  void torques(std::span<const double> positions, std::span<double> torques) final;

 protected:
  // Joint-space values (degrees, robot order) into URDF space, in place. A robot with linkages
  // solves them forward; the base leaves the values as they are.
  virtual void to_urdf(std::span<double> degrees) const;
  // Torques (N·m) of URDF space at the URDF posture `urdf_degrees` into joint space, in place. A
  // robot with linkages maps them through the linkages; the base leaves them as they are.
  virtual void to_joint_space(std::span<const double> urdf_degrees,
                              std::span<double> torques) const;

 private:
  struct Model;
  std::unique_ptr<Model> model_;
  std::vector<double> directions_;
  std::vector<int> idx_q_, idx_v_;
  // Work vectors, sized once.
  std::vector<double> joint_deg_, urdf_deg_, torque_;
};

}  // namespace velmora_qvx::robot
