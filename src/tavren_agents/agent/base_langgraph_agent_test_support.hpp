// For the graph agent base's tests: a small agent whose graph is one model node (LM invoker or
// chat model), a memory that records what it is asked, and log capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "platform/langchain_core/messages.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/langgraph/state_schema.hpp"
#include "platform/tavren_core/event_emitter.hpp"
#include "platform/tavren_inference/scripted_chat_model.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/memory/base.hpp"
#include "tavren_agents/utils/langgraph/converter.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::agent::testing {

// The state of the test agent: the conversation, and the run's event emitter beside it.
inline ::langgraph::StateSchema one_node_state() {
  ::langgraph::StateSchema schema("OneNodeState");
  // The emitter is a live shared object and not JSON, so it has an object channel and is read
  // through state.objects instead of state.values.
  schema.channel("messages", ::langgraph::add_messages).object_channel("event_emitter");
  return schema;
}

// One model node: the conversation goes to the LM invoker (with the run's emitter) or to the chat
// model, and the answer is appended. Exposes the protected members its tests call.
class OneNodeAgent : public BaseLangGraphAgent {
 public:
  // The schema has to be filled in before the base sees the options, hence the helper in the
  // initialiser.
  explicit OneNodeAgent(BaseLangGraphAgentOptions options) : BaseLangGraphAgent(with_state(std::move(options))) {}

  // Part of the text hashed into the default memory identity, so renaming it changes that
  // identity.
  std::string_view class_name() const noexcept override { return "OneNodeAgent"; }

  // Counts attempts: a build that fails through fail_define_graph is included.
  int define_graph_calls = 0;
  // The tool names of each build, in order.
  std::vector<std::vector<std::string>> built_tool_names;
  // Tells a test whether the agent's own schema or the default one was chosen for the latest
  // build.
  std::string last_schema_name;
  // Raised by define_graph when set.
  std::optional<std::string> fail_define_graph;

  using BaseLangGraphAgent::_aaugment_query_with_memory;
  using BaseLangGraphAgent::_amemory_save_interaction;
  using BaseLangGraphAgent::_augment_query_with_memory;
  using BaseLangGraphAgent::_build_and_compile_graph;
  using BaseLangGraphAgent::_create_graph_config;
  using BaseLangGraphAgent::_default_memory_agent_id;
  using BaseLangGraphAgent::_extract_metadata_from_kwargs;
  using BaseLangGraphAgent::_extract_output_from_final_state;
  using BaseLangGraphAgent::_mcp_init_timeout_seconds;
  using BaseLangGraphAgent::_mcp_tools_initialized;
  using BaseLangGraphAgent::_memory_save_interaction;
  using BaseLangGraphAgent::_memory_search;
  using BaseLangGraphAgent::_process_langgraph_event;
  using BaseLangGraphAgent::_published_graph;
  using BaseLangGraphAgent::_rebuild_graph;
  using BaseLangGraphAgent::_rebuild_resolved_tools;
  using BaseLangGraphAgent::_should_yield_a2a_event;
  using BaseLangGraphAgent::_stream_with_langgraph;

 protected:
  ::langgraph::CompiledGraphPtr define_graph(::langgraph::StateGraph& graph_builder) override {
    // The bookkeeping comes before the possible throw, so a failed build leaves its traces for the
    // test as well.
    ++define_graph_calls;
    last_schema_name = graph_builder.schema().name();
    std::vector<std::string> names;
    // The build sanitizes tool names before calling this hook, so these are the names the graph
    // works with, which may differ from the declared ones.
    for (const auto& tool : resolved_tools) names.push_back(tool->name);
    built_tool_names.push_back(std::move(names));
    // Thrown before a node is added. _build_and_compile_graph catches it and wraps it in a
    // RuntimeError.
    if (fail_define_graph) throw host::ValueError(*fail_define_graph);
    // The lambda only passes the call on. The coroutine is the member function, whose frame holds
    // the agent pointer and not the lambda's captures.
    graph_builder.add_node("model", [this](const ::langgraph::State& state, const langchain_core::RunnableConfig& config) {
      return call_model(state, config);
    });
    // Entry and finish are the same node, so a run makes one model call and tools are never
    // executed.
    graph_builder.set_entry_point("model").set_finish_point("model");
    return graph_builder.compile(checkpointer);
  }

  ::langgraph::State _prepare_graph_input(const host::Json& input_data, const RunKwargs& kwargs) override {
    ::langgraph::State state;
    langchain_core::HumanMessage message(input_data);
    // Only the new message goes in; the channel's reducer joins it to an earlier conversation.
    state.values["messages"] = host::JsonArray{message.to_json()};
    // Carries the run's emitter from the keyword objects over to the state, where call_model picks
    // it up. Without one the channel stays unset.
    if (auto emitter = kwargs.objects.get_shared<tavren_core::EventEmitter>("event_emitter"))
      state.objects.set_shared("event_emitter", std::move(emitter));
    return state;
  }

  host::Json _format_graph_output(const host::JsonObject& final_state_result) override {
    return _extract_output_from_final_state(final_state_result);
  }

 private:
  static BaseLangGraphAgentOptions with_state(BaseLangGraphAgentOptions options) {
    // Tests whether a schema was given, not whether it has channels. An empty one passes through,
    // which lets a test reach the base's default state.
    if (!options.state_schema) options.state_schema = one_node_state();
    return options;
  }

  // A coroutine with reference parameters: the state and the config must stay alive until the
  // returned task has finished.
  host::Task<::langgraph::StateUpdate> call_model(const ::langgraph::State& state,
                                                  const langchain_core::RunnableConfig& config) {
    // The channel must be set, as the pointer is not checked; _prepare_graph_input puts a message
    // there for each run.
    std::vector<langchain_core::MessagePtr> messages = langchain_core::messages_from_json(*state.get("messages"));
    langchain_core::AIMessage answer;
    // The LM invoker comes first; without one the agent must have been given a chat model.
    if (lm_invoker) {
      auto emitter = state.objects.get_shared<tavren_core::EventEmitter>("event_emitter");
      // The agent's instruction is added during this conversion. The chat model branch sends the
      // messages alone.
      std::vector<tavren_inference::Message> request =
          utils::langgraph::convert_langchain_messages_to_tavren_messages(messages, instruction);
      host::JsonObject hyperparameters;
      tavren_inference::LMOutput output =
          co_await lm_invoker->invoke(std::move(request), std::move(emitter), std::move(hyperparameters));
      answer = utils::langgraph::convert_lm_output_to_langchain_message(output);
    } else {
      // A copy, because the parameter is const and the call takes a config it can own.
      langchain_core::RunnableConfig call_config = config;
      answer = co_await model.chat_model()->ainvoke(std::move(messages), std::move(call_config));
    }
    ::langgraph::StateUpdate update;
    // Returns just the answer and not the conversation, since add_messages does the appending.
    update.values["messages"] = host::JsonArray{answer.to_json()};
    co_return update;
  }
};

// The same agent under another class name (its memory identity differs).
class OtherOneNodeAgent : public OneNodeAgent {
 public:
  using OneNodeAgent::OneNodeAgent;
  std::string_view class_name() const noexcept override { return "OtherOneNodeAgent"; }
};

// Leaves the model and the schema unset. That is enough for tests that only construct the agent;
// the overloads below add a model.
inline BaseLangGraphAgentOptions agent_options(std::string name) {
  BaseLangGraphAgentOptions options;
  options.name = std::move(name);
  options.instruction = "You help.";
  return options;
}
// The model is stored as its variant member directly: g++ 12 warns about the converting
// constructor of AgentModel in optimised sanitizer builds.
inline BaseLangGraphAgentOptions agent_options(std::string name, tavren_inference::LMInvokerPtr invoker) {
  BaseLangGraphAgentOptions options = agent_options(std::move(name));
  options.model.value = std::move(invoker);
  return options;
}
// The pointer type selects the overload, and with it the kind of model the agent is given.
inline BaseLangGraphAgentOptions agent_options(std::string name, langchain_core::ChatModelPtr chat_model) {
  BaseLangGraphAgentOptions options = agent_options(std::move(name));
  options.model.value = std::move(chat_model);
  return options;
}

// A tool that answers with its "text" argument.
inline langchain_core::ToolPtr echo_tool(std::string name) {
  // The schema declares one string argument, and the tool hands its value back unchanged, so a
  // test can tell from the result which call produced it.
  return langchain_core::tool(std::move(name), "Echoes.", langchain_core::make_args_schema({{"text", "string"}}),
                              [](host::JsonObject args) { return args.at("text"); });
}

// Reads through each pointer, so it suits resolved lists, which hold no null entries, and not the
// raw list a caller passed in.
inline std::vector<std::string> names_of(const std::vector<langchain_core::ToolPtr>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool->name);
  return names;
}

inline std::shared_ptr<tavren_inference::ScriptedLMInvoker> scripted_invoker(
    std::vector<tavren_inference::ScriptedResponse> script) {
  // Returned as its concrete type, so a test can hold on to the scripted invoker itself after
  // giving the agent its copy of the pointer.
  return std::make_shared<tavren_inference::ScriptedLMInvoker>(std::move(script));
}

inline std::shared_ptr<tavren_inference::ScriptedChatModel> scripted_chat_model(
    std::vector<tavren_inference::ScriptedResponse> script) {
  return std::make_shared<tavren_inference::ScriptedChatModel>(std::move(script));
}

// A memory that answers searches from a list and records every call with the thread it ran on.
class RecordingMemory : public memory::BaseMemory {
 public:
  struct Search {
    // Owned strings, because the views passed to search() need not outlive the call.
    std::string query;
    std::string user_id;
    // Empty when the caller passed no limit, which is different from a limit of zero.
    std::optional<std::int64_t> limit;
  };
  // One completed save. A failing attempt leaves no entry here, only its thread id.
  struct Save {
    std::string user_text;
    std::string ai_text;
    std::string user_id;
  };

  // Returned in full by each successful search; the limit is recorded but does not shorten the
  // list. Like the flags below it is not guarded by the mutex, so set it before the agent runs.
  host::JsonArray hits;
  // The offers_ flags decide what has_method() reports, so a test can play a memory that lacks an
  // operation although the C++ method exists.
  bool offers_search = true;
  bool offers_save = true;
  bool offers_format = true;
  // The search is recorded before it fails, so a test can still see what was asked.
  bool fail_search = false;
  bool fail_save = false;
  // What a failing operation throws; unset: host::ConnectionError "memory service unreachable".
  std::function<void()> raise;

  // Returns a copy made under the lock, so a test can look while another thread is still
  // recording.
  std::vector<Search> searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
  }
  std::vector<Save> saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  // One id for each search or save, failed ones included, in a single sequence. Comparing them
  // with the test's own thread id shows whether the work was moved elsewhere.
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  // A new empty list on each call: this memory keeps no conversation.
  memory::MessageList get_messages() override { return std::make_shared<std::vector<memory::ChatMessage>>(); }
  void add_message(const memory::ChatMessage&) override {}
  void clear() override {}
  bool has_method(std::string_view method) const override {
    if (method == memory::MemoryMethod::SEARCH) return offers_search;
    if (method == memory::MemoryMethod::SAVE_INTERACTION) return offers_save;
    if (method == memory::MemoryMethod::FORMAT_HITS) return offers_format;
    return false;
  }
  host::JsonArray search(std::string_view query, const std::string& user_id,
                         std::optional<std::int64_t> limit) override {
    std::lock_guard lock(mutex_);
    searches_.push_back(Search{std::string(query), user_id, limit});
    threads_.push_back(std::this_thread::get_id());
    // Comes after both records, so a failing search is counted among the searches and the threads.
    if (fail_search) fail();
    return hits;
  }
  void save_interaction(std::string_view user_text, std::string_view ai_text, const std::string& user_id) override {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    // Comes between the two records: the thread is noted for each attempt, the saved text only
    // when the save succeeds.
    if (fail_save) fail();
    saves_.push_back(Save{std::string(user_text), std::string(ai_text), user_id});
  }
  // Hits with the memories "a", "b" and "c" and a maximum of 2 give "<MEM>a;b;</MEM>" and a line
  // break. No hits give the bare tags, not an empty string.
  std::string format_hits(const host::JsonArray& hits_to_format, std::int64_t max_items) override {
    std::string block = "<MEM>";
    std::int64_t n = 0;
    for (const auto& hit : hits_to_format) {
      // Compares before counting, so a maximum of 0 takes no hit. A negative maximum is never met,
      // and then all hits are written.
      if (n++ == max_items) break;
      block += std::string(hit.at("memory").as_string()) + ";";
    }
    return block + "</MEM>\n";
  }
  std::string_view class_name() const override { return "RecordingMemory"; }

 private:
  // Never returns normally: if `raise` is unset or comes back without throwing, the connection
  // error follows. It runs with mutex_ held, so `raise` must not call searches(), saves() or
  // threads(), which would lock the same mutex again.
  void fail() const {
    if (raise) raise();
    throw host::ConnectionError("memory service unreachable");
  }
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<Search> searches_;
  std::vector<Save> saves_;
  std::vector<std::thread::id> threads_;
};

// Captures every record of the graph agent's module logger, debug included, while it lives; the
// records stay out of the loggers above.
class AgentLogCapture : public tavren_agents::utils::testing::LogCapture {
 public:
  // Create the capture before the agent, because construction already logs; records written
  // earlier are not in it.
  AgentLogCapture()
      : tavren_agents::utils::testing::LogCapture("tavren_agents.agent.base_langgraph_agent", tavren_agents::utils::testing::LogCaptureOptions{
                                                                                   .debug = true, .isolate = true}) {}
};

}  // namespace tavren_agents::agent::testing
