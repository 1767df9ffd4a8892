// Remote agents as tools: naming, registration, how a reply becomes the tool's answer and how a
// failed exchange becomes an answer that names the failure; against a real A2A server on
// loopback.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "net/http_server.hpp"
#include "net/testing/async_test.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/testing/scripted_executor.hpp"
#include "platform/langchain_core/tool_output.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/a2a_tool_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/tool_managers_test_support.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {
namespace {

a2a::AgentCard card(std::string name, std::string description = "", std::string url = "http://127.0.0.1:9/") {
  a2a::AgentCard c;
  c.name = std::move(name);
  c.description = std::move(description);
  c.version = "1";
  c.url = std::move(url);
  c.capabilities.streaming = true;
  return c;
}

// A sender that answers every message with `reply`, or raises when `raise` is set.
A2AToolManager::Sender answering(host::JsonObject reply, bool raise = false) {
  return [reply, raise](a2a::AgentCard, host::Json) -> host::Task<host::JsonObject> {
    if (raise) throw host::ConnectionError("refused");
    co_return reply;
  };
}

// The tool's text answer, or "raised: <message>" for a tool error; asynchronous, or blocking
// as an application calling a tool of get_tools() directly does.
enum class Path { asynchronous, blocking };

std::string call(const langchain_core::ToolPtr& tool, std::string query, Path path = Path::asynchronous) {
  host::Json input(host::JsonObject{{"query", query}});
  try {
    if (path == Path::blocking) return std::string(tool->invoke(std::move(input)).value().as_string());
    return host::run_blocking([&]() -> host::Task<std::string> {
      auto running = tool->ainvoke(std::move(input));
      langchain_core::ToolOutput output = co_await std::move(running);
      co_return std::string(output.value().as_string());
    }());
  } catch (const std::exception& error) {
    return std::string("raised: ") + error.what();
  }
}

TEST(A2AToolManager, OneToolPerCardNamedAndDescribedAfterIt) {
  testing::LogCapture logs;
  A2AToolManager manager;
  std::vector<a2a::AgentCard> cards{card("Weather", "answer weather questions"), card("Weather"), card("x y!")};
  const auto tools = manager.register_resources(cards);
  cards.clear();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]->name, "Weather");
  EXPECT_EQ(tools[0]->description,
            "Communicate with external agent 'Weather'. Use this when you need to: answer weather questions");
  EXPECT_EQ(tools[1]->description,
            "Communicate with external agent 'Weather'. Use this when you need to: collaborate with this agent");
  EXPECT_EQ(tools[2]->name, "x y!");
  EXPECT_FALSE(tools[0]->metadata);
  EXPECT_EQ(tools[0]->parameters_schema().at("required"), host::Json(host::JsonArray{"query"}));
  EXPECT_EQ(manager.get_resource_names(), (std::vector<std::string>{"Weather", "Weather", "x y!"}));

  manager.register_resources({card("Other")});
  EXPECT_EQ(manager.get_resource_names(), std::vector<std::string>{"Other"});
  EXPECT_EQ(manager.get_tools().size(), 1u);
  EXPECT_TRUE(manager.register_resources({}).empty());
  EXPECT_TRUE(manager.get_resource_names().empty());
  const auto infos = logs.messages(host::LogLevel::INFO);
  EXPECT_EQ(infos, (std::vector<std::string>{"A2AToolManager: Created 3 A2A communication tools",
                                             "A2AToolManager: Created 1 A2A communication tools",
                                             "A2AToolManager: Created 0 A2A communication tools"}));
}

TEST(A2AToolManager, ReplyBecomesTheAnswerAndARaisedFailureAnErrorText) {
  struct Case {
    std::string name;
    host::JsonObject reply;
    bool raise;
    std::string expected;
    bool logs_error;
  };
  const std::vector<Case> cases{
      {"content text", {{"status", "success"}, {"content", "sunny"}, {"task_id", "t"}}, false, "sunny", false},
      {"empty content", {{"content", ""}}, false, "", false},
      {"content not text", {{"content", 42}}, false, "42", false},
      {"no content", {{"status", "success"}}, false, "{'status': 'success'}", false},
      // The connector's own error result is its answer like any other: the model reads its text.
      {"connector error result", {{"status", "error"}, {"content", "Error during message sending: refused"}}, false,
       "Error during message sending: refused", false},
      {"connector raises", {}, true, "A2A communication with 'Remote' failed: refused", true},
  };
  for (const auto& c : cases) {
    for (const Path path : {Path::asynchronous, Path::blocking}) {
      SCOPED_TRACE(path == Path::blocking ? "blocking" : "asynchronous");
      testing::LogCapture logs;
      A2AToolManager manager(answering(c.reply, c.raise));
      const auto tools = manager.register_resources({card("Remote")});
      EXPECT_EQ(call(tools[0], "weather?", path), c.expected) << c.name;
      const auto errors = logs.messages(host::LogLevel::ERROR);
      EXPECT_EQ(errors,
                c.logs_error ? std::vector<std::string>{"A2AToolManager: " + c.expected} : std::vector<std::string>{})
          << c.name;
      for (const auto& line : logs.messages(host::LogLevel::INFO)) EXPECT_EQ(line.find("weather?"), std::string::npos);
    }
  }
}

TEST(A2AToolManager, ToolsKeepTheirCardAfterReRegistrationAndClearing) {
  A2AToolManager manager([](a2a::AgentCard agent_card, host::Json) -> host::Task<host::JsonObject> {
    co_return host::JsonObject{{"content", "from " + agent_card.name}};
  });
  const auto old_tools = manager.register_resources({card("First")});
  manager.register_resources({card("Second")});
  manager.clear_tools();
  EXPECT_EQ(call(old_tools[0], "q"), "from First");
  EXPECT_EQ(call(old_tools[0], "q", Path::blocking), "from First");
}

// A failed exchange through the connector reaches the model as the connector's error text,
// whichever body of the tool runs, and nothing logs it.
TEST(A2AToolManager, AFailedExchangeIsAnsweredWithTheConnectorsErrorAndNotLogged) {
  A2AToolManager manager;
  const auto tools = manager.register_resources({card("Gone", "", "http://127.0.0.1:1/")});
  for (const Path path : {Path::asynchronous, Path::blocking}) {
    SCOPED_TRACE(path == Path::blocking ? "blocking" : "asynchronous");
    testing::LogCapture everything("tavren_agents");
    const std::string answer = call(tools[0], "weather?", path);
    EXPECT_TRUE(answer.starts_with("Failed connecting to 127.0.0.1:1")) << answer;
    EXPECT_EQ(everything.at_least(host::LogLevel::WARNING), std::vector<std::string>{});
  }
}

TEST(A2AToolManager, TalksToARealServerWithoutHoldingTheLoop) {
  net::testing::run([]() -> host::Task<> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    server.listen("127.0.0.1", 0);
    a2a::AgentCard served = card("Echo", "echoes", server.base_url() + "/");
    auto handler = std::make_shared<a2a::DefaultRequestHandler>(std::make_shared<a2a::testing::ScriptedExecutor>(),
                                                                std::make_shared<a2a::InMemoryTaskStore>());
    server.add_routes(a2a::A2AApplication(served, handler).routes());
    A2AToolManager manager;
    const auto tools = manager.register_resources({served, card("Gone", "", "http://127.0.0.1:1/")});
    host::Json input(host::JsonObject{{"query", "hello"}});
    auto answered = tools[0]->ainvoke(std::move(input));
    langchain_core::ToolOutput output = co_await std::move(answered);
    EXPECT_EQ(output.value(), host::Json("echo: hello"));
    // No server there: the connector's error result, which names the address, is the answer.
    host::Json second(host::JsonObject{{"query", "hello"}});
    auto refused = tools[1]->ainvoke(std::move(second));
    langchain_core::ToolOutput unreachable = co_await std::move(refused);
    EXPECT_NE(unreachable.value().as_string().find("127.0.0.1:1"), std::string::npos) << host::py_str(unreachable.value());
    // The blocking body, called off the loop as the agent executor's blocking path calls it,
    // reaches the same agent through the blocking connector while the loop serves it.
    auto blocking_call = [tool = tools[0]] {
      return tool->invoke(host::Json(host::JsonObject{{"query", "again"}})).value();
    };
    auto off_the_loop = host::to_thread(std::move(blocking_call));
    host::Json blocking_answer = co_await std::move(off_the_loop);
    EXPECT_EQ(blocking_answer, host::Json("echo: again"));
    co_await server.stop();
  });
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_managers
