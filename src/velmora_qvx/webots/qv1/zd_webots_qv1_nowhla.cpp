#include "velmora_qvx/webots/qv1/zd_webots_qv1_nowhla.hpp"

#include "velmora_qvx/algorithm/qv1/nowhla/zd_algorithm_qv1_nowhla.hpp"
#include "velmora_qvx/webots/bridge_specs.hpp"

namespace velmora_qvx::webots::qv1 {

WebotsQV1Nowhla::WebotsQV1Nowhla(double sim_dt, std::shared_ptr<SimBackend> simulator,
                                 NowhlaBridgeOptions options)
    : SimBridge(webots_qv1_nowhla_spec(), sim_dt, std::move(simulator)) {
  BridgeModels models;
  // The stand controller counts its calls (a 100-call move); it has no period to give.
  models.stand = std::make_unique<algorithm::qv1::nowhla::AlgorithmQV1NowhlaStandControlModel>();
  // The bridge runs each policy every 20th step: the policy's period is 20 steps, and it runs
  // on every call it gets.
  models.walkers = build_walkers(spec(),
                                 options.walkers            ? options.walkers
                                 : options.stand_in_walkers ? options.stand_in_walkers
                                                            : no_trained_walker(),
                                 0.001 * this->sim_dt * kRunDecimation, 1);
  install_models(std::move(models));
  auto networks = std::make_unique<NowhlaActuatorNetworks>(options.actuators, num_of_joints);
  networks_ = networks.get();
  actuator_torque_model = std::move(networks);
}

}  // namespace velmora_qvx::webots::qv1
