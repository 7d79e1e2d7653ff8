// velmora-demo-main-app: the single-process control program started from a script. By default
// it runs a QV1 T1 on simulated devices on a free loopback subnet (the address map sends the
// robot's addresses there, the encoders stand at their stored home), so nothing leaves
// 127.0.0.0/8; --config runs it on the configuration given instead. Ctrl-C ends the program,
// which switches the servos off first.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "devices/loopback_segment.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/demo/launch_scripts.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

namespace {

namespace fs = std::filesystem;

// Removes the run's scratch folder however the program leaves.
struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "The single-process control program, on a simulated QV1 T1 unless --config"};
  std::string config_path;
  app.add_option("--config", config_path,
                 "robot configuration (YAML) to run on instead of the simulated devices");
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  auto& config = velmora_core::gl_config();
  try {
    if (!config_path.empty()) {
      config.load_file(config_path);
      velmora_qvx::demo::test_main_app();
      return 0;
    }
    ScratchDir scratch{fs::temp_directory_path() /
                       ("velmora-demo-main-app-" + std::to_string(::getpid()))};
    fs::create_directories(scratch.path);
    const auto& revision = velmora_qvx::robot::qv1::qv1_revision_t1();
    config.load_string("robot: {name: QV1, mechanism: T1}\n");
    velmora_devices::LoopbackSegment segment = velmora_devices::start_loopback_segment(
        velmora_qvx::robot::qv1::qv1_simulated_devices(revision, config.parameters()));
    // The simulated encoders stand at 0: offsets of 0 are what set home would store.
    nlohmann::json offsets = nlohmann::json::object();
    for (const auto& e : revision.encoders) offsets[std::string(e.ip)] = 0.0;
    const fs::path offsets_file = scratch.path / "sensor_offset.json";
    std::ofstream(offsets_file) << offsets.dump();
    config.clear();
    config.load_string(
        "robot: {name: QV1, mechanism: T1, control_period: 0.0025}\n"
        "device_link:\n"
        "  broadcast_ip: 192.168.137.255\n"
        "  address_map:\n"
        "    - {robot: 192.168.137.0/24, wire: " +
        segment.wire_network +
        "}\n"
        "sensor_usb_imu: {usb: [sim-imu0]}\n"
        "sensor_abs_encoder: {data_path: " +
        offsets_file.string() + "}\n");
    std::cout << "velmora-demo-main-app: a simulated QV1 T1 on " << segment.wire_network
              << std::endl;
    velmora_qvx::demo::test_main_app();
    segment.sim->stop();
  } catch (const std::exception& e) {
    std::cerr << "velmora-demo-main-app: " << velmora_qvx::base::log_text(e.what()) << "\n";
    return 1;
  }
  return 0;
}
