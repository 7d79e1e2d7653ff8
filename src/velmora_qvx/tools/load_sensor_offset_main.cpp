// Copies the absolute-encoder angles kept by earlier robot software (absAngle.json under the
// home directory) into ./sensor_offset.json.
#include <exception>
#include <string>

#include "velmora_qvx/tools/load_sensor_offset.hpp"
#include "velmora_qvx/tools/zd_tool_logger.hpp"

int main() {
  try {
    velmora_qvx::tools::load_sensor_offset();
    return 0;
  } catch (const std::exception& e) {
    velmora_qvx::tools::Logger::instance().print_error(
        std::string("Loading sensor offsets failed: ") + e.what());
    return 1;
  }
}
