/*
 * Matches the configured name and mechanism against a constant table and builds the robot of the
 * matching row through its function pointer. robot_selection_row() is the lookup alone and changes
 * no state, so other code can use it without building a robot. select_robot() adds the logging and
 * puts the type and the instance into RobotInterface. install_robot_selection() only registers
 * select_robot(), which leaves construction to the moment the holder runs it.
 */
#include "velmora_qvx/robot/zd_robot_interface.hpp"

#include <array>

#include <fmt/format.h>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/predefine/zd_robot_name.hpp"
#include "velmora_qvx/predefine/zd_robot_type.hpp"
#include "velmora_qvx/robot/qv1/qv1.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2_t1.hpp"
#include "velmora_qvx/robot/qvmini1/zd_robot_qvmini1_t1.hpp"
#include "velmora_qvx/robot/qvtiny1/zd_robot_qvtiny1_t1.hpp"

namespace velmora_qvx::robot {

namespace {

using predefine::RobotNameQVX;
using predefine::RobotTypeQVX;
using velmora_core::RobotTORVI;

// Gives each robot class the same plain function signature, so that a table row can hold a pointer
// to its builder.
template <class Robot>
std::shared_ptr<RobotTORVI> make() {
  return RobotTORVI::create<Robot>();
}

// Name and mechanism form the key together, since "T1" occurs under four names. The class name is
// more than log text: selected_robot_simulated_devices() finds a 29-joint variant by it, so the
// two spellings must agree. A ninth row does not compile until the array size is raised.
constexpr std::array<RobotSelectionRow, 8> kTable{{
    {RobotNameQVX::QV1, "T1", "RobotQV1T1", RobotTypeQVX::QV1, &make<qv1::RobotQV1T1>},
    {RobotNameQVX::QV1, "T1V2", "RobotQV1T1V2", RobotTypeQVX::QV1, &make<qv1::RobotQV1T1V2>},
    {RobotNameQVX::QV1, "T1V3", "RobotQV1T1V3", RobotTypeQVX::QV1, &make<qv1::RobotQV1T1V3>},
    {RobotNameQVX::QV1, "T2", "RobotVI1V2", RobotTypeQVX::QV1, &make<qv1::RobotVI1V2>},
    {RobotNameQVX::QV1, "T3", "RobotQV1T3", RobotTypeQVX::QV1, &make<qv1::RobotQV1T3>},
    {RobotNameQVX::QV2, "T1", "RobotQV2T1", RobotTypeQVX::QV2, &make<qv2::RobotQV2T1>},
    {RobotNameQVX::QVMini1, "T1", "RobotQVMini1T1", RobotTypeQVX::QVMini1,
     &make<qvmini1::RobotQVMini1T1>},
    {RobotNameQVX::QVTiny1, "T1", "RobotQVTiny1T1", RobotTypeQVX::QVTiny1,
     &make<qvtiny1::RobotQVTiny1T1>},
}};

std::string accepted_pairs() {
  std::string out;
  for (const auto& row : kTable) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", row.name.value(), row.mechanism);
  }
  return out;
}

}  // namespace

std::span<const RobotSelectionRow> robot_selection_table() { return kTable; }

const RobotSelectionRow& robot_selection_row(const velmora_core::ConfigNode& parameters) {
  const std::string name =
      parameters.section("robot").get("name", std::string(RobotNameQVX::BASE.value()));
  // No row has the mechanism "UNKNOWN", so a configuration without this key ends in the selection
  // error.
  const std::string mechanism = parameters.section("robot").get("mechanism", "UNKNOWN");

  const RobotSelectionRow* selected = nullptr;
  for (const auto& row : kTable) {
    // The loop runs on after a match, so a repeated pair would select its last row; the pairs in
    // the table are distinct.
    if (row.name == std::string_view(name) && row.mechanism == mechanism) selected = &row;
  }
  if (selected == nullptr || selected->create == nullptr) {
    const std::string asked = fmt::format("robot.name \"{}\" with robot.mechanism \"{}\"",
                                          base::log_text(name, 40), base::log_text(mechanism, 40));
    const std::string why =
        selected == nullptr
            ? fmt::format("{} names no robot; the accepted pairs are {}", asked, accepted_pairs())
            : fmt::format("{} selects {}, which this build does not include", asked,
                          selected->class_name);
    throw RobotSelectionError("no robot to drive: " + why);
  }
  return *selected;
}

void select_robot() {
  auto& log = velmora_core::Logger::instance();
  const RobotSelectionRow* selected = nullptr;
  try {
    // The row belongs to the constant table, so the pointer stays valid after the try block.
    selected = &robot_selection_row(velmora_core::gl_config().parameters());
  } catch (const RobotSelectionError& e) {
    log.print_error("velmora_qvx.robot.zd_robot_interface RobotInterface().instance is None");
    log.print_error(e.what());
    throw;
  }

  auto& robots = RobotInterface::get();
  // The type is stored before the robot is built, so that its construction can read it; a
  // construction that fails leaves the holder as it was.
  const velmora_core::RobotType previous_type = robots.type;
  robots.type = selected->type;
  try {
    // The instance is assigned only after create() returns, so an exception leaves the old one in
    // place and only the type needs restoring.
    robots.instance = selected->create();
  } catch (...) {
    robots.type = previous_type;
    throw;
  }
  log.print_success(fmt::format("RobotInterface().instance init {}", selected->class_name));
  robots.instance->log_info();
}

void install_robot_selection() { RobotInterface::get().set_robot_selection_if_none(&select_robot); }

}  // namespace velmora_qvx::robot
