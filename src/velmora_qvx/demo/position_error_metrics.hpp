// Four statistics of one series of joint-position errors, as the tracking demonstration prints
// them per joint.
#pragma once

#include <iostream>
#include <ostream>
#include <vector>

namespace velmora_qvx::demo {

struct PositionErrorMetrics {
  std::vector<double> errors;
  double rmse = 0.0;
  double max_error = 0.0;
  double mean_error = 0.0;
  // Population form (divisor N): the series is the whole run, not a sample of it.
  double std_deviation = 0.0;

  // Overwrites all four statistics; std::invalid_argument "Error array is empty, cannot
  // calculate metrics." on an empty series, leaving them as they were.
  void calculate_metrics();
  // "RMSE: ", "Max Error: ", "Mean Error: ", "Standard Deviation: ", each with its value in the
  // shortest text that reads back to the same double.
  void display_metrics(std::ostream& out = std::cout) const;
};

}  // namespace velmora_qvx::demo
