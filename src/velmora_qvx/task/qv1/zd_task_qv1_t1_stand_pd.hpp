// The PD stand task of the QV1 revisions with parallel linkages (T1 and the revisions derived from
// it). Its registration and tick are those of the QV1 PD stand task: the shared stand tick sends
// its targets through the robot's own output, which converts the linkage pairs.
#pragma once

#include "velmora_qvx/task/qv1/zd_task_qv1_stand_pd.hpp"

namespace velmora_qvx::task::qv1::zd_task_qv1_t1_stand_pd {

using zd_task_qv1_stand_pd::add_task_stand_pd;
using zd_task_qv1_stand_pd::task_stand_pd_function_legacy;
using zd_task_qv1_stand_pd::task_stand_pd_function_zenoh;
using zd_task_qv1_stand_pd::task_stand_pd_ticks;

}  // namespace velmora_qvx::task::qv1::zd_task_qv1_t1_stand_pd
