// The robot server's protocol as both ends speak it: the key suffixes under the namespace, the
// joint command types, the gain names, the state keys, and the checks a request's values pass
// before anything acts on them. The server, the robot client and the impedance mode take these
// from here, so the two ends cannot drift apart.
#pragma once

#include <Eigen/Core>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/control_record.hpp"
#include "velmora_qvx/sdk/core/value.hpp"

namespace velmora_qvx::sdk {

// The joint command types, named by the last segment of a joint-command key.
enum class ControlInterfaces { POSITION, VELOCITY, EFFORT, CURRENT };
inline constexpr std::array<ControlInterfaces, 4> kControlInterfaces{
    ControlInterfaces::POSITION, ControlInterfaces::VELOCITY, ControlInterfaces::EFFORT,
    ControlInterfaces::CURRENT};
std::string_view value(ControlInterfaces c);  // "position", "velocity", "effort", "current"
// The member of a text, compared exactly; none for any other text.
std::optional<ControlInterfaces> control_interfaces_from_value(std::string_view text);

namespace protocol {

// Keys under the namespace.
inline constexpr std::string_view kJointCommandKey = "/control/joints/";  // + a command type
inline constexpr std::string_view kImpedanceKey = "/control/impedance";
inline constexpr std::string_view kInfoKey = "/robot/info";
inline constexpr std::string_view kEnableKey = "/control/enable";
inline constexpr std::string_view kSetHomeKey = "/control/set_home";
inline constexpr std::string_view kRebootKey = "/control/reboot";
inline constexpr std::string_view kGainsKey = "/control/gains";
inline constexpr std::string_view kModesKey = "/control/modes";
inline constexpr std::string_view kTfKey = "/tf";  // "/tf/list", "/tf/<frame>[/<frame>]"
inline constexpr std::string_view kForwardKinematicsKey = "/forward_kinematics";
inline constexpr std::string_view kInverseKinematicsKey = "/inverse_kinematics";
inline constexpr std::string_view kMovejKey = "/control/movej";
inline constexpr std::string_view kMovelKey = "/control/movel";

// The five gain vectors of a command record, by name, in this order.
inline constexpr std::array<std::string_view, 5> kGainNames{
    "position_control_kp", "velocity_control_kp", "velocity_control_ki", "pd_control_kp",
    "pd_control_kd"};
// The record's gain vector of a name; null for a name that is none of kGainNames.
std::vector<double>* gain_entry(velmora_core::ControlRecord& record, std::string_view name);
const std::vector<double>* gain_entry(const velmora_core::ControlRecord& record,
                                      std::string_view name);
// The record's target vector of a command type.
std::vector<double>& command_entry(velmora_core::ControlRecord& record, ControlInterfaces type);

// The state the server publishes: each robot state entry "<type>_<name>" (such as
// "joint_position", "imu_quat") under "<namespace>/<type>/<name>", one key per entry.
inline constexpr std::array<std::string_view, 3> kStateTypes{"joint", "imu", "base"};
// "<prefix>/<type>/<name>" of a state entry; an entry without "_" is "<prefix>/<entry>/".
std::string state_key(std::string_view prefix, std::string_view entry);

// A vector of a request: numbers only (a conversion error passes as it is), every one finite,
// else std::invalid_argument "<what> holds a value that is not finite".
Eigen::VectorXd finite_vector(const Value& v, std::string_view what);
// A number of a request, finite, else std::invalid_argument "<what> is not finite".
double finite_number(const Value& v, std::string_view what);
// Gains a record can take: `joints` values, each finite and not negative.
bool usable_gains(const Eigen::VectorXd& gains, std::size_t joints);

}  // namespace protocol
}  // namespace velmora_qvx::sdk
