// The process's robot holder: the robot every part reaches, and its type.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "velmora_core/predefine.hpp"

namespace velmora_core {

class RobotTORVI;

class RobotInterface {
 public:
  static RobotInterface& get();

  RobotType type = RobotType::BASE;
  std::shared_ptr<RobotTORVI> instance;  // empty until a robot is selected

  // The step that builds the configured robot and stores it here. It runs once, when the
  // control system first needs the robot.
  void set_robot_selection(std::function<void()> selection);
  // Installs `selection` only while the holder has none (a fresh process, or one reset since);
  // true when it did. A selection already installed stays, and so does whether it ran.
  bool set_robot_selection_if_none(std::function<void()> selection);
  bool has_robot_selection() const;
  void run_robot_selection_once();

  // Forgets robot, type and selection (tests and programs that build a second robot).
  void reset();

 private:
  RobotInterface() = default;
  mutable std::mutex mutex_;
  std::function<void()> selection_;
  bool selected_ = false;
};

}  // namespace velmora_core
