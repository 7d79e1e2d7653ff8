// Demonstration of the IMU mounting remap on a reading of a sensor mounted upside down.
#include "velmora_core/program_options.hpp"
#include "velmora_qvx/tools/imu_compatible.hpp"

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"Remaps an upside-down IMU reading and logs the results",
                                   "velmora-qvx-imu-compatible-demo"};
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  velmora_qvx::tools::imu_compatible_demo();
  return 0;
}
