// The network module's entry point: its table of the network library's functions.
#include "velmora_core/nn/torch_backend.hpp"

namespace velmora_core::nn::detail {

namespace {

// Holds no state: each override hands its arguments unchanged to the matching torch_ function and
// passes the result back, so one const instance can serve all callers. The functions that build,
// load or open something return a unique_ptr, which leaves the object with the caller.
class TorchBackend final : public Backend {
 public:
  void use_one_inference_thread() const override { torch_one_inference_thread(); }
  void set_threads(int intra_op, int inter_op) const override {
    torch_set_threads(intra_op, inter_op);
  }
  std::unique_ptr<NetworkImpl> actor_critic(
      int num_actor_obs, int num_critic_obs, int num_actions,
      const std::vector<int>& actor_hidden_dims,
      const std::vector<int>& critic_hidden_dims) const override {
    return torch_actor_critic(num_actor_obs, num_critic_obs, num_actions, actor_hidden_dims,
                              critic_hidden_dims);
  }
  std::unique_ptr<NetworkImpl> encoder(int num_encoder_obs, int num_encoder_out,
                                       const std::vector<int>& encoder_hidden_dims) const override {
    return torch_encoder(num_encoder_obs, num_encoder_out, encoder_hidden_dims);
  }
  std::unique_ptr<ScriptNetworkImpl> load_script(const std::filesystem::path& file,
                                                 std::int64_t inputs, std::int64_t outputs,
                                                 bool evaluation) const override {
    return torch_load_script(file, inputs, outputs, evaluation);
  }
  std::unique_ptr<CheckpointImpl> open_checkpoint(
      const std::filesystem::path& file) const override {
    return torch_open_checkpoint(file);
  }
  void save_script(const std::filesystem::path& file,
                   const std::string& forward_body) const override {
    torch_save_script(file, forward_body);
  }
};

}  // namespace

}  // namespace velmora_core::nn::detail

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain name. The caller
// passes the interface number it was built for and has to check for null before using the table.
extern "C" const velmora_core::nn::detail::Backend* velmora_core_nn_backend(int interface) {
  // Built on the first call and kept for the life of the process; callers borrow the pointer and
  // must not delete it.
  static const velmora_core::nn::detail::TorchBackend table;
  return interface == velmora_core::nn::detail::kBackendInterface ? &table : nullptr;
}
