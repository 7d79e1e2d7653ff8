// A simulated world: what a simulator's world file holds beside the robot's own description —
// the physics step, the position servo of every motor, the device names under which the
// controller finds motors, sensors and links. The robot's geometry, masses and joints always come
// from its description (velmora_robot_descriptions); a world never repeats them.
//
// World files are YAML, one per robot family, in the worlds/ folder beside this file (or the
// folder named by VELMORA_WEBOTS_WORLDS_DIR). Each lists the robot names it serves.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora_core::webots {

class SimWorldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Position servo of one motor: torque = clamp(kp (target - q) - kd q', ±limit), the limit being
// the description's effort limit (kd must be positive). `armature` is the motor's reflected rotor
// inertia (kg·m²).
struct ServoGains {
  double kp = 0.0;        // N·m/rad
  double kd = 0.0;        // N·m·s/rad
  double armature = 0.0;  // kg·m²
};

struct ServoRule {
  std::string joints;  // regular expression, matched against the whole model joint name
  ServoGains gains;
};

struct SimWorld {
  std::filesystem::path file;  // the world file this came from
  std::string robot_name;      // the name the world was asked for
  std::string description;     // robot description to load (defaults to robot_name)
  int physics_step_ms = 1;
  double gain_scale = 1.0;  // multiplies kp, kd and armature of every rule (scaled robots)
  std::vector<ServoRule> servos;
  std::map<std::string, std::string> motor_aliases;  // device name -> model joint name
  std::map<std::string, std::string> link_aliases;   // device name -> model link name
  std::string sensor_link;  // link carrying the inertial unit, gyro, accelerometer (root if empty)
  std::string inertial_unit_name = "inertial unit";
  std::string gyro_name = "gyro";
  std::string accelerometer_name = "accelerometer";
  double floor_friction = 1.0;
  // Model joint names in the robot's joint order (the order of its joint table), where that
  // differs from the model's tree order; empty when they are the same.
  std::vector<std::string> joint_order;

  // Gains of a model joint: the first matching rule, scaled; SimWorldError when none matches.
  ServoGains servo_for(const std::string& joint) const;
};

// Folder of the world files.
std::filesystem::path worlds_root();

// The world that serves `robot_name`; SimWorldError when no world file lists it or a file is
// malformed.
SimWorld load_sim_world(const std::string& robot_name);

// Parses one world file for `robot_name` (tests).
SimWorld parse_sim_world(const std::filesystem::path& file, const std::string& robot_name);

// Every robot name some world file serves, sorted.
std::vector<std::string> sim_world_robot_names();

}  // namespace velmora_core::webots
