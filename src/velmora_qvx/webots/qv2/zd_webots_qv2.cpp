/*
 * Builds the bridge from its table, then installs one stand controller and no walking models,
 * which install_models accepts only for a table without walker rows.
 */
#include "velmora_qvx/webots/qv2/zd_webots_qv2.hpp"

#include "velmora_qvx/algorithm/qv2/zd_algorithm_qv2_stand.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"

namespace velmora_qvx::webots::qv2 {

WebotsQV2::WebotsQV2(double sim_dt, std::shared_ptr<SimBackend> simulator)
    : SimBridge(webots_qv2_table(), sim_dt, std::move(simulator)) {
  BridgeModels models;
  // Milliseconds become seconds: a step of 5 gives 0.005.
  models.stand = std::make_unique<algorithm::qv2::AlgorithmQV2StandControlModel>(
      velmora_core::StandSettings{.dt = this->sim_dt / 1000.0});
  install_models(std::move(models));
}

}  // namespace velmora_qvx::webots::qv2
