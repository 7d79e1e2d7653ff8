#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t2.hpp"

#include "velmora_qvx/algorithm/qv1/linkage/linkage_conventions.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/linkage_fitted_weights.hpp"

namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t2 {
namespace {

// Each crank end sits 10.68 mm above its pivot and 53.95 mm towards -x (54.997 mm at 11.1976
// degrees, stored as 55 and 11.2); the right leg trades the rods' heights with the left one.
constexpr AnkleVariant kAnkleT2{
    .left =
        {
            .geometry =
                {
                    .initial_ra1 = {0.0, 25.0, 260.0},
                    .initial_ra2 = {0.0, -25.0, 205.0},
                    .initial_rb1 = {-53.95, 25.0, 270.68},
                    .initial_rb2 = {-53.95, -25.0, 215.68},
                    .initial_rc1 = {-53.95, 25.0, 10.68},
                    .initial_rc2 = {-53.95, -25.0, 10.68},
                    .length_bar1 = 55.0,
                    .length_bar2 = 55.0,
                    .length_rod1 = 260.0,
                    .length_rod2 = 205.0,
                    .initial_offset = 11.2,
                },
            .weights = &fitted::kAnkleT2Left.weights,
            .convention = conventions::kAnkleLeft,
        },
    .right =
        {
            .geometry =
                {
                    .initial_ra1 = {0.0, 25.0, 205.0},
                    .initial_ra2 = {0.0, -25.0, 260.0},
                    .initial_rb1 = {-53.95, 25.0, 215.68},
                    .initial_rb2 = {-53.95, -25.0, 270.68},
                    .initial_rc1 = {-53.95, 25.0, 10.68},
                    .initial_rc2 = {-53.95, -25.0, 10.68},
                    .length_bar1 = 55.0,
                    .length_bar2 = 55.0,
                    .length_rod1 = 205.0,
                    .length_rod2 = 260.0,
                    .initial_offset = 11.2,
                },
            .weights = &fitted::kAnkleT2Right.weights,
            .convention = conventions::kAnkleRight,
        },
    // Each network method carries its own input scaling and the output biases fitted with its
    // leg's weight set; it evaluates whatever weights the solver holds.
    .networks = {{
        {
            .input_min = {-1.2256, -1.2261},
            .input_gain = {1.0158007811508, 1.01606397138764},
            .output_bias = fitted::kAnkleT2Left.output_bias,
            .output_scaling = conventions::kAnkleT1T2Output,
        },
        {
            .input_min = {-1.2258, -1.2259},
            .input_gain = {1.01620852598953, 1.01565634251994},
            .output_bias = fitted::kAnkleT2Right.output_bias,
            .output_scaling = conventions::kAnkleT1T2Output,
        },
    }},
    .weights_without_side = nullptr,
};

}  // namespace

ParallelAnkle::ParallelAnkle(std::string_view type) : AnkleLinkage(kAnkleT2, type) {}

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t2
