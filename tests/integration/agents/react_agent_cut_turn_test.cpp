// A ReAct agent's thread after a turn cut during its tool calls, against the scripted server in
// strict mode on each wire format (chat completions, Messages, generateContent), which refuses
// what the services refuse: a call that finished before the cut answers with its result, and a
// stored history whose tool answer sits away from its call, or whose calls have empty ids, is
// still accepted.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/messages.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "scripted_model_server/scripted_model_server.hpp"
#include "agent_turns.hpp"
#include "scripted_server_run.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_interrupted_calls.hpp"

// Named, not anonymous: the tests of this folder are compiled together.
namespace react_cut_turns {

namespace lc = langchain_core;
namespace ti = tavren_inference;
using agents_integration::answer_of;
using agents_integration::on_thread;
using agents_integration::stored_tool_answers;
using agents_integration::text_of;
using agents_integration::with_scripted_server;
using scripted_model_server::ScriptedModelServer;
using tavren_agents::agent::BaseLangGraphAgent;
using tavren_agents::agent::INTERRUPTED_TOOL_CALL_TEXT;
using tavren_agents::agent::LangGraphReactAgent;
using tavren_agents::agent::LangGraphReactAgentOptions;

enum class Wire { chat_completions, messages, generate_content };

struct Provider {
  const char* name;
  Wire wire;
  const char* model;
  bool model_ids;  // the script names the calls; otherwise the server does (generateContent: none)
};

const Provider kProviders[] = {
    {"chat completions", Wire::chat_completions, "openai/gpt-4o", false},
    {"messages", Wire::messages, "anthropic/claude-sonnet-4", false},
    {"generateContent, model ids", Wire::generate_content, "google/gemini-3-flash", true},
    {"generateContent, no ids", Wire::generate_content, "google/gemini-3-flash", false},
};

std::shared_ptr<LangGraphReactAgent> weather_agent(const ScriptedModelServer& server, const Provider& provider,
                                                   lc::ToolPtr tool, std::shared_ptr<langgraph::InMemorySaver> saver) {
  ti::LMInvokerConfig config;
  config.retry_config = tavren_core::RetryConfig{};
  config.retry_config->max_retries = 0;
  switch (provider.wire) {
    case Wire::chat_completions:
      config.extra["base_url"] = server.base_url();
      break;
    case Wire::messages:
      config.extra["base_url"] = server.anthropic_base_url();
      break;
    case Wire::generate_content:
      config.extra["base_url"] = server.google_base_url();
      break;
  }
  LangGraphReactAgentOptions options;
  options.name = "weather_agent";
  options.instruction = "Answer weather questions with the tool.";
  options.model = ti::build_lm_invoker(provider.model, "test-key", config);
  options.tools = {std::move(tool)};
  options.checkpointer = std::move(saver);
  return BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
}

// The texts of the tool answers a request carries, in the order it carries them.
std::vector<std::string> tool_answers(const host::JsonObject& request, Wire wire) {
  std::vector<std::string> texts;
  switch (wire) {
    case Wire::chat_completions:
      for (const auto& message : request.at("messages").as_array())
        if (message.at("role") == "tool") texts.push_back(text_of(message.at("content")));
      break;
    case Wire::messages:
      for (const auto& message : request.at("messages").as_array())
        if (const auto* blocks = message.at("content").if_array())
          for (const auto& block : *blocks)
            if (block.at("type") == "tool_result") texts.push_back(text_of(block.at("content")));
      break;
    case Wire::generate_content:
      for (const auto& content : request.at("contents").as_array())
        for (const auto& part : content.at("parts").as_array())
          if (const auto* response = part.as_object().if_contains("functionResponse")) {
            const host::Json& body = response->at("response");
            const host::Json* result = body.as_object().if_contains("result");
            texts.push_back(text_of(result ? *result : body));
          }
      break;
  }
  return texts;
}

enum class Cut { time_out, stream_read };

// One answer calls the tool for Rome and for Madrid at once. Madrid's call returns at once, Rome's
// never; the turn is cut once Madrid's tool has returned. The next turn's request answers Rome's
// call as interrupted and Madrid's with its result, in the order of the calls, and the thread
// keeps Madrid's result: its tool ran, and the model must not be told it did not.
TEST(ReactAgentCutTurns, ACallThatFinishedBeforeTheCutKeepsItsResult) {
  for (const Provider& provider : kProviders) {
    for (const Cut cut : {Cut::time_out, Cut::stream_read}) {
      SCOPED_TRACE(std::string(provider.name) + (cut == Cut::time_out ? ", time-out" : ", stream read cut"));
      auto weather_call = [&](const char* city, const char* id) {
        std::string call = std::string(R"({"name": "get_weather", "args": {"city": ")") + city + "\"}";
        if (provider.model_ids) call += std::string(R"(, "id": ")") + id + "\"";
        return call + "}";
      };
      const std::string script = R"({"strict": true, "responses": [{"tool_calls": [)" + weather_call("Rome", "fc-r") +
                                 ", " + weather_call("Madrid", "fc-m") +
                                 R"(]}, {"text": "Second answer."}, {"text": "Third answer."}]})";
      auto madrid_returned = std::make_shared<host::AsyncEvent>();
      auto never = std::make_shared<host::AsyncEvent>();
      auto weather = lc::tool("get_weather", "Current weather for a city.", lc::make_args_schema({{"city", "string"}}),
                              [madrid_returned, never](host::JsonObject args) -> host::Task<host::Json> {
                                const std::string city(args.at("city").as_string());
                                if (city == "Rome") co_await never->wait();
                                if (city == "Madrid") madrid_returned->set();
                                co_return host::Json("Sunny in " + city);
                              });
      with_scripted_server(script, [&](ScriptedModelServer& server) -> host::Task<void> {
        auto saver = std::make_shared<langgraph::InMemorySaver>();
        auto agent = weather_agent(server, provider, weather, saver);
        const std::string thread = "cut";
        if (cut == Cut::time_out) {
          auto run = host::create_task(agent->arun("Weather in Rome and Madrid?", on_thread(thread)));
          co_await madrid_returned->wait();
          bool timed_out = false;
          try {
            (void)co_await host::wait_for(run.result(), 0.001);
          } catch (const host::TimeoutError&) {
            timed_out = true;
          }
          EXPECT_TRUE(timed_out);
        } else {
          auto stream = agent->arun_a2a_stream("Weather in Rome and Madrid?", on_thread(thread));
          auto drain = [](host::AsyncGenerator<host::JsonObject>& records) -> host::Task<> {
            while (co_await records.next()) {
            }
          };
          auto reading = host::create_task(drain(stream));
          co_await madrid_returned->wait();
          reading.cancel();
          try {
            co_await reading.result();
          } catch (const host::CancelledError&) {
          }
          co_await stream.close();
        }
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(co_await answer_of(agent, "And in Oslo?", thread), "Second answer.");
        EXPECT_EQ(co_await answer_of(agent, "And in Bergen?", thread), "Third answer.");
        const auto requests = server.requests();
        if (requests.size() != 3) {
          ADD_FAILURE() << requests.size() << " requests";
          co_return;
        }
        const std::vector<std::string> answered{std::string(INTERRUPTED_TOOL_CALL_TEXT), "Sunny in Madrid"};
        EXPECT_EQ(tool_answers(requests[1], provider.wire), answered);
        EXPECT_EQ(tool_answers(requests[2], provider.wire), answered);
        EXPECT_EQ(stored_tool_answers(*saver, thread), std::vector<std::string>{"Sunny in Madrid"});
      });
      never->set();
    }
  }
}

// Imported histories that the services would refuse as they stand: every later turn is accepted,
// and each call goes out answered by its own answer. In one, the answer to a call comes after a
// later AI message and another answers no call at all: the stray answer answers its own call (not
// the interrupted text), and the answer to nothing is left out. In the other, as an id-less
// server gave them, the calls and their answers have empty ids: they pair by position.
TEST(ReactAgentCutTurns, AStoredCallGoesOutAnsweredByItsOwnAnswer) {
  struct History {
    const char* name;
    host::JsonArray messages;
    std::vector<std::string> answers;  // the tool answers each request carries
  };
  const History histories[] = {
      {"an answer away from its call",
       {lc::HumanMessage(host::Json("Weather in Paris?")).to_json(),
        lc::AIMessage(host::Json(""), {lc::make_tool_call("get_weather", {{"city", "Paris"}}, host::Json("call_paris"))})
            .to_json(),
        lc::AIMessage(host::Json("Sunny in Paris.")).to_json(),
        lc::ToolMessage(host::Json("Sunny in Paris"), "call_paris").to_json(),
        lc::ToolMessage(host::Json("Stale"), "call_gone").to_json()},
       {"Sunny in Paris"}},
      {"empty ids",
       {lc::HumanMessage(host::Json("Weather in Paris and Rome?")).to_json(),
        lc::AIMessage(host::Json(""), {lc::make_tool_call("get_weather", {{"city", "Paris"}}, host::Json("")),
                                       lc::make_tool_call("get_weather", {{"city", "Rome"}}, host::Json(""))})
            .to_json(),
        lc::ToolMessage(host::Json("Sunny in Paris"), "").to_json(),
        lc::ToolMessage(host::Json("Rainy in Rome"), "").to_json(),
        lc::AIMessage(host::Json("Sunny in Paris, rainy in Rome.")).to_json()},
       {"Sunny in Paris", "Rainy in Rome"}},
  };
  for (const Provider& provider : kProviders) {
    if (provider.model_ids) continue;  // the histories' ids are their own
    for (const History& history : histories) {
      SCOPED_TRACE(std::string(provider.name) + ", " + history.name);
      const std::string script =
          R"({"strict": true, "responses": [{"text": "Second answer."}, {"text": "Third answer."}]})";
      auto weather = lc::tool(
          "get_weather", "Current weather for a city.", lc::make_args_schema({{"city", "string"}}),
          [](host::JsonObject args) { return host::Json("Sunny in " + std::string(args.at("city").as_string())); });
      with_scripted_server(script, [&](ScriptedModelServer& server) -> host::Task<void> {
        auto saver = std::make_shared<langgraph::InMemorySaver>();
        saver->put("imported", langgraph::Checkpoint{"cp-1", host::JsonObject{{"messages", history.messages}}, 0});
        auto agent = weather_agent(server, provider, weather, saver);
        EXPECT_EQ(co_await answer_of(agent, "And in Oslo?", "imported"), "Second answer.");
        EXPECT_EQ(co_await answer_of(agent, "And in Bergen?", "imported"), "Third answer.");
        const auto requests = server.requests();
        if (requests.size() != 2) {
          ADD_FAILURE() << requests.size() << " requests";
          co_return;
        }
        for (const auto& request : requests) EXPECT_EQ(tool_answers(request, provider.wire), history.answers);
      });
    }
  }
}

}  // namespace react_cut_turns
