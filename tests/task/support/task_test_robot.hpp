// A robot double for the tasks: a framework robot with the fields the tasks read and write,
// on a fake device link, with as many joints as asked (32 as a QV1, 29 as the 29-joint models).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/velmora_core/fake_device_link.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_core/sensor_zd_vnc.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task::testing {

// Absolute encoders that answer with the angles (radians) queued for their address: one per
// request, the last one again once the others are used.
class EncoderLink : public velmora_core::DeviceLink {
 public:
  std::map<std::string, std::vector<double>> radians;

  bool send_fast(const std::string&, velmora_core::ZDFastIdentifier) override { return true; }
  bool send_set_point(const std::string&, velmora_core::ZDFastIdentifier, float) override {
    return true;
  }
  std::optional<velmora_core::PvcReading> request_pvc(const std::string&) override { return {}; }
  std::optional<velmora_core::PvcReading> receive_pvc(const std::string&,
                                                      Clock::time_point) override {
    return {};
  }
  std::optional<nlohmann::json> request_json(const std::string& ip, velmora_core::DeviceKind,
                                             std::string_view, std::string_view,
                                             const nlohmann::json&, double) override {
    const auto it = radians.find(ip);
    if (it == radians.end() || it->second.empty()) return std::nullopt;
    const double radian = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return nlohmann::json{{"radian", radian}};
  }
};

// An ankle solver whose forward answers a set result and keeps what it was given.
struct ScriptedAnkle {
  algorithm::qv1::AnkleJoints result;
  mutable std::optional<algorithm::qv1::UpperLowerActuators> seen;
  algorithm::qv1::AnkleJoints forward(const algorithm::qv1::UpperLowerActuators& a) const {
    seen = a;
    return result;
  }
};

class TaskTestRobot : public velmora_core::RobotTORVI {
 public:
  explicit TaskTestRobot(std::size_t joint_count = 32) : joint_count_(joint_count) {}

  std::shared_ptr<velmora_core::testing::FakeDeviceLink> link =
      std::make_shared<velmora_core::testing::FakeDeviceLink>();
  std::shared_ptr<EncoderLink> encoder_link = std::make_shared<EncoderLink>();

  TaskTickTable task_ticks;

  std::vector<double> joint_urdf_group_measured_position, joint_urdf_group_measured_velocity,
      joint_urdf_group_measured_kinetic;
  std::vector<double> joint_group_measured_position, joint_group_measured_velocity,
      joint_group_measured_kinetic;
  std::vector<double> joint_position_control_kp, joint_velocity_control_kp, joint_pd_control_kp,
      joint_pd_control_kd;

  int number_of_sensor_zd_vnc = 0;
  std::vector<std::shared_ptr<velmora_core::SensorZDVNC>> sensor_zd_vnc;
  std::vector<std::string> actuators_ip;
  std::vector<std::string> server_ips;

  // The linkage joints of a QV1; the double's output marks their position targets by adding
  // kLinkageMark, standing in for a robot's conversion of pitch and roll to actuator angles.
  static constexpr std::array<int, 8> kLinkageJoints{4, 5, 10, 11, 23, 24, 30, 31};
  static constexpr double kLinkageMark = 1000.0;
  std::vector<velmora_core::ControlRecord> records;  // every record the output was given

  // One inertial sensor, level and still: quaternion x, y, z, w; rates in degrees per second.
  std::vector<double> sensor_usb_imu_group_measured_quat{0.0, 0.0, 0.0, 1.0};
  std::vector<double> sensor_usb_imu_group_measured_angular_velocity{0.0, 0.0, 0.0};

  // Stands for the robot's ankle conversion: pitch and roll come back marked.
  int ankle_inverse_calls = 0;
  std::array<double, 4> _calculate_parallel_ankle_inverse_position(double left_pitch,
                                                                   double left_roll,
                                                                   double right_pitch,
                                                                   double right_roll) {
    ++ankle_inverse_calls;
    return {left_pitch + kLinkageMark, left_roll + kLinkageMark, right_pitch + kLinkageMark,
            right_roll + kLinkageMark};
  }

  // Stands for the robot's wrist conversion, marked apart from the ankles'; keeps what it was
  // last given as (left pitch, left roll, right pitch, right roll).
  static constexpr double kWristMark = 2000.0;
  int wrist_inverse_calls = 0;
  std::array<double, 4> wrist_inverse_arguments{};
  std::array<double, 4> _calculate_parallel_wrist_inverse_position(double left_pitch,
                                                                   double left_roll,
                                                                   double right_pitch,
                                                                   double right_roll) {
    ++wrist_inverse_calls;
    wrist_inverse_arguments = {left_pitch, left_roll, right_pitch, right_roll};
    return {left_pitch + kWristMark, left_roll + kWristMark, right_pitch + kWristMark,
            right_roll + kWristMark};
  }

  std::shared_ptr<ScriptedAnkle> parallel_ankle_left = std::make_shared<ScriptedAnkle>();
  std::shared_ptr<ScriptedAnkle> parallel_ankle_right = std::make_shared<ScriptedAnkle>();

  // Puts an encoder at `ip` in slot `slot` (growing the slots) whose home comes out as `degrees`.
  void add_encoder(std::size_t slot, const std::string& ip, double degrees) {
    if (sensor_zd_vnc.size() <= slot) sensor_zd_vnc.resize(slot + 1);
    sensor_zd_vnc[slot] =
        std::make_shared<velmora_core::SensorZDVNC>(ip, 1.0, 1.0, 0.0, encoder_link);
    encoder_link->radians[ip].push_back(degrees * std::numbers::pi / 180.0);
    number_of_sensor_zd_vnc = static_cast<int>(sensor_zd_vnc.size());
  }

  velmora_core::FunctionResult control_loop_set_control(
      const velmora_core::ControlRecord* control_dict) override {
    if (!control_dict) return velmora_core::FunctionResult::SUCCESS;
    records.push_back(*control_dict);
    dispatch_control_record(*control_dict);
    if (joint_count_ == 32) {
      for (const int j : kLinkageJoints) {
        joints[j]->set_target_position(control_dict->position[j] + kLinkageMark);
      }
    }
    return velmora_core::FunctionResult::SUCCESS;
  }

  // One control cycle's task step, as the control loop runs it.
  velmora_core::FunctionResult tick() {
    update();
    return execute();
  }

 protected:
  velmora_core::FunctionResult construct() override {
    for (std::size_t i = 0; i < joint_count_; ++i) {
      const std::string ip = fmt::format("192.168.137.{}", 10 + i);
      actuators.push_back(std::make_shared<velmora_core::ActuatorZDVDR>(ip, std::nullopt, link));
      joints.push_back(std::make_shared<velmora_core::JointRotary>(actuators.back()));
      link->readings[ip] = {};
      actuators_ip.push_back(ip);
      server_ips.push_back(ip);
    }
    number_of_actuator = number_of_joint = static_cast<int>(joint_count_);
    actuator_group = std::make_shared<velmora_core::ActuatorZDVDRGroup>(actuators);
    joint_group = std::make_shared<velmora_core::JointGroup>(joints, actuator_group);
    end_effector_group = std::make_shared<velmora_core::EndEffectorBaseGroup>();
    for (auto* v :
         {&joint_urdf_group_measured_position, &joint_urdf_group_measured_velocity,
          &joint_urdf_group_measured_kinetic, &joint_group_measured_position,
          &joint_group_measured_velocity, &joint_group_measured_kinetic, &joint_position_control_kp,
          &joint_velocity_control_kp, &joint_pd_control_kp, &joint_pd_control_kd}) {
      v->assign(joint_count_, 0.0);
    }
    return velmora_core::FunctionResult::SUCCESS;
  }

 private:
  std::size_t joint_count_;
};

}  // namespace velmora_qvx::task::testing
