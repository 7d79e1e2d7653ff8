// Joint PD gain tables of the QV1 hardware revisions: for every joint, the actuator model that
// drives it and the joint's proportional and derivative gains. Every call builds a new table.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "velmora_core/predefine.hpp"
#include "velmora_core/tools/pd_conversion.hpp"

namespace velmora_qvx::tools {

// One joint's actuator model, kp and kd; joint name -> gains in the table's row order. The
// framework's conversion takes the same rows.
using PdGain = velmora_core::tools::PdGain;
using PdTable = velmora_core::tools::PdTable;

// T1: legs, waist, head (yaw, pitch, roll), shoulders and elbows; 26 rows.
PdTable QV1T1_pd_dict();
// T1V2: T1 without the head, hip roll on the 74D216, ankle kd 0.6; 23 rows.
PdTable QV1T1V2_pd_dict();
// T1V3: T1V2 with the 96H47K at hip pitch and knee; 23 rows.
PdTable QV1T1V3_pd_dict();
// T2: T1 legs, waist and arms with ankle kd 0.5991, head (roll, pitch, yaw) on the 19D664 and
// three wrist joints per arm; 32 rows.
PdTable VI1V2_pd_dict();
// T1 models without the head at low stiffness, kd one tenth of kp; 23 rows.
PdTable QV1T1_low_stiffness_pd_dict();
// T1 models without the head, the low-stiffness kp with larger damping; 23 rows.
PdTable QV1T1_dic_pd_dict();

// Converts the T2 table with the framework's pd_conversion_dict and logs each converted entry
// as one info line "<joint>, <entry>".
void print_pd_converted();

}  // namespace velmora_qvx::tools
