// The task control and state keys between the client process's task manager and its peers:
// the robot client's prefix, a fixed suffix (and for the per-task keys a task's name and a
// tail), the whole text in lower case. The same text is a table entry, the declared key
// expression and a later lookup. Payloads are plain text, not MessagePack.
//
//   key                                client                  test peer
//   P/task_manager/control             subscribes              puts "task_manager control test"
//   P/task/control                     subscribes              puts "task control test"
//   P/task/<stand name>/control        subscribes              declares, puts nothing
//   P/task/<walk name>/control         subscribes              declares, puts nothing
//   P/task_manager/state               puts "task_manager state test"   subscribes
//   P/task/state                       puts "task state test"           subscribes
//   P/task/<stand name>/state          puts the stand task's state      subscribes
//   P/task/<walk name>/state           puts the walking task's state    subscribes
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace velmora_qvx::zenoh {

inline constexpr std::string_view kTaskManagerControlSuffix = "/task_manager/control";
inline constexpr std::string_view kTaskControlSuffix = "/task/control";
inline constexpr std::string_view kTaskManagerStateSuffix = "/task_manager/state";
inline constexpr std::string_view kTaskStateSuffix = "/task/state";

inline constexpr std::string_view kTaskManagerStateTest = "task_manager state test";
inline constexpr std::string_view kTaskStateTest = "task state test";
inline constexpr std::string_view kTaskManagerControlTest = "task_manager control test";
inline constexpr std::string_view kTaskControlTest = "task control test";

// The test peer's prefix and the task names it assumes.
inline constexpr std::string_view kTestPeerPrefix = "qv/robot_torvi";
inline constexpr std::string_view kStandTaskName = "task_qv1_nohla_stand";
inline constexpr std::string_view kWalkTaskName = "task_qv1_nohla_rl_walk";

inline std::string task_key(std::string_view prefix, std::string_view suffix) {
  std::string key = std::string(prefix) + std::string(suffix);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

// P/task/<name><tail>, tail "/control" or "/state".
inline std::string per_task_key(std::string_view prefix, std::string_view name,
                                std::string_view tail) {
  return task_key(prefix, "/task/" + std::string(name) + std::string(tail));
}

}  // namespace velmora_qvx::zenoh
