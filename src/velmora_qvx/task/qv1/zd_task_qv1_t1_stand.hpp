// The stand task of the QV1 revisions with parallel linkages (T1 and the revisions derived from
// it). Its registration and tick are those of the QV1 stand task: the shared stand tick sends
// its targets through the robot's own output, which converts the linkage pairs.
#pragma once

#include "velmora_qvx/task/qv1/zd_task_qv1_stand.hpp"

namespace velmora_qvx::task::qv1::zd_task_qv1_t1_stand {

using zd_task_qv1_stand::add_task_stand;
using zd_task_qv1_stand::task_stand_function_legacy;
using zd_task_qv1_stand::task_stand_function_zenoh;
using zd_task_qv1_stand::task_stand_ticks;

}  // namespace velmora_qvx::task::qv1::zd_task_qv1_t1_stand
