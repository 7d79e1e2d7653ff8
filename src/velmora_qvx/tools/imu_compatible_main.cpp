// Demonstration of the IMU mounting remap on a reading of a sensor mounted upside down.
#include "velmora_qvx/tools/imu_compatible.hpp"

int main() {
  velmora_qvx::tools::imu_compatible_demo();
  return 0;
}
