#include "velmora_qvx/algorithm/template/zd_algorithm_qvx.hpp"

#include <array>
#include <numbers>

namespace velmora_qvx::algorithm::template_ {

TemplateControlModel::TemplateControlModel() {
  constexpr std::array<double, 10> kBase{60, 45, 130, 130, 16, 60, 45, 130, 130, 16};
  num_of_joints = 10;
  index_of_joints_real_robot = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10};
  // Divided by the product, then the damping from the stored stiffness, /10 before *2.5: the
  // order the gains were tuned with (130 gives 41.38028520389278, one unit in the last place
  // below a quarter of the stiffness taken directly).
  const double quarter_pi = 0.25 * std::numbers::pi;
  pd_control_kp_real_robot.clear();
  for (const double base : kBase) pd_control_kp_real_robot.push_back(base / quarter_pi);
  pd_control_kd_real_robot.clear();
  for (const double kp : pd_control_kp_real_robot)
    pd_control_kd_real_robot.push_back(kp / 10 * 2.5);
}

}  // namespace velmora_qvx::algorithm::template_
