// Fits the forward networks of the linkages whose weight sets are not built in (the T1 ankle,
// the T2 ankle of each leg and the T2 neck) and writes them as the constant header that the
// solvers compile in:
//
//   linkage_fit --output src/velmora_qvx/algorithm/qv1/linkage/linkage_fitted_weights.hpp
//
// Training poses cover each linkage's working range on a fine grid; the closed-form inverse
// turns every pose into the two crank angles that the network has to map back to it. The
// network's input and output scaling are the solvers' own (they fix the working ranges); the
// fit chooses the 100 weights and the two output biases.
//
// Each set starts from Nguyen-Widrow weights (hidden units spread over the scaled input square)
// and is fitted by Levenberg-Marquardt steps, first on the squared error over a 2-degree grid,
// then on the acceptance grid with Lawson's reweighting, which moves the fit towards the
// smallest largest error. The Jacobian of the errors comes from autograd, one copy of the
// parameters per sample. Every candidate is scored exactly as the solvers evaluate it. A set
// must reach its accuracy (largest round-trip error on the acceptance grid) and map zero crank
// angles to within 1e-4 rad of zero; nothing is written otherwise.
//
// Deterministic: fixed seeds, one torch thread, double precision throughout. Every restart of
// every set runs on a thread of its own (sets x restarts threads; the committed sets took
// about five minutes on 8 cores) and results are collected in a fixed order.
#include <ATen/CPUGeneratorImpl.h>
#include <torch/types.h>
// After the tensor types: it does not include them itself.
#include <torch/csrc/autograd/autograd.h>
#include <torch/linalg.h>
#include <torch/utils.h>

#include <Eigen/Core>

#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t1.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t2.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_head_qv1_t2.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velmora_qvx::algorithm::qv1;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kZeroToleranceRad = 1e-4;
constexpr int64_t kHidden = 20;
constexpr int64_t kParameters = kHidden * 2 + kHidden + 2 * kHidden + 2;  // 102

const auto kDouble = torch::TensorOptions().dtype(torch::kFloat64);

// One linkage side whose poses a weight set must map: its working range (degrees) and the
// accuracy demanded on the acceptance grid.
struct PoseRange {
  std::string name;
  const ParallelLinkage* linkage;
  double inner_min_deg, inner_max_deg;  // roll
  double outer_min_deg, outer_max_deg;  // pitch
  double acceptance_step_deg;
  double tolerance_deg;
};

struct FitTask {
  std::string identifier;  // name of the constant in the generated header
  NetworkMember member;    // the scaling the weights are fitted under (output_bias unused)
  std::vector<PoseRange> ranges;
};

struct Samples {
  torch::Tensor inputs;   // N x 2 crank angles, rad
  torch::Tensor targets;  // N x 2 (inner, outer), rad
  double tolerance_deg;
};

Samples sample_grid(const PoseRange& range, double step_deg) {
  std::vector<double> inputs;
  std::vector<double> targets;
  for (double outer = range.outer_min_deg; outer <= range.outer_max_deg + 1e-9; outer += step_deg) {
    for (double inner = range.inner_min_deg; inner <= range.inner_max_deg + 1e-9;
         inner += step_deg) {
      const auto crank = range.linkage->crank_angles(inner * kDeg, outer * kDeg);
      inputs.insert(inputs.end(), {crank[0], crank[1]});
      targets.insert(targets.end(), {inner * kDeg, outer * kDeg});
    }
  }
  const auto n = static_cast<int64_t>(inputs.size() / 2);
  return {torch::from_blob(inputs.data(), {n, 2}, kDouble).clone(),
          torch::from_blob(targets.data(), {n, 2}, kDouble).clone(), range.tolerance_deg};
}

// The network's parameters as one vector: hidden weights (unit j, input i at 2j + i), hidden
// biases, output weights (output k, unit j at 20k + j), output biases.
struct Network {
  torch::Tensor theta;  // 102

  torch::Tensor w1() const { return theta.slice(0, 0, 40).view({kHidden, 2}); }
  torch::Tensor b1() const { return theta.slice(0, 40, 60); }
  torch::Tensor w2() const { return theta.slice(0, 60, 100).view({2, kHidden}); }
  torch::Tensor b2() const { return theta.slice(0, 100, 102); }
};

struct Scaling {
  torch::Tensor x_min, x_gain, gain, offset;
};

Scaling scaling_of(const NetworkMember& m) {
  return {torch::tensor({m.input_min[0], m.input_min[1]}, kDouble),
          torch::tensor({m.input_gain[0], m.input_gain[1]}, kDouble),
          torch::tensor(
              {m.output_scaling.gain_base, m.output_scaling.gain_step + m.output_scaling.gain_base},
              kDouble),
          torch::tensor({m.output_scaling.offset_base,
                         m.output_scaling.offset_step + m.output_scaling.offset_base},
                        kDouble)};
}

// Network output in radians, N x 2, with the member's fixed scaling.
torch::Tensor evaluate(const Network& net, const Scaling& s, const torch::Tensor& x) {
  const auto d = (x - s.x_min) * s.x_gain - 1.0;
  const auto h = torch::tanh(torch::addmm(net.b1(), d, net.w1().t()));
  const auto y = torch::addmm(net.b2(), h, net.w2().t());
  return (y + 1.0) / s.gain + s.offset;
}

// Errors in degrees (N x 2) and their derivatives with respect to theta (2N x 102, the rows of
// output 0 first). Every sample gets its own copy of the parameters, so one backward pass per
// output yields all the rows of that output.
std::pair<torch::Tensor, torch::Tensor> errors_and_jacobian(const Network& net, const Scaling& s,
                                                            const Samples& samples) {
  const int64_t n = samples.inputs.size(0);
  auto copies = net.theta.detach().expand({n, kParameters}).clone().set_requires_grad(true);
  const auto w1 = copies.slice(1, 0, 40).view({n, kHidden, 2});
  const auto b1 = copies.slice(1, 40, 60);
  const auto w2 = copies.slice(1, 60, 100).view({n, 2, kHidden});
  const auto b2 = copies.slice(1, 100, 102);
  const auto d = (samples.inputs - s.x_min) * s.x_gain - 1.0;
  const auto h = torch::tanh((w1 * d.unsqueeze(1)).sum(2) + b1);
  const auto y = (w2 * h.unsqueeze(1)).sum(2) + b2;
  const auto error = ((y + 1.0) / s.gain + s.offset - samples.targets) / kDeg;
  std::vector<torch::Tensor> rows;
  for (int64_t k = 0; k < 2; ++k) {
    rows.push_back(torch::autograd::grad({error.select(1, k).sum()}, {copies},
                                         /*grad_outputs=*/{}, /*retain_graph=*/k == 0)[0]);
  }
  return {error.detach(), torch::cat(rows, 0)};
}

// Per-sample weights of the weighted least-squares steps: each set weighs the same whatever
// its size, and errors count relative to their set's tolerance.
std::vector<torch::Tensor> uniform_weights(const std::vector<Samples>& sets) {
  std::vector<torch::Tensor> weights;
  for (const auto& set : sets) {
    const auto n = set.inputs.size(0);
    weights.push_back(torch::full(
        {n}, 1.0 / (static_cast<double>(n) * set.tolerance_deg * set.tolerance_deg), kDouble));
  }
  return weights;
}

// Lawson's update towards the smallest largest error: every weight grows with its sample's
// error relative to its tolerance (damped by the square root), then all are rescaled to keep
// their sum. Repeated with least-squares steps in between, the weight gathers on the samples
// that bound the largest error.
void lean_on_largest_errors(std::vector<torch::Tensor>& weights, const Network& net,
                            const Scaling& s, const std::vector<Samples>& sets) {
  double before = 0.0;
  double after = 0.0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto relative =
        (evaluate(net, s, sets[i].inputs) - sets[i].targets).div(kDeg).pow(2).sum(1).sqrt() /
        sets[i].tolerance_deg;
    before += weights[i].sum().item<double>();
    weights[i] = weights[i] * relative.clamp_min(1e-6).sqrt();
    after += weights[i].sum().item<double>();
  }
  for (auto& w : weights) w.mul_(before / after);
}

double weighted_cost(const Network& net, const Scaling& s, const std::vector<Samples>& sets,
                     const std::vector<torch::Tensor>& weights) {
  double cost = 0.0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto e = (evaluate(net, s, sets[i].inputs) - sets[i].targets) / kDeg;
    cost += (e.pow(2).sum(1) * weights[i]).sum().item<double>();
  }
  return cost;
}

// Levenberg-Marquardt on the weighted squared errors, weights held fixed.
void levenberg_marquardt(Network& net, const Scaling& s, const std::vector<Samples>& sets,
                         const std::vector<torch::Tensor>& weights, int iterations) {
  double lambda = 1e-3;
  double cost = weighted_cost(net, s, sets, weights);
  for (int it = 0; it < iterations; ++it) {
    // The normal equations go through Eigen: its blocked product is many times faster than
    // the reference BLAS that libtorch calls here, and this product is nearly all the work.
    Eigen::MatrixXd normal_matrix = Eigen::MatrixXd::Zero(kParameters, kParameters);
    Eigen::VectorXd gradient_vector = Eigen::VectorXd::Zero(kParameters);
    for (std::size_t i = 0; i < sets.size(); ++i) {
      auto [error, jacobian] = errors_and_jacobian(net, s, sets[i]);
      const auto root_w = weights[i].sqrt().repeat({2});  // rows of output 0, then output 1
      const auto r = (error.t().reshape({-1}) * root_w).contiguous();
      const auto j = (jacobian * root_w.unsqueeze(1)).contiguous();
      using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
      const Eigen::Map<const RowMajor> jm(j.data_ptr<double>(), j.size(0), kParameters);
      const Eigen::Map<const Eigen::VectorXd> rm(r.data_ptr<double>(), r.size(0));
      normal_matrix.selfadjointView<Eigen::Lower>().rankUpdate(jm.transpose());
      gradient_vector.noalias() += jm.transpose() * rm;
    }
    normal_matrix.triangularView<Eigen::StrictlyUpper>() = normal_matrix.transpose();
    const auto normal = torch::from_blob(normal_matrix.data(), {kParameters, kParameters}, kDouble);
    const auto gradient = torch::from_blob(gradient_vector.data(), {kParameters}, kDouble);
    bool improved = false;
    for (int attempt = 0; attempt < 12 && !improved; ++attempt) {
      const auto damped = normal + lambda * torch::diag(normal.diagonal().clamp_min(1e-12));
      const auto step = torch::linalg::solve(damped, -gradient.unsqueeze(1), true).squeeze(1);
      Network trial{net.theta + step};
      const double trial_cost = weighted_cost(trial, s, sets, weights);
      if (std::isfinite(trial_cost) && trial_cost < cost) {
        net = trial;
        cost = trial_cost;
        lambda = std::max(lambda / 3.0, 1e-12);
        improved = true;
      } else {
        lambda *= 4.0;
      }
    }
    if (!improved) break;
  }
}

struct Score {
  double worst_relative = 1e300;  // largest error / tolerance over all ranges
  std::vector<double> max_deg, median_deg;
  double zero_rad = 1e300;
};

FittedWeights fitted_weights(const Network& net) {
  FittedWeights out{};
  const auto t = net.theta.contiguous();
  const double* p = t.data_ptr<double>();
  for (int j = 0; j < kHidden; ++j) {
    out.weights.b_a[j] = p[2 * j];
    out.weights.b_a[kHidden + j] = p[2 * j + 1];
    out.weights.a[j] = p[40 + j];
    out.weights.c_a[2 * j] = p[60 + j];
    out.weights.c_a[2 * j + 1] = p[80 + j];
  }
  out.output_bias = {p[100], p[101]};
  return out;
}

// Scores a candidate exactly as the solvers will evaluate it.
Score score(const FitTask& task, const FittedWeights& fitted) {
  NetworkMember member = task.member;
  member.output_bias = fitted.output_bias;
  Score s;
  s.worst_relative = 0.0;
  for (const auto& range : task.ranges) {
    std::vector<double> errors;
    for (double outer = range.outer_min_deg; outer <= range.outer_max_deg + 1e-9;
         outer += range.acceptance_step_deg) {
      for (double inner = range.inner_min_deg; inner <= range.inner_max_deg + 1e-9;
           inner += range.acceptance_step_deg) {
        const auto crank = range.linkage->crank_angles(inner * kDeg, outer * kDeg);
        const auto pose = evaluate_fk_network(member, fitted.weights, crank[0], crank[1]);
        // Roll and pitch are each held to the accuracy.
        errors.push_back(
            std::max(std::abs(pose[0] / kDeg - inner), std::abs(pose[1] / kDeg - outer)));
      }
    }
    std::sort(errors.begin(), errors.end());
    s.max_deg.push_back(errors.back());
    s.median_deg.push_back(errors[errors.size() / 2]);
    s.worst_relative = std::max(s.worst_relative, errors.back() / range.tolerance_deg);
  }
  const auto zero = evaluate_fk_network(member, fitted.weights, 0.0, 0.0);
  s.zero_rad = std::max(std::abs(zero[0]), std::abs(zero[1]));
  return s;
}

bool acceptable(const Score& s) {
  return s.worst_relative <= 1.0 && s.zero_rad <= kZeroToleranceRad;
}

bool better(const Score& a, const Score& b) {
  if (acceptable(a) != acceptable(b)) return acceptable(a);
  return a.worst_relative < b.worst_relative;
}

// Nguyen-Widrow start: each hidden unit's weight vector has length 0.7 * sqrt(20) in a random
// direction and its bias lies in the same range, so the units' transitions spread over the
// scaled input square instead of clustering.
Network initial_network(uint64_t seed) {
  // Each set draws from its own generator: the sets are fitted on parallel threads.
  auto generator = at::detail::createCPUGenerator(seed);
  const double beta = 0.7 * std::sqrt(static_cast<double>(kHidden));
  auto directions = torch::randn({kHidden, 2}, generator, kDouble);
  directions = directions / directions.norm(2, {1}, true) * beta;
  const auto biases = (torch::rand({kHidden}, generator, kDouble) * 2.0 - 1.0) * beta;
  const auto output_weights = torch::randn({2 * kHidden}, generator, kDouble) * 0.1;
  return {
      torch::cat({directions.reshape({-1}), biases, output_weights, torch::zeros({2}, kDouble)})};
}

struct FitResult {
  FittedWeights fitted;
  std::string accuracy;  // one comment line per pose range
};

FitResult fit(const FitTask& task, int restarts) {
  const Scaling s = scaling_of(task.member);
  std::vector<Samples> coarse;
  std::vector<Samples> fine;
  for (const auto& range : task.ranges) {
    coarse.push_back(sample_grid(range, 2.0));
    fine.push_back(sample_grid(range, range.acceptance_step_deg));
  }
  // Zero crank angles must give a pose within 1e-4 rad of zero. Left to the squared error the
  // fit lands well inside that; the minimax steps keep it there with a margin.
  fine.push_back({torch::zeros({1, 2}, kDouble), torch::zeros({1, 2}, kDouble),
                  0.5 * kZeroToleranceRad / kDeg});

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  struct Candidate {
    FittedWeights fitted{};
    Score score;
  };
  // One restart: a squared-error fit from its own seed, then minimax rounds; it keeps the best
  // set it has seen. Restarts share nothing, so they run side by side.
  auto run_restart = [&](int restart) {
    Candidate best;
    auto consider = [&](const Network& net, const char* stage) {
      Candidate now{fitted_weights(net), {}};
      now.score = score(task, now.fitted);
      std::fprintf(stderr, "%s restart %d %s: largest/tolerance %.3f, zero %.1e (%.0f s)\n",
                   task.identifier.c_str(), restart, stage, now.score.worst_relative,
                   now.score.zero_rad, elapsed());
      if (better(now.score, best.score)) best = now;
    };
    Network net = initial_network(1000 + static_cast<uint64_t>(restart));
    const auto coarse_weights = uniform_weights(coarse);
    for (int round = 0; round < 8; ++round) {
      levenberg_marquardt(net, s, coarse, coarse_weights, 250);
    }
    consider(net, "squared error");
    auto weights = uniform_weights(fine);
    for (int round = 1; round <= 30; ++round) {
      lean_on_largest_errors(weights, net, s, fine);
      levenberg_marquardt(net, s, fine, weights, 4);
      if (round % 5 == 0) {
        char stage[32];
        std::snprintf(stage, sizeof stage, "minimax round %d", round);
        consider(net, stage);
      }
    }
    return best;
  };
  std::vector<std::future<Candidate>> running;
  for (int restart = 0; restart < restarts; ++restart) {
    running.push_back(std::async(std::launch::async, run_restart, restart));
  }
  // Collected in restart order, so ties and the result do not depend on timing.
  FittedWeights best{};
  Score best_score;
  for (auto& result : running) {
    const Candidate candidate = result.get();
    if (better(candidate.score, best_score)) {
      best = candidate.fitted;
      best_score = candidate.score;
    }
  }
  std::string accuracy;
  for (std::size_t i = 0; i < task.ranges.size(); ++i) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "// %s: largest round-trip error %.4f deg (demanded %.3f), median %.5f deg\n",
                  task.ranges[i].name.c_str(), best_score.max_deg[i], task.ranges[i].tolerance_deg,
                  best_score.median_deg[i]);
    accuracy += line;
  }
  char line[96];
  std::snprintf(line, sizeof line, "// zero crank angles give a pose within %.1e rad of zero\n",
                best_score.zero_rad);
  accuracy += line;
  std::fprintf(stderr, "%s\n%s", task.identifier.c_str(), accuracy.c_str());
  if (!acceptable(best_score)) {
    throw std::runtime_error(task.identifier + " did not reach its accuracy");
  }
  return {best, accuracy};
}

std::string array_text(const double* values, std::size_t count) {
  std::ostringstream out;
  out.precision(17);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out << (i % 4 == 0 ? ",\n                   " : ", ");
    out << values[i];
  }
  return out.str();
}

std::string header_text(const std::vector<std::pair<std::string, FitResult>>& sets) {
  std::ostringstream out;
  out << "// Generated by tools/linkage_fit; regenerate with\n"
         "//   linkage_fit --output "
         "src/velmora_qvx/algorithm/qv1/linkage/linkage_fitted_weights.hpp\n"
         "// Forward-network weight sets fitted to the closed-form inverse over each linkage's\n"
         "// working range, each with the output biases fitted with it.\n"
         "#pragma once\n\n"
         "#include \"velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp\"\n\n"
         "namespace velmora_qvx::algorithm::qv1::fitted {\n"
         "\n// clang-format off\n";
  for (const auto& [name, result] : sets) {
    const FittedWeights& set = result.fitted;
    out << "\n"
        << result.accuracy << "inline constexpr FittedWeights " << name << "{\n"
        << "    .weights =\n        {\n"
        << "            .b_a = {" << array_text(set.weights.b_a.data(), 40) << "},\n"
        << "            .c_a = {" << array_text(set.weights.c_a.data(), 40) << "},\n"
        << "            .a = {" << array_text(set.weights.a.data(), 20) << "},\n"
        << "        },\n"
        << "    .output_bias = {" << array_text(set.output_bias.data(), 2) << "},\n"
        << "};\n";
  }
  out << "\n// clang-format on\n\n}  // namespace velmora_qvx::algorithm::qv1::fitted\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  int restarts = 4;  // the committed sets were fitted with 4
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "--restarts" && i + 1 < argc) {
      restarts = std::stoi(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only.push_back(argv[++i]);
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: linkage_fit [--output header] [--restarts n] [--only identifier]...\n"
                   "Fits the linkage forward networks; --output writes every set as a header.\n";
      return 0;
    } else {
      std::cerr << "linkage_fit: unexpected argument " << arg << "\n"
                << "usage: linkage_fit [--output header] [--restarts n] \n"
                   "                   [--only identifier]...  (--only is for trials: it cannot\n"
                   "                   be combined with --output, which writes every set)\n";
      return 2;
    }
  }
  if (!output.empty() && !only.empty()) {
    std::cerr << "linkage_fit: --output writes every set; leave out --only\n";
    return 2;
  }
  torch::set_num_threads(1);

  const zd_parallel_ankle_qv1_t1::ParallelAnkle t1_left("left"), t1_right("right");
  const zd_parallel_ankle_qv1_t2::ParallelAnkle t2_left("left"), t2_right("right");
  const zd_parallel_head_qv1_t2::ParallelHead neck;

  // Accuracy demanded of each set: the largest round-trip error on the acceptance grid. The
  // T1 set serves both legs; the right leg reads it with its two crank angles in the mirrored
  // roles, which no single network matches exactly, so it is allowed more.
  const std::vector<FitTask> tasks = {
      {"kAnkleT1",
       t1_left.linkage().networks()[0],
       {{"T1 left", &t1_left.linkage(), -25, 25, -60, 30, 0.5, 0.023},
        {"T1 right", &t1_right.linkage(), -25, 25, -60, 30, 0.5, 0.135}}},
      {"kAnkleT2Left",
       t2_left.linkage().networks()[0],
       {{"T2 left", &t2_left.linkage(), -25, 25, -60, 30, 0.5, 0.019}}},
      {"kAnkleT2Right",
       t2_right.linkage().networks()[1],
       {{"T2 right", &t2_right.linkage(), -25, 25, -60, 30, 0.5, 0.043}}},
      {"kNeckT2",
       neck.linkage().networks()[0],
       {{"neck", &neck.linkage(), -30, 30, -50, 50, 1.0, 0.042}}},
  };

  // The sets are independent: fit them side by side and collect them in
  // a fixed order so the output does not depend on which finishes first.
  std::vector<std::pair<std::string, std::future<FitResult>>> running;
  for (const auto& task : tasks) {
    if (!only.empty() && std::find(only.begin(), only.end(), task.identifier) == only.end()) {
      continue;
    }
    running.emplace_back(task.identifier, std::async(std::launch::async, [&task, restarts] {
                           return fit(task, restarts);
                         }));
  }
  std::vector<std::pair<std::string, FitResult>> results;
  bool failed = false;
  for (auto& [identifier, result] : running) {
    try {
      results.emplace_back(identifier, result.get());
    } catch (const std::exception& e) {
      std::cerr << "linkage_fit: " << e.what() << "\n";
      failed = true;
    }
  }
  if (failed) return 1;
  if (!output.empty()) {
    std::ofstream(output) << header_text(results);
    std::cerr << "wrote " << output << "\n";
  }
  return 0;
}
