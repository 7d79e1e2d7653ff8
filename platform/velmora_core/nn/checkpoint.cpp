#include "velmora_core/nn/checkpoint.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <torch/serialize.h>
#include <torch/torch.h>

namespace velmora_core::nn {

namespace {

// The library's message without its backtrace, on one line.
std::string reason(const std::exception& e) {
  const auto* c10_error = dynamic_cast<const c10::Error*>(&e);
  std::string text = c10_error ? c10_error->what_without_backtrace() : e.what();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// What the reader says of the two encodings of the Python library's save it does not build:
// an ordered dictionary (read as none) and a list of one item.
std::string python_hint(const std::exception& e) {
  const std::string text = reason(e);
  if (text.find("Expected GenericDict but got None") != std::string::npos ||
      text.find("Unknown opcode for unpickling at 0x61") != std::string::npos) {
    return " (an ordered dictionary or a one-item list of the Python library, which this reader "
           "does not build: save plain dictionaries)";
  }
  return {};
}

}  // namespace

struct Checkpoint::Impl {
  c10::impl::GenericDict root{c10::StringType::get(), c10::AnyType::get()};
};

Checkpoint::Checkpoint(std::filesystem::path file)
    : file_(std::move(file)), impl_(std::make_unique<Impl>()) {
  const auto fail = [&](const std::string& why) {
    return CheckpointError(fmt::format("Checkpoint {}: {}", file_.string(), why));
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_, ec)) throw fail("no such file");
  const auto size = std::filesystem::file_size(file_, ec);
  if (ec) throw fail("cannot be read");
  if (size > kMaxCheckpointBytes) {
    throw fail(fmt::format("{} bytes, more than the {} a policy checkpoint may have", size,
                           kMaxCheckpointBytes));
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in) throw fail("cannot be opened");
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (in.bad()) throw fail("cannot be read");
  torch::IValue root;
  try {
    // The restricted reader: tensors and containers only; any other global is an error.
    root = torch::pickle_load(bytes);
  } catch (const std::exception& e) {
    throw fail(fmt::format("not a weights-only checkpoint: {}{}", reason(e), python_hint(e)));
  }
  if (!root.isGenericDict()) {
    throw fail(fmt::format("holds {}, not a dictionary", root.tagKind()));
  }
  impl_->root = root.toGenericDict();
}

Checkpoint::~Checkpoint() = default;
Checkpoint::Checkpoint(Checkpoint&&) noexcept = default;
Checkpoint& Checkpoint::operator=(Checkpoint&&) noexcept = default;

std::vector<std::string> Checkpoint::entries() const {
  std::vector<std::string> out;
  for (const auto& item : impl_->root) {
    out.push_back(item.key().isString() ? item.key().toStringRef() : item.key().tagKind());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Checkpoint::contains(const std::string& entry) const {
  return impl_->root.find(entry) != impl_->root.end();
}

StateDict Checkpoint::state_dict(const std::string& entry) const {
  const auto it = impl_->root.find(entry);
  if (it == impl_->root.end()) {
    throw CheckpointError(fmt::format("Checkpoint {}: no entry \"{}\" (entries: {})",
                                      file_.string(), entry, fmt::join(entries(), ", ")));
  }
  if (!it->value().isGenericDict()) {
    throw CheckpointError(fmt::format("Checkpoint {}: entry \"{}\" holds {}, not a dictionary",
                                      file_.string(), entry, it->value().tagKind()));
  }
  StateDict out;
  for (const auto& item : it->value().toGenericDict()) {
    if (!item.key().isString() || !item.value().isTensor()) {
      throw CheckpointError(
          fmt::format("Checkpoint {}: entry \"{}\" holds {} under {}, not named tensors",
                      file_.string(), entry, item.value().tagKind(),
                      item.key().isString() ? fmt::format("\"{}\"", item.key().toStringRef())
                                            : item.key().tagKind()));
    }
    out[item.key().toStringRef()] = item.value().toTensor();
  }
  return out;
}

namespace {

template <class Network>
void load_into(const Checkpoint& checkpoint, const std::string& entry, Network& network) {
  const auto parameters = checkpoint.state_dict(entry);
  try {
    network.load_state_dict(parameters);
  } catch (const std::invalid_argument& e) {
    throw CheckpointError(fmt::format("Checkpoint {}: entry \"{}\" does not fit {}",
                                      checkpoint.file().string(), entry, e.what()));
  }
}

}  // namespace

void Checkpoint::load(const std::string& entry, ActorCriticMLP& network) const {
  load_into(*this, entry, network);
}

void Checkpoint::load(const std::string& entry, Encoder& network) const {
  load_into(*this, entry, network);
}

StateDict read_state_dict(const std::filesystem::path& file, const std::string& entry) {
  return Checkpoint(file).state_dict(entry);
}

}  // namespace velmora_core::nn
