// The single-process control program: the robot's control loop and communication step on one
// fixed-rate scheduler in the calling thread, until interrupted.
//
//   main():  banner, 3 s pause, torch threads (2 intra-op, 1 inter-op),
//            schedule_control_init()        robot made (first reach of the control system),
//                                           debug mode at robot.control_period, control job
//            schedule_communication_init()  communication job at robot.communication_period
//            run the scheduler; on interrupt or error: servo off, closing lines.
//
// Exit statuses of the program: 0 when the loop was interrupted (SIGINT, SIGTERM or SIGHUP) and
// every actuator confirmed that its servo is off; 255 (FunctionResult::FAIL) when start-up could
// not go on, an error ended the loop or a device did not confirm servo off (the log names it);
// 1 for a configuration that cannot be read; 2 for a bad command line.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "velmora_core/predefine.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::main {

using velmora_core::FunctionResult;

// Switches the control system to debug mode at robot.control_period (the first reach of the
// control system makes the robot) and puts the control job on `scheduler` at that very
// period. FAIL, with one error line and no job, when debug mode is refused.
FunctionResult schedule_control_init(sdk::FixedRateScheduler& scheduler);
// The control job: one control tick. Called every tick.
void schedule_control();
// Puts the communication job on `scheduler` at robot.communication_period.
FunctionResult schedule_communication_init(sdk::FixedRateScheduler& scheduler);
// The communication job: one communication step.
void schedule_communication();

struct MainOptions {
  std::chrono::nanoseconds banner_pause = std::chrono::seconds(3);
  std::shared_ptr<sdk::SteadyClock> clock = sdk::monotonic_clock();
};

// The program. Start-up errors (no robot, an encoder that does not answer) leave it as
// exceptions; SUCCESS after an interrupt, FAIL when start-up refused to go on, an error ended
// the loop or servo off was not confirmed. The servos are switched off whenever the loop has
// run, and read back from every device.
FunctionResult main(const MainOptions& options = {});

}  // namespace velmora_qvx::main
