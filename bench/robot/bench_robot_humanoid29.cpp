// Cost of one control tick of each 29-joint class on the robot's side: the state update (devices
// read into the arrays, the IMU mounting on the revisions), the share step, the task (the QV2
// stand controller; nothing on QVMini1 and QVTiny1) and the output (the record checked whole,
// the dispatch by mode, the joints' targets to the actuators and their packets). Devices answer
// from memory at once, so the figure is the robot's own work, not the network's. Counters: the
// tick in percent of the 2.5 ms period and heap allocations per tick (the aim is none).
#include <benchmark/benchmark.h>

#include "memory_link.hpp"
#include "robot_tick.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2_t1.hpp"
#include "velmora_qvx/robot/qvmini1/zd_robot_qvmini1.hpp"
#include "velmora_qvx/robot/qvmini1/zd_robot_qvmini1_t1.hpp"
#include "velmora_qvx/robot/qvtiny1/zd_robot_qvtiny1_t1.hpp"

namespace {

using namespace velmora_core;
using namespace velmora_qvx::robot;

constexpr double kPeriod = 0.0025;

using velmora_bench::MemoryLink;

template <class Robot>
void tick(benchmark::State& state) {
  Logger::instance().state = Logger::STATE_OFF;
  std::string ips;
  for (const auto& row : humanoid29::actuator29_table()) {
    ips += (ips.empty() ? "" : ", ") + std::string(row.ip);
  }
  gl_config().load_string("sensor_usb_imu: {usb: [sim-bench]}\nactuator: {ip: [" + ips +
                          "], type: null}\n");
  HardwareInterface::get().set_instance(std::make_shared<Hardware>(std::make_shared<MemoryLink>()));
  const auto robot = RobotTORVI::create<Robot>();
  robot->sleep = [](double) {};
  robot->control_period = kPeriod;
  robot->_prepare();
  robot->_ready_state();  // the stand task on QV2; nothing to run on the small robots
  robot->control_loop_intf_update_state();
  ControlRecord record = velmora_bench::hold_measured_pose(*robot, 29);
  for (int i = 0; i < 50; ++i) {  // buffers find their size, the stand task starts
    robot->control_loop_intf_update_state();
    robot->control_loop_intf_algorithm();
    robot->control_loop_set_control(&record);
    robot->control_loop_intf_output_control();
  }

  const velmora_bench::TickCost cost(state, kPeriod);
  for (auto _ : state) {
    robot->control_loop_intf_update_state();
    robot->control_loop_intf_algorithm();
    robot->control_loop_set_control(&record);
    robot->control_loop_intf_output_control();
    benchmark::DoNotOptimize(robot->joints[4]->target_position);
  }
  cost.report();
  HardwareInterface::get().set_instance(nullptr);
  gl_config().clear();
}

BENCHMARK_TEMPLATE(tick, qv2::RobotQV2T1)->Name("tick/RobotQV2T1");
BENCHMARK_TEMPLATE(tick, qv2::RobotQV2)->Name("tick/RobotQV2");
BENCHMARK_TEMPLATE(tick, qvmini1::RobotQVMini1T1)->Name("tick/RobotQVMini1T1");
BENCHMARK_TEMPLATE(tick, qvmini1::RobotQVMini1)->Name("tick/RobotQVMini1");
BENCHMARK_TEMPLATE(tick, qvtiny1::RobotQVTiny1T1)->Name("tick/RobotQVTiny1T1");

}  // namespace

BENCHMARK_MAIN();
