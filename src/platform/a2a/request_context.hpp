// What an agent executor is told about the request it serves. Each request has its own, used on
// that request's loop only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "platform/a2a/json_rpc.hpp"
#include "platform/a2a/message.hpp"
#include "platform/a2a/task.hpp"

namespace a2a {

struct RequestContext {
  // The request's send parameters; absent for a cancellation.
  std::optional<MessageSendParams> params;
  std::optional<std::string> task_id;
  std::optional<std::string> context_id;
  // The stored task the message continues; absent for a new task.
  std::optional<Task> current_task;
  std::vector<Task> related_tasks;

  // The incoming message, or nullptr.
  const Message* message() const { return params ? &params->message : nullptr; }
  // The request's metadata; empty when it has none.
  host::JsonObject metadata() const;
  // The texts of the message's text parts joined with `delimiter`.
  std::string get_user_input(std::string_view delimiter = "\n") const;
};

}  // namespace a2a
