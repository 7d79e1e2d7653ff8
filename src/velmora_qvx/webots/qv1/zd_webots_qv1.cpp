/*
 * Sets up the bridge with a stand controller as its sole model and no walking policies.
 */
#include "velmora_qvx/webots/qv1/zd_webots_qv1.hpp"

#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_stand.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"

namespace velmora_qvx::webots::qv1 {

WebotsQV1::WebotsQV1(double sim_dt, std::shared_ptr<SimBackend> simulator)
    : SimBridge(webots_qv1_table(), sim_dt, std::move(simulator)) {
  BridgeModels models;
  // sim_dt is in milliseconds, the controller's period in seconds: 2 becomes 0.002.
  models.stand = std::make_unique<algorithm::qv1::AlgorithmQV1StandControlModel>(
      velmora_core::StandSettings{.dt = this->sim_dt / 1000.0});
  install_models(std::move(models));
}

}  // namespace velmora_qvx::webots::qv1
