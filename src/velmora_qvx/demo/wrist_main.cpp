// velmora-demo-wrist: drives a right T2 wrist with a sine command, prints the time of each
// inverse solution and writes the command and actuator angles as a PNG (gnuplot).

#include <iostream>
#include <string>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/base/gnuplot_png.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/demo/wrist_demo.hpp"

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "Times the T2 wrist solver on a sine command and plots command and actuators"};
  std::string png = "wrist_demo.png";
  app.add_option("--png", png, "Figure of the command and the actuator angles")
      ->capture_default_str();
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  try {
    namespace demo = velmora_qvx::demo;
    const auto tables = demo::run_wrist_demo(std::cout);
    velmora_qvx::base::render_png(png, demo::wrist_demo_gnuplot_script(tables, png));
    std::cout << "plot: " << std::filesystem::absolute(png).string() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "velmora-demo-wrist: " << velmora_qvx::base::log_text(e.what()) << "\n";
    return 1;
  }
  return 0;
}
