// The model node: one call of the LM invoker or the chat model per visit, with the instruction
// extended by the block that lists the thread's stored tool outputs.
#include <chrono>
#include <optional>
#include <sstream>
#include <utility>

#include "host/task.hpp"
#include "platform/tavren_core/event_emitter.hpp"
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


// Gives each call the model left unnamed (no id, a null or an empty one, as an id-less server
// gives them) an id of its own before the answer enters the thread: the call's tool message, its
// stored output and the references to it go by its id, and the services pair a result with its
// call by it.
void name_unnamed_calls(host::JsonObject& message) {
  host::Json* calls = message.if_contains("tool_calls");
  if (!calls || !calls->is_array()) return;
  for (host::Json& call : calls->get_array()) {
    host::JsonObject* record = call.if_object();
    if (!record) continue;
    const host::Json* id = record->if_contains("id");
    if (id && !id->is_null() && !(id->is_string() && id->get_string().empty())) continue;
    record->insert_or_assign("id", tavren_inference::new_tool_call_id());
  }
}

// The answer's text moves into the state's message: a long answer is not copied on its way.
lg::StateUpdate answer_update(lc::AIMessage answer) {
  host::Json content = std::exchange(answer.content, host::Json(""));
  host::JsonObject record = answer.to_json();
  record["content"] = std::move(content);
  name_unnamed_calls(record);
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

  co_return answer_update(utils::langgraph::convert_lm_output_to_langchain_message(output));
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
  co_return answer_update(std::move(answer));
}

}  // namespace tavren_agents::agent
