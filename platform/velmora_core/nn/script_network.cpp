// TorchScript networks inside the network module (network_module.hpp).
#include "velmora_core/nn/script_network.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <ATen/ops/from_blob.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/passes/constant_propagation.h>
#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/serialization/import.h>

#include "velmora_core/nn/dense_mlp.hpp"
#include "velmora_core/nn/network_module.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_core/nn/torch_backend.hpp"

namespace velmora_core::nn {

namespace {

// what() of a c10::Error carries a C++ backtrace, which would bury the reason in a one-line
// message. The returned string is a copy, so it outlives the exception.
std::string error_text(const std::exception& e) {
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) {
    return c10_error->what_without_backtrace();
  }
  return e.what();
}

// Gives texts such as "(1, 12) Float".
std::string shape_text(const at::Tensor& t) {
  std::string s = "(";
  for (int64_t d = 0; d < t.dim(); ++d) s += fmt::format("{}{}", d ? ", " : "", t.size(d));
  return s + ") " + std::string(c10::toString(t.scalar_type()));
}

// What a pass returned, if it is not one (1, outputs) float32 tensor.
std::string misfit(const c10::IValue& result, std::int64_t outputs) {
  // Asked first because toTensor() throws on a tuple or any other non-tensor value. An empty
  // string from this function means the result fits.
  if (!result.isTensor()) return "no tensor";
  const auto& y = result.toTensor();
  if (y.dim() != 2 || y.size(0) != 1 || y.size(1) != outputs || y.scalar_type() != at::kFloat) {
    return shape_text(y);
  }
  return {};
}

// The forward of `module` read as a chain of fully connected layers, each an optional
// activation after it: the graph, with calls inlined and constant branches folded, must take its
// row through nothing but linear / addmm products with tensors of the module and ELU, ReLU or
// tanh, each step consuming the previous one's result. Anything else (slicing, a second input,
// a branch on the data, dropout, a residual sum) gives nothing, and the module's own forward runs.
std::optional<DenseMlp> read_as_mlp(const torch::jit::Module& module) {
  using torch::jit::Node;
  using torch::jit::Value;
  namespace attr_kind = c10::aten;
  // The passes below rewrite the graph in place, so they work on a copy and leave the module's own
  // forward as loaded.
  std::shared_ptr<torch::jit::Graph> graph;
  try {
    graph = module.get_method("forward").graph()->copy();
    // Inlining comes first: calls into submodules have to become plain operators before constants
    // can be folded through them. Dead code goes last, since a leftover unused node would make the
    // loop below give up.
    torch::jit::Inline(*graph);
    torch::jit::ConstantPropagation(graph);
    torch::jit::EliminateDeadCode(graph);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Input 0 is the module itself and input 1 the row; a forward with further arguments cannot be a
  // plain chain.
  if (graph->inputs().size() != 2 || graph->outputs().size() != 1) return std::nullopt;

  std::map<const Value*, c10::IValue> known;  // the module, its submodules and tensors
  // Seeding the map with the module lets the GetAttr nodes resolve step by step, from the module
  // to a submodule to its weight.
  known[graph->inputs()[0]] = module._ivalue();
  // `row` is the value that holds the current layer's result. An accepted step must read it and
  // then replaces it, so a skip connection, which reads an older value, is not accepted.
  const Value* row = graph->inputs()[1];
  std::vector<DenseMlp::Layer> layers;

  const auto tensor_of = [&](const Value* v) -> std::optional<at::Tensor> {
    const auto it = known.find(v);
    if (it != known.end() && it->second.isTensor()) return it->second.toTensor();
    if (const auto c = torch::jit::toIValue(v); c && c->isTensor()) return c->toTensor();
    return std::nullopt;
  };
  // Integers are accepted too, because a scalar argument written as 1 arrives as an int constant.
  const auto number = [](const Value* v) -> std::optional<double> {
    const auto c = torch::jit::toIValue(v);
    if (!c) return std::nullopt;
    if (c->isDouble()) return c->toDouble();
    if (c->isInt()) return static_cast<double>(c->toInt());
    return std::nullopt;
  };
  const auto float_matrix = [](const at::Tensor& t, int64_t dims) {
    return t.defined() && t.dim() == dims && t.scalar_type() == at::kFloat;
  };
  // Other types are refused, not converted, because dense_matrix would quietly round a double
  // weight to float. A bias of size 1 that torch would broadcast is refused as well.
  const auto add_layer = [&](const at::Tensor& weight, const std::optional<at::Tensor>& bias) {
    if (!float_matrix(weight, 2)) return false;
    if (bias && (!float_matrix(*bias, 1) || bias->size(0) != weight.size(0))) return false;
    layers.push_back(
        {.weight = dense_matrix(weight), .bias = bias ? dense_vector(*bias) : Eigen::VectorXf()});
    return true;
  };
  // A layer has room for one activation, so one before the first layer or a second in a row ends
  // the reading.
  const auto activate = [&](DenseMlp::Activation a) {
    if (layers.empty() || layers.back().activation != DenseMlp::Activation::none) return false;
    layers.back().activation = a;
    return true;
  };

  for (const Node* node : graph->nodes()) {
    const auto kind = node->kind();
    if (kind == c10::prim::Constant) continue;
    if (kind == c10::prim::GetAttr) {
      // Attributes can be followed only from an object already resolved; anything else ends the
      // reading.
      const auto owner = known.find(node->input(0));
      if (owner == known.end() || !owner->second.isObject()) return std::nullopt;
      known[node->output()] = owner->second.toObjectRef().getAttr(node->s(c10::attr::name));
      continue;
    }
    // node->output() below is valid only for nodes with exactly one output.
    if (node->outputs().size() != 1) return std::nullopt;
    bool ok = false;
    if (kind == attr_kind::linear && node->inputs().size() == 3 && node->input(0) == row) {
      const auto weight = tensor_of(node->input(1));
      std::optional<at::Tensor> bias;
      // A None bias means a layer without one. A bias that is present but cannot be resolved must
      // end the reading, since dropping it would give a different network.
      if (!node->input(2)->type()->cast<c10::NoneType>()) {
        bias = tensor_of(node->input(2));
        if (!bias) return std::nullopt;
      }
      ok = weight && add_layer(*weight, bias);
    } else if (kind == attr_kind::addmm && node->inputs().size() == 5 && node->input(1) == row) {
      // bias + row @ weight, weight (in, out)
      const auto bias = tensor_of(node->input(0));
      const auto weight = tensor_of(node->input(2));
      // addmm computes beta * bias + alpha * (row @ weight), so it equals a linear layer only when
      // both factors are 1. An unknown factor compares unequal to 1.0. The rank is tested before
      // t(), which turns (in, out) into the (out, in) that add_layer takes.
      ok = bias && weight && number(node->input(3)) == 1.0 && number(node->input(4)) == 1.0 &&
           float_matrix(*weight, 2) && add_layer(weight->t(), bias);
    } else if (kind == attr_kind::elu && node->inputs().size() == 4 && node->input(0) == row) {
      const auto alpha = number(node->input(1));
      const auto scale = number(node->input(2));
      const auto input_scale = number(node->input(3));
      // All three factors must be constants; activate() runs last, so the layer is marked only
      // when they are known.
      ok = alpha && scale && input_scale && activate(DenseMlp::Activation::elu);
      if (ok) {
        layers.back().alpha = static_cast<float>(*alpha);
        layers.back().scale = static_cast<float>(*scale);
        layers.back().input_scale = static_cast<float>(*input_scale);
      }
    } else if (kind == attr_kind::relu && node->inputs().size() == 1 && node->input(0) == row) {
      ok = activate(DenseMlp::Activation::relu);
    } else if (kind == attr_kind::tanh && node->inputs().size() == 1 && node->input(0) == row) {
      ok = activate(DenseMlp::Activation::tanh);
    }
    if (!ok) return std::nullopt;
    row = node->output();
  }
  // The graph must return the last step's result, not an intermediate value or a tuple around it.
  if (layers.empty() || graph->outputs()[0] != row) return std::nullopt;
  try {
    return DenseMlp(std::move(layers));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

// Whether the row evaluation gives the module's own outputs on a spread of inputs: a last guard
// against a graph read wrongly, checked once at load.
bool same_as_module(torch::jit::Module& module, DenseMlp& rows, std::int64_t inputs,
                    std::int64_t outputs) {
  // Compared first, so that the buffers below have the widths the row pass works on.
  if (rows.inputs() != inputs || rows.outputs() != outputs) return false;
  std::vector<float> row(static_cast<std::size_t>(inputs));
  for (std::size_t k = 0; k < row.size(); ++k)
    row[k] = std::sin(0.7f * static_cast<float>(k) + 0.3f);
  std::vector<float> mine(static_cast<std::size_t>(outputs));
  rows.forward(row, mine);
  try {
    c10::InferenceMode guard;
    const auto theirs =
        module.forward({at::from_blob(row.data(), {1, inputs}).clone()}).toTensor().contiguous();
    const float* y = theirs.data_ptr<float>();
    for (std::size_t k = 0; k < mine.size(); ++k) {
      // The tolerance is absolute near zero and relative for large values: 1e-4 at y = 0 and 1e-3
      // at y = 9. Written as a negated <=, the test also fails when either side is NaN.
      if (!(std::abs(mine[k] - y[k]) <= 1e-4f * (1.0f + std::abs(y[k])))) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

namespace {

// The constructor loads the file, proves it with one trial pass and decides between the row form
// and the module; forward() then follows that choice on each pass.
class TorchScriptNetwork final : public detail::ScriptNetworkImpl {
 public:
  TorchScriptNetwork(const std::filesystem::path& file, std::int64_t inputs, std::int64_t outputs,
                     bool evaluation)
      : outputs_(outputs) {
    const auto fail = [&](const std::string& why) {
      return std::runtime_error(fmt::format("{}: {}", file.string(), why));
    };
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined ends in the same
    // message as a missing one. A directory is refused too.
    if (!std::filesystem::is_regular_file(file, ec)) throw fail("no such file");
    detail::torch_one_inference_thread();  // the policy runs inside the control tick
    try {
      module_ = torch::jit::load(file.string(), at::kCPU);
    } catch (const std::exception& e) {
      throw fail(error_text(e));
    }
    // Has to precede the trial pass and the comparison, so that both see the mode later passes
    // will run in. With `evaluation` false the module keeps the mode it was loaded with.
    if (evaluation) module_.eval();
    const std::string expected =
        fmt::format("expected a network from (1, {}) to (1, {}) Float", inputs, outputs);
    c10::IValue result;
    try {
      c10::InferenceMode guard;
      // Running a zero row now turns a wrong width or a failing operator into a load error instead
      // of a failure in the control tick.
      result = module_.forward({at::zeros({1, inputs})});
    } catch (const std::exception& e) {
      throw fail(fmt::format("{}, but a (1, {}) row fails: {}", expected, inputs, error_text(e)));
    }
    if (const auto found = misfit(result, outputs); !found.empty()) {
      throw fail(fmt::format("{}, got {}", expected, found));
    }
    rows_ = read_as_mlp(module_);
    // When the two disagree, the row form is dropped and the network still loads, running through
    // the module.
    if (rows_ && !same_as_module(module_, *rows_, inputs, outputs)) rows_.reset();
  }

  bool runs_as_rows() const override { return rows_.has_value(); }

  bool forward(std::span<float> input, std::span<float> output, std::string& error) override {
    const auto width = static_cast<std::int64_t>(input.size());
    // The row form is used only for its own width; other widths go to the module, whose failure
    // then becomes the error text.
    if (rows_ && width == rows_->inputs()) {
      rows_->forward(input, output);
      return true;
    }
    try {
      c10::InferenceMode guard;
      std::vector<c10::IValue> args;
      // from_blob wraps the caller's memory without copying, so a network that changes its input
      // in place changes the caller's row.
      args.emplace_back(at::from_blob(input.data(), {1, width}, at::kFloat));
      const auto result = module_.forward(std::move(args));
      // Checked on each pass because a scripted forward may return another shape for other data.
      // `output` is written only after this, so a failed pass through the module leaves it
      // untouched.
      if (const auto found = misfit(result, outputs_); !found.empty()) {
        error = "the network returned " + found;
        return false;
      }
      const auto y = result.toTensor().contiguous();
      std::copy_n(y.data_ptr<float>(), outputs_, output.data());
      return true;
    } catch (const std::exception& e) {
      error = error_text(e);
      return false;
    }
  }

 private:
  torch::jit::Module module_;
  std::optional<DenseMlp> rows_;  // the same network one row at a time, when it is a plain MLP
  std::int64_t outputs_;
};

}  // namespace

namespace detail {

// A failure to load, run or fit the widths surfaces as the constructor's std::runtime_error, which
// starts with the file's path.
std::unique_ptr<ScriptNetworkImpl> torch_load_script(const std::filesystem::path& file,
                                                     std::int64_t inputs, std::int64_t outputs,
                                                     bool evaluation) {
  return std::make_unique<TorchScriptNetwork>(file, inputs, outputs, evaluation);
}

void torch_save_script(const std::filesystem::path& file, const std::string& forward_body) {
  try {
    torch::jit::Module module("ScriptNetwork");
    // The body is appended as it is, so its lines must bring their own indentation, as in "
    // return x * 2.0\n". Compile errors in it are raised here, before anything is written to the
    // file.
    module.define("def forward(self, x):\n" + forward_body);
    module.save(file.string());
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: {}", file.string(), error_text(e)));
  }
}

}  // namespace detail

}  // namespace velmora_core::nn
