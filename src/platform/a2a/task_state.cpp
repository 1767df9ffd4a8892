#include "platform/a2a/task_state.hpp"

#include <array>
#include <utility>

namespace a2a {

namespace {
constexpr std::array<std::pair<TaskState, std::string_view>, 9> kStates{{
    {TaskState::submitted, "submitted"},
    {TaskState::working, "working"},
    {TaskState::input_required, "input-required"},
    {TaskState::completed, "completed"},
    {TaskState::canceled, "canceled"},
    {TaskState::failed, "failed"},
    {TaskState::rejected, "rejected"},
    {TaskState::auth_required, "auth-required"},
    {TaskState::unknown, "unknown"},
}};
}  // namespace

std::string_view to_string(TaskState state) noexcept {
  for (const auto& [s, text] : kStates)
    if (s == state) return text;
  return "unknown";
}

std::optional<TaskState> task_state_from_string(std::string_view text) noexcept {
  for (const auto& [s, t] : kStates)
    if (t == text) return s;
  return std::nullopt;
}

bool is_terminal(TaskState state) noexcept {
  return state == TaskState::completed || state == TaskState::canceled || state == TaskState::failed ||
         state == TaskState::rejected;
}

std::string_view to_string(Role role) noexcept { return role == Role::user ? "user" : "agent"; }

std::optional<Role> role_from_string(std::string_view text) noexcept {
  if (text == "user") return Role::user;
  if (text == "agent") return Role::agent;
  return std::nullopt;
}

}  // namespace a2a
