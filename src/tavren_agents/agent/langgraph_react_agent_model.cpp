// The model node: one call of the LM invoker or the chat model per visit, with the instruction
// extended by the block that lists the thread's stored tool outputs.
#include <chrono>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "host/task.hpp"
#include "platform/tavren_core/event_emitter.hpp"
#include "platform/tavren_inference/providers/request_call_ids.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_internal.hpp"
#include "tavren_agents/utils/langgraph/converter.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "tavren_agents/utils/token_usage_helper.hpp"

namespace tavren_agents::agent {

namespace lc = langchain_core;
namespace lg = ::langgraph;
using react_internal::react_logger;

namespace {

constexpr std::size_t kSummaryEntries = 10;

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// Empties lines of blanks and tabs, then removes the leading blanks and tabs that every other
// line begins with.
std::string dedent(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (true) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::optional<std::string> margin;
  for (std::string& line : lines) {
    if (is_blank_line(line)) {
      line.clear();
      continue;
    }
    std::string indent = line.substr(0, line.find_first_not_of(" \t"));
    if (!margin) {
      margin = indent;
    } else {
      std::size_t common = 0;
      while (common < margin->size() && common < indent.size() && (*margin)[common] == indent[common]) ++common;
      margin->resize(common);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    const std::string& line = lines[i];
    out += (margin && !line.empty()) ? line.substr(margin->size()) : line;
  }
  return out;
}

std::string compose_tool_output_instruction(const std::string& base_instruction, const std::string& summary) {
  const std::string pad(8, ' ');
  std::ostringstream text;
  text << "\n"
       << pad << base_instruction << "\n\n"
       << pad << "<TOOL_OUTPUT_REFERENCES>\n\n"
       << pad << "# Goal\n"
       << pad << "- Use the most relevant stored tool output via \"$tool_output.<call_id>\" to avoid copying large data.\n\n"
       << pad << "# Usage\n"
       << pad << "- Syntax: \"$tool_output.<call_id>\" in any tool argument; returns the full stored output.\n"
       << pad << "- IDs: Use only those listed below; do not invent or modify.\n"
       << pad << "- Selection: Pick the most relevant (usually most recent).\n"
       << pad << "- Don\u2019ts: Don\u2019t paste raw output or expand references.\n"
       << pad << "- Errors: Invalid/missing IDs fail\u2014ask for the correct call_id or run the prerequisite tool.\n\n"
       << pad << "# Example\n"
       << pad << "- tool_name.run(tool_argument=\"$tool_output.abc123\")\n\n"
       << pad << "# User Output Schema\n"
       << pad << "- \"reference\": \"$tool_output.<call_id>\", \"tool\": \"<tool_name>\", \"agent\": \"<agent_name>\", "
          "\"data_preview\": \"<truncated preview>\"\n\n"
       << pad << "Available Outputs\n"
       << pad << summary << "\n"
       << pad << "</TOOL_OUTPUT_REFERENCES>\n"
       << pad;
  return dedent(text.str());
}


// The ids that the calls of a new answer must keep clear of: those of the thread's calls and of
// the tool messages that answer them, as text, and those under which the requests send them. A
// thread brought in from elsewhere may hold two calls under one id, which every request sends as
// <id> and <id>_2: a new call under <id>_2 would move the older one to <id>_3 in the requests that
// follow, and a reference by the id the model was shown would reach the new call's output.
std::unordered_set<std::string> call_ids_in_thread(const lg::State& state) {
  std::unordered_set<std::string> ids;
  const host::Json* messages = state.get("messages");
  if (!messages || !messages->is_array()) return ids;
  // The thread's calls and results as a request holds them, without their arguments and outputs,
  // which the request's ids do not depend on: the thread's texts are not copied again.
  std::vector<tavren_inference::Message> calls_and_results;
  for (const host::Json& message : messages->get_array()) {
    const host::JsonObject* object = message.if_object();
    if (!object) continue;
    if (const host::Json* answered = object->if_contains("tool_call_id"); answered && !answered->is_null()) {
      std::string id = react_internal::text_form(*answered);
      ids.insert(id);
      calls_and_results.push_back(
          tavren_inference::Message::user(std::vector<tavren_inference::ToolResult>{{std::move(id), host::Json()}}));
    }
    const host::Json* calls = object->if_contains("tool_calls");
    if (!calls || !calls->is_array()) continue;
    std::vector<tavren_inference::ToolCall> made;
    for (const host::Json& call : calls->get_array()) {
      const host::JsonObject* record = call.if_object();
      if (!record) continue;
      // A call without an id goes to the request under an empty one, which the request renames.
      const host::Json* id = record->if_contains("id");
      const bool named = id && !id->is_null();
      std::string text = named ? react_internal::text_form(*id) : std::string();
      if (named) ids.insert(text);
      made.push_back(tavren_inference::ToolCall{std::move(text), {}, {}});
    }
    if (!made.empty()) calls_and_results.push_back(tavren_inference::Message::assistant(std::move(made)));
  }
  ids.merge(tavren_inference::providers::sent_tool_call_ids(calls_and_results));
  return ids;
}

// Gives each call of a new answer an id of its own before the answer enters the thread: the
// call's tool message, its stored output and the references to it go by its id, and the services
// pair a result with its call by it. A call the model left unnamed (no id, a null or an empty one,
// as an id-less server gives them) gets a new id. A call whose id no service takes, or one that
// `taken` (another call of the thread, or an id a request shows for one) or an earlier call of the
// answer already has, as a model that numbers its calls per answer gives them, gets the first
// free fitted form of its id. The answer then enters the thread with ids other than the model's:
// as given, the later call's output would be stored over the earlier's under their one id, while
// every request showed the model the later call under an id of its own that names nothing
// stored. So the id the thread keeps is the one sent, stored, summarised and referenced, whatever
// later requests leave out.
template <class Taken>
void name_calls(host::JsonArray& calls, const Taken& taken) {
  std::unordered_set<std::string> in_answer;
  const auto in_use = [&](std::string_view id) {
    const std::string text(id);
    return in_answer.contains(text) || taken(text);
  };
  for (host::Json& call : calls) {
    host::JsonObject* record = call.if_object();
    if (!record) continue;
    const host::Json* id = record->if_contains("id");
    const std::string given = id && !id->is_null() ? react_internal::text_form(*id) : std::string();
    if (!given.empty() && tavren_inference::keeps_tool_call_id_rules(given) && !in_use(given)) {
      in_answer.insert(given);
      continue;
    }
    std::string own = given.empty() ? tavren_inference::new_tool_call_id() : tavren_inference::free_tool_call_id(given, in_use);
    in_answer.insert(own);
    record->insert_or_assign("id", std::move(own));
  }
}

lg::StateUpdate answer_update(host::JsonObject record) {
  host::Json message(std::move(record));
  host::JsonObject usage = utils::extract_and_update_token_usage_from_ai_message(message);
  host::JsonArray messages;
  messages.push_back(std::move(message));
  lg::StateUpdate update;
  update.values.emplace("messages", std::move(messages));
  for (auto& [key, value] : usage) update.values.insert_or_assign(key, std::move(value));
  return update;
}

}  // namespace

host::Task<lg::StateUpdate> LangGraphReactAgent::answer_update_on(lc::AIMessage answer, const lg::State& state,
                                                                  const lc::RunnableConfig& config) {
  // The answer's text moves into the state's message: a long answer is not copied on its way.
  host::Json content = std::exchange(answer.content, host::Json(""));
  host::JsonObject record = answer.to_json();
  record["content"] = std::move(content);
  host::Json* calls = record.if_contains("tool_calls");
  if (!calls || !calls->is_array() || calls->get_array().empty()) co_return answer_update(std::move(record));

  std::unordered_set<std::string> in_thread = call_ids_in_thread(state);
  ToolOutputManagerPtr manager = store_in_use(state);
  // A run without a configuration has a thread of a fresh id, under which nothing is stored.
  if (!manager || config.data.empty()) {
    name_calls(calls->get_array(), [&](const std::string& id) { return in_thread.contains(id); });
    co_return answer_update(std::move(record));
  }
  // The thread's stored outputs count as its calls: they outlive a history the application cut
  // short. Their records are read under the store's lock, which a write to a remote provider
  // holds for as long as the write takes: off the loop, with copies only, since a cancelled wait
  // leaves the worker running.
  auto naming = [manager, thread_id = _extract_thread_id_from_config(&config), in_thread = std::move(in_thread),
                 given = std::move(calls->get_array())]() mutable {
    const std::lock_guard lock(manager->lock());
    const auto* stored = manager->outputs().find(thread_id);
    name_calls(given, [&](const std::string& id) { return in_thread.contains(id) || (stored && stored->find(id)); });
    return std::move(given);
  };
  auto named = host::to_thread(std::move(naming), manager->_is_external_storage() ? host::Blocking::user_code
                                                                                   : host::Blocking::library);
  *calls = co_await std::move(named);
  co_return answer_update(std::move(record));
}

std::string LangGraphReactAgent::_build_tool_output_aware_instruction(const std::string& base_instruction,
                                                                      const lg::State& state,
                                                                      const lc::RunnableConfig* config) {
  ToolOutputManagerPtr manager = store_in_use(state);
  if (!manager) return base_instruction;
  const std::string thread_id = _extract_thread_id_from_config(config);
  if (!manager->has_outputs(thread_id)) return base_instruction;
  return compose_tool_output_instruction(base_instruction,
                                         manager->generate_summary(thread_id, static_cast<std::int64_t>(kSummaryEntries)));
}

host::Task<std::string> LangGraphReactAgent::instruction_for_call(const lg::State& state,
                                                                  const lc::RunnableConfig& config) {
  ToolOutputManagerPtr manager = store_in_use(state);
  if (!manager) co_return instruction;
  // The summary reads each listed output's data from the provider (a remote read with object
  // storage), under the store's lock, which a write to a remote provider holds for as long as the
  // write takes: off the loop, with copies only, since a cancelled wait leaves the worker running.
  std::string thread_id = _extract_thread_id_from_config(&config);
  auto read_summary = [manager, thread_id]() -> std::optional<std::string> {
    if (!manager->has_outputs(thread_id)) return std::nullopt;
    return manager->generate_summary(thread_id, static_cast<std::int64_t>(kSummaryEntries));
  };
  std::optional<std::string> summary = co_await host::to_thread(
      std::move(read_summary), manager->_is_external_storage() ? host::Blocking::user_code : host::Blocking::library);
  if (!summary) co_return instruction;
  co_return compose_tool_output_instruction(instruction, *summary);
}

host::Task<lg::StateUpdate> LangGraphReactAgent::_handle_lm_invoker_call(std::vector<lc::MessagePtr> current_messages,
                                                                         const lg::State& state,
                                                                         const lc::RunnableConfig& config) {
  auto building = instruction_for_call(state, config);
  const std::string full_instruction = co_await std::move(building);
  std::vector<tavren_inference::Message> request =
      utils::langgraph::convert_langchain_messages_to_tavren_messages(current_messages, full_instruction);
  co_return co_await invoke_lm(std::move(request), state, config);
}

host::Task<lg::StateUpdate> LangGraphReactAgent::call_lm_invoker_on_state(const lg::State& state,
                                                                          const lc::RunnableConfig& config) {
  auto building = instruction_for_call(state, config);
  const std::string full_instruction = co_await std::move(building);
  static const host::Json no_messages;
  const host::Json* messages = state.get("messages");
  std::vector<tavren_inference::Message> request =
      utils::langgraph::convert_state_messages_to_tavren_messages(messages ? *messages : no_messages, full_instruction);
  co_return co_await invoke_lm(std::move(request), state, config);
}

host::Task<lg::StateUpdate> LangGraphReactAgent::invoke_lm(std::vector<tavren_inference::Message> request,
                                                           const lg::State& state, const lc::RunnableConfig& config) {
  std::shared_ptr<tavren_core::EventEmitter> emitter = state.objects.get_shared<tavren_core::EventEmitter>("event_emitter");
  if (!emitter) emitter = event_emitter;

  tavren_inference::LMInvokerPtr invoker = lm_invoker;
  // The tools go with the call and never onto the invoker, which other agents, and other runs on
  // other threads, may be calling at the same time. They are the tools of the graph this run took
  // at its start, whatever rebuilds came since. A run without tools brings no set of its own, so
  // the invoker's own tools (those its owner set on it) stay in effect.
  const AgentGraphPtr graph = _run_graph(config);
  tavren_inference::ToolSet tools = graph->tools.empty() ? nullptr : tavren_inference::make_tool_set(graph->tools);

  const auto started = std::chrono::steady_clock::now();
  react_logger().info("Agent '{}': LLM invoke start (tools={})", name, graph->tools.size());
  host::JsonObject hyperparameters;
  auto invocation = invoker->invoke(std::move(request), std::move(emitter), std::move(hyperparameters), std::move(tools));
  tavren_inference::LMOutput output = co_await std::move(invocation);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  react_logger().info("Agent '{}': LLM invoke finished in {:.3f}s", name, elapsed);

  auto update = answer_update_on(utils::langgraph::convert_lm_output_to_langchain_message(output), state, config);
  co_return co_await std::move(update);
}

host::Task<lg::StateUpdate> LangGraphReactAgent::_handle_langchain_model_call(
    std::vector<lc::MessagePtr> current_messages, const lg::State& state, const lc::RunnableConfig& config) {
  auto building = instruction_for_call(state, config);
  const std::string full_instruction = co_await std::move(building);
  std::vector<lc::MessagePtr> prompt;
  prompt.reserve(current_messages.size() + 1);
  prompt.push_back(lc::make_message<lc::SystemMessage>(host::Json(full_instruction)));
  for (auto& message : current_messages) prompt.push_back(std::move(message));

  lc::ChatModelPtr runnable = model.chat_model();
  const AgentGraphPtr graph = _run_graph(config);
  if (!graph->tools.empty()) runnable = runnable->bind_tools(graph->tools);
  lc::RunnableConfig call_config = config;
  auto invocation = runnable->ainvoke(std::move(prompt), std::move(call_config));
  lc::AIMessage answer = co_await std::move(invocation);
  auto update = answer_update_on(std::move(answer), state, config);
  co_return co_await std::move(update);
}

}  // namespace tavren_agents::agent
