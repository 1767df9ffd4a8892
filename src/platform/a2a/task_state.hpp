// The protocol's task states and message roles, with their wire texts.
#pragma once

#include <optional>
#include <string_view>

namespace a2a {

enum class TaskState { submitted, working, input_required, completed, canceled, failed, rejected, auth_required, unknown };

// "submitted", "working", "input-required", "completed", "canceled", "failed", "rejected",
// "auth-required", "unknown".
std::string_view to_string(TaskState state) noexcept;
std::optional<TaskState> task_state_from_string(std::string_view text) noexcept;
// completed, canceled, failed and rejected: nothing can follow them.
bool is_terminal(TaskState state) noexcept;

enum class Role { user, agent };

std::string_view to_string(Role role) noexcept;
std::optional<Role> role_from_string(std::string_view text) noexcept;

}  // namespace a2a
