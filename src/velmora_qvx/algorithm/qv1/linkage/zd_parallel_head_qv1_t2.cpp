#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_head_qv1_t2.hpp"

#include "velmora_qvx/algorithm/qv1/linkage/linkage_conventions.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/linkage_fitted_weights.hpp"

namespace velmora_qvx::algorithm::qv1::zd_parallel_head_qv1_t2 {
namespace {

// Each crank points 15 mm along -x and each rod hangs 44 mm straight down at zero, so a pure
// pitch turns both cranks by exactly the pitch angle.
constexpr NeckVariant kNeckT2{
    .geometry =
        {
            .initial_ra1 = {0.0, 9.5, 44.0},
            .initial_ra2 = {0.0, -9.5, 44.0},
            .initial_rb1 = {-15.0, 9.5, 44.0},
            .initial_rb2 = {-15.0, -9.5, 44.0},
            .initial_rc1 = {-15.0, 9.5, 0.0},
            .initial_rc2 = {-15.0, -9.5, 0.0},
            .length_bar1 = 15.0,
            .length_bar2 = 15.0,
            .length_rod1 = 44.0,
            .length_rod2 = 44.0,
            .initial_offset = 0.0,
        },
    .weights = &fitted::kNeckT2.weights,
    .network =
        {
            .input_min = {-1.3516, -1.3523},
            .input_gain = {0.753068755177348, 0.752587017873942},
            .output_bias = fitted::kNeckT2.output_bias,
            .output_scaling = {1.90985485103132, -0.7639331862363301, -0.5236,
                               -0.34906000000000004},
        },
    .convention = conventions::kNeck,
};

}  // namespace

ParallelHead::ParallelHead() : NeckLinkage(kNeckT2) {}

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_head_qv1_t2
