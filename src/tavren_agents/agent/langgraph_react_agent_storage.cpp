// After a tool has run: the references it offers for its output, and the automatic storage of
// the output in the thread's store for later "$tool_output.<call_id>" arguments.
#include <any>
#include <vector>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "platform/langgraph/command.hpp"
#include "platform/tavren_core/chunk.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_internal.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"

namespace tavren_agents::agent {

namespace lc = langchain_core;
namespace tom = utils::langgraph::tool_output_management;
using react_internal::react_logger;
using react_internal::text_form;

namespace {

std::string any_text_form(const std::any& value) {
  if (!value.has_value()) return "None";
  if (const auto* json = std::any_cast<host::Json>(&value)) return text_form(*json);
  if (const auto* object = std::any_cast<host::JsonObject>(&value)) return text_form(host::Json(*object));
  if (const auto* text = std::any_cast<std::string>(&value)) return *text;
  return "<object>";
}

}  // namespace

host::JsonArray LangGraphReactAgent::_extract_references_from_tool(lc::BaseTool& tool,
                                                                   const lc::ToolOutput& tool_output) const {
  host::JsonArray references;
  if (!tool.save_output_history || !tool.has_format_agent_reference()) return references;
  const std::string_view tool_class = tool.class_name();
  try {
    std::any returned = tool._format_agent_reference(tool_output);
    if (const auto* chunks = std::any_cast<std::vector<tavren_core::Chunk>>(&returned)) {
      for (const auto& chunk : *chunks) references.push_back(chunk.to_state_json());
    } else if (const auto* chunk = std::any_cast<tavren_core::Chunk>(&returned)) {
      references.push_back(chunk->to_state_json());
    } else if (const auto* json = std::any_cast<host::Json>(&returned); json && json->is_array()) {
      references = json->get_array();
    } else if (const auto* list = std::any_cast<host::JsonArray>(&returned)) {
      references = *list;
    } else {
      react_logger().warning("Invalid reference data format from {}: {}", tool_class, any_text_form(returned));
    }
  } catch (const host::AttributeError& error) {
    react_logger().warning("Failed to extract references from {}: {}", tool_class, error.what());
    references.clear();
  } catch (const host::ValueError& error) {
    react_logger().warning("Failed to extract references from {}: {}", tool_class, error.what());
    references.clear();
  } catch (const host::TypeError& error) {
    react_logger().warning("Failed to extract references from {}: {}", tool_class, error.what());
    references.clear();
  } catch (...) {
    // The tool is the user's and may throw anything, not only a std::exception.
    const std::string message = host::current_error_message();
    host::LogOptions options;
    options.exc_info = std::current_exception();
    react_logger().error(options, "Unexpected error extracting references from {}: {}", tool_class, message);
    references.clear();
  }
  return references;
}

host::Json LangGraphReactAgent::_extract_storable_data(const lc::ToolOutput& tool_output) {
  if (const auto* command = tool_output.object_if<::langgraph::Command>()) {
    if (const host::Json* result = command->update.if_contains("result")) return *result;
    return host::Json(command->update);
  }
  const host::Json& value = tool_output.value();
  if (value.is_string()) return value;
  if (const auto* map = value.if_object()) {
    if (const host::Json* result = map->if_contains("result")) return *result;
    return value;
  }
  return host::Json(text_form(value));
}

host::Task<void> LangGraphReactAgent::_handle_automatic_tool_storage(ToolStorageParams params,
                                                                     const lc::RunnableConfig* config) {
  ToolOutputManagerPtr manager = params.state ? store_in_use(*params.state) : nullptr;
  if (!manager || params.tool_output.is_null() || !params.tool || !params.tool->store_final_output) co_return;

  const std::string tool_name = react_internal::tool_call_name(params.tool_call);
  // Without a run configuration the thread id is a fresh one (with its warning).
  const std::string thread_id = _extract_thread_id_from_config(config);

  tom::StoreOutputParams store;
  store.call_id = text_form(params.tool_call_id);
  store.tool_name = tool_name;
  store.data = _extract_storable_data(params.tool_output);
  store.tool_args = std::move(params.resolved_args);
  store.thread_id = thread_id;
  store.agent_name = name;
  const std::string call_id = store.call_id;

  // A store may write to a remote object store: never on the loop. The output is moved into the
  // store, which keeps it as one shared value.
  auto write = [manager, store = std::move(store)]() mutable { manager->store_output(std::move(store)); };
  co_await host::to_thread(std::move(write),
                           manager->_is_external_storage() ? host::Blocking::user_code : host::Blocking::library);
  react_logger().debug("Auto-stored output for tool '{}' with call_id: {} in thread: {}", tool_name, call_id, thread_id);
}

}  // namespace tavren_agents::agent
