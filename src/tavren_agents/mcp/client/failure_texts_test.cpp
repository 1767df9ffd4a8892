// What the MCP clients' failures show of their servers: a key in a server's URL stands in no log
// record (with its attached error and trace), no error a caller gets and no tool answer a model
// reads; a failing stdio server's standard error stands once in each record, however many layers
// wrapped the failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "net/http_server.hpp"
#include "platform/langchain_core/tool_output.hpp"
#include "platform/mcp/streamable_http_server.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/sample_server.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"
#include "tavren_agents/mcp/client/google_adk/client.hpp"
#include "tavren_agents/mcp/client/langchain/client.hpp"

namespace tavren_agents::mcp::client {
namespace {

using ::mcp::testing::error_of;
using ::mcp::testing::run_async;
using utils::testing::LogCaptureOptions;

constexpr std::string_view kSecret = "SECRET-KEY-75";

// Every record of the library's loggers, debug included, while it lives: each held as its
// handler writes it, message and attached trace together.
class EveryRecord {
 public:
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto* capture : {&clients_, &protocol_, &http_})
      for (const auto& entry : capture->entries()) out.push_back(entry.text);
    return out;
  }

 private:
  utils::testing::LogCapture clients_{"tavren_agents", LogCaptureOptions{.debug = true, .isolate = true}};
  utils::testing::LogCapture protocol_{"mcp", LogCaptureOptions{.debug = true, .isolate = true}};
  utils::testing::LogCapture http_{"net", LogCaptureOptions{.debug = true, .isolate = true}};
};

std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A broken-off answer: its head goes out, then the connection is cut.
net::ServerResponse cut_answer() {
  return net::ServerResponse::stream(host::make_generator<std::string>([](host::Yield<std::string> yield) -> host::Task<> {
    co_await yield(std::string("data: {\"jsonrpc\":\"2.0\","));
    throw host::RuntimeError("the server broke off");
  }), "text/event-stream");
}

host::Task<net::ServerResponse> answer_or_cut(const net::Handler& answer, const std::string& cut_method,
                                              net::ServerRequest& request) {
  const host::Json message = request.json();
  if (message.is_object() && host::find(message.as_object(), "method") &&
      *host::find(message.as_object(), "method") == host::Json(cut_method)) {
    co_return cut_answer();
  }
  co_return co_await answer(request);
}

// The sample MCP server over streamable HTTP on loopback, which breaks off its answer to one
// JSON-RPC method and answers every other message.
class CuttingServer {
 public:
  explicit CuttingServer(std::string cut_method)
      : app_(::mcp::testing::make_sample_server()), endpoint_(*app_), server_(host::current_executor()) {
    for (net::Route route : endpoint_.routes()) {
      if (route.method == "POST") {
        route.handler = [answer = route.handler, cut = std::move(cut_method)](net::ServerRequest& request) {
          return answer_or_cut(answer, cut, request);
        };
      }
      server_.add_route(std::move(route));
    }
    server_.listen("127.0.0.1", 0);
  }
  // The server's address, its key in the query, as a hosted server takes it.
  tavren_tools::MCPServerMap servers() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/mcp?api_key=" + std::string(kSecret);
    return {{"hosted", tavren_tools::MCPConfiguration(host::JsonObject{
                           {"url", url}, {"transport", "streamable-http"}, {"max_retries", 1}})}};
  }
  host::Task<void> stop() {
    endpoint_.close();
    co_await server_.stop();
  }

 private:
  std::unique_ptr<::mcp::FastMCP> app_;
  ::mcp::StreamableHttpServer endpoint_;
  net::HttpServer server_;
};

void expect_no_secret_in(const std::vector<std::string>& records) {
  for (const auto& record : records) EXPECT_EQ(record.find(kSecret), std::string::npos) << record;
}

TEST(MCPFailureTexts, AHandshakeCutOffShowsNoKeyOfTheServersUrl) {
  run_async([]() -> host::Task<void> {
    CuttingServer server("initialize");
    std::string error;
    {
      EveryRecord records;
      langchain::LangchainMCPClient client(server.servers());
      const std::exception_ptr failed = co_await error_of(client.get_tools());
      EXPECT_TRUE(failed);
      if (failed) error = text_of(failed);
      co_await client.cleanup();
      EXPECT_FALSE(records.texts().empty());
      expect_no_secret_in(records.texts());
    }
    EXPECT_NE(error.find("/mcp?api_key=***"), std::string::npos) << error;
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
    co_await server.stop();
  });
}

TEST(MCPFailureTexts, AToolCallCutOffShowsNoKeyToTheModelOrInTheLog) {
  run_async([]() -> host::Task<void> {
    CuttingServer server("tools/call");
    const host::JsonObject arguments{{"message", "hi"}};
    EveryRecord records;
    std::vector<std::string> answers;  // what a model reads of each failed call

    langchain::LangchainMCPClient langchain_client(server.servers());
    for (const auto& tool : co_await langchain_client.get_tools()) {
      if (tool->name != "echo") continue;
      langchain_core::RunnableConfig config;
      const std::exception_ptr failed = co_await error_of(tool->ainvoke(host::Json(arguments), config));
      EXPECT_TRUE(failed);
      if (failed) answers.push_back(text_of(failed));
    }
    co_await langchain_client.cleanup();

    google_adk::GoogleADKMCPClient adk_client(server.servers());
    for (const auto& tool : co_await adk_client.get_tools()) {
      if (tool->name != "echo") continue;
      const host::Json record = co_await tool->run_async(arguments);
      EXPECT_EQ(record.as_object().at("status"), host::Json("error"));
      answers.emplace_back(record.as_object().at("message").as_string());
    }
    co_await adk_client.cleanup();

    EXPECT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
      EXPECT_NE(answer.find("/mcp?api_key=***"), std::string::npos) << answer;
      EXPECT_EQ(answer.find(kSecret), std::string::npos) << answer;
    }
    expect_no_secret_in(records.texts());
    co_await server.stop();
  });
}

// Each layer a failed start passes through writes its own line, and each line quotes the failure;
// the end of the server's standard error stands once in every record, its trace included.
TEST(MCPFailureTexts, AFailedStdioStartShowsTheServersStandardErrorOncePerRecord) {
  run_async([]() -> host::Task<void> {
    constexpr std::string_view kLastLine = "tavren-distinct-stderr-line";
    tavren_tools::MCPServerMap servers{
        {"local", testing::config_of(R"({"command": "sh", "args": ["-c", "echo 'starting' >&2; echo ')" +
                                     std::string(kLastLine) + R"(' >&2; exit 3"], "max_retries": 1})")}};
    EveryRecord records;
    langchain::LangchainMCPClient client(servers);
    const std::exception_ptr failed = co_await error_of(client.get_tools());
    EXPECT_TRUE(failed);
    co_await client.cleanup();
    std::size_t holding = 0;
    for (const auto& record : records.texts()) {
      EXPECT_LE(occurrences(record, kLastLine), 1u) << record;
      holding += occurrences(record, kLastLine) > 0;
    }
    EXPECT_GT(holding, 0u);
    if (failed) {
      EXPECT_EQ(occurrences(text_of(failed), kLastLine), 1u) << text_of(failed);
    }
  });
}

}  // namespace
}  // namespace tavren_agents::mcp::client
