// What the task menus are made of. A menu is a struct of TaskId constants, one per task of a
// robot model, with the members listed in declaration order. Identifiers of different menus are
// one type, so members with the same number are the same identifier (the 29-joint models share
// 2000 for their stand task).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "velmora_core/predefine.hpp"

namespace velmora_qvx::task::menu {

using velmora_core::TaskId;

struct TaskMenuMember {
  std::string_view name;
  TaskId id;
};

// The member name of `id` in `members`, or empty when the menu has no such member.
template <std::size_t N>
constexpr std::string_view member_name(const std::array<TaskMenuMember, N>& members, TaskId id) {
  for (const auto& m : members) {
    if (m.id == id) return m.name;
  }
  return {};
}

}  // namespace velmora_qvx::task::menu
