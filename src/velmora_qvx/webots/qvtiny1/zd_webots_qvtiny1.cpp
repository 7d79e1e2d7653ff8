/*
 * Joins one joint and task table with one stand controller: the base must hold the table before
 * install_models checks the controller's joint count against it.
 */
#include "velmora_qvx/webots/qvtiny1/zd_webots_qvtiny1.hpp"

#include "velmora_qvx/algorithm/qvtiny1/zd_algorithm_qvtiny1_stand.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"

namespace velmora_qvx::webots::qvtiny1 {

WebotsQVTiny1::WebotsQVTiny1(double sim_dt, std::shared_ptr<SimBackend> simulator)
    : SimBridge(webots_qvtiny1_table(), sim_dt, std::move(simulator)) {
  BridgeModels models;
  // Division by 1000 turns the step from milliseconds into seconds, 4 becoming 0.004.
  models.stand = std::make_unique<algorithm::qvtiny1::AlgorithmQVTiny1StandControlModel>(
      velmora_core::StandSettings{.dt = this->sim_dt / 1000.0});
  install_models(std::move(models));
}

}  // namespace velmora_qvx::webots::qvtiny1
