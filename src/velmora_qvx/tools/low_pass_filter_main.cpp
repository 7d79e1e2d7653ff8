// Demonstration of the tensor low-pass filter: 100 steps on a sine, each output logged.
#include "velmora_core/program_options.hpp"
#include "velmora_qvx/tools/low_pass_filter_torch.hpp"

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"Filters a demonstration signal with the tensor low-pass filter",
                                   "velmora-qvx-low-pass-filter-demo"};
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  velmora_qvx::tools::low_pass_filter_demo();
  return 0;
}
