// The robot selection: which robot this process drives, from `robot.name` and
// `robot.mechanism` of the configuration. It runs once, on the control system's first reach of
// the robot, builds the selected revision and stores it with its type in `RobotInterface`,
// through which every other part reaches the robot.
//
// Only the eight pairs of robot_selection_table() are accepted. Any other pair is a start-up
// error (RobotSelectionError) that names what was asked and what exists: a process never goes
// on without its robot.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmora_core/config.hpp"
#include "velmora_core/predefine.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"

namespace velmora_qvx::robot {

// The framework's robot holder itself, under the selection's name.
using RobotInterface = velmora_core::RobotInterface;

// No robot can be driven: the configured pair selects nothing, or its robot is not part of
// this build. main() ends the process with exit_code().
class RobotSelectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  int exit_code() const { return static_cast<int>(velmora_core::FunctionResult::FAIL); }
};

struct RobotSelectionRow {
  velmora_core::RobotName name;
  std::string_view mechanism;
  std::string_view class_name;  // the success line names it
  velmora_core::RobotType type;
  // Builds the robot (two-phase construction included); null while this build lacks it.
  std::shared_ptr<velmora_core::RobotTORVI> (*create)();
};

// The accepted pairs, in the order they are tested.
std::span<const RobotSelectionRow> robot_selection_table();

// The row that the configuration's `robot.name` and `robot.mechanism` select (both compared
// exactly). Throws RobotSelectionError, naming what was asked and what exists, when no row
// matches or the row's robot is not part of this build; logs nothing.
const RobotSelectionRow& robot_selection_row(const velmora_core::ConfigNode& parameters);

// Reads the pair, builds the row's robot and stores it, with the row's type, in
// RobotInterface; logs "RobotInterface().instance init <class>" and the robot's log_info().
// Both comparisons are exact. Throws RobotSelectionError when no row matches (nothing changed)
// and passes on the error of a failing robot constructor (the type restored, no robot stored).
void select_robot();

// Makes select_robot the step RobotInterface runs once, when the control system first needs
// the robot. Idempotent: while the holder has a selection (this one or another), a call keeps
// it and whether it ran; once the holder was reset, the next call installs it again.
void install_robot_selection();

}  // namespace velmora_qvx::robot
