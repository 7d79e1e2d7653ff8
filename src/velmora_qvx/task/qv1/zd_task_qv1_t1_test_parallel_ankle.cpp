#include "velmora_qvx/task/qv1/zd_task_qv1_t1_test_parallel_ankle.hpp"

#include <cmath>
#include <cstdio>

#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::task::qv1::zd_task_qv1_t1_test_parallel_ankle {

namespace {

// Rounded to one decimal the way numpy rounds (x * 10 to the nearest integer, ties to even,
// then / 10) and written as Python writes a float (shortest round trip, at least one decimal).
std::string one_decimal_text(double value) {
  const double rounded = std::nearbyint(value * 10.0) / 10.0;
  return base::float_repr(rounded);
}

}  // namespace

std::string ankle_position_record(double left_pitch, double left_roll, double right_pitch,
                                  double right_roll) {
  std::string record = "ankle position = \n";
  for (const double v : {left_pitch, left_roll, right_pitch, right_roll}) {
    record += ' ';
    record += one_decimal_text(v);
  }
  record += '\n';
  return record;
}

void print_ankle_position(const std::string& record) {
  std::fwrite(record.data(), 1, record.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmora_qvx::task::qv1::zd_task_qv1_t1_test_parallel_ankle
