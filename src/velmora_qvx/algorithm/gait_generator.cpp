/*
 * Advances coupled Hopf oscillators by explicit Euler steps in single precision and turns their
 * (x, y) states into phases, foot heights, contact flags and gated coordinates. The pattern calls
 * only write per-row parameter batches; the states react on the steps that follow. A step reads
 * radii, phase speeds and coupling from the state as it stood, then writes x and y last. Row
 * selections are checked first, then resolved by the same pair of helpers. The height and contact
 * queries also overwrite stored full-batch results, and a step overwrites shared scratch, so calls
 * on one object must not overlap.
 */
#include "velmora_qvx/algorithm/gait_generator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace velmora_qvx::algorithm {

namespace {

constexpr double kPi = std::numbers::pi;
// Rounded once from the double product, so wrapping an angle and normalising it use the same float
// value.
constexpr float kTwoPiF = static_cast<float>(2.0 * std::numbers::pi);

GaitBatch<float> filled(int rows, int cols, float value) {
  GaitBatch<float> b;
  b.resize(rows, cols);
  std::fill(b.values.begin(), b.values.end(), value);
  return b;
}

}  // namespace

// Length alone decides how the entries are read, and the per-foot form is tried first. With 3 rows
// of 2 feet, 2 entries repeat for every row, 6 entries give row 2, foot 1 the entry 2 * 2 + 1 = 5,
// and 1 entry serves every foot. With 2 rows, 2 entries therefore mean one per foot, not one per
// row. The span is only borrowed, so its source must outlive the call.
float RowValue::at(std::size_t i, int f, std::size_t rows, int feet) const {
  if (scalar_) return *scalar_;
  const std::size_t n = values_.size();
  if (n == static_cast<std::size_t>(feet)) return values_[f];
  if (n == rows * static_cast<std::size_t>(feet)) return values_[i * feet + f];
  if (n == 1) return values_[0];
  throw std::invalid_argument(fmt::format(
      "gait generator: a value of {} entries does not fit {} rows of {} feet", n, rows, feet));
}

VelmoraGaitGenerator::VelmoraGaitGenerator(const GaitGeneratorSettings& s)
    : num_envs(s.num_envs),
      num_feet(s.num_feet),
      device(s.device.value_or("cuda:0")),
      dt(s.dt),
      frequency(s.frequency) {
  if (num_envs < 1) {
    throw std::invalid_argument(
        fmt::format("gait generator: num_envs must be at least 1, got {}", num_envs));
  }
  // The pattern tables hold one entry per foot of a biped.
  if (num_feet != 2) {
    throw std::invalid_argument(
        fmt::format("gait generator: the gait patterns hold 2 feet, got num_feet {}", num_feet));
  }
  // Settings without a device arrive here as "cuda:0" and are refused, so a caller has to name
  // "cpu".
  if (device != "cpu") {
    throw std::runtime_error(fmt::format(
        "gait generator: device \"{}\" is not available; this build computes on \"cpu\"", device));
  }
  // A zero or non-finite step would freeze or blow up the oscillators without a word.
  if (!std::isfinite(dt) || dt <= 0.0) {
    throw std::invalid_argument(
        fmt::format("gait generator: dt must be a positive, finite period in seconds, got {}", dt));
  }
  if (!std::isfinite(frequency)) {
    throw std::invalid_argument(
        fmt::format("gait generator: frequency must be finite, got {}", frequency));
  }
  const int n = num_envs;
  const int f = num_feet;
  // Each foot starts at (1, 0): phase 0, at radius cycle_r_max.
  cycle_r = filled(n, f, 1.0f);
  x = filled(n, f, static_cast<float>(cycle_r_max));
  y = filled(n, f, 0.0f);
  phase_offset = filled(n, f, 0.0f);
  phase_offset_target = filled(n, f, 0.0f);
  // Per-step values for a 1 ms reference step, scaled to dt: linearly, or as powers.
  phase_offset_change_rate = 0.01 * (dt / 0.001);
  // Only phase_offset_target is written; phase_offset stays at 0 and moves in later steps. A list
  // that does not broadcast to the feet throws here, even though the stand pattern replaces the
  // values below.
  if (s.phase_offset) {
    set_phase_offset(all_envs, RowValue(std::span<const float>(*s.phase_offset)));
  } else {
    set_phase_offset();
  }
  coupling_change_rate = filled(n, f, static_cast<float>(COUPLING_CHANGE_RATE_INCREASE_BASE));
  amplitude_change_rate = filled(n, f, 1.0f);
  // The exponent is the number of 1 ms reference steps in dt. At dt = 0.02 s it is 20, so the
  // factors are about 1.05^20 = 2.65 and 0.995^20 = 0.905 per step.
  amplitude_change_rate_increase = std::pow(AMPLITUDE_CHANGE_RATE_INCREASE_BASE, dt / 0.001);
  amplitude_change_rate_decrease = std::pow(AMPLITUDE_CHANGE_RATE_DECREASE_BASE, dt / 0.001);
  foot_height_target = filled(n, f, 0.0f);
  set_foot_height(all_envs, RowValue(std::span<const float>(s.foot_height_target)));
  contact_ratio = filled(n, f, 0.5f);
  // The step fills r_ by index without resizing it, so it needs its size from here. The other
  // three are resized where they are filled, which costs no allocation once they have this size.
  r_.resize(n, f);
  gamma_.resize(n, f);
  cx_.resize(n, f);
  cy_.resize(n, f);
  // The constructor's phase offset and foot height leave no trace: every environment starts in
  // the stand pattern.
  set_stand_pattern();
}

//---- environment selection -------------------------------------------------------------------

void VelmoraGaitGenerator::check(EnvIds env_ids) const {
  if (!env_ids) return;
  for (const auto e : *env_ids) {
    if (e < 0 || e >= num_envs) {
      throw std::out_of_range(
          fmt::format("gait generator: environment {} is outside 0 .. {}", e, num_envs - 1));
    }
  }
}

// An absent selection means every row, while a present but empty list means none: writes then do
// nothing and results have 0 rows.
std::size_t VelmoraGaitGenerator::rows_of(EnvIds env_ids) const {
  return env_ids ? env_ids->size() : static_cast<std::size_t>(num_envs);
}

// No range test here; callers run check() on the selection first.
int VelmoraGaitGenerator::row_at(EnvIds env_ids, std::size_t i) const {
  return env_ids ? static_cast<int>((*env_ids)[i]) : static_cast<int>(i);
}

// Indices and value length are both settled before the first write, so a throw leaves the field
// unchanged. A repeated index is written once per occurrence and keeps the last value.
void VelmoraGaitGenerator::write_rows(GaitBatch<float>& field, EnvIds env_ids,
                                      const std::optional<RowValue>& value, float fallback) {
  check(env_ids);
  const std::size_t n = rows_of(env_ids);
  // Whether a value fits depends only on its length, so probing entry (0, 0) answers for all
  // entries. With no addressed rows the length is not tested.
  if (value && n > 0)
    (void)value->at(0, 0, n, num_feet);  // a value that does not fit: nothing written
  for (std::size_t i = 0; i < n; ++i) {
    const int row = row_at(env_ids, i);
    for (int f = 0; f < num_feet; ++f) {
      field(row, f) = value ? value->at(i, f, n, num_feet) : fallback;
    }
  }
}

// Copies rows in the order of the list, repeats included: indices {2, 0, 2} give three rows, the
// first and last equal.
GaitBatch<float> VelmoraGaitGenerator::select(const GaitBatch<float>& field, EnvIds env_ids) const {
  check(env_ids);
  GaitBatch<float> out;
  out.resize(static_cast<int>(rows_of(env_ids)), num_feet);
  for (int i = 0; i < out.rows; ++i) {
    for (int f = 0; f < num_feet; ++f) out(i, f) = field(row_at(env_ids, i), f);
  }
  return out;
}

//---- state -----------------------------------------------------------------------------------

void VelmoraGaitGenerator::reset(EnvIds env_ids, bool randomize) {
  check(env_ids);
  // One sample is drawn per listed environment, in list order, so for a given seed the phases
  // depend on the order of env_ids.
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  for (std::size_t i = 0; i < rows_of(env_ids); ++i) {
    const int row = row_at(env_ids, i);
    // A uniform sample in [0, 1), times 2, times pi: the same phase for every foot.
    const float phi = randomize ? uniform(random_) * 2.0f * static_cast<float>(kPi) : 0.0f;
    for (int f = 0; f < num_feet; ++f) {
      x(row, f) = std::cos(phi);
      y(row, f) = std::sin(phi);
    }
  }
}

void VelmoraGaitGenerator::step() { _cpg_hopf_oscillator(); }

void VelmoraGaitGenerator::set_x(std::span<const float> values) {
  // The count is tested before the copy, so a throw leaves x as it was. The order is row-major:
  // values[2] is foot 0 of environment 1.
  if (values.size() != x.values.size()) {
    throw std::invalid_argument(
        fmt::format("gait generator: x needs {} values, got {}", x.values.size(), values.size()));
  }
  std::copy(values.begin(), values.end(), x.values.begin());
}

void VelmoraGaitGenerator::set_y(std::span<const float> values) {
  if (values.size() != y.values.size()) {
    throw std::invalid_argument(
        fmt::format("gait generator: y needs {} values, got {}", y.values.size(), values.size()));
  }
  std::copy(values.begin(), values.end(), y.values.begin());
}

//---- parameters ------------------------------------------------------------------------------

void VelmoraGaitGenerator::set_cycle_r(EnvIds env_ids, std::optional<RowValue> value) {
  write_rows(cycle_r, env_ids, value, 1.0f);
}
void VelmoraGaitGenerator::set_coupling_change_rate(EnvIds env_ids, std::optional<RowValue> value) {
  write_rows(coupling_change_rate, env_ids, value, 1.0f);
}
void VelmoraGaitGenerator::set_amplitude_change_rate(EnvIds env_ids,
                                                     std::optional<RowValue> value) {
  write_rows(amplitude_change_rate, env_ids, value, 1.0f);
}
void VelmoraGaitGenerator::set_phase_offset(EnvIds env_ids, std::optional<RowValue> value) {
  write_rows(phase_offset_target, env_ids, value, 0.0f);
}
void VelmoraGaitGenerator::set_contact_ratio(EnvIds env_ids, std::optional<RowValue> value) {
  write_rows(contact_ratio, env_ids, value, 0.5f);
}
void VelmoraGaitGenerator::set_foot_height(EnvIds env_ids, std::optional<RowValue> value) {
  write_rows(foot_height_target, env_ids, value, 0.0f);
}

void VelmoraGaitGenerator::apply_pattern(EnvIds env_ids, double radius, double gain, double factor,
                                         const std::vector<float>& offsets, float contact,
                                         const std::vector<float>& heights) {
  check(env_ids);  // a bad index writes nothing
  set_cycle_r(env_ids, static_cast<float>(radius));
  set_coupling_change_rate(env_ids, static_cast<float>(gain));
  set_amplitude_change_rate(env_ids, static_cast<float>(factor));
  set_phase_offset(env_ids, RowValue(std::span<const float>(offsets)));
  set_contact_ratio(env_ids, contact);
  set_foot_height(env_ids, RowValue(std::span<const float>(heights)));
}

// Both the small target radius and a factor below 1 are needed to shrink the state. The cubic pull
// fades as the radius falls, while the coupling of two feet in phase still adds about 2 * 0.02 = 4
// % per step at dt = 0.02 s; the factor 0.905 outweighs that.
void VelmoraGaitGenerator::set_stand_pattern(EnvIds env_ids) {
  apply_pattern(env_ids, cycle_r_min, coupling_change_rate_decrease, amplitude_change_rate_decrease,
                phase_offset_stand, 0.5f, foot_height_stand);
}

// A contact of 0.65 gives phase speeds of pi / 0.35 = 8.98 in swing and pi / 0.65 = 4.83 in
// stance, before the frequency. At 1.25 Hz, coupling aside, the half turns last about 0.28 s and
// 0.52 s, together one 0.8 s period.
void VelmoraGaitGenerator::set_walk_pattern(EnvIds env_ids) {
  apply_pattern(env_ids, cycle_r_max, coupling_change_rate_increase, amplitude_change_rate_increase,
                phase_offset_walk, 0.65f, foot_height_walk);
}

// With contact below one half the order of speeds turns round: stance passes at pi / 0.45 = 6.98,
// faster than swing at pi / 0.55 = 5.71.
void VelmoraGaitGenerator::set_run_pattern(EnvIds env_ids) {
  apply_pattern(env_ids, cycle_r_max, coupling_change_rate_increase, amplitude_change_rate_increase,
                phase_offset_run, 0.45f, foot_height_run);
}

//---- dynamics --------------------------------------------------------------------------------

void VelmoraGaitGenerator::gamma_into(const GaitBatch<float>& yv, GaitBatch<float>& out) const {
  // pi / ((1 - c)(e^(-b y) + 1)) + pi / (c (e^(b y) + 1)): pi/(1 - c) while y is well above 0
  // (swing), pi/c well below (stance). A scalar over a batch is its reciprocal times the
  // scalar. An exponential that overflows makes its term exactly 0.
  const auto pi = static_cast<float>(kPi);
  const auto minus_b = static_cast<float>(-b);
  const auto plus_b = static_cast<float>(b);
  out.resize(yv.rows, yv.cols);
  // With contact 0.65 and y = 0.5, exp(-500) underflows to 0 and exp(500) overflows, leaving pi /
  // 0.35 = 8.98. At y = 0 both terms count half: 4.49 + 2.42 = 6.90. At contact 0.5 the sum is 2
  // pi for any y. The ratio must lie strictly between 0 and 1, since either end divides by zero.
  for (std::size_t k = 0; k < yv.values.size(); ++k) {
    const float c = contact_ratio.values[k];
    const float term1 = 1.0f / ((1.0f - c) * (std::exp(minus_b * yv.values[k]) + 1.0f)) * pi;
    const float term2 = 1.0f / (c * (std::exp(plus_b * yv.values[k]) + 1.0f)) * pi;
    out.values[k] = term1 + term2;
  }
}

GaitBatch<float> VelmoraGaitGenerator::_gamma(const GaitBatch<float>& yv) const {
  GaitBatch<float> out;
  gamma_into(yv, out);
  return out;
}

void VelmoraGaitGenerator::_phase_change() {
  // Linear in plain numbers: no wrap at 2 pi, so 0.1 -> 6.2 goes up through pi.
  const auto k = static_cast<float>(phase_offset_change_rate);
  // Each step closes the fraction k of the remaining gap. At dt = 0.02 s k is 0.2, so from 0
  // toward -pi the offset goes to -0.63, then -1.13, and about 11 % of the gap is left after ten
  // steps.
  for (std::size_t i = 0; i < phase_offset.values.size(); ++i) {
    phase_offset.values[i] =
        phase_offset.values[i] + (phase_offset_target.values[i] - phase_offset.values[i]) * k;
  }
}

void VelmoraGaitGenerator::coupling_into(bool norm, GaitBatch<float>& cx,
                                         GaitBatch<float>& cy) const {
  // Foot i receives every other foot j's state rotated by phi_i - phi_j, which drives
  // theta_i - theta_j toward phi_i - phi_j; normalised, it has foot i's radius.
  cx.resize(num_envs, num_feet);
  cy.resize(num_envs, num_feet);
  // The loop below adds into these batches, which still hold the sums of the previous step.
  std::fill(cx.values.begin(), cx.values.end(), 0.0f);
  std::fill(cy.values.begin(), cy.values.end(), 0.0f);
  for (int e = 0; e < num_envs; ++e) {
    for (int i = 0; i < num_feet; ++i) {
      for (int j = 0; j < num_feet; ++j) {
        if (j == i) continue;
        // In a settled walk foot 0 sees delta = pi. Foot 1 at (-1, 0) is then rotated to (1, 0),
        // foot 0's own state, so the coupling only pushes outward and no longer turns the foot.
        const float delta = phase_offset(e, i) - phase_offset(e, j);
        const float c = std::cos(delta);
        const float s = std::sin(delta);
        float cxij = c * x(e, j) - s * y(e, j);
        float cyij = s * x(e, j) + c * y(e, j);
        if (norm) {
          // A receiving foot at the origin has ri = 0 and gets no input. Its own terms in the step
          // are zero too, so it stays there until reset, set_x or set_y moves it.
          const float ri = std::sqrt(x(e, i) * x(e, i) + y(e, i) * y(e, i));
          const float rj = std::sqrt(x(e, j) * x(e, j) + y(e, j) * y(e, j));
          // A foot at the origin has no direction to pass on; dividing by its zero radius would
          // turn every other foot of the environment into NaN for good.
          if (rj == 0.0f) {
            cxij = 0.0f;
            cyij = 0.0f;
          } else {
            cxij = cxij / rj * ri;
            cyij = cyij / rj * ri;
          }
        }
        cx(e, i) += cxij;
        cy(e, i) += cyij;
      }
    }
  }
}

std::pair<GaitBatch<float>, GaitBatch<float>> VelmoraGaitGenerator::_coupling(bool norm) const {
  std::pair<GaitBatch<float>, GaitBatch<float>> out;
  coupling_into(norm, out.first, out.second);
  return out;
}

void VelmoraGaitGenerator::_cpg_hopf_oscillator() {
  // Hopf oscillators with coupling, one explicit Euler step:
  //   dx = alpha (mu - r^2) x - omega y + kappa cx,  dy = alpha (mu - r^2) y + omega x + kappa cy
  // then the amplitude factor (while the radius before the step exceeds cycle_r_min) and the
  // projection of a radius above cycle_r_max onto the unit circle.
  const std::size_t n = x.values.size();
  // Radii are taken before the move: both the cubic term and the amplitude gate below refer to the
  // old state.
  for (std::size_t k = 0; k < n; ++k) {
    r_.values[k] = std::sqrt(x.values[k] * x.values[k] + y.values[k] * y.values[k]);
  }
  gamma_into(y, gamma_);
  const auto alpha = static_cast<float>(frequency * rate);
  const auto freq = static_cast<float>(frequency);
  // The offsets move first, so the coupling on the next line already uses this step's values. That
  // coupling must be complete for all feet before the loop writes x and y, or foot 1 would follow
  // foot 0's new state.
  _phase_change();
  coupling_into(true, cx_, cy_);
  const auto step_dt = static_cast<float>(dt);
  const auto r_min = static_cast<float>(cycle_r_min);
  const auto r_max = static_cast<float>(cycle_r_max);
  // Settled walk at 1.25 Hz, dt = 0.02 s, foot at (1, 0): the cubic term is 0, omega is 1.25 *
  // 6.90 = 8.63 and the coupling gives 4 in x. The move yields (1.08, 0.173), the factor 2.65
  // scales it to radius 2.9, and the projection returns (0.988, 0.158).
  for (std::size_t k = 0; k < n; ++k) {
    const float xk = x.values[k];
    const float yk = y.values[k];
    const float r = r_.values[k];
    const float omega = freq * gamma_.values[k];
    const float mu = cycle_r.values[k] * cycle_r.values[k];
    const float kappa = coupling_change_rate.values[k];
    const float dx = alpha * (mu - r * r) * xk - omega * yk + kappa * cx_.values[k];
    const float dy = alpha * (mu - r * r) * yk + omega * xk + kappa * cy_.values[k];
    float nx = xk + dx * step_dt;
    float ny = yk + dy * step_dt;
    // At or below cycle_r_min the factor is skipped, so the stand pattern's shrinking stops there
    // instead of driving the state on toward zero, and a foot leaving stand first grows by the
    // cubic term and the coupling alone.
    if (r > r_min) {
      nx = nx * amplitude_change_rate.values[k];
      ny = ny * amplitude_change_rate.values[k];
    }
    const float r2 = std::sqrt(nx * nx + ny * ny);
    // Dividing by the radius gives length 1, which equals the limit because cycle_r_max is 1.0.
    // Direction, and so phase, is kept.
    if (r2 > r_max) {
      nx = nx / r2;
      ny = ny / r2;
    }
    x.values[k] = nx;
    y.values[k] = ny;
  }
}

//---- outputs ---------------------------------------------------------------------------------

GaitBatch<float> VelmoraGaitGenerator::get_x(EnvIds env_ids) const { return select(x, env_ids); }
GaitBatch<float> VelmoraGaitGenerator::get_y(EnvIds env_ids) const { return select(y, env_ids); }
GaitBatch<float> VelmoraGaitGenerator::get_phase_offset(EnvIds env_ids) const {
  return select(phase_offset, env_ids);
}
GaitBatch<float> VelmoraGaitGenerator::get_foot_height_max(EnvIds env_ids) const {
  return select(foot_height_target, env_ids);
}

void VelmoraGaitGenerator::gated_into(const GaitBatch<float>& field, EnvIds env_ids,
                                      GaitBatch<float>& out) const {
  check(env_ids);
  out.resize(static_cast<int>(rows_of(env_ids)), num_feet);
  const auto r_min = static_cast<float>(cycle_r_min);
  for (int i = 0; i < out.rows; ++i) {
    const int row = row_at(env_ids, i);
    for (int f = 0; f < num_feet; ++f) {
      const float r = std::sqrt(x(row, f) * x(row, f) + y(row, f) * y(row, f));
      // The comparison is strict, as in the step. A radius of 0.0009 reads as 0, while one of 0.3
      // passes the raw coordinate through, not rescaled to the unit circle.
      out(i, f) = r > r_min ? field(row, f) : 0.0f;
    }
  }
}

void VelmoraGaitGenerator::get_x_norm(EnvIds env_ids, GaitBatch<float>& out) const {
  gated_into(x, env_ids, out);
}
void VelmoraGaitGenerator::get_y_norm(EnvIds env_ids, GaitBatch<float>& out) const {
  gated_into(y, env_ids, out);
}
GaitBatch<float> VelmoraGaitGenerator::get_x_norm(EnvIds env_ids) const {
  GaitBatch<float> out;
  gated_into(x, env_ids, out);
  return out;
}
GaitBatch<float> VelmoraGaitGenerator::get_y_norm(EnvIds env_ids) const {
  GaitBatch<float> out;
  gated_into(y, env_ids, out);
  return out;
}

GaitBatch<float> VelmoraGaitGenerator::get_phase_rad(EnvIds env_ids) const {
  // The selection supplies the shape and the index check; its values are all overwritten below.
  GaitBatch<float> out = select(x, env_ids);
  for (int i = 0; i < out.rows; ++i) {
    const int row = row_at(env_ids, i);
    for (int f = 0; f < num_feet; ++f) {
      const float phi = std::atan2(y(row, f), x(row, f));
      // A tiny negative angle such as -1e-9 rounds to 2 pi itself when shifted, so the top of the
      // range can occur and get_phase_norm can return 1. A state at the origin reads phase 0.
      out(i, f) = phi < 0.0f ? phi + kTwoPiF : phi;
    }
  }
  return out;
}

GaitBatch<float> VelmoraGaitGenerator::get_phase_norm(EnvIds env_ids) const {
  GaitBatch<float> out = get_phase_rad(env_ids);
  for (auto& v : out.values) v = v / kTwoPiF;
  return out;
}

GaitBatch<float> VelmoraGaitGenerator::get_phase_base(EnvIds env_ids) const {
  GaitBatch<float> out = get_phase_rad(env_ids);
  for (int i = 0; i < out.rows; ++i) {
    for (int f = 1; f < num_feet; ++f) out(i, f) = out(i, 0);
  }
  return out;
}

GaitBatch<float> VelmoraGaitGenerator::get_foot_height(EnvIds env_ids, int type) {
  check(env_ids);
  // Every environment's heights are computed and stored, whatever env_ids selects.
  const auto r_min = static_cast<float>(cycle_r_min);
  const auto span = static_cast<float>(cycle_r_max - cycle_r_min);
  GaitBatch<float> phase_norm;
  // Taken for all environments so that index k below addresses the same oscillator in every batch.
  if (type == FOOT_HEIGHT_TYPE_MIXED) phase_norm = get_phase_norm();
  foot_height.resize(num_envs, num_feet);
  for (std::size_t k = 0; k < y.values.size(); ++k) {
    const float yk = y.values[k];
    // With the default radii, y = 0.5 gives 0.499 / 0.999 = 0.4995; the smooth law with a 0.06 m
    // target then yields 0.2495 * 0.06 = 0.015 m.
    const float raw = (yk <= r_min ? 0.0f : yk - r_min) / span;  // no upper clamp
    const float target = foot_height_target.values[k];
    float h = 0.0f;
    if (type == FOOT_HEIGHT_TYPE_SMOOTH) {
      h = raw * raw * target;
    } else if (type == FOOT_HEIGHT_TYPE_MIXED) {
      // Linear at the start of the cycle, squared by the end of the swing share; the clip keeps
      // the swing share away from 0.
      const float c = std::clamp(contact_ratio.values[k], 0.01f, 0.99f);
      // With contact 0.65 the swing share is 0.35. Phase 0.175 gives progress 0.5 and exponent
      // 1.5: y = 0.891 becomes 0.841, or 0.050 m for a 0.06 m target. From phase 0.35 on the
      // exponent is 2.
      const float p = phase_norm.values[k];
      const float progress = p < 1.0f - c ? p / (1.0f - c) : 1.0f;
      h = std::pow(raw, 1.0f + (2.0f - 1.0f) * progress) * target;
    } else {
      h = raw * target;  // LINEAR, and any unknown type
    }
    foot_height.values[k] = h;
  }
  return select(foot_height, env_ids);
}

GaitBatch<float> VelmoraGaitGenerator::get_foot_height_norm(EnvIds env_ids, int type) {
  check(env_ids);
  // The returned selection is dropped; the call is made for the full batch it stores, whose layout
  // matches foot_height_target. Rows are picked only after the division.
  get_foot_height(all_envs, type);
  GaitBatch<float> norm = foot_height;
  for (std::size_t k = 0; k < norm.values.size(); ++k) {
    norm.values[k] = norm.values[k] / foot_height_target.values[k];
  }
  return select(norm, env_ids);
}

GaitBatch<std::int64_t> VelmoraGaitGenerator::get_foot_contact(EnvIds env_ids) {
  check(env_ids);
  const auto r_min = static_cast<float>(cycle_r_min);
  GaitBatch<std::int64_t> all;
  all.resize(num_envs, num_feet);
  // Only y counts, so a foot whose radius has shrunk to cycle_r_min or less reads as contact at
  // any phase, and so does phase 0, where y = 0.
  for (std::size_t k = 0; k < y.values.size(); ++k) all.values[k] = y.values[k] <= r_min ? 1 : 0;
  foot_contact = all;
  GaitBatch<std::int64_t> out;
  out.resize(static_cast<int>(rows_of(env_ids)), num_feet);
  for (int i = 0; i < out.rows; ++i) {
    for (int f = 0; f < num_feet; ++f) out(i, f) = all(row_at(env_ids, i), f);
  }
  return out;
}

GaitBatch<float> VelmoraGaitGenerator::get_swing_middle(EnvIds env_ids, int type) {
  check(env_ids);
  // Always the smooth law; NaN heights (a zero target) fail the test and read 0.
  GaitBatch<float> h = get_foot_height_norm();
  for (auto& v : h.values) {
    // The upper half of the height is stretched to 0 .. 1: 0.75 becomes 0.5, and 0.125 with the
    // cube of the ACCURATE type.
    v = (v > 0.5f ? v - 0.5f : 0.0f) * 2.0f;
    if (type == SWING_MIDDLE_TYPE_ACCURATE) v = v * v * v;
  }
  return select(h, env_ids);
}

}  // namespace velmora_qvx::algorithm
