// The template control model the template class task builds (see zd_algorithm_qvx.hpp).
#pragma once

#include "velmora_qvx/algorithm/template/zd_algorithm_qvx.hpp"

namespace velmora_qvx::algorithm::template_ {

class AlgorithmQVXDemo final : public TemplateControlModel {
 public:
  AlgorithmQVXDemo() = default;
};

}  // namespace velmora_qvx::algorithm::template_
