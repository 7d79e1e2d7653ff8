// The command-line options of a program that opens its own zenoh session (the test peer, the
// smoke tests): --listen and --connect endpoints (each repeatable) over the program's
// defaults, or --zenoh-library-defaults for zenoh's own default configuration.
#pragma once

#include "velmora_core/program_options.hpp"

#include "velmora_qvx/zenoh/zenoh_session_settings.hpp"

namespace velmora_qvx::zenoh {

inline void add_session_options(velmora_core::ProgramOptions& app, ZenohSessionSettings& settings) {
  app.add_option("--listen", settings.listen, "zenoh endpoint to listen on (repeatable)")
      ->capture_default_str();
  app.add_option("--connect", settings.connect, "zenoh endpoint to dial (repeatable)")
      ->capture_default_str();
  app.add_flag("--zenoh-library-defaults", settings.library_defaults,
               "zenoh's default configuration: listen on every interface, multicast scouting");
}

}  // namespace velmora_qvx::zenoh
