/*
 * Builds the nohla bridge and the factory that wraps its walking policy in the bridge's model
 * interface. The constructor derives the decimation and period from the simulator step, then hands
 * the stand model and walkers to the base.
 */
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nohla.hpp"

#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_rl_walk.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_stand.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"

namespace velmora_qvx::webots::qv1 {

WalkerFactory nohla_walker_factory(std::optional<std::filesystem::path> network_directory) {
  // The folder is captured by value, so the factory can outlive the caller's options.
  return [network_directory](const WalkerRequest& request) -> std::unique_ptr<BridgeWalkingModel> {
    algorithm::NohlaWalkSettings settings;
    settings.dt = request.dt;
    settings.decimation = static_cast<double>(request.decimation);
    settings.warmup_period = 0.0;
    settings.network_directory = network_directory;
    using Policy = algorithm::qv1::nohla::AlgorithmQV1NohlaRLWalkControlModel;
    return std::make_unique<WalkControlModelAdapter<Policy>>(std::make_unique<Policy>(settings));
  };
}

WebotsQV1Nohla::WebotsQV1Nohla(double sim_dt, std::shared_ptr<SimBackend> simulator,
                               WalkingBridgeOptions options)
    : SimBridge(webots_qv1_nohla_table(), sim_dt, std::move(simulator)) {
  // A 2 ms step gives 10 / 2 = 5 calls per policy run.
  decimation = policy_decimation(10, this->sim_dt, "WebotsQV1Nohla");
  const double dt = 0.001 * this->sim_dt;
  BridgeModels models;
  models.stand = std::make_unique<algorithm::qv1::nohla::AlgorithmQV1NohlaStandControlModel>(
      velmora_core::StandSettings{.dt = dt});
  // A factory given in the options replaces the default one entirely.
  models.walkers = build_walkers(
      bridge_table(),
      options.walkers ? options.walkers : nohla_walker_factory(options.network_directory), dt,
      decimation);
  install_models(std::move(models));
}

}  // namespace velmora_qvx::webots::qv1
