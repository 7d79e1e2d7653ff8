/*
 * Runs at most one task per execute() and switches tasks on request. A command waits in pending_
 * until update() moves it to task_command; execute() then makes the switch, with on_end and
 * on_begin, and ticks the task. The mutex guards the registry, the requests and the outcomes, but
 * execute() uses task_command and task_state without it, so update() and execute() belong on one
 * thread. Task callbacks run with the mutex released and may call back into the manager.
 */
#include "velmora_core/task_manager.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"

namespace velmora_core {

std::string task_id_text(TaskId id) {
  const auto name = TaskMenuRobotBase::name(id);
  return name.empty() ? std::to_string(id.value()) : std::string(name);
}

TaskManager::TaskManager() = default;
TaskManager::~TaskManager() = default;

FunctionResult TaskManager::add_task(TaskId task_name, std::shared_ptr<void> task_model,
                                     TaskFunction task_function, TaskType task_type) {
  return add_task(
      TaskEntry{task_name, std::move(task_model), std::move(task_function), task_type, {}, {}, {}});
}

FunctionResult TaskManager::add_task(TaskEntry entry) {
  if (!entry.task_function) {
    Logger::instance().print_error(
        fmt::format("add_task {}: no task function", task_id_text(entry.task_name)));
    return FunctionResult::FAIL;
  }
  const TaskId id = entry.task_name;
  std::lock_guard lock(mutex_);
  // Registering an id again replaces its entry but keeps its place in the order and, through
  // try_emplace below, its recorded outcome.
  if (!tasks_.contains(id)) order_.push_back(id);
  // A fresh object rather than an edit of the old one: a tick still holding the previous entry
  // finishes with it unchanged.
  tasks_[id] = std::make_shared<const TaskEntry>(std::move(entry));
  outcomes_.try_emplace(id);
  // Tells selected_entry() that its cached entry may be out of date.
  generation_.fetch_add(1, std::memory_order_release);
  return FunctionResult::SUCCESS;
}

FunctionResult TaskManager::set_task_command(TaskId command) {
  // Asked without the lock: a refusal reads the robot's state and may take its own locks.
  if (const std::string why = task_refusal(command); !why.empty()) {
    Logger::instance().print_error(fmt::format("{} refused: {}", task_id_text(command), why));
    return FunctionResult::FAIL;
  }
  bool known;
  {
    std::lock_guard lock(mutex_);
    // There is one pending place, so a later command overwrites one that update() has not yet
    // taken.
    known = command == TaskMenuRobotBase::TASK_NONE || tasks_.contains(command);
    if (known) pending_ = command;
  }
  if (!known) {
    Logger::instance().print_error(
        fmt::format("set_task_command: task {} is not registered", task_id_text(command)));
    return FunctionResult::FAIL;
  }
  // Acceptance means queued, not started: the switch waits for update() and execute().
  on_task_command_accepted(command);
  return FunctionResult::SUCCESS;
}

// A request is caught at one of three stages: still pending, it is dropped; taken but not begun,
// it is marked for begin_oneshot to skip; running, it is too late and the answer is false. An id
// that was never requested also gives true.
bool TaskManager::withdraw_task_command(TaskId id) {
  std::lock_guard lock(mutex_);
  if (running_ == id) return false;
  if (pending_ == id) pending_.reset();
  if (taken_ == id) withdrawn_ = id;
  return true;
}

std::string TaskManager::task_refusal(TaskId id) const {
  const auto entry = id == TaskMenuRobotBase::TASK_NONE ? nullptr : find_task(id);
  return entry && entry->refusal ? entry->refusal() : std::string();
}

FunctionResult TaskManager::update() {
  std::lock_guard lock(mutex_);
  if (pending_) {
    task_command = *pending_;
    // A new request: a withdrawal concerned only the one before it.
    taken_ = pending_;
    withdrawn_.reset();
    pending_.reset();
    // Makes a repeated request for the current task count as a change, which comparing ids alone
    // would miss.
    flag_task_command_update = FlagState::SET;
  }
  return FunctionResult::SUCCESS;
}

std::shared_ptr<const TaskEntry> TaskManager::find_task(TaskId id) const {
  std::lock_guard lock(mutex_);
  const auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

bool TaskManager::has_task(TaskId id) const { return find_task(id) != nullptr; }

TaskManager::TaskOutcome TaskManager::task_outcome(TaskId id) const {
  std::lock_guard lock(mutex_);
  const auto it = outcomes_.find(id);
  return it == outcomes_.end() ? TaskOutcome{} : it->second;
}

void TaskManager::record_outcome(TaskId id, bool succeeded, std::string_view error) {
  std::lock_guard lock(mutex_);
  // Cleared before the lookup, so the task stops counting as running even when its id has no
  // outcome entry.
  running_.reset();
  const auto it = outcomes_.find(id);
  if (it == outcomes_.end()) return;
  ++it->second.runs;
  it->second.succeeded = succeeded;
  it->second.error.assign(error);  // empty on success: no allocation
}

std::vector<TaskId> TaskManager::task_ids() const {
  std::lock_guard lock(mutex_);
  return order_;
}

const std::shared_ptr<const TaskEntry>& TaskManager::selected_entry() {
  // Read before the lookup on purpose. If a registration slips in between, the new entry is stored
  // under the old number and the next call merely looks again; read afterwards, the number could
  // mark an old entry as current. While nothing changes, a tick needs no lock here.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (task_command != selected_id_ || generation != selected_generation_) {
    selected_ = task_command == TaskMenuRobotBase::TASK_NONE ? nullptr : find_task(task_command);
    selected_id_ = task_command;
    selected_generation_ = generation;
  }
  return selected_;
}

std::shared_ptr<const TaskEntry> TaskManager::switch_to_command() {
  // With state 5 and a new request for 5 the flag makes this true, yet the ids match: a one-shot
  // begins again, while another type carries on without a second on_begin.
  const bool changed = task_command != task_state || flag_task_command_update == FlagState::SET;
  flag_task_command_update = FlagState::CLEAR;
  auto next = selected_entry();
  if (task_command != TaskMenuRobotBase::TASK_NONE && !next) {
    // The field was written directly with an id nobody registered: refuse it, keep the old task.
    Logger::instance().print_error(
        fmt::format("execute: task {} is not registered", task_id_text(task_command)));
    task_command = task_state;
    next = task_state == TaskMenuRobotBase::TASK_NONE ? nullptr : find_task(task_state);
    // Returns before the switch below, so the old task sees neither on_end nor on_begin.
    return next;
  }
  if (changed && task_command != task_state) {
    // Runs before task_state moves, so on_end still sees the old task there; by the time of
    // on_begin both fields name the new one.
    if (auto previous = find_task(task_state); previous && previous->on_end) previous->on_end();
    task_state = task_command;
    if (next && next->on_begin) next->on_begin();
  } else if (changed && next && next->task_type == TaskType::ONESHOT) {
    // The same one-shot task asked for again runs again.
    if (next->on_begin) next->on_begin();
  }
  return next;
}

FunctionResult TaskManager::execute() {
  // Held by value, so the entry survives the tick even if the task registers a replacement for
  // itself.
  const auto entry = switch_to_command();
  if (!entry) return FunctionResult::SUCCESS;  // idle
  const TaskId id = entry->task_name;
  const bool oneshot = entry->task_type == TaskType::ONESHOT;
  // The switch has already called on_begin for a withdrawn task, so end_oneshot still runs to pair
  // it with on_end. No outcome is recorded, as the task function never ran.
  if (oneshot && !begin_oneshot(id)) {
    end_oneshot(*entry);
    return FunctionResult::SUCCESS;
  }
  FunctionResult result = FunctionResult::FAIL;
  try {
    result = entry->task_function();
  } catch (const std::exception& e) {
    // This path does not call on_end, so a task must release what it holds before its exception
    // gets out.
    if (oneshot) record_outcome(id, false, e.what());
    on_task_error(id, e.what());
    return FunctionResult::FAIL;
  }
  if (oneshot) {
    record_outcome(id, result == FunctionResult::SUCCESS,
                   result == FunctionResult::SUCCESS ? "" : "the task reported a failure");
    end_oneshot(*entry);
  }
  return result;
}

// Tests the mark and sets running_ under one lock, so a withdrawal either stops the task before
// its function starts or finds it running. The mark is used up either way.
bool TaskManager::begin_oneshot(TaskId id) {
  std::lock_guard lock(mutex_);
  const bool withdrawn = withdrawn_ == id;
  withdrawn_.reset();
  taken_.reset();
  if (!withdrawn) running_ = id;
  return !withdrawn;
}

void TaskManager::end_oneshot(const TaskEntry& entry) {
  // Done after one tick, unless the tick itself chose what comes next.
  bool requested_meanwhile;
  {
    std::lock_guard lock(mutex_);
    requested_meanwhile = pending_.has_value();
  }
  // If a command is queued or task_command was changed, both fields stay, and a switch to a
  // different task then calls on_end from switch_to_command(), so it is not called twice.
  if (task_command == entry.task_name && !requested_meanwhile) {
    if (entry.on_end) entry.on_end();
    task_command = TaskMenuRobotBase::TASK_NONE;
    task_state = TaskMenuRobotBase::TASK_NONE;
  }
}

void TaskManager::on_task_error(TaskId id, const std::string& what) {
  Logger::instance().print_error(
      fmt::format("task {} failed: {}; switching to TASK_NONE", task_id_text(id), what));
  // With both fields cleared, the next execute() idles unless a new command arrives, and the
  // failed task is not ended as a previous one.
  task_command = TaskMenuRobotBase::TASK_NONE;
  task_state = TaskMenuRobotBase::TASK_NONE;
}

}  // namespace velmora_core
