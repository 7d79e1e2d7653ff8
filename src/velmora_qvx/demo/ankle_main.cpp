// velmora-demo-ankle: 1000 random round trips through a right T1 ankle solver, each printed
// before and after, then the mean time of one trip.

#include <iostream>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/demo/ankle_demo.hpp"

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "Random inverse and forward round trips through the T1 ankle solver"};
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  try {
    velmora_qvx::demo::test_parallel_ankle_qv1_t1(std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "velmora-demo-ankle: " << velmora_qvx::base::log_text(e.what()) << "\n";
    return 1;
  }
  return 0;
}
