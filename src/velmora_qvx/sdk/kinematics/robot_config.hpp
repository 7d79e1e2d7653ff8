#pragma once

// The `robot_config` section of a robot's YAML file: the settings of the kinematic model, merged
// over the defaults of this schema.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace YAML {
class Node;
}

namespace velmora_qvx::sdk {

// A mandatory field that the section left out, read for the first time.
class MissingMandatoryValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A field without a default: it holds a value only when the section gives one, and reading it
// otherwise throws MissingMandatoryValue naming the field.
template <class T>
class Mandatory {
 public:
  explicit Mandatory(std::string key) : key_(std::move(key)) {}
  Mandatory& operator=(T value) {
    value_ = std::move(value);
    return *this;
  }
  bool is_missing() const { return !value_.has_value(); }
  const T& value() const {
    if (!value_) {
      throw MissingMandatoryValue("Missing mandatory value: " + key_);
    }
    return *value_;
  }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::optional<T> value_;
};

struct FrameConfig {
  Mandatory<std::string> name{"name"};
  Mandatory<std::string> parent{"parent"};
  std::vector<double> rotation{0.0, 0.0, 0.0, 1.0};  // quaternion x, y, z, w
  std::vector<double> translation{0.0, 0.0, 0.0};    // metres
};

struct SelfCollisionConfig {
  bool enable = false;
  double min_distance = 0.02;
  std::vector<std::string> enabled_links;
};

struct RobotConfig {
  Mandatory<std::string> robot_name{"robot_name"};
  Mandatory<std::string> root_joint_type{"root_joint_type"};
  std::optional<std::string> urdf_commit_hash;
  std::vector<std::string> joint_names;
  std::vector<std::string> joints_to_lock;
  // In the order the section lists them.
  std::vector<std::pair<std::string, std::vector<double>>> joint_limits;
  std::vector<std::pair<std::string, double>> velocity_limits;
  std::vector<FrameConfig> additional_frames;
  SelfCollisionConfig self_collision;
  bool visualize = false;
  bool display_collisions = false;
  std::vector<std::string> displayed_frames;
};

// Merges a loaded section over the schema's defaults. A section that is not a mapping, a key
// that is no field of its record, a value that does not convert to the field's type, or a limit
// that cannot be one (a position limit pair that is not finite or whose lower value is above the
// upper, fewer than two position values, a velocity limit that is negative or not finite) throws
// std::invalid_argument "Invalid robot config: <reason>", with the reason's own error nested.
RobotConfig merge_robot_config(const YAML::Node& section);

// Loads a YAML file whose top level is the section and merges it. A file that cannot be loaded
// (missing, unreadable, a directory, bad YAML) throws std::invalid_argument
// "Invalid robot config: <path>: <reason>".
RobotConfig load_robot_config(const std::string& path);

}  // namespace velmora_qvx::sdk
