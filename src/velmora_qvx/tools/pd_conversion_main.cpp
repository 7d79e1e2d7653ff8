// Logs the T2 gain table converted to the actuators' own units, one joint per line.
#include "velmora_qvx/tools/pd_conversion.hpp"

int main() {
  velmora_qvx::tools::print_pd_converted();
  return 0;
}
