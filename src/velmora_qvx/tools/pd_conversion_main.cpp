// Logs the T2 gain table converted to the actuators' own units, one joint per line.
#include "velmora_core/program_options.hpp"
#include "velmora_qvx/tools/pd_conversion.hpp"

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "Logs the T2 PD gain table converted to the actuators' own units",
      "velmora-qvx-pd-conversion"};
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  velmora_qvx::tools::print_pd_converted();
  return 0;
}
