// The gait generator: a batched central-pattern generator of coupled Hopf oscillators, one per
// environment (a robot, or a copy of its state) and foot. The angle of an oscillator's state
// (x, y) is the foot's gait phase; the foot is in stance while y <= cycle_r_min and in swing
// above it. Three patterns (stand, walk, run) set, per environment, the amplitude target, the
// coupling gain, the amplitude factor, the feet's phase offsets, the stance share and the peak
// foot height. The CPG-stack walking policies step it once or twice per policy tick and read the
// gated coordinates into their observations.
//
// Every per-oscillator quantity is a row-major [num_envs, num_feet] batch of single-precision
// floats (row = environment, column = foot), computed with the rounding points of the tensor
// arithmetic the policies were trained against: values in float, plain-number parameters
// rounded to float where they meet a batch, derived rates formed in double.
//
// Environment selection: an operation's `env_ids` is either every environment (the default,
// `all_envs`) or a list of row indices; writes go to those rows, results have one row per index
// in that order. An index outside 0 .. num_envs - 1 is std::out_of_range, before anything is
// written.
//
//   VelmoraGaitGenerator gait({.num_envs = 1, .num_feet = 2, .dt = 0.02, .frequency = 1.25,
//                              .device = "cpu"});
//   gait.set_walk_pattern();
//   gait.step();
//   auto x = gait.get_x_norm();   // [1, 2]
#pragma once

#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace velmora_qvx::algorithm {

// A row-major [rows, cols] batch.
template <class T>
struct GaitBatch {
  int rows = 0;
  int cols = 0;
  std::vector<T> values;

  T& operator()(int row, int col) { return values[static_cast<std::size_t>(row) * cols + col]; }
  const T& operator()(int row, int col) const {
    return values[static_cast<std::size_t>(row) * cols + col];
  }
  void resize(int r, int c) {
    rows = r;
    cols = c;
    values.resize(static_cast<std::size_t>(r) * c);
  }
};

// Environment indices; absent means every environment.
using EnvIds = std::optional<std::span<const std::int64_t>>;
inline constexpr EnvIds all_envs{};

// A row value: one number for every foot of every addressed row, one value per foot for every
// addressed row (num_feet entries), or one row per addressed row (rows x num_feet entries).
class RowValue {
 public:
  RowValue(float value) : scalar_(value) {}                        // NOLINT: a number is one
  RowValue(std::span<const float> values) : values_(values) {}     // NOLINT
  RowValue(const std::vector<float>& values) : values_(values) {}  // NOLINT
  // Entry (addressed row i, foot f); std::invalid_argument for a length that is neither.
  float at(std::size_t i, int f, std::size_t rows, int feet) const;

 private:
  std::optional<float> scalar_;
  std::span<const float> values_;
};

struct GaitGeneratorSettings {
  int num_envs = 1;
  int num_feet = 2;  // the patterns hold two feet: anything else is refused
  // Phase offsets (rad) for phase_offset_target, broadcast to every environment; replaced by
  // the stand pattern before construction ends.
  std::optional<std::vector<float>> phase_offset{};
  double dt = 0.02;                             // s per step
  double frequency = 1.4285714285714286;        // cycles per second (a 0.7 s period)
  std::vector<float> foot_height_target{0.1f};  // m; replaced by the stand pattern as well
  // "cpu", or absent for the first GPU ("cuda:0"), which this build does not have.
  std::optional<std::string> device{};
};

class VelmoraGaitGenerator {
 public:
  //---- class constants ----
  static constexpr int FOOT_HEIGHT_TYPE_LINEAR = 0;
  static constexpr int FOOT_HEIGHT_TYPE_SMOOTH = 1;
  static constexpr int FOOT_HEIGHT_TYPE_MIXED = 2;
  static constexpr double COUPLING_CHANGE_RATE_INCREASE_BASE = 4.0;
  static constexpr double COUPLING_CHANGE_RATE_DECREASE_BASE = 2.0;
  static constexpr double AMPLITUDE_CHANGE_RATE_INCREASE_BASE = 1.05;
  static constexpr double AMPLITUDE_CHANGE_RATE_DECREASE_BASE = 0.995;
  static constexpr int SWING_MIDDLE_TYPE_LINEAR = 0;
  static constexpr int SWING_MIDDLE_TYPE_ACCURATE = 1;

  // Velmora Gait Generator. Builds the state (every oscillator at phase 0 on the unit circle)
  // and ends with the stand pattern for every environment. std::invalid_argument for a
  // num_envs below 1, a num_feet other than 2, a period or frequency that is not positive and
  // finite, or a phase offset or foot height that does not broadcast to the feet; a device
  // other than "cpu" is std::runtime_error.
  explicit VelmoraGaitGenerator(const GaitGeneratorSettings& settings);

  //---- scalars ----
  int num_envs;
  int num_feet;
  std::string device;
  double dt;
  double frequency;
  double cycle_r_max = 1.0;
  double cycle_r_min = 0.001;
  double rate = 10.0;
  double phase_offset_change_rate;
  double coupling_change_rate_increase = COUPLING_CHANGE_RATE_INCREASE_BASE;
  double coupling_change_rate_decrease = COUPLING_CHANGE_RATE_DECREASE_BASE;
  double amplitude_change_rate_increase;
  double amplitude_change_rate_decrease;
  double b = 1000.0;

  //---- per oscillator ----
  GaitBatch<float> x, y;
  GaitBatch<float> cycle_r;
  GaitBatch<float> phase_offset;         // the offsets the coupling uses, rad
  GaitBatch<float> phase_offset_target;  // what phase_offset moves toward, rad
  GaitBatch<float> coupling_change_rate;
  GaitBatch<float> amplitude_change_rate;
  GaitBatch<float> contact_ratio;
  GaitBatch<float> foot_height_target;  // m

  //---- pattern tables, one entry per foot ----
  std::vector<float> phase_offset_stand{0.0f, 0.0f};
  std::vector<float> phase_offset_walk{0.0f, -static_cast<float>(std::numbers::pi)};
  std::vector<float> phase_offset_run{0.0f, -static_cast<float>(std::numbers::pi)};
  std::vector<float> foot_height_stand{0.06f, 0.06f};
  std::vector<float> foot_height_walk{0.06f, 0.06f};
  std::vector<float> foot_height_run{0.1f, 0.1f};

  //---- last results ----
  // Every environment's foot heights of the latest get_foot_height (also through
  // get_foot_height_norm and get_swing_middle); empty (0 rows) before the first.
  GaitBatch<float> foot_height;
  // Every environment's contact flags of the latest get_foot_contact; absent before the first.
  std::optional<GaitBatch<std::int64_t>> foot_contact;

  //---- state ----
  // Puts the oscillators of the environments back on the unit circle: phase 0, or with
  // `randomize` one uniform phase in [0, 2 pi) per environment, the same for all its feet.
  // Nothing else changes.
  void reset(EnvIds env_ids = all_envs, bool randomize = false);
  // Advances every oscillator by dt. Called every policy tick: no allocation, no I/O.
  void step();

  //---- parameters ----
  // Replace the whole attribute; x and y need num_envs x num_feet values
  // (std::invalid_argument otherwise).
  void set_x(std::span<const float> values);
  void set_y(std::span<const float> values);
  void set_rate(double value) { rate = value; }
  void set_frequency(double value) { frequency = value; }
  // Row setters: write the addressed rows; an absent value writes the default (cycle_r,
  // coupling_change_rate, amplitude_change_rate: 1; phase offset and foot height: 0; contact
  // ratio: 0.5). set_phase_offset writes phase_offset_target only, set_foot_height
  // foot_height_target. Values are stored unchanged (no clipping or wrapping).
  void set_cycle_r(EnvIds env_ids = all_envs, std::optional<RowValue> value = {});
  void set_coupling_change_rate(EnvIds env_ids = all_envs, std::optional<RowValue> value = {});
  void set_amplitude_change_rate(EnvIds env_ids = all_envs, std::optional<RowValue> value = {});
  void set_phase_offset(EnvIds env_ids = all_envs, std::optional<RowValue> value = {});
  void set_contact_ratio(EnvIds env_ids = all_envs, std::optional<RowValue> value = {});
  void set_foot_height(EnvIds env_ids = all_envs, std::optional<RowValue> value = {});
  // Patterns (all six row parameters of the addressed rows, read from the attributes each time):
  //   stand  radius cycle_r_min, decrease gain and factor, stand offsets, contact 0.5, stand
  //   heights walk   radius cycle_r_max, increase gain and factor, walk offsets, contact 0.65, walk
  //   heights run    radius cycle_r_max, increase gain and factor, run offsets, contact 0.45, run
  //   heights
  // Called every policy tick: no allocation, no I/O.
  void set_stand_pattern(EnvIds env_ids = all_envs);
  void set_walk_pattern(EnvIds env_ids = all_envs);
  void set_run_pattern(EnvIds env_ids = all_envs);

  //---- outputs: [n, num_feet] for n addressed environments ----
  GaitBatch<float> get_x(EnvIds env_ids = all_envs) const;
  GaitBatch<float> get_y(EnvIds env_ids = all_envs) const;
  // The coordinate, or 0 where the radius is at or below cycle_r_min (not divided by it).
  GaitBatch<float> get_x_norm(EnvIds env_ids = all_envs) const;
  GaitBatch<float> get_y_norm(EnvIds env_ids = all_envs) const;
  // The same into `out`, reusing its storage: called every policy tick, no allocation once
  // `out` has its size.
  void get_x_norm(EnvIds env_ids, GaitBatch<float>& out) const;
  void get_y_norm(EnvIds env_ids, GaitBatch<float>& out) const;
  // Phase in [0, 2 pi] (no radius gate), the same / 2 pi, and foot 0's phase in every column.
  GaitBatch<float> get_phase_rad(EnvIds env_ids = all_envs) const;
  GaitBatch<float> get_phase_norm(EnvIds env_ids = all_envs) const;
  GaitBatch<float> get_phase_base(EnvIds env_ids = all_envs) const;
  GaitBatch<float> get_phase_offset(EnvIds env_ids = all_envs) const;
  GaitBatch<float> get_foot_height_max(EnvIds env_ids = all_envs) const;
  // Desired foot height (m): (y - min) / (max - min) above the dead band, 0 at or below it, to
  // the power 1 (LINEAR, or any unknown type), 2 (SMOOTH) or 1 .. 2 over the swing share
  // (MIXED), times foot_height_target. Stores every environment's heights in foot_height.
  GaitBatch<float> get_foot_height(EnvIds env_ids = all_envs, int type = FOOT_HEIGHT_TYPE_SMOOTH);
  // The height of that law / foot_height_target (NaN where the target is 0); stores
  // foot_height.
  GaitBatch<float> get_foot_height_norm(EnvIds env_ids = all_envs,
                                        int type = FOOT_HEIGHT_TYPE_SMOOTH);
  // 1 in stance (y <= cycle_r_min), 0 in swing; stores every environment's in foot_contact.
  GaitBatch<std::int64_t> get_foot_contact(EnvIds env_ids = all_envs);
  // 0 up to half the smooth normalised height, 1 at its peak, to the power 1 (LINEAR, or any
  // unknown type) or 3 (ACCURATE); stores the smooth heights in foot_height.
  GaitBatch<float> get_swing_middle(EnvIds env_ids = all_envs, int type = SWING_MIDDLE_TYPE_LINEAR);

  // Internal steps, public for tests: the phase speed of each oscillator at `y` (one per
  // oscillator); the offset smoothing; the coupling input (with `norm`, scaled to the receiving
  // foot's radius).
  GaitBatch<float> _gamma(const GaitBatch<float>& y_values) const;
  void _phase_change();
  std::pair<GaitBatch<float>, GaitBatch<float>> _coupling(bool norm = true) const;

  // Seeds the random phases of reset(randomize = true).
  void seed(std::uint64_t value) { random_.seed(value); }

 private:
  void _cpg_hopf_oscillator();
  void coupling_into(bool norm, GaitBatch<float>& cx, GaitBatch<float>& cy) const;
  void gamma_into(const GaitBatch<float>& y_values, GaitBatch<float>& out) const;
  void check(EnvIds env_ids) const;
  std::size_t rows_of(EnvIds env_ids) const;
  int row_at(EnvIds env_ids, std::size_t i) const;
  void write_rows(GaitBatch<float>& field, EnvIds env_ids, const std::optional<RowValue>& value,
                  float fallback);
  GaitBatch<float> select(const GaitBatch<float>& field, EnvIds env_ids) const;
  void gated_into(const GaitBatch<float>& field, EnvIds env_ids, GaitBatch<float>& out) const;
  void apply_pattern(EnvIds env_ids, double radius, double gain, double factor,
                     const std::vector<float>& offsets, float contact,
                     const std::vector<float>& heights);

  std::mt19937_64 random_{std::random_device{}()};
  // Step scratch, sized at construction.
  GaitBatch<float> r_, gamma_, cx_, cy_;
};

// The walkers' name for it.
using GaitGenerator = VelmoraGaitGenerator;

}  // namespace velmora_qvx::algorithm
