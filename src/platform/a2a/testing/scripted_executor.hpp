// An agent executor for tests and benchmarks whose behaviour is chosen by the user's text:
//   "echo"  answers with one agent message "echo: echo" (no task);
//   "work"  submits, starts work, streams a two-chunk artifact "a1" ("part 1", "part 2"), completes;
//   "fail"  starts work, then throws host::RuntimeError("boom");
//   "hang"  starts work and waits (30 s) until cancelled; cancel() reports the task canceled.
// Any other text is echoed like "echo". It keeps no state, so one serves any number of threads.
#pragma once

#include <string>
#include <vector>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_executor.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/task_updater.hpp"

namespace a2a::testing {

inline std::vector<Part> text_parts(std::string text) {
  std::vector<Part> parts;
  parts.push_back(TextPart{std::move(text), std::nullopt});
  return parts;
}

// A user's message of one text part, for a new task or for `task_id`.
inline MessageSendParams user_text(std::string text, std::optional<std::string> task_id = std::nullopt) {
  MessageSendParams p;
  p.message.role = Role::user;
  p.message.parts = text_parts(std::move(text));
  p.message.message_id = host::uuid4();
  p.message.task_id = std::move(task_id);
  return p;
}

class ScriptedExecutor : public AgentExecutor {
 public:
  host::Task<void> execute(RequestContext& context, EventQueue& queue) override {
    std::string input = context.get_user_input();
    if (input != "work" && input != "fail" && input != "hang") {
      co_await queue.enqueue_event(new_agent_text_message("echo: " + input, context.context_id));
      co_return;
    }
    TaskUpdater updater(queue, *context.task_id, *context.context_id);
    if (!context.current_task) co_await updater.submit();
    co_await updater.start_work(updater.new_agent_message(text_parts("working")));
    if (input == "fail") throw host::RuntimeError("boom");
    if (input == "hang") {
      co_await host::sleep(30);
      co_return;
    }
    co_await updater.add_artifact(text_parts("part 1"), "a1", "answer", std::nullopt, false, false);
    co_await updater.add_artifact(text_parts("part 2"), "a1", "answer", std::nullopt, true, true);
    co_await updater.complete();
  }

  host::Task<void> cancel(RequestContext& context, EventQueue& queue) override {
    TaskUpdater updater(queue, *context.task_id, *context.context_id);
    co_await updater.cancel();
  }
};

}  // namespace a2a::testing
