// What a configuration file may hold: the sections that the programs of the system read, each
// checked key by key when the file is loaded, before a program acts on any of it. One file
// serves several programs (the robot server's file also feeds the two-process program's client
// process, the motor service and the simulated devices), so every program accepts each of these
// sections and checks it the same way. A section or key outside them, or a value of the wrong
// kind, is an error naming the file, the key and what was expected: a misspelt setting never
// runs silently with its default.
//
//   robot                       name, mechanism, walking_configuration: texts;
//                               control_period, communication_period, algorithm_period: positive
//                               numbers (seconds); state_estimator, realtime, realtime_lock_memory:
//                               true or false; realtime_priority: a whole number
//   device_link                 the device link's settings (settings_yaml.hpp)
//   sensor_usb_imu              usb: list of texts; simulated: true or false
//   sensor_abs_encoder          data_path: text; ip: list of texts (null: no encoder fitted)
//   actuator                    ip: list of texts; type: list of texts (null: the default);
//                               comm_enable: list of single values (each reader says what an
//                               entry other than true or false means)
//   robot_server                listen: list of texts (zenoh endpoints)
//   robot_config                the kinematic model's section: checked by its own reader
//                               (sdk/kinematics/robot_config.hpp) where a program builds the model
//   upper_impedance_controller  k, b, m, max_effort, head_kp, head_kd, left_wrist_kp,
//                               left_wrist_kd, right_wrist_kp, right_wrist_kd: lists of numbers
//   zenoh_client                server_ip: text; server_port: 1-65535; session: {library_defaults:
//                               true or false; listen, connect: lists of texts}
//   varden_control              server_ip: text; command_port, state_port: 1-65535
//   peripheral_joystick         device: text
//   devices                     the simulated devices' table of velmora-device-sim, which the motor
//                               service's file may share (platform/devices/device_table.hpp): a
//                               list, checked by its own reader
//
// A null section or key counts as absent.
#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

namespace velmora_qvx::sdk::velmora_works {

// Checks a loaded configuration file (`root`, a null node for an empty file). Throws
// std::invalid_argument "<source>: <section>.<key>: <what is wrong>" for the first fault;
// without a source the message begins with the section.
void check_configuration(const YAML::Node& root, const std::string& source);

}  // namespace velmora_qvx::sdk::velmora_works
