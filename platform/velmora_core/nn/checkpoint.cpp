// The checkpoint reader inside the network module (network_module.hpp).
#include "velmora_core/nn/checkpoint.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <torch/csrc/jit/serialization/pickle.h>

#include "velmora_core/nn/network_module.hpp"
#include "velmora_core/nn/torch_backend.hpp"

namespace velmora_core::nn {

namespace {

// The library's message without its backtrace, on one line.
std::string reason(const std::exception& e) {
  // The what() of a c10::Error carries a C++ backtrace, so that type is asked for its shorter
  // text; other exceptions give what() as it is.
  const auto* c10_error = dynamic_cast<const c10::Error*>(&e);
  std::string text = c10_error ? c10_error->what_without_backtrace() : e.what();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// What the reader says of the two encodings of the Python library's save it does not build:
// an ordered dictionary (read as none) and a list of one item.
std::string python_hint(const std::exception& e) {
  const std::string text = reason(e);
  // These are matched against the library's own wording. If that wording changes, only the hint is
  // lost: the caller still reports the failure with its reason.
  if (text.find("Expected GenericDict but got None") != std::string::npos ||
      text.find("Unknown opcode for unpickling at 0x61") != std::string::npos) {
    return " (an ordered dictionary or a one-item list of the Python library, which this reader "
           "does not build: save plain dictionaries)";
  }
  return {};
}

}  // namespace

namespace {

// Parses the whole file in the constructor and answers later calls from root_, so the file is not
// read again and may change or vanish afterwards.
class CheckpointFile final : public detail::CheckpointImpl {
 public:
  explicit CheckpointFile(std::filesystem::path file) : file_(std::move(file)) {
    const auto fail = [&](const std::string& why) {
      return CheckpointError(fmt::format("Checkpoint {}: {}", file_.string(), why));
    };
    // With an error_code the filesystem calls report failure by value, so the caller gets a
    // CheckpointError naming the file, not a filesystem_error. A directory also ends as "no such
    // file".
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file_, ec)) throw fail("no such file");
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec) throw fail("cannot be read");
    // Tested before the bytes are read into memory. The limit is 256 << 20 = 268435456 bytes, and
    // a file of exactly that size still passes.
    if (size > kMaxCheckpointBytes) {
      throw fail(fmt::format("{} bytes, more than the {} a policy checkpoint may have", size,
                             kMaxCheckpointBytes));
    }
    std::ifstream in(file_, std::ios::binary);
    if (!in) throw fail("cannot be opened");
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (in.bad()) throw fail("cannot be read");
    c10::IValue root;
    try {
      // The restricted reader: tensors and containers only; any other global is an error.
      root = torch::jit::pickle_load(bytes);
    } catch (const std::exception& e) {
      throw fail(fmt::format("not a weights-only checkpoint: {}{}", reason(e), python_hint(e)));
    }
    // The type is checked first because toGenericDict() on another kind of value raises the
    // library's own error, which would not name the file.
    if (!root.isGenericDict()) {
      throw fail(fmt::format("holds {}, not a dictionary", root.tagKind()));
    }
    root_ = root.toGenericDict();
  }

  std::vector<std::string> entries() const override {
    std::vector<std::string> out;
    for (const auto& item : root_) {
      // A key that is not a string is listed by its kind, so that one odd key does not make the
      // listing fail, nor the error text in state_dict() that uses it.
      out.push_back(item.key().isString() ? item.key().toStringRef() : item.key().tagKind());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bool contains(const std::string& entry) const override {
    return root_.find(entry) != root_.end();
  }

  StateDict state_dict(const std::string& entry) const override {
    const auto it = root_.find(entry);
    if (it == root_.end()) {
      throw CheckpointError(fmt::format("Checkpoint {}: no entry \"{}\" (entries: {})",
                                        file_.string(), entry, fmt::join(entries(), ", ")));
    }
    if (!it->value().isGenericDict()) {
      throw CheckpointError(fmt::format("Checkpoint {}: entry \"{}\" holds {}, not a dictionary",
                                        file_.string(), entry, it->value().tagKind()));
    }
    StateDict out;
    for (const auto& item : it->value().toGenericDict()) {
      // One unsuitable item refuses the whole entry, and the part of `out` already filled is
      // dropped with the exception. An integer stored under "epoch", for example, is reported as
      // holding Int under "epoch".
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

  void load(const std::string& entry, detail::NetworkImpl& network) const override {
    // Kept outside the try block: its errors already name the file and entry. Below, only
    // std::invalid_argument is taken to mean a misfit and reworded; other exceptions pass through
    // unchanged.
    const auto parameters = state_dict(entry);
    try {
      network.load_state_dict(parameters);
    } catch (const std::invalid_argument& e) {
      throw CheckpointError(fmt::format("Checkpoint {}: entry \"{}\" does not fit {}",
                                        file_.string(), entry, e.what()));
    }
  }

 private:
  std::filesystem::path file_;
  // A generic dictionary has to be given its key and value types when made, so this empty one
  // holds the place until the constructor has parsed the file.
  c10::impl::GenericDict root_{c10::StringType::get(), c10::AnyType::get()};
};

}  // namespace

namespace detail {

std::unique_ptr<CheckpointImpl> torch_open_checkpoint(const std::filesystem::path& file) {
  return std::make_unique<CheckpointFile>(file);
}

}  // namespace detail

// Defined here, apart from the other Checkpoint methods in network_module.cpp, because the result
// holds the library's tensors and that file stays free of the library.
StateDict Checkpoint::state_dict(const std::string& entry) const {
  return impl_->state_dict(entry);
}

// Builds a reader for this one call, so the whole file is parsed again each time. It does not go
// through backend().
StateDict read_state_dict(const std::filesystem::path& file, const std::string& entry) {
  return CheckpointFile(file).state_dict(entry);
}

}  // namespace velmora_core::nn
