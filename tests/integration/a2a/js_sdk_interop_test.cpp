// Our connector against a server of the JS SDK, and the JS SDK's clients (0.2.5 and 0.3) against
// our server. Every peer listens on 127.0.0.1 at a port of the system's choice and is stopped
// with its test.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "net/child_process.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/client.hpp"
#include "platform/a2a/testing/scripted_executor.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace {

using tavren_agents::utils::A2AConnector;

// Looks only for the SDK's directory. The tests fail rather than skip when it is absent, so an
// unprepared machine does not pass unnoticed.
bool peers_installed() { return std::filesystem::exists(A2A_PEERS_DIR "/node_modules/@a2a-js/sdk"); }

// The JS SDK server of js_server.mjs, for the length of one test.
class JsServer {
 public:
  JsServer() : child_({NODE_PROGRAM, A2A_PEER_SCRIPTS "/js_server.mjs", A2A_PEERS_DIR}) {
    // The child reports its port as a line of JSON, so this read also waits until the server has
    // said where it listens. An empty line is read as {}, since empty text is not valid JSON.
    std::string line = child_.read_line(30.0);
    auto parsed = host::parse_json(line.empty() ? "{}" : line);
    port_ = static_cast<int>(host::get_int(parsed.as_object(), "port"));
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool started() const { return port_ > 0; }

 private:
  net::testing::Child child_;
  int port_ = 0;
};

std::vector<host::JsonObject> stream_all(const a2a::AgentCard& card, const std::string& text) {
  host::JsonObject options{{"http_kwargs", {{"timeout", 20}}}};
  // The lambda captures by reference and is itself a temporary, so the coroutine has to finish
  // inside this statement. run_blocking sees to that by returning only once the whole stream has
  // been collected.
  return host::run_blocking([&]() -> host::Task<std::vector<host::JsonObject>> {
    std::vector<host::JsonObject> out;
    auto chunks = A2AConnector::astream_to_agent(card, host::Json(text), options);
    while (auto chunk = co_await chunks.next()) out.push_back(std::move(*chunk));
    co_return out;
  }());
}

std::vector<std::string> contents(const std::vector<host::JsonObject>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.emplace_back(c.at("content").as_string());
  return out;
}

class ConnectorAgainstJsServer : public ::testing::Test {
 protected:
  // The order matters: the peers must exist before the server is launched, and the server must
  // have given its port before the card is fetched. A fatal failure here makes GoogleTest skip the
  // test body, so the tests use card_ without checking it.
  void SetUp() override {
    if (!peers_installed()) GTEST_FAIL() << "npm peers missing: run scripts/setup";
    server_ = std::make_unique<JsServer>();
    ASSERT_TRUE(server_->started());
    card_ = host::run_blocking(a2a::A2ACardResolver(server_->base_url()).get_agent_card());
  }
  // A pointer, because the server may only start after the check in SetUp. GoogleTest builds a new
  // fixture for each test, so each one gets its own server.
  std::unique_ptr<JsServer> server_;
  a2a::AgentCard card_;
};

TEST_F(ConnectorAgainstJsServer, StreamedTextArrivesChunkByChunkAndMerges) {
  EXPECT_EQ(card_.name, "JS peer");
  auto chunks = stream_all(card_, "stream");
  // The second to fifth chunks are pieces; joined as they stand, spaces included, they make the
  // sixth.
  EXPECT_EQ(contents(chunks), (std::vector<std::string>{"Starting", "The ", "weather ", "is ", "sunny.",
                                                        "The weather is sunny."}));
  const auto& last = chunks.back();
  EXPECT_EQ(last.at("task_state"), host::Json("completed"));
  EXPECT_EQ(last.at("final"), host::Json(true));
  ASSERT_EQ(last.at("artifacts").as_array().size(), 1u);
  EXPECT_EQ(last.at("artifacts").at(0).at("name"), host::Json("story"));

  // The single-result call has to merge the same stream into one sentence, without repeating the
  // text that came both in pieces and whole.
  host::JsonObject result = A2AConnector::send_to_agent(card_, "stream");
  EXPECT_EQ(result.at("status"), host::Json("success"));
  EXPECT_EQ(result.at("content"), host::Json("The weather is sunny."));
  EXPECT_EQ(result.at("task_state"), host::Json("completed"));
  EXPECT_FALSE(result.contains("error_type"));
}

TEST_F(ConnectorAgainstJsServer, ClosingStatusTextJoinsTheAnswerInsteadOfReplacingIt) {
  host::JsonObject result = A2AConnector::send_to_agent(card_, "stream and remark");
  EXPECT_EQ(result.at("status"), host::Json("success"));
  EXPECT_EQ(result.at("content"), host::Json("The weather is sunny.\nAnything else I can help with?"));
  EXPECT_EQ(result.at("task_state"), host::Json("completed"));
  EXPECT_EQ(result.at("final"), host::Json(true));
}

TEST_F(ConnectorAgainstJsServer, StatusUpdatesReportToolProgressAndText) {
  auto chunks = stream_all(card_, "status");
  EXPECT_EQ(contents(chunks), (std::vector<std::string>{"Starting", "Processing with tools: get_weather",
                                                        "Completed get_weather", "Thinking about it",
                                                        "It is sunny in Oslo."}));
  EXPECT_EQ(chunks[1].at("metadata").at("kind"), host::Json("agent_thinking_step"));
  EXPECT_EQ(chunks[2].at("metadata").at("status"), host::Json("finished"));
  EXPECT_EQ(chunks[3].at("metadata").at("step"), host::Json(3));
  EXPECT_EQ(chunks[4].at("task_state"), host::Json("completed"));
  // No chunk is marked final here, not even the last, whose state is completed. The end shows only
  // by the stream running out.
  for (const auto& c : chunks) EXPECT_EQ(c.at("final"), host::Json(false));
}

TEST_F(ConnectorAgainstJsServer, FileAndTextArtifactsAreCollected) {
  auto chunks = stream_all(card_, "files");
  // The 12 in the first file's line is the length of the base64 text itself, which is checked
  // below, not the size of the decoded file.
  EXPECT_EQ(contents(chunks), (std::vector<std::string>{
                                  "Starting", "File artifact: chart.png (12 bytes base64 data)",
                                  "File artifact: report.pdf (URI: http://127.0.0.1/report.pdf)",
                                  "Two files attached.", "Here are your files."}));
  host::JsonObject result = A2AConnector::send_to_agent(card_, "files");
  const auto& artifacts = result.at("artifacts").as_array();
  // Five chunks but three artifacts: the opening and closing texts are not collected. The size is
  // asserted because the lines below index up to 2.
  ASSERT_EQ(artifacts.size(), 3u);
  EXPECT_EQ(artifacts[0].at("file_data"), host::Json("iVBORw0KGgo="));
  EXPECT_EQ(artifacts[0].at("mime_type"), host::Json("image/png"));
  EXPECT_EQ(artifacts[1].at("has_file_uri"), host::Json(true));
  EXPECT_EQ(artifacts[2].at("content_type"), host::Json("text"));
}

TEST_F(ConnectorAgainstJsServer, FailuresAreReportedAsFailures) {
  struct Case {
    std::string text;
    std::string content;
  };
  for (const auto& c : {Case{"fail", "Something broke"}, Case{"fail silently", "Task failed"}}) {
    host::JsonObject result = A2AConnector::send_to_agent(card_, host::Json(c.text));
    EXPECT_EQ(result.at("status"), host::Json("error")) << c.text;
    EXPECT_EQ(result.at("content"), host::Json(c.content)) << c.text;
  }
  // Runs on the same server after two failed tasks, so it also shows that a failure does not carry
  // over into the next call.
  host::JsonObject echo = A2AConnector::send_to_agent(card_, "echo");
  EXPECT_EQ(echo.at("status"), host::Json("success"));
  EXPECT_EQ(echo.at("content"), host::Json("echo: echo"));
}

// Built outside coroutines: g++ 12 destroys braced lists of strings twice inside them.
a2a::AgentCard our_card(std::string url) {
  a2a::AgentCard card;
  card.name = "Our agent";
  card.description = "scripted";
  card.version = "1.0.0";
  card.url = std::move(url);
  card.capabilities.streaming = true;
  card.default_input_modes = {"text"};
  card.default_output_modes = {"text"};
  return card;
}

// Runs the JS client script against our server with the scripted executor.
net::testing::ChildResult run_js_client(const std::string& package) {
  return host::run_blocking([&]() -> host::Task<net::testing::ChildResult> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    // Port 0 lets the system pick a free port. Listening comes before building the card because
    // the card's url needs the port that was picked.
    server.listen("127.0.0.1", 0);
    a2a::AgentCard card = our_card(server.base_url() + "/");
    auto handler = std::make_shared<a2a::DefaultRequestHandler>(std::make_shared<a2a::testing::ScriptedExecutor>(),
                                                                std::make_shared<a2a::InMemoryTaskStore>());
    server.add_routes(a2a::A2AApplication(card, handler).routes());
    std::string base = server.base_url();
    auto run_client = [base, package] {
      net::testing::Child child({NODE_PROGRAM, A2A_PEER_SCRIPTS "/js_client.mjs", A2A_PEERS_DIR, package, base});
      return child.wait(90.0);
    };
    // child.wait blocks its thread, so it runs on another one; blocking here would keep the server
    // from answering the very client being waited for. The server is stopped only after that wait
    // has returned.
    auto result = co_await host::to_thread(std::move(run_client));
    co_await server.stop();
    co_return result;
  }());
}

TEST(JsClientsAgainstOurServer, SendStreamGetCancel) {
  if (!peers_installed()) GTEST_FAIL() << "npm peers missing: run scripts/setup";
  for (const std::string package : {"@a2a-js/sdk", "a2a-sdk-03"}) {
    auto result = run_js_client(package);
    // The script's exit code is the verdict; its output is added to the message so that a failure
    // can be read from the test log.
    EXPECT_EQ(result.exit_code, 0) << package << "\n" << result.out << result.err;
  }
}

}  // namespace
