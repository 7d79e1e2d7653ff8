// Copies the absolute-encoder angles kept by earlier robot software (absAngle.json under the
// home directory) into ./sensor_offset.json. Status 0 once the file is written; 1, with the
// reason, when there is nothing to copy or it cannot be copied; 2 for a wrong argument.
#include <cstdio>
#include <exception>
#include <string>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/tools/load_sensor_offset.hpp"

int main(int argc, char** argv) {
  constexpr const char* kProgram = "velmora-qvx-load-sensor-offset";
  velmora_core::ProgramOptions app{
      "Copies the encoder angles of absAngle.json (under the home directory) into "
      "./sensor_offset.json",
      kProgram};
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  const auto& source = velmora_qvx::tools::origin_sensor_offset_file_path();
  try {
    if (!velmora_qvx::tools::load_sensor_offset()) {
      std::fprintf(stderr, "%s: %s: no such file; nothing written\n", kProgram,
                   velmora_qvx::base::log_text(source.string(), 1024).c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: loading sensor offsets failed: %s\n", kProgram,
                 velmora_qvx::base::log_text(e.what(), 1024).c_str());
    return 1;
  }
}
