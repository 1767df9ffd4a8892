// Small builders and readers for messages, artifacts and tasks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/a2a/message.hpp"
#include "platform/a2a/parts.hpp"
#include "platform/a2a/task.hpp"

namespace a2a {

// An agent-role message with one text part and a fresh message id.
Message new_agent_text_message(std::string text, std::optional<std::string> context_id = std::nullopt,
                               std::optional<std::string> task_id = std::nullopt);
// An agent-role message with the given parts.
Message new_agent_parts_message(std::vector<Part> parts, std::optional<std::string> context_id = std::nullopt,
                                std::optional<std::string> task_id = std::nullopt);

// An artifact with a fresh id.
Artifact new_artifact(std::vector<Part> parts, std::string name, std::optional<std::string> description = std::nullopt);
// An artifact of one text part, with a fresh id.
Artifact new_text_artifact(std::string name, std::string text, std::optional<std::string> description = std::nullopt);

// The texts of the text parts, in order.
std::vector<std::string> get_text_parts(const std::vector<Part>& parts);

// A submitted task for a first user message: its ids (fresh where the message has none) and the
// message as history.
Task new_task(const Message& request);

}  // namespace a2a
