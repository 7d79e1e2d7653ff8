/*
 * Scales joint-side PD gains to the units of the drive's motor-side loop. pd_conversion_dict()
 * goes through the rows, fetches each model's constants from actuator_model() and multiplies both
 * gains by one factor; to_string() renders a row as a Python-style dictionary. No state is kept
 * between calls.
 */
#include "velmora_core/tools/pd_conversion.hpp"

#include <numbers>
#include <stdexcept>

#include "velmora_qvx/base/python_text.hpp"

namespace velmora_core::tools {

ActuatorModel actuator_model(ActuatorZDVDRType type) {
  // Motor torque constant and gear ratio per model; the ratio is the figure the model's name
  // ends with where it carries one.
  switch (type) {
    case ActuatorZDVDRType::VDR_TYPE_74D215:
      return {0.095, 21.5};
    case ActuatorZDVDRType::VDR_TYPE_74D216:
      return {0.095, 21.6};
    case ActuatorZDVDRType::VDR_TYPE_57D394:
      return {0.075, 39.4};
    case ActuatorZDVDRType::VDR_TYPE_96H2K:
      return {0.13, 20.0};
    case ActuatorZDVDRType::VDR_TYPE_96H47K:
      return {0.13, 47.0};
    case ActuatorZDVDRType::VDR_TYPE_27R59K:
      return {0.045, 59.0};
    case ActuatorZDVDRType::VDR_TYPE_38D507:
      return {0.06, 50.7};
    case ActuatorZDVDRType::VDR_TYPE_38N4460:
      return {0.06, 44.6};
    case ActuatorZDVDRType::VDR_TYPE_19D664:
      return {0.02, 66.4};
    // The 29-joint robots' models: planetary (P) units with a low ratio, the others as above.
    case ActuatorZDVDRType::VDR_TYPE_83P61K:
      return {0.13, 6.1};
    case ActuatorZDVDRType::VDR_TYPE_45P3K:
      return {0.075, 3.0};
    case ActuatorZDVDRType::VDR_TYPE_62P7K:
      return {0.095, 7.0};
    case ActuatorZDVDRType::VDR_TYPE_21P8K:
      return {0.02, 8.0};
    case ActuatorZDVDRType::VDR_TYPE_86M240Z:
      return {0.13, 24.0};
    case ActuatorZDVDRType::VDR_TYPE_38D507Z:
      return {0.06, 50.7};
    case ActuatorZDVDRType::VDR_TYPE_31M682Z:
      return {0.045, 68.2};
  }
  // Reached only by a value that matches no case. The switch has no default label, so a compiler
  // that checks enum switches can point out a newly added model that lacks its constants.
  throw std::invalid_argument("Unknown actuator model " + to_string(type));
}

PdTable pd_conversion_dict(const PdTable& joint_gains) {
  PdTable out;
  out.reserve(joint_gains.size());
  for (const auto& [name, gain] : joint_gains) {
    // An unknown model throws here and ends the whole conversion; the caller gets no partial
    // table.
    const ActuatorModel m = actuator_model(gain.type);
    // For VDR_TYPE_45P3K (0.075, ratio 3) the factor is π / (180 · 0.075 · 9) = 0.02586, so kp 100
    // becomes about 2.586 and kd 2 about 0.0517.
    const double scale =
        std::numbers::pi / (180.0 * m.torque_constant * m.gear_ratio * m.gear_ratio);
    // The row keeps its type and carries no mark of being converted, so passing a result through
    // again would scale it twice.
    out.emplace_back(name, PdGain{gain.type, gain.kp * scale, gain.kd * scale});
  }
  return out;
}

std::string to_string(const PdGain& gain) {
  namespace text = velmora_qvx::base;
  return "{'type': " + text::str_repr(velmora_core::to_string(gain.type)) +
         ", 'kp': " + text::float_repr(gain.kp) + ", 'kd': " + text::float_repr(gain.kd) + "}";
}

}  // namespace velmora_core::tools
