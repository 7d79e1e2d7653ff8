/*
 * Applies the recursive low-pass step to tensors. The class takes its weight from
 * low_pass_weights() and holds the previous output, while the blend itself sits in a stateless
 * free function. The demonstration calls that function directly and carries the output from step
 * to step itself.
 */
#include "velmora_qvx/tools/low_pass_filter_torch.hpp"

#include <ATen/ATen.h>

#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "velmora_qvx/tools/zd_tool_logger.hpp"

namespace velmora_qvx::tools {

LowPassFilterTorch::LowPassFilterTorch(double cutoff_freq_, double damping_ratio_, double dt_,
                                       std::vector<int64_t> shape_)
    : cutoff_freq(cutoff_freq_),
      damping_ratio(damping_ratio_),
      dt(dt_),
      shape(std::move(shape_)),
      alpha(low_pass_weights(cutoff_freq, damping_ratio, dt).alpha),
      beta(low_pass_weights(cutoff_freq, damping_ratio, dt).beta),
      gamma(low_pass_weights(cutoff_freq, damping_ratio, dt).gamma),
      prev_output_(at::zeros(shape)) {}

at::Tensor LowPassFilterTorch::filter(const at::Tensor& input) {
  // The state is replaced only once the output exists, so a failing step changes nothing.
  at::Tensor output = torch_low_pass_filter(input, prev_output_, gamma);
  // Tensor copies share storage, so the state and the returned tensor are the same data; a caller
  // must clone the result before editing it in place.
  prev_output_ = output;
  return output;
}

at::Tensor torch_low_pass_filter(const at::Tensor& input, const at::Tensor& prev_output,
                                 double gamma) {
  // At weight 0.1 a constant input of 1 gives 0.1 from a zero state, then 0.19.
  return input * gamma + prev_output * (1.0 - gamma);
}

namespace {

// A (1, n) tensor on one line as the tensor library prints it: four decimals per element.
std::string row_text(const at::Tensor& t) {
  // The raw pointer walk needs doubles laid out without gaps, hence the conversion and
  // contiguous() before the flattening.
  const at::Tensor row = t.to(at::kDouble).contiguous().view({-1});
  const double* v = row.data_ptr<double>();
  std::string out = "tensor([[";
  for (int64_t i = 0; i < row.numel(); ++i) out += fmt::format("{}{:.4f}", i ? ", " : "", v[i]);
  return out + "]])";
}

}  // namespace

void low_pass_filter_demo() {
  using Clock = std::chrono::steady_clock;
  at::Tensor output = at::zeros({1, 23}, at::kFloat);
  for (int i = 0; i < 100; ++i) {
    const auto start = Clock::now();
    const at::Tensor input = at::ones({1, 23}, at::kFloat) * std::sin(0.1 * i);
    output = torch_low_pass_filter(input.detach().clone(), output.detach().clone(), 0.1);
    // Taken before row_text() runs, so the time covers building the input, the clones and the
    // blend, but not formatting or logging.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Logger::instance().print_info("output_data = ", row_text(output), elapsed);
  }
}

}  // namespace velmora_qvx::tools
