#include "velmora_qvx/demo/launch_scripts.hpp"

#include "velmora_qvx/main/main.hpp"

namespace velmora_qvx::demo {

void test_main_app() { (void)velmora_qvx::main::main(); }

}  // namespace velmora_qvx::demo
