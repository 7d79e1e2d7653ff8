/*
 * Reduces an error series to four statistics in two passes and prints the stored results. Printing
 * computes nothing, so calculate_metrics has to run first, or the initial zeros appear.
 */
#include "velmora_qvx/demo/position_error_metrics.hpp"

#include <cmath>
#include <stdexcept>

#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::demo {

void PositionErrorMetrics::calculate_metrics() {
  if (errors.empty()) {
    throw std::invalid_argument("Error array is empty, cannot calculate metrics.");
  }
  const double n = static_cast<double>(errors.size());
  double sum = 0.0;
  double sum_sq = 0.0;
  double max_abs = 0.0;
  for (const double e : errors) {
    sum += e;
    sum_sq += e * e;
    max_abs = std::max(max_abs, std::abs(e));
  }
  const double mean = sum / n;
  double dev_sq = 0.0;
  // A second pass, because deviations need the finished mean. Errors 3 and -1 give mean 1, maximum
  // 3, RMSE sqrt(10 / 2) = 2.236 and deviation sqrt(8 / 2) = 2.
  for (const double e : errors) dev_sq += (e - mean) * (e - mean);
  rmse = std::sqrt(sum_sq / n);
  max_error = max_abs;
  mean_error = mean;
  std_deviation = std::sqrt(dev_sq / n);
}

void PositionErrorMetrics::display_metrics(std::ostream& out) const {
  out << "RMSE: " << base::float_repr(rmse) << "\n"
      << "Max Error: " << base::float_repr(max_error) << "\n"
      << "Mean Error: " << base::float_repr(mean_error) << "\n"
      << "Standard Deviation: " << base::float_repr(std_deviation) << "\n";
}

}  // namespace velmora_qvx::demo
