// The learned walking policy of the QV1 nohla configuration: 23 joints (legs, waist, shoulders
// and elbows), a 321-value observation, and a base-state encoder that estimates the base
// velocity and height from the last 50 policy ticks. Networks: qv1/nohla/actor.pt (1, 321) ->
// (1, 23) and encoder.pt (1, 3600) -> (1, 4).
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "velmora_qvx/algorithm/nohla_rl_walker.hpp"

namespace velmora_qvx::algorithm::qv1::nohla {

class AlgorithmQV1NohlaRLWalkControlModel : public NohlaRLWalker {
 public:
  // ControlModelConfigError or NetworkLoadError when the settings or networks do not fit.
  explicit AlgorithmQV1NohlaRLWalkControlModel(const NohlaWalkSettings& settings);

  // The network files the model loads with `settings` (actor, encoder).
  static std::vector<std::filesystem::path> network_files(const NohlaWalkSettings& settings = {});

  // The last velocity command mapping the class walking task accepted (three entries, each a
  // finite number). The policy does not read it: the tasks hand each tick its own command.
  std::optional<nlohmann::json> command;
};

}  // namespace velmora_qvx::algorithm::qv1::nohla
