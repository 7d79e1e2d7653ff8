/*
 * Keeps one process-wide holder for the robot and the step that selects it. Installing a step
 * clears selected_, so the new one may run once. mutex_ guards the step and its flag; type and
 * instance are public, so direct access to them is not covered by it.
 */
#include "velmora_core/robot_interface.hpp"

#include "velmora_core/robot_torvi.hpp"

namespace velmora_core {

RobotInterface& RobotInterface::get() {
  static RobotInterface robot_interface;
  return robot_interface;
}

void RobotInterface::set_robot_selection(std::function<void()> selection) {
  std::lock_guard lock(mutex_);
  selection_ = std::move(selection);
  selected_ = false;
}

bool RobotInterface::set_robot_selection_if_none(std::function<void()> selection) {
  std::lock_guard lock(mutex_);
  if (selection_) return false;
  selection_ = std::move(selection);
  selected_ = false;
  return true;
}

bool RobotInterface::has_robot_selection() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(selection_);
}

void RobotInterface::run_robot_selection_once() {
  std::function<void()> selection;
  {
    std::lock_guard lock(mutex_);
    if (selected_ || !selection_) return;
    selected_ = true;  // once, also when it throws: a failed selection is not retried
    selection = selection_;
  }
  // Runs outside the lock: mutex_ is not recursive, so a step that called the holder's locking
  // methods would deadlock.
  selection();
}

void RobotInterface::reset() {
  std::lock_guard lock(mutex_);
  type = RobotType::BASE;
  instance.reset();
  selection_ = nullptr;
  selected_ = false;
}

}  // namespace velmora_core
