/*
 * Builds the simple-legs bridge and the walker factory that it shares with the lower-limb bridge.
 * The factory matches the robot name and table field of a request to the airtime policy or a
 * CPG-stack variant, and passes unmatched rows to a fallback. The constructor derives the
 * decimation from the simulator step and gives the resulting models to the base.
 */
#include "velmora_qvx/webots/qv1/zd_webots_qv1_simple.hpp"

#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"

namespace velmora_qvx::webots::qv1 {

WalkerFactory cpg_stack_walker_factory(const WalkingBridgeOptions& options) {
  // Chosen once when the factory is made, then copied into it along with options.
  const WalkerFactory missing =
      options.stand_in_walkers ? options.stand_in_walkers : no_trained_walker();
  return [options, missing](const WalkerRequest& request) -> std::unique_ptr<BridgeWalkingModel> {
    const std::string_view field =
        request.bridge_table->walkers[static_cast<std::size_t>(request.slot)].field;
    const std::string_view robot = request.bridge_table->robot_name;
    const algorithm::CpgStackVariant* variant = nullptr;
    // Both names are compared because the two bodies share a field name but need different
    // variants.
    if (robot == "QV1LowerLimb" && field == "rl_cpg_stack_algorithm_model") {
      variant = &algorithm::kLowerLimbCpgStack;
    } else if (robot == "QV1Simple" && field == "rl_cpg_stack_algorithm_model") {
      variant = &algorithm::kSimpleCpgStack;
    } else if (robot == "QV1Simple" && field == "rl_cpg_stack_dic_algorithm_model") {
      variant = &algorithm::kSimpleCpgStackDic;
    }
    // The airtime policy has its own settings type and no variant, so it must return before the
    // null check below, which would send it to the fallback.
    if (robot == "QV1Simple" && field == "rl_airtime_algorithm_model") {
      algorithm::qv1::simple::AirtimeWalkSettings settings;
      settings.dt = request.dt;
      settings.decimation = static_cast<double>(request.decimation);
      settings.network_directory = options.network_directory;
      using Policy = algorithm::qv1::simple::AlgorithmQV1SimpleRLAirtimeControlModel;
      return std::make_unique<WalkControlModelAdapter<Policy>>(std::make_unique<Policy>(settings));
    }
    if (variant == nullptr) return missing(request);
    algorithm::CpgStackWalkSettings settings;
    settings.dt = request.dt;
    settings.decimation = static_cast<double>(request.decimation);
    settings.warmup_period = 0.0;
    settings.network_directory = options.network_directory;
    using Policy = algorithm::CpgStackWalkerOf;
    return std::make_unique<WalkControlModelAdapter<Policy>>(
        std::make_unique<Policy>(*variant, settings));
  };
}

WebotsQV1Simple::WebotsQV1Simple(double sim_dt, std::shared_ptr<SimBackend> simulator,
                                 WalkingBridgeOptions options)
    : SimBridge(webots_qv1_simple_table(), sim_dt, std::move(simulator)) {
  // A 5 ms step gives 20 / 5 = 4 calls per policy run and dt = 0.005 s.
  decimation = policy_decimation(20, this->sim_dt, "WebotsQV1Simple");
  const double dt = 0.001 * this->sim_dt;
  BridgeModels models;
  models.stand = std::make_unique<algorithm::qv1::simple::AlgorithmQV1SimpleStandControlModel>(
      velmora_core::StandSettings{.dt = dt});
  // A factory given in the options takes over here, and stand_in_walkers is then not consulted by
  // this constructor.
  models.walkers = build_walkers(
      bridge_table(), options.walkers ? options.walkers : cpg_stack_walker_factory(options), dt,
      decimation);
  install_models(std::move(models));
}

}  // namespace velmora_qvx::webots::qv1
