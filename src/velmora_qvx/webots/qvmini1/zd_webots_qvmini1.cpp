/*
 * Constructs the engine from the robot's table first, then hands it a single stand controller;
 * walkers stays empty, so the table must list no walker rows.
 */
#include "velmora_qvx/webots/qvmini1/zd_webots_qvmini1.hpp"

#include "velmora_qvx/algorithm/qvmini1/zd_algorithm_qvmini1_stand.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"

namespace velmora_qvx::webots::qvmini1 {

WebotsQVMini1::WebotsQVMini1(double sim_dt, std::shared_ptr<SimBackend> simulator)
    : SimBridge(webots_qvmini1_table(), sim_dt, std::move(simulator)) {
  BridgeModels models;
  // The controller's period is in seconds: a 2 ms step gives 0.002.
  models.stand = std::make_unique<algorithm::qvmini1::AlgorithmQVMini1StandControlModel>(
      velmora_core::StandSettings{.dt = this->sim_dt / 1000.0});
  install_models(std::move(models));
}

}  // namespace velmora_qvx::webots::qvmini1
