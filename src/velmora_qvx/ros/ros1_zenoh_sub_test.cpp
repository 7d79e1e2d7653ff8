// Publish/subscribe smoke test, subscribing side: one line "Received: <payload>" on standard
// output for every sample on the key "topic" (the payload escaped and bounded, since anyone on
// the key can send it), until the program is stopped.
//
//   velmora-zenoh-sub-test [--connect tcp/127.0.0.1:7449] [--listen ENDPOINT]
//                          [--zenoh-library-defaults]
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "velmora_core/program_options.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/zenoh/session_options.hpp"

namespace {

namespace zn = velmora_ffi::zenoh;

void callback_topic(const zn::SampleView& sample) {
  const std::string line =
      "Received: " +
      velmora_qvx::base::log_text(std::string_view(
          reinterpret_cast<const char*>(sample.payload.data()), sample.payload.size())) +
      "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void test(const velmora_qvx::zenoh::ZenohSessionSettings& settings) {
  auto session = settings.open();
  const auto subscriber = session.declare_subscriber("topic", &callback_topic);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"Prints every sample on \"topic\"", "velmora-zenoh-sub-test"};
  velmora_qvx::zenoh::ZenohSessionSettings settings{false, {}, {"tcp/127.0.0.1:7449"}};
  velmora_qvx::zenoh::add_session_options(app, settings);
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  // A session that cannot open (an endpoint in use or malformed) ends the program with the
  // reason, not with an uncaught exception.
  try {
    test(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-zenoh-sub-test: %s\n",
                 velmora_qvx::base::log_text(e.what()).c_str());
    return 1;
  }
}
