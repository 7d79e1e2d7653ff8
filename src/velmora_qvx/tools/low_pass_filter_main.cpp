// Demonstration of the tensor low-pass filter: 100 steps on a sine, each output logged.
#include "velmora_qvx/tools/low_pass_filter_torch.hpp"

int main() {
  velmora_qvx::tools::low_pass_filter_demo();
  return 0;
}
