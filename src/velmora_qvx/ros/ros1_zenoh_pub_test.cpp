// Publish/subscribe smoke test, publishing side: "topic is zero" on the key "topic" at once and
// then once a second, until the program is stopped. It prints nothing.
//
//   velmora-zenoh-pub-test [--listen tcp/127.0.0.1:7449] [--connect ENDPOINT]
//                          [--zenoh-library-defaults]
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "velmora_core/program_options.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/zenoh/session_options.hpp"

namespace {

void test(const velmora_qvx::zenoh::ZenohSessionSettings& settings) {
  namespace zn = velmora_ffi::zenoh;
  auto session = settings.open();
  const auto publisher = session.declare_publisher("topic", zn::Priority::real_time);
  for (;;) {
    publisher.put("topic is zero");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"Publishes \"topic is zero\" on \"topic\" once a second",
                                   "velmora-zenoh-pub-test"};
  velmora_qvx::zenoh::ZenohSessionSettings settings{false, {"tcp/127.0.0.1:7449"}, {}};
  velmora_qvx::zenoh::add_session_options(app, settings);
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  // A session that cannot open (an endpoint in use or malformed) ends the program with the
  // reason, not with an uncaught exception.
  try {
    test(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-zenoh-pub-test: %s\n",
                 velmora_qvx::base::log_text(e.what()).c_str());
    return 1;
  }
}
