// The template control models of the family: the skeleton a new control model starts from. A
// template has the tables of every control model (ten leg joints, hip roll to ankle pitch of
// each leg, and their PD gains) and a run() that computes nothing. AlgorithmQVX and
// AlgorithmQVXDemo (zd_algorithm_qvx_demo.hpp) are the same model under two names.
#pragma once

#include "velmora_core/algorithm_base.hpp"

namespace velmora_qvx::algorithm::template_ {

class TemplateControlModel : public velmora_core::AlgorithmBase {
 public:
  // Computes nothing, changes nothing: a new model puts its control law here.
  template <class... Inputs>
  void run(const Inputs&...) const {}

 protected:
  // num_of_joints 10; robot joints 0-4 and 6-10; PD stiffness base / (0.25 pi) and damping
  // stiffness / 10 * 2.5 for the bases 60, 45, 130, 130, 16 per leg.
  TemplateControlModel();
};

class AlgorithmQVX final : public TemplateControlModel {
 public:
  AlgorithmQVX() = default;
};

}  // namespace velmora_qvx::algorithm::template_
