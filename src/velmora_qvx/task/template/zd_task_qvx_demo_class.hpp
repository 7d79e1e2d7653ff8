// The template of a class-style task (key TASK_DEMO, name "task_qvx_demo"): register_ builds a
// template control model, the two ticks only report success. A new class task starts from here.
#pragma once

#include <memory>
#include <string_view>

#include "velmora_core/task_base.hpp"
#include "velmora_qvx/algorithm/template/zd_algorithm_qvx_demo.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qvx.hpp"

namespace velmora_qvx::task::template_ {

class TaskQVXDemo : public velmora_core::TaskBase {
 public:
  static constexpr std::string_view kTaskName = "task_qvx_demo";
  using Model = algorithm::template_::AlgorithmQVXDemo;

  // Binds the manager, builds a new template model, takes the key TASK_DEMO.
  velmora_core::FunctionResult register_(velmora_core::TaskManager& manager) override {
    task_manager = &manager;
    task_model = std::make_shared<Model>();
    task_key = menu::TaskMenuQVX::TASK_DEMO;
    return velmora_core::FunctionResult::SUCCESS;
  }
  velmora_core::FunctionResult function_legacy() override {
    return velmora_core::FunctionResult::SUCCESS;
  }
  velmora_core::FunctionResult function_zenoh() override {
    return velmora_core::FunctionResult::SUCCESS;
  }

  Model& model() const { return *static_cast<Model*>(task_model.get()); }
};

}  // namespace velmora_qvx::task::template_
