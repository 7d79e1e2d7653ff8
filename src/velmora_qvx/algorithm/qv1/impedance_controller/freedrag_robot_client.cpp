/*
 * Passes free drag's calls on to the borrowed robot client, translating between plain vectors and
 * the client's Value type where the two differ. Gains are matched by name in both directions:
 * set_gains() fills a request from named lists, and control_settings() reads named lists back.
 */
#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag_robot_client.hpp"

#include <stdexcept>

namespace velmora_qvx::algorithm::qv1 {

using sdk::Value;

void FreeDragRobotClient::set_enable(bool enable) { client_.set_enable(enable); }

void FreeDragRobotClient::set_control_modes(const std::vector<sdk::ControlMode>& modes) {
  client_.set_control_modes(modes);
}

void FreeDragRobotClient::set_gains(const GainMap& gains) {
  velmora_qvx_client::Gains request;
  for (const auto& [name, values] : gains) {
    // The map only views the caller's vector; the VectorXd around it copies the numbers before the
    // Value is built.
    const Value v(Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(
        values.data(), static_cast<Eigen::Index>(values.size()))));
    // A name that matches none of these five is passed over, and a field whose name is absent
    // stays as Gains default-constructs it.
    if (name == "position_control_kp") request.position_control_kp = v;
    if (name == "velocity_control_kp") request.velocity_control_kp = v;
    if (name == "velocity_control_ki") request.velocity_control_ki = v;
    if (name == "pd_control_kp") request.pd_control_kp = v;
    if (name == "pd_control_kd") request.pd_control_kd = v;
  }
  client_.set_gains(request);
}

void FreeDragRobotClient::control_joints(const std::string& control_type,
                                         const Eigen::VectorXd& commands) {
  client_.control_joints(control_type, Value(commands));
}

void FreeDragRobotClient::move_joints(const JointSelection& group, const Eigen::VectorXd& position,
                                      double duration, bool blocking) {
  if (const auto* g = std::get_if<sdk::ControlGroup>(&group)) {
    client_.move_joints(*g, position, duration, blocking);
  } else {
    client_.move_joints(std::get<std::vector<int>>(group), position, duration, blocking);
  }
}

Eigen::VectorXd FreeDragRobotClient::joint_positions() { return client_.joint_positions(); }
Eigen::VectorXd FreeDragRobotClient::joint_velocity() { return client_.joint_velocity(); }
Eigen::VectorXd FreeDragRobotClient::joint_current() { return client_.joint_current(); }

ControlSettings FreeDragRobotClient::control_settings() {
  ControlSettings settings;
  // Modes arrive as numbers in a vector of doubles, so each is cast to int before it is turned
  // into a ControlMode.
  for (const double m : client_.control_modes().to_vector()) {
    settings.control_mode.push_back(sdk::control_mode_from_value(static_cast<int>(m)));
  }
  const Value gains = client_.gains();
  // A missing gain throws, so the caller never gets a record with a gain left out.
  for (const std::string_view name : kGainNames) {
    const Value* entry = gains.find(name);
    if (!entry) throw std::runtime_error("The server's gains lack " + std::string(name));
    const Eigen::VectorXd v = entry->to_vector();
    settings.gains.emplace_back(std::string(name), std::vector<double>(v.begin(), v.end()));
  }
  return settings;
}

}  // namespace velmora_qvx::algorithm::qv1
