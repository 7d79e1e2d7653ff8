/*
 * Computes joint torques from learned actuator models, or from the PD law when neither network
 * mode is on. The constructor picks the mode from the settings, loads its TorchScript files and
 * allocates a zeroed input tensor. torques() then writes the newest position error and velocity
 * into that tensor in place, runs the networks and copies their results into the caller's vector.
 * History and recurrent state live between calls, so results depend on the calls made before.
 */
#include "velmora_qvx/webots/qv1/nowhla_actuator_networks.hpp"

#include <stdexcept>

#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <torch/csrc/jit/serialization/import.h>

#include "velmora_qvx/algorithm/nohla_rl_walker.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_qvx::webots::qv1 {

namespace {

constexpr const char* kUnsupported = "actuator network type is not supported";

torch::jit::Module load(const std::filesystem::path& file) {
  try {
    auto module = torch::jit::load(file.string());
    module.eval();
    return module;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot load the actuator network {}: {}", file.string(),
                                         velmora_qvx::base::log_text(e.what())));
  }
}

}  // namespace

struct NowhlaActuatorNetworks::Impl {
  torch::jit::Module single;
  // One entry per group, empty for a PD group, so that an index here matches
  // actuator_networks_types and actuator_match_indexes.
  std::vector<std::optional<torch::jit::Module>> groups;
  at::Tensor input;   // history (joints x S) or recurrent input (joints x 1 x 2)
  at::Tensor hidden;  // 2 x joints x 8 (lstm)
  at::Tensor cell;
};

NowhlaActuatorNetworks::NowhlaActuatorNetworks(const ActuatorNetworkSettings& settings, int joints)
    : use_actuator_network(settings.use_actuator_network),
      actuator_network_type(settings.actuator_network_type),
      use_actuator_networks(settings.use_actuator_networks),
      impl_(std::make_unique<Impl>()),
      joints_(joints),
      group_torque_(Eigen::VectorXd::Zero(joints)) {
  const std::filesystem::path folder = settings.directory.empty()
                                           ? algorithm::default_network_directory() / "actuators"
                                           : settings.directory;
  if (!folder.is_absolute()) {
    throw std::invalid_argument(
        fmt::format("the actuator network folder must be absolute: {}", folder.string()));
  }
  // Group 0 takes joints 0 and 6 and the loop gives the rest to group 4: with 20 joints that is 18
  // indexes. Each joint belongs to one group, so no torque is written twice.
  actuator_match_indexes = {{0, 6}, {}, {}, {}, {}};
  for (int j = 0; j < joints; ++j) {
    if (j != 0 && j != 6) actuator_match_indexes[4].push_back(j);
  }
  actuator_directions.assign(static_cast<std::size_t>(joints), 1.0);

  if (use_actuator_network) {
    const auto file = folder / kSingleActuatorNetworkFile;
    if (actuator_network_type == "lstm") {
      impl_->single = load(file);
      // Joints take the batch dimension with a sequence of one step, so one set of weights serves
      // them all while each keeps its own recurrent state.
      impl_->input = at::zeros({joints, 1, 2}, at::kFloat);
      impl_->hidden = at::zeros({2, joints, 8}, at::kFloat);
      impl_->cell = at::zeros({2, joints, 8}, at::kFloat);
    } else if (actuator_network_type == "mlp") {
      impl_->single = load(file);
      actuator_network_input_size = 16;
      impl_->input = at::zeros({joints, actuator_network_input_size}, at::kFloat);
    } else {
      throw std::invalid_argument(kUnsupported);
    }
    loaded_files.push_back(file);
  }
  if (use_actuator_networks) {
    if (actuator_network_type != "mlp") throw std::invalid_argument(kUnsupported);
    for (std::size_t g = 0; g < actuator_networks_types.size(); ++g) {
      if (actuator_networks_types[g] == "pd") {
        impl_->groups.emplace_back(std::nullopt);
        continue;
      }
      // The file table has four entries, so a network group must have an index below 4; with the
      // default types group 4 is PD and does not reach this line.
      const auto file = folder / kGroupActuatorNetworkFiles[g];
      impl_->groups.emplace_back(load(file));
      loaded_files.push_back(file);
    }
    actuator_network_input_size = 6;
    impl_->input = at::zeros({joints, actuator_network_input_size}, at::kFloat);
  }
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
NowhlaActuatorNetworks::~NowhlaActuatorNetworks() = default;

// Flattens the current input row by row and copies it out, so a later torques() call leaves the
// returned vector unchanged.
std::vector<float> NowhlaActuatorNetworks::network_input() const {
  const auto flat = impl_->input.contiguous().view({-1});
  return {flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel()};
}

namespace {

// Shifts each joint's two histories one column towards the start and writes the newest position
// error and velocity at their ends.
void update_history(at::Tensor& input, const Eigen::VectorXd& target, const Eigen::VectorXd& q,
                    const Eigen::VectorXd& qd) {
  auto a = input.accessor<float, 2>();
  const auto h = a.size(1) / 2;
  for (int64_t j = 0; j < a.size(0); ++j) {
    // Ascending k reads each value before it is overwritten. With h = 3 a row e0 e1 e2 v0 v1 v2
    // becomes e1 e2 e2 v1 v2 v2, and the two writes below replace columns 2 and 5.
    for (int64_t k = 0; k + 1 < h; ++k) {
      a[j][k] = a[j][k + 1];
      a[j][h + k] = a[j][h + k + 1];
    }
    a[j][h - 1] = static_cast<float>(target[j] - q[j]);
    a[j][2 * h - 1] = static_cast<float>(qd[j]);
  }
}

// The network's result as one value per joint.
void take_torques(const at::Tensor& result, int joints, Eigen::VectorXd& out) {
  const auto flat = result.contiguous().view({-1});
  if (flat.numel() != joints) {
    throw std::runtime_error(
        fmt::format("an actuator network returned {} values for {} joints", flat.numel(), joints));
  }
  const float* v = flat.data_ptr<float>();
  for (int j = 0; j < joints; ++j) out[j] = static_cast<double>(v[j]);
}

}  // namespace

// torque must come in with one entry per joint and, in single-network mode, still hold the
// previous call's result on the calls that skip the network.
void NowhlaActuatorNetworks::torques(const Eigen::VectorXd& target, const Eigen::VectorXd& q,
                                     const Eigen::VectorXd& qd,
                                     const velmora_core::webots::PdTables& tables,
                                     Eigen::VectorXd& torque) {
  c10::InferenceMode guard;
  if (use_actuator_network) {
    // With a decimation of 2 the calls counted 0, 2, 4 run the network. The history advances on
    // those calls alone, so its columns lie two calls apart.
    if (actuator_run_count % actuator_run_decimation == 0) {
      if (actuator_network_type == "lstm") {
        auto a = impl_->input.accessor<float, 3>();
        for (int j = 0; j < joints_; ++j) {
          a[j][0][0] = static_cast<float>(target[j] - q[j]);
          a[j][0][1] = static_cast<float>(qd[j]);
        }
        const auto result =
            impl_->single
                .forward({impl_->input, c10::ivalue::Tuple::create({impl_->hidden, impl_->cell})})
                .toTuple();
        take_torques(result->elements().at(0).toTensor(), joints_, torque);
        const auto state = result->elements().at(1).toTuple();
        // copy_ refills the tensors made by the constructor, so the next run continues from this
        // state.
        impl_->hidden.copy_(state->elements().at(0).toTensor());
        impl_->cell.copy_(state->elements().at(1).toTensor());
      } else if (actuator_network_type == "mlp") {
        update_history(impl_->input, target, q, qd);
        take_torques(impl_->single.forward({impl_->input}).toTensor(), joints_, torque);
      } else {
        throw std::invalid_argument(kUnsupported);
      }
      // Applied on running calls alone: the calls between reuse a vector whose sign is already
      // set, and a second factor of -1 would flip it back.
      torque *= actuator_direction;
    }
    // Otherwise the last run's torques (already clipped) are sent again.
    ++actuator_run_count;
    return;
  }
  if (use_actuator_networks) {
    update_history(impl_->input, target, q, qd);
    torque.setZero();
    for (std::size_t g = 0; g < impl_->groups.size(); ++g) {
      const std::string& type = actuator_networks_types[g];
      if (type == "mlp") {
        take_torques(impl_->groups[g]->forward({impl_->input}).toTensor(), joints_, group_torque_);
      } else if (type == "pd") {
        velmora_core::webots::pd_torque(target, q, qd, tables, group_torque_);
      } else {
        throw std::invalid_argument(kUnsupported);
      }
      // group_torque_ is scratch space for this group's result; just the joints matched to the
      // group are taken from it.
      for (int j : actuator_match_indexes[g]) {
        torque[j] = group_torque_[j] * actuator_directions[static_cast<std::size_t>(j)];
      }
    }
    return;
  }
  velmora_core::webots::pd_torque(target, q, qd, tables, torque);
}

}  // namespace velmora_qvx::webots::qv1
