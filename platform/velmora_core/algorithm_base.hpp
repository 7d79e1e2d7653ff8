// Base of the control models: the object a task builds and runs once per tick.
#pragma once

#include "velmora_core/predefine.hpp"

namespace velmora_core {

class AlgorithmBase {
 public:
  AlgorithmBase() = default;
  virtual ~AlgorithmBase() = default;
  AlgorithmBase(const AlgorithmBase&) = delete;
  AlgorithmBase& operator=(const AlgorithmBase&) = delete;

  AlgorithmStage stage = AlgorithmStage::STAGE_INIT;
  RobotWorkSpace output_work_space = RobotWorkSpace::NONE;
};

}  // namespace velmora_core
