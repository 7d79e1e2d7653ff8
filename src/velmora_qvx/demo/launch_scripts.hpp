// Starting the system's main programs from a script.
#pragma once

namespace velmora_qvx::demo {

// Runs the single-process control program in the calling thread and returns when it has
// ended (Ctrl-C), whatever its result. The program reads the configuration already loaded.
void test_main_app();

}  // namespace velmora_qvx::demo
