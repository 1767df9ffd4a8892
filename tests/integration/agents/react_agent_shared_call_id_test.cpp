// Two calls of one model answer under one id, whose tools finish in the other order: against the
// scripted server in strict mode, on each wire format and through the chat-model client, the next
// request sends each call its own result, read as the service reads it, while the thread keeps
// the results in the order the tools finished.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/pyformat.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/langchain_openai/chat_openai.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "scripted_model_server/scripted_model_server.hpp"
#include "agent_turns.hpp"
#include "scripted_server_run.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

// Named, not anonymous: the tests of this folder are compiled together.
namespace react_shared_call_id {

namespace lc = langchain_core;
namespace ti = tavren_inference;
using agents_integration::on_thread;
using agents_integration::stored_tool_answers;
using agents_integration::text_of;
using agents_integration::with_scripted_server;
using scripted_model_server::ScriptedModelServer;
using tavren_agents::agent::BaseLangGraphAgent;
using tavren_agents::agent::LangGraphReactAgent;
using tavren_agents::agent::LangGraphReactAgentOptions;

enum class Wire { chat_completions, messages, generate_content };
enum class Model { invoker, compatible, chat_openai };

struct Road {
  const char* name;
  Wire wire;
  Model model;
  const char* model_id;
  bool streamed;
};

const Road kRoads[] = {
    {"chat completions", Wire::chat_completions, Model::invoker, "openai/gpt-4o", false},
    {"compatible, whole", Wire::chat_completions, Model::compatible, "", false},
    {"compatible, streamed", Wire::chat_completions, Model::compatible, "", true},
    {"ChatOpenAI", Wire::chat_completions, Model::chat_openai, "", false},
    {"messages", Wire::messages, Model::invoker, "anthropic/claude-sonnet-4", false},
    {"generateContent", Wire::generate_content, Model::invoker, "google/gemini-2.5-flash", false},
};

std::shared_ptr<LangGraphReactAgent> weather_agent(const ScriptedModelServer& server, const Road& road, lc::ToolPtr tool,
                                                   std::shared_ptr<langgraph::InMemorySaver> saver) {
  LangGraphReactAgentOptions options;
  options.name = "weather_agent";
  options.instruction = "Answer weather questions with the tool.";
  if (road.model == Model::compatible) {
    options.model = "openai-compatible/" + server.base_url() + ":scripted";
    options.config = host::JsonObject{{"lm_credentials", "test-key"}};
  } else if (road.model == Model::chat_openai) {
    langchain_openai::ChatOpenAI::Options model_options;
    model_options.model = "scripted";
    model_options.base_url = server.base_url();
    model_options.api_key = "test-key";
    model_options.max_retries = 0;
    options.model.value = lc::ChatModelPtr(std::make_shared<langchain_openai::ChatOpenAI>(model_options));
  } else {
    ti::LMInvokerConfig config;
    config.retry_config = tavren_core::RetryConfig{};
    config.retry_config->max_retries = 0;
    config.extra["base_url"] = road.wire == Wire::messages          ? server.anthropic_base_url()
                               : road.wire == Wire::generate_content ? server.google_base_url()
                                                                     : server.base_url();
    options.model = ti::build_lm_invoker(road.model_id, "test-key", config);
  }
  options.tools = {std::move(tool)};
  options.checkpointer = std::move(saver);
  return BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
}

// One call of a request: its id and the city it asks about.
struct SentCall {
  std::string id;
  std::string city;
  bool answered = false;
};

// The call that a result under `id` answers as the service reads it: the first of that id not
// answered yet, or, for a result without an id, the call in its place.
SentCall* answered_call(std::vector<SentCall>& calls, const std::string& id, std::size_t place) {
  if (id.empty()) return place < calls.size() && !calls[place].answered ? &calls[place] : nullptr;
  for (SentCall& call : calls)
    if (!call.answered && call.id == id) return &call;
  return nullptr;
}

// City -> the result that the request sends that city's call, for the calls of the request's one
// round of calls.
std::map<std::string, std::string> results_by_call(const host::JsonObject& request, Wire wire) {
  std::vector<SentCall> calls;
  std::map<std::string, std::string> results;
  auto answer = [&](const std::string& id, std::size_t place, const host::Json& output) {
    SentCall* call = answered_call(calls, id, place);
    if (!call) {
      results["(no call)"] += text_of(output);
      return;
    }
    call->answered = true;
    results[call->city] = text_of(output);
  };
  switch (wire) {
    case Wire::chat_completions:
      for (const auto& message : request.at("messages").as_array()) {
        if (const auto* sent = message.as_object().if_contains("tool_calls"); sent && sent->is_array())
          for (const auto& call : sent->as_array()) {
            const host::Json args = host::parse_json(call.at("function").at("arguments").as_string());
            calls.push_back({std::string(call.at("id").as_string()), std::string(args.at("city").as_string())});
          }
        if (message.at("role") == "tool")
          answer(std::string(message.at("tool_call_id").as_string()), 0, message.at("content"));
      }
      break;
    case Wire::messages:
      for (const auto& message : request.at("messages").as_array())
        if (const auto* blocks = message.at("content").if_array())
          for (const auto& block : *blocks) {
            if (block.at("type") == "tool_use")
              calls.push_back({std::string(block.at("id").as_string()), std::string(block.at("input").at("city").as_string())});
            if (block.at("type") == "tool_result")
              answer(std::string(block.at("tool_use_id").as_string()), 0, block.at("content"));
          }
      break;
    case Wire::generate_content: {
      std::size_t place = 0;
      for (const auto& content : request.at("contents").as_array())
        for (const auto& part : content.at("parts").as_array()) {
          if (const auto* call = part.as_object().if_contains("functionCall")) {
            const auto* id = call->as_object().if_contains("id");
            calls.push_back({id ? std::string(id->as_string()) : std::string(),
                             std::string(call->at("args").at("city").as_string())});
          }
          if (const auto* response = part.as_object().if_contains("functionResponse")) {
            const auto* id = response->as_object().if_contains("id");
            const host::Json& body = response->at("response");
            const host::Json* result = body.as_object().if_contains("result");
            answer(id ? std::string(id->as_string()) : std::string(), place++, result ? *result : body);
          }
        }
      break;
    }
  }
  return results;
}

host::Task<std::string> ask(std::shared_ptr<LangGraphReactAgent> agent, const Road& road, std::string question,
                            std::string thread) {
  if (!road.streamed) co_return co_await agents_integration::answer_of(agent, std::move(question), std::move(thread));
  // The answer's text comes in pieces, among records of other kinds.
  auto stream = agent->arun_stream(std::move(question), on_thread(thread));
  std::string text;
  while (auto chunk = co_await stream.next())
    if (chunk->is_string()) text += chunk->as_string();
  co_return text;
}

// The model calls the weather tool for Paris and for London in one answer, both calls under one
// id. Paris's tool returns only once London's has: London's result comes first. The next request
// still sends Paris Paris's weather and London London's, and the thread keeps London's first.
TEST(ReactAgentSharedCallId, EachCallIsSentItsOwnResult) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const std::string script = R"({"strict": true, "responses": [{"tool_calls": [
        {"name": "get_weather", "args": {"city": "Paris"}, "id": "call_same"},
        {"name": "get_weather", "args": {"city": "London"}, "id": "call_same"}]},
      {"text": "Paris is warmer."}]})";
    auto london_returned = std::make_shared<host::AsyncEvent>();
    auto weather = lc::tool("get_weather", "Current weather for a city.", lc::make_args_schema({{"city", "string"}}),
                            [london_returned](host::JsonObject args) -> host::Task<host::Json> {
                              const std::string city(args.at("city").as_string());
                              if (city == "Paris") {
                                co_await london_returned->wait();
                                co_return host::Json("18 C in Paris");
                              }
                              london_returned->set();
                              co_return host::Json("9 C in London");
                            });
    with_scripted_server(script, [&](ScriptedModelServer& server) -> host::Task<void> {
      auto saver = std::make_shared<langgraph::InMemorySaver>();
      auto agent = weather_agent(server, road, weather, saver);
      EXPECT_EQ(co_await ask(agent, road, "Weather in Paris and London?", "shared"), "Paris is warmer.");
      EXPECT_EQ(stored_tool_answers(*saver, "shared"), (std::vector<std::string>{"9 C in London", "18 C in Paris"}));
      const auto requests = server.requests();
      if (requests.size() != 2) {
        ADD_FAILURE() << requests.size() << " requests";
        co_return;
      }
      const std::map<std::string, std::string> expected{{"London", "9 C in London"}, {"Paris", "18 C in Paris"}};
      EXPECT_EQ(results_by_call(requests[1], road.wire), expected);
    });
  }
}

}  // namespace react_shared_call_id
