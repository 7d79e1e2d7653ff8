/*
 * Builds the lower-limb bridge: the table goes to SimBridge, the stand model and walkers are made
 * for the simulator step, and install_models takes them over.
 */
#include "velmora_qvx/webots/qv1/zd_webots_qv1_lower_limb.hpp"

#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_simple.hpp"

namespace velmora_qvx::webots::qv1 {

WebotsQV1LowerLimb::WebotsQV1LowerLimb(double sim_dt, std::shared_ptr<SimBackend> simulator,
                                       WalkingBridgeOptions options)
    : SimBridge(webots_qv1_lower_limb_table(), sim_dt, std::move(simulator)) {
  // A 2 ms step gives 20 / 2 = 10 calls per policy run; build_walkers needs this value, so it is
  // computed first.
  decimation = policy_decimation(20, this->sim_dt, "WebotsQV1LowerLimb");
  const double dt = 0.001 * this->sim_dt;
  BridgeModels models;
  models.stand =
      std::make_unique<algorithm::qv1::lower_limb::AlgorithmQV1LowerLimbStandControlModel>(
          velmora_core::StandSettings{.dt = dt});
  models.walkers = build_walkers(
      bridge_table(), options.walkers ? options.walkers : cpg_stack_walker_factory(options), dt,
      decimation);
  install_models(std::move(models));
}

}  // namespace velmora_qvx::webots::qv1
