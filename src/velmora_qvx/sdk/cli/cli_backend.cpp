#include "velmora_qvx/sdk/cli/cli_backend.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/stop_signals.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::sdk::cli {

namespace {

class RobotClientAdapter : public CliClient {
 public:
  explicit RobotClientAdapter(velmora_qvx_client::RobotClientSettings settings)
      : client_(std::move(settings)) {}

  void set_enable(bool enable) override { client_.set_enable(enable); }
  void calibrate_sensors() override { client_.calibrate_sensors(); }
  std::vector<StateEntry> states() override {
    std::vector<StateEntry> out;
    const auto states = client_.states();
    for (const auto& entry : states.entries()) {
      out.push_back({entry.type, entry.name, Value(entry.reading)});
    }
    return out;
  }
  void close() override { client_.close(); }

 private:
  velmora_qvx_client::RobotClient client_;
};

class RobotBackend : public CliBackend {
 public:
  std::unique_ptr<CliClient> connect(const ClientOptions& options) override {
    velmora_qvx_client::RobotClientSettings settings;
    settings.namespace_ = options.namespace_;
    settings.server_ip = options.ip;
    settings.port = static_cast<std::uint16_t>(options.port);
    return std::make_unique<RobotClientAdapter>(std::move(settings));
  }

  bool run_server(const RunOptions& options) override {
    // Ctrl-C, SIGTERM or SIGHUP closes the server (servos off); one that comes while the
    // server is being built closes it as soon as it stands.
    StopSignals signals;
    RobotServerOptions server_options;
    server_options.listen = options.listen;
    RobotServer server(options.config, options.freq, options.namespace_, options.visualize,
                       /*start=*/false, options.verbose, std::move(server_options));
    const auto watch = signals.watch([&server] { server.close(); });
    server.start();
    // A servo that did not confirm it is off is a failure, whatever ended the server (the
    // watch's close() is waited for).
    if (const auto unconfirmed = server.servo_off_unconfirmed(); !unconfirmed.empty()) {
      std::string names;
      for (const auto& ip : unconfirmed) names += (names.empty() ? "" : ", ") + ip;
      throw std::runtime_error("servo off not confirmed by: " + names);
    }
    return signals.interrupted();
  }
};

}  // namespace

std::unique_ptr<CliBackend> make_robot_backend() { return std::make_unique<RobotBackend>(); }

}  // namespace velmora_qvx::sdk::cli
