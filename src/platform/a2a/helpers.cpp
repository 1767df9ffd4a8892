#include "platform/a2a/helpers.hpp"

#include "host/codec.hpp"
#include "host/timefmt.hpp"

namespace a2a {

namespace {

// One text part, the text moved in (a braced list would copy it).
std::vector<Part> one_text_part(std::string text) {
  std::vector<Part> parts;
  parts.emplace_back(TextPart{std::move(text), std::nullopt});
  return parts;
}

}  // namespace

Message new_agent_text_message(std::string text, std::optional<std::string> context_id,
                               std::optional<std::string> task_id) {
  return new_agent_parts_message(one_text_part(std::move(text)), std::move(context_id), std::move(task_id));
}

Message new_agent_parts_message(std::vector<Part> parts, std::optional<std::string> context_id,
                                std::optional<std::string> task_id) {
  Message m;
  m.role = Role::agent;
  m.parts = std::move(parts);
  m.message_id = host::uuid4();
  m.task_id = std::move(task_id);
  m.context_id = std::move(context_id);
  return m;
}

Artifact new_artifact(std::vector<Part> parts, std::string name, std::optional<std::string> description) {
  Artifact a;
  a.artifact_id = host::uuid4();
  a.name = std::move(name);
  a.description = std::move(description);
  a.parts = std::move(parts);
  return a;
}

Artifact new_text_artifact(std::string name, std::string text, std::optional<std::string> description) {
  return new_artifact(one_text_part(std::move(text)), std::move(name), std::move(description));
}

std::vector<std::string> get_text_parts(const std::vector<Part>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts)
    if (const auto* t = std::get_if<TextPart>(&p)) out.push_back(t->text);
  return out;
}

Task new_task(const Message& request) {
  Task t;
  t.id = request.task_id.value_or(host::uuid4());
  t.context_id = request.context_id.value_or(host::uuid4());
  t.status.state = TaskState::submitted;
  t.status.timestamp = host::iso8601_utc(host::now_seconds());
  t.history = std::vector<Message>{request};
  return t;
}

}  // namespace a2a
