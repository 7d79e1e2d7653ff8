// Inside the network module only: the pieces its table (torch_backend.cpp) hands out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmora_core/nn/network_module.hpp"

namespace velmora_core::nn::detail {

// These signatures name only standard types and the module's own interfaces, so a source that
// includes this header needs no network library header for them.
void torch_one_inference_thread();
void torch_set_threads(int intra_op, int inter_op);
// Takes two lists of hidden sizes, one for the actor and one for the critic, so the two can differ
// in depth and width; the caller owns the result.
std::unique_ptr<NetworkImpl> torch_actor_critic(int num_actor_obs, int num_critic_obs,
                                                int num_actions,
                                                const std::vector<int>& actor_hidden_dims,
                                                const std::vector<int>& critic_hidden_dims);
std::unique_ptr<NetworkImpl> torch_encoder(int num_encoder_obs, int num_encoder_out,
                                           const std::vector<int>& encoder_hidden_dims);
// The caller's choice between the as-loaded and evaluation modes arrives here as a plain bool.
std::unique_ptr<ScriptNetworkImpl> torch_load_script(const std::filesystem::path& file,
                                                     std::int64_t inputs, std::int64_t outputs,
                                                     bool evaluation);
std::unique_ptr<CheckpointImpl> torch_open_checkpoint(const std::filesystem::path& file);
void torch_save_script(const std::filesystem::path& file, const std::string& forward_body);

}  // namespace velmora_core::nn::detail
