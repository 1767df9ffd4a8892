// A running weather A2A server (the example weather agent on an in-process model), talked to by
// our A2A connector and client and by the JS SDK's clients: send, stream, cancel.
#include "tavren_agents/agent/langchain_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <functional>

#include "examples/frame/example_server.hpp"
#include "examples/testing/weather_model.hpp"
#include "examples/tools/langchain_weather_tool.hpp"
#include "host/codec.hpp"
#include "host/task.hpp"
#include "net/child_process.hpp"
#include "net/http_server.hpp"
#include "platform/a2a/client.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace {

using namespace tavren_agents;

// The one expected text for both the single-result and the streamed question, so both ways must
// end in the same words.
constexpr std::string_view kAnswer = "The weather in Jakarta is 32°C, Partly cloudy with high humidity.";

std::shared_ptr<agent::BaseAgent> weather_agent() {
  agent::LangGraphReactAgentOptions options;
  options.name = "WeatherAgentLangChain";
  options.instruction = "You are a weather agent that provides weather information for cities.";
  // The model object is handed over directly and runs in this process, so the test depends on no
  // outside model service.
  options.model.value = tavren_inference::LMInvokerPtr(std::make_shared<examples::testing::WeatherModel>());
  options.tools = {examples::tools::weather_tool()};
  return agent::BaseLangGraphAgent::create<agent::LangChainAgent>(std::move(options));
}

// Serves the weather agent on 127.0.0.1 (a port of the system's choice) while `body` runs on a
// thread of its own with the server's card.
void with_weather_server(const std::function<void(const ::a2a::AgentCard&)>& body) {
  // The server runs on this thread's event loop, while body blocks on its own run_blocking calls
  // or on a child process. Run here, body would hold up the loop that must answer it.
  host::run_blocking([&]() -> host::Task<void> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    // Listening comes first because the card is built from the port the system picked.
    server.listen("127.0.0.1", 0);
    examples::frame::ServerCommandLine where{"127.0.0.1", server.port()};
    ::a2a::AgentCard card = examples::frame::make_agent_card(
        examples::frame::weather_card_spec("WeatherAgentLangChain", "A weather agent that provides weather information for cities"),
        where);
    std::shared_ptr<agent::BaseAgent> served = weather_agent();
    ::a2a::AgentCard served_card = card;
    // The card is moved in, so the agent gets a copy and card itself stays whole for body.
    agent::A2AWebApplication app = served->to_a2a(std::move(served_card));
    server.add_routes(std::move(app.routes));
    auto run = [&body, card] { body(card); };
    co_await host::to_thread(std::move(run));
    // Reached once body has returned, while the agent is still held by this frame, so requests
    // made by body find it alive.
    co_await server.stop();
  }());
}

::a2a::MessageSendParams question(std::string text, bool blocking) {
  ::a2a::MessageSendParams params;
  params.message.role = ::a2a::Role::user;
  params.message.message_id = host::uuid4();
  params.message.parts.push_back(::a2a::TextPart{std::move(text), std::nullopt});
  ::a2a::MessageSendConfiguration configuration;
  // With false, the send may return while the task is still running, which the cancel check needs;
  // a blocking send would wait for the task first.
  configuration.blocking = blocking;
  params.configuration = std::move(configuration);
  return params;
}

TEST(WeatherServerTest, OurConnectorSendsStreamsAndCancels) {
  with_weather_server([](const ::a2a::AgentCard& card) {
    host::JsonObject result = utils::A2AConnector::send_to_agent(card, "What is the weather in Jakarta?");
    EXPECT_EQ(result.at("status"), host::Json("success"));
    EXPECT_EQ(result.at("task_state"), host::Json("completed"));
    EXPECT_EQ(result.at("content"), host::Json(kAnswer));

    auto chunks = host::run_blocking([&]() -> host::Task<std::vector<host::JsonObject>> {
      std::vector<host::JsonObject> out;
      host::JsonObject options;
      auto stream = utils::A2AConnector::astream_to_agent(card, host::Json("What is the weather in Jakarta?"), options);
      while (auto chunk = co_await stream.next()) out.push_back(std::move(*chunk));
      co_return out;
    }());
    // Has to be fatal, since chunks.back() below is undefined on an empty vector. It leaves only
    // this lambda, so the server is still stopped afterwards.
    ASSERT_FALSE(chunks.empty());
    // The tool's name may turn up in any chunk, so all contents are searched as JSON text without
    // fixing which chunk reports the call.
    bool saw_tool = false;
    for (const auto& chunk : chunks)
      saw_tool = saw_tool || host::to_json_text(chunk.at("content")).find("weather_tool") != std::string::npos;
    EXPECT_TRUE(saw_tool);
    EXPECT_EQ(chunks.back().at("task_state"), host::Json("completed"));
    EXPECT_EQ(chunks.back().at("content"), host::Json(kAnswer));

    auto canceled = host::run_blocking([&]() -> host::Task<::a2a::Task> {
      ::a2a::A2AClient client(net::HttpClient(), card);
      ::a2a::MessageSendParams slow = question("Tell me slowly about the weather in Jakarta", false);
      ::a2a::SendMessageResult started = co_await client.send_message(std::move(slow));
      ::a2a::TaskIdParams id;
      // std::get throws std::bad_variant_access if the server replied with something other than a
      // task, as there would then be no task id to cancel.
      id.id = std::get<::a2a::Task>(started).id;
      co_return co_await client.cancel_task(std::move(id));
    }());
    EXPECT_EQ(canceled.status.state, ::a2a::TaskState::canceled);
  });
}

bool peers_installed() { return std::filesystem::exists(A2A_PEERS_DIR "/node_modules/@a2a-js/sdk"); }

TEST(WeatherServerTest, JsClientsSendStreamAndCancel) {
  if (!peers_installed()) GTEST_FAIL() << "npm peers missing: run scripts/setup";
  for (const std::string package : {"@a2a-js/sdk", "a2a-sdk-03"}) {
    // Each package gets a server of its own, so tasks left by the first client cannot affect the
    // second. The wait inside may block, because body does not run on the server's thread.
    with_weather_server([&](const ::a2a::AgentCard& card) {
      net::testing::Child child({NODE_PROGRAM, A2A_PEER_SCRIPTS "/weather_js_client.mjs", A2A_PEERS_DIR, package, card.url});
      auto result = child.wait(90.0);
      EXPECT_EQ(result.exit_code, 0) << package << "\n" << result.out << result.err;
    });
  }
}

}  // namespace
