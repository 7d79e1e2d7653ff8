// The protocol test peer of the two-process program's task keys, as a program of its own:
//
//   velmora-qvx-zenoh-app [--connect tcp/127.0.0.1:7448] [--listen ENDPOINT]
//                         [--zenoh-library-defaults]
//
// It ends with status 0 on SIGINT or SIGTERM, 1 when its session cannot be opened.
#include <cstdio>
#include <exception>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/zenoh/session_options.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_app.hpp"

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"Test peer of the Main Zenoh Client protocol",
                                   "velmora-qvx-zenoh-app"};
  velmora_qvx::zenoh::ZenohSessionSettings session{false, {}, {"tcp/127.0.0.1:7448"}};
  velmora_qvx::zenoh::add_session_options(app, session);
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  try {
    return velmora_qvx::zenoh::process_app(session);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-qvx-zenoh-app: %s\n", e.what());
    return 1;
  }
}
