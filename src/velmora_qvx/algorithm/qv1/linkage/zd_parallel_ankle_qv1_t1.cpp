#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t1.hpp"

#include "velmora_qvx/algorithm/qv1/linkage/linkage_conventions.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/linkage_fitted_weights.hpp"

namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t1 {
namespace {

// Both network methods are the same network on the one T1 set; forward tells the legs apart
// by which actuator it feeds first.
constexpr NetworkMember kNetwork{
    .input_min = {-1.1522, -1.1526},
    .input_gain = {1.11738085926588, 1.11752445981661},
    .output_bias = fitted::kAnkleT1.output_bias,
    .output_scaling = conventions::kAnkleT1T2Output,
};

// Each crank end sits 11.75 mm above its pivot and 48.6 mm towards -x, so every rod hangs
// straight down at zero; the right leg trades the rods' heights with the left one.
constexpr AnkleVariant kAnkleT1{
    .left =
        {
            .geometry =
                {
                    .initial_ra1 = {0.0, 13.5, 260.0},
                    .initial_ra2 = {0.0, -13.5, 205.0},
                    .initial_rb1 = {-48.6, 13.5, 271.75},
                    .initial_rb2 = {-48.6, -13.5, 216.75},
                    .initial_rc1 = {-48.6, 13.5, 11.75},
                    .initial_rc2 = {-48.6, -13.5, 11.75},
                    .length_bar1 = 50.0,
                    .length_bar2 = 50.0,
                    .length_rod1 = 260.0,
                    .length_rod2 = 205.0,
                    .initial_offset = 13.592,
                },
            .weights = &fitted::kAnkleT1.weights,
            .convention = conventions::kAnkleLeft,
        },
    .right =
        {
            .geometry =
                {
                    .initial_ra1 = {0.0, 13.5, 205.0},
                    .initial_ra2 = {0.0, -13.5, 260.0},
                    .initial_rb1 = {-48.6, 13.5, 216.75},
                    .initial_rb2 = {-48.6, -13.5, 271.75},
                    .initial_rc1 = {-48.6, 13.5, 11.75},
                    .initial_rc2 = {-48.6, -13.5, 11.75},
                    .length_bar1 = 50.0,
                    .length_bar2 = 50.0,
                    .length_rod1 = 205.0,
                    .length_rod2 = 260.0,
                    .initial_offset = 13.592,
                },
            .weights = &fitted::kAnkleT1.weights,
            .convention = conventions::kAnkleRight,
        },
    .networks = {kNetwork, kNetwork},
    .weights_without_side = &fitted::kAnkleT1.weights,
};

}  // namespace

ParallelAnkle::ParallelAnkle(std::string_view type) : AnkleLinkage(kAnkleT1, type) {}

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t1
