// A served ReAct agent whose chat model streams from the scripted model server and is cut short
// by its length limit: the A2A client ends holding the streamed answer, once, not the closing
// placeholder of the agent's stream.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "host/task.hpp"
#include "net/http_server.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/task_store.hpp"
#include "platform/langchain_openai/chat_openai.hpp"
#include "scripted_model_server/scripted_model_server.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace {

using namespace tavren_agents::agent;
using scripted_model_server::ScriptedModelServer;
using scripted_model_server::ServerScript;

constexpr const char* kCutAtLengthScript = R"([{"chunks": ["It is sunny", " in Par"], "finish_reason": "length"}])";

TEST(ServedAgentOverHttp, AnswerCutShortByTheModelLimitReachesTheClientOnce) {
  auto store = std::make_shared<a2a::InMemoryTaskStore>();
  std::string stored_text;
  host::JsonObject result = host::run_blocking([&]() -> host::Task<host::JsonObject> {
    auto executor = co_await boost::asio::this_coro::executor;
    ScriptedModelServer model_server(executor, ServerScript::parse(kCutAtLengthScript));
    model_server.listen();
    langchain_openai::ChatOpenAI::Options model_options;
    model_options.model = "scripted";
    model_options.base_url = model_server.base_url();
    model_options.api_key = "test-key";
    model_options.streaming = true;
    LangGraphReactAgentOptions options;
    options.name = "limited";
    options.instruction = "Answer weather questions.";
    options.model.value = langchain_core::ChatModelPtr(std::make_shared<langchain_openai::ChatOpenAI>(model_options));
    auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));

    net::HttpServer server(executor);
    server.listen("127.0.0.1", 0);
    a2a::AgentCard card;  // what serving and calling it need
    card.name = "limited";
    card.url = server.base_url() + "/";
    card.capabilities.streaming = true;
    ToA2AOptions to_a2a_options;
    to_a2a_options.task_store = store;
    server.add_routes(agent->to_a2a(card, to_a2a_options).routes);
    host::JsonObject answer;
    std::exception_ptr failure;
    try {
      host::JsonObject kwargs{{"http_kwargs", {{"timeout", 20}}}};
      auto sending = tavren_agents::utils::A2AConnector::asend_to_agent(card, host::Json("Weather in Paris?"), kwargs);
      answer = co_await host::wait_for(std::move(sending), 30.0);
      auto stored = co_await store->get(std::string(answer.at("task_id").as_string()));
      if (stored && stored->artifacts)
        for (const auto& artifact : *stored->artifacts)
          for (const auto& text : a2a::get_text_parts(artifact.parts)) stored_text += text;
    } catch (...) {
      failure = std::current_exception();
    }
    co_await server.stop();
    co_await model_server.stop();
    if (failure) std::rethrow_exception(failure);
    co_return answer;
  }());
  EXPECT_EQ(result.at("status"), host::Json("success"));
  EXPECT_EQ(result.at("content"), host::Json("It is sunny in Par"));
  EXPECT_EQ(result.at("final"), host::Json(true));
  EXPECT_EQ(stored_text, "It is sunny in Par");
}

}  // namespace
