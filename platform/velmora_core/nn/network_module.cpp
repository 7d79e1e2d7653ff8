// The policy-network classes outside the network module: they open it on first use and reach
// the network library only through its table. Nothing here includes or links the library.
#include "velmora_core/nn/network_module.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "velmora_core/nn/checkpoint.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_core/nn/script_network.hpp"

#ifndef VELMORA_CORE_NN_MODULE
#error "VELMORA_CORE_NN_MODULE must name the network module's file"
#endif

namespace velmora_core::nn {

namespace detail {

// A local static is built on first use, so the path is ready even when another static object's
// constructor asks for it.
const std::filesystem::path& module_file() {
  static const std::filesystem::path file(VELMORA_CORE_NN_MODULE);
  return file;
}

namespace {

// Outcome of the single attempt to open the module: either `backend` is set and `error` is empty,
// or `backend` is null and `error` says why.
struct Opened {
  const Backend* backend = nullptr;
  std::string error;
};

// Thread settings asked for before the module is open wait here, and go to it as it opens.
struct ThreadSettings {
  // Guards both fields below. `open` stays null until the module's table has been obtained.
  std::mutex mutex;
  const Backend* open = nullptr;
  std::optional<std::pair<int, int>> wanted;  // intra-op, inter-op
};
ThreadSettings& thread_settings() {
  static ThreadSettings settings;
  return settings;
}

// Loads the module, finds its entry point, obtains the function table and applies waiting thread
// settings, in that order. Load failures are returned and not thrown, so that backend() can keep
// the result and repeat the message.
Opened open_module() {
  const auto& file = module_file();
  const auto fail = [&](const std::string& why) {
    return Opened{nullptr, fmt::format("the policy network module {} cannot be loaded: {}",
                                       file.string(), why)};
  };
  // Global, as when the program linked the library: the BLAS it brings is looked up by name.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    // dlerror() may return null, and a std::string must not be built from a null pointer.
    const char* reason = ::dlerror();
    return fail(reason != nullptr ? reason : "unknown reason");
  }
  // Kept open for the life of the process: its networks may live until the end.
  const auto entry = reinterpret_cast<BackendEntry>(::dlsym(handle, kBackendEntryName));
  if (entry == nullptr) return fail(fmt::format("it has no entry point {}", kBackendEntryName));
  // The program passes the interface value it was compiled with, and a null table means the module
  // refused it. This comes before any use of the table, whose layout both sides must agree on.
  const Backend* table = entry(kBackendInterface);
  if (table == nullptr) return fail("it was built from other sources than this program");
  auto& threads = thread_settings();
  // Publishing the table and applying the waiting settings happen under one lock. A concurrent
  // set_inference_threads() either stores its values first and has them applied here, or finds
  // `open` set and applies them itself, so no request is lost.
  std::lock_guard lock(threads.mutex);
  threads.open = table;
  if (threads.wanted) table->set_threads(threads.wanted->first, threads.wanted->second);
  return Opened{table, {}};
}

}  // namespace

const Backend& backend() {
  // The static is initialised once even when several threads arrive together; the others wait for
  // it. A failed load is remembered too: later calls throw the same text without trying again.
  static const Opened opened = open_module();
  if (opened.backend == nullptr) throw std::runtime_error(opened.error);
  return *opened.backend;
}

}  // namespace detail

// Opens the module if needed and throws when that fails, unlike set_inference_threads(), which
// only records its values until then.
void use_one_inference_thread() { detail::backend().use_one_inference_thread(); }

void set_inference_threads(int intra_op, int inter_op) {
  auto& threads = detail::thread_settings();
  // Do not call backend() while holding this lock: open_module() takes the same mutex, so a first
  // opening from here would deadlock.
  std::lock_guard lock(threads.mutex);
  // A later request replaces an earlier one. Calling with (4, 1) and then (2, 1) before the module
  // opens passes on only (2, 1).
  threads.wanted = {intra_op, inter_op};
  if (threads.open) threads.open->set_threads(intra_op, inter_op);
}

// ActorCriticMLP and Encoder

ActorCriticMLP::ActorCriticMLP(int num_actor_obs, int num_critic_obs, int num_actions,
                               std::vector<int> actor_hidden_dims,
                               std::vector<int> critic_hidden_dims)
    : impl_(detail::backend().actor_critic(num_actor_obs, num_critic_obs, num_actions,
                                           actor_hidden_dims, critic_hidden_dims)) {}
ActorCriticMLP::~ActorCriticMLP() = default;
ActorCriticMLP::ActorCriticMLP(ActorCriticMLP&&) noexcept = default;
ActorCriticMLP& ActorCriticMLP::operator=(ActorCriticMLP&&) noexcept = default;

// The network works through impl_, which a move hands to the new object. A moved-from network may
// be destroyed or assigned to, but its other methods would dereference null.
void ActorCriticMLP::load_state_dict(const StateDict& parameters) {
  impl_->load_state_dict(parameters);
}
void ActorCriticMLP::forward(std::span<const float> observations, std::span<float> actions) {
  impl_->forward(observations, actions);
}
std::vector<std::string> ActorCriticMLP::parameter_names() const {
  return impl_->parameter_names();
}
int ActorCriticMLP::num_actor_obs() const { return impl_->inputs(); }
int ActorCriticMLP::num_actions() const { return impl_->outputs(); }

Encoder::Encoder(int num_encoder_obs, int num_encoder_out, std::vector<int> encoder_hidden_dims)
    : impl_(detail::backend().encoder(num_encoder_obs, num_encoder_out, encoder_hidden_dims)) {}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

void Encoder::load_state_dict(const StateDict& parameters) { impl_->load_state_dict(parameters); }
void Encoder::forward(std::span<const float> observations, std::span<float> outputs) {
  impl_->forward(observations, outputs);
}
std::vector<std::string> Encoder::parameter_names() const { return impl_->parameter_names(); }
int Encoder::num_encoder_obs() const { return impl_->inputs(); }
int Encoder::num_encoder_out() const { return impl_->outputs(); }

// Checkpoint

Checkpoint::Checkpoint(std::filesystem::path file) : file_(std::move(file)) {
  // A missing file is told without opening the module.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_, ec)) {
    throw CheckpointError(fmt::format("Checkpoint {}: no such file", file_.string()));
  }
  // Reading and parsing happen inside the module during this call, so a bad file is reported at
  // construction and not at the first load().
  impl_ = detail::backend().open_checkpoint(file_);
}
// Defaulted here because the header only declares CheckpointImpl, and unique_ptr needs the
// complete type to delete it.
Checkpoint::~Checkpoint() = default;
Checkpoint::Checkpoint(Checkpoint&&) noexcept = default;
Checkpoint& Checkpoint::operator=(Checkpoint&&) noexcept = default;

std::vector<std::string> Checkpoint::entries() const { return impl_->entries(); }
bool Checkpoint::contains(const std::string& entry) const { return impl_->contains(entry); }
// Passes the implementation behind the network, so checkpoint and network meet inside the module
// and no tensor crosses into this file. Neither object may be moved-from.
void Checkpoint::load(const std::string& entry, ActorCriticMLP& network) const {
  impl_->load(entry, *network.impl_);
}
void Checkpoint::load(const std::string& entry, Encoder& network) const {
  impl_->load(entry, *network.impl_);
}

// ScriptNetwork

ScriptNetwork::ScriptNetwork(std::unique_ptr<detail::ScriptNetworkImpl> impl, std::int64_t inputs,
                             std::int64_t outputs)
    : impl_(std::move(impl)), inputs_(inputs), outputs_(outputs) {}
ScriptNetwork::~ScriptNetwork() = default;
ScriptNetwork::ScriptNetwork(ScriptNetwork&&) noexcept = default;
ScriptNetwork& ScriptNetwork::operator=(ScriptNetwork&&) noexcept = default;
bool ScriptNetwork::runs_as_rows() const { return impl_->runs_as_rows(); }

ScriptNetwork ScriptNetwork::load(const std::filesystem::path& file, std::int64_t inputs,
                                  std::int64_t outputs, Mode mode) {
  // A missing file is told without opening the module.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw std::runtime_error(fmt::format("{}: no such file", file.string()));
  }
  // The sizes go to the module for loading and are also kept in the returned object, where
  // forward() checks its spans against them.
  return ScriptNetwork(
      detail::backend().load_script(file, inputs, outputs, mode == Mode::evaluation), inputs,
      outputs);
}

ScriptNetwork ScriptNetwork::load_any_width(const std::filesystem::path& file,
                                            std::int64_t probe_inputs, std::int64_t outputs) {
  // Loads with the default mode at the probe width and then lifts the exact input check. The
  // number of outputs stays fixed.
  auto network = load(file, probe_inputs, outputs);
  network.any_width_ = true;
  return network;
}

void save_script_network(const std::filesystem::path& file, const std::string& forward_body) {
  detail::backend().save_script(file, forward_body);
}

bool ScriptNetwork::forward(std::span<float> input, std::span<float> output, std::string& error) {
  const auto width = static_cast<std::int64_t>(input.size());
  // Sizes are checked before the spans reach the module. Loaded for 80 inputs, a network refuses
  // 120 values; loaded by load_any_width() with a probe of 80, it lets 120 through and refuses
  // only an empty input. A mismatch is reported through `error` and false, not by an exception.
  if ((any_width_ ? width < 1 : width != inputs_) ||
      static_cast<std::int64_t>(output.size()) != outputs_) {
    error = fmt::format("a pass takes {} values to {}, got {} to {}", inputs_, outputs_,
                        input.size(), output.size());
    return false;
  }
  return impl_->forward(input, output, error);
}

}  // namespace velmora_core::nn
