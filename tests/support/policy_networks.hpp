// What policy tests share for networks: parameter sets in the layout of velmora_core/nn
// (networks.hpp) whose outputs are known, and checkpoint files holding them, written the way the
// network library saves (the format velmora_core::nn::Checkpoint reads).
//
//   echo_mlp("actor", 80, {512, 256, 128}, {4, 5, 6})   outputs = inputs 4, 5 and 6
//   constant_mlp("actor", 80, {512, 256, 128}, {0.5, 3.0})  outputs = 0.5 and 3.0 whatever comes in
//   actor_critic(actor, 521, {512, 256, 128}, 20)         + a zero critic and the std
//   write_checkpoint(file, {{"model_state_dict", p}, {"encoder_state_dict", e}})
//
// An echo network passes its picks through the hidden layers offset by +bias, where ELU is the
// identity, and takes the offset off at the end; so it echoes any input above -bias, to about
// 1e-6 for inputs of a few units. Every hidden layer must be at least as wide as the picks.
//
// The parameter sets are built in policy_networks.cpp (library velmora_test_networks): a test
// holding them needs only the tensor class, not the whole of torch's headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "velmora_core/nn/networks.hpp"

namespace velmora_test {

using velmora_core::nn::StateDict;

// Layer k of an MLP in the layout: "<prefix>.<2k>.weight|bias".
std::string layer_name(const std::string& prefix, std::size_t k, const char* what);

// Output k echoes input picks[k] (a negative pick gives 0).
StateDict echo_mlp(const std::string& prefix, int64_t inputs, const std::vector<int64_t>& hidden,
                   const std::vector<int64_t>& picks, float offset = 20.0f);

// Outputs `values` whatever the input.
StateDict constant_mlp(const std::string& prefix, int64_t inputs,
                       const std::vector<int64_t>& hidden, const std::vector<float>& values);

// An ActorCriticMLP parameter set: the given actor ("actor.*"), a zero critic of
// `critic_inputs` -> `critic_hidden` -> 1, and the std of `actions` entries.
StateDict actor_critic(StateDict actor, int64_t critic_inputs,
                       const std::vector<int64_t>& critic_hidden, int64_t actions);

// A checkpoint: a dictionary of the named parameter dictionaries and an iteration count.
void write_checkpoint(const std::filesystem::path& file,
                      const std::map<std::string, StateDict>& entries);

}  // namespace velmora_test
