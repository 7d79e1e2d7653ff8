#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/protocol.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/server_internal.hpp"

// The server's tick: the robot's hooks, the joint states, the state publication and the
// kinematic model's joint positions.
namespace velmora_qvx::sdk {

using namespace server_detail;

//---- JointsStates ----

JointsStates JointsStates::default_(std::size_t n) {
  return {std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
          std::vector<double>(n, 0.0)};
}

void JointsStates::update(std::span<const double> position_, std::span<const double> velocity_,
                          std::span<const double> effort_, std::span<const double> current_) {
  const auto copy = [](std::vector<double>& to, std::span<const double> from, const char* name) {
    if (from.size() != to.size()) {
      throw std::invalid_argument(
          fmt::format("{} has {} values, the record {}", name, from.size(), to.size()));
    }
    std::copy(from.begin(), from.end(), to.begin());
  };
  copy(position, position_, "position");
  copy(velocity, velocity_, "velocity");
  copy(effort, effort_, "effort");
  copy(current, current_, "current");
}

std::string JointsStates::to_string() const {
  return "position: " + vector_text(position) + "\nvelocity: " + vector_text(velocity) +
         "\neffort: " + vector_text(effort) + "\ncurrent: " + vector_text(current);
}

//---- tick ----

void RobotServer::_spin() {
  if (_frequency_log) {
    ++frequency_count_;
    const auto now = std::chrono::steady_clock::now();
    if (now - frequency_count_reset_time_ > std::chrono::seconds(1)) {
      frequency_count_reset_time_ = std::chrono::steady_clock::now();
      std::cout << "server update freq: " << frequency_count_ << " hz" << std::endl;
      frequency_count_ = 0;
    }
  }
  update_states();
  ticks_.fetch_add(1, std::memory_order_relaxed);
}

// Called every tick: the robot's hooks, one copy of the state, publication from reused buffers.
void RobotServer::update_states() {
  auto& robot_object = robot_interface();
  std::vector<double> q;
  {
    // Whole ticks never overlap (the servo-on service runs one of its own).
    std::lock_guard tick(robot_object.tick_mutex);
    robot_object.control_loop_intf_update_state();
    const velmora_core::StateDict state = robot_object.control_loop_get_state();
    const auto find = [&](std::string_view key) -> std::span<const double> {
      const auto it = state.find(key);
      if (it == state.end()) return {};
      return it->second;
    };
    {
      std::lock_guard lock(state_lock);
      const auto pos = find("joint_position");
      const auto vel = find("joint_velocity");
      std::vector<double> pos_rad(pos.begin(), pos.end()), vel_rad(vel.begin(), vel.end());
      for (auto& x : pos_rad) x *= kDegToRad;
      for (auto& x : vel_rad) x *= kDegToRad;
      states.update(pos_rad, vel_rad, find("joint_effort"), find("joint_current"));
    }
    for (const auto& [key, values] : state) put_by_name(key, values);
    robot_object.control_loop_intf_algorithm();
    robot_object.control_loop_intf_output_control();
    const auto pos = find("joint_position");
    q.assign(pos.begin(), pos.end());
  }
  update_robot(q, true);
}

void RobotServer::put_by_name(const std::string& name, const std::vector<double>& values) {
  const std::string key = protocol::state_key(prefix(), name);
  std::lock_guard lock(publishers_mutex_);
  if (session_closing_) return;
  auto& buffer = publish_buffers_[key];
  msgpack_numpy::pack_f8_array(buffer, values);
  auto it = publishers_.find(key);
  if (it == publishers_.end()) {
    it = publishers_
             .emplace(key, session().declare_publisher(key, zn::Priority::real_time,
                                                       zn::CongestionControl::drop))
             .first;
  }
  it->second.put(buffer);
}

void RobotServer::update_robot(const std::vector<double>& q, bool degrees) {
  robot_->set_joint_positions(joint_names, q, degrees);
  // The viewer's thread draws it: a drawing takes longer than a tick, and the viewer then shows
  // the newest state it could draw.
  robot_->request_display();
}

VizGuard RobotServer::viz_context() { return VizGuard(*robot_); }

}  // namespace velmora_qvx::sdk
