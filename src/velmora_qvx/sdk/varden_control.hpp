// The link to an external walking controller, for SDK users (not part of sdk.hpp):
//
//   velmora_qvx::sdk::VardenControl walker;          // the controller on this machine
//   walker.stand();
//   walker.walk(0.2, 0.0, 0.0);                       // forward m/s, lateral m/s, yaw rad/s
//   walker.stop();
#pragma once

#include "velmora_qvx/algorithm/qv1/varden/zd_algorithm_qv1_varden_control.hpp"

namespace velmora_qvx::sdk {

class VardenControl : public algorithm::qv1::varden::AlgorithmQV1VardenControlModel {
 public:
  using AlgorithmQV1VardenControlModel::AlgorithmQV1VardenControlModel;
};

}  // namespace velmora_qvx::sdk
