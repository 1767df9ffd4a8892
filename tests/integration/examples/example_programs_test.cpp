// The A2A example programs as they are run by hand: each server started as its own process on a
// free loopback port, its model answered by a scripted OpenAI-compatible server in this process,
// its client pointed at it with EXAMPLE_DISCOVERY_URL; what the client prints is checked, and
// what the agents told the model.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "example_process.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "scripted_model_server/scripted_model_server.hpp"
#include "storage/node_peer.hpp"

namespace {

using examples_testing::Environment;
using examples_testing::ExampleProcess;
using examples_testing::Finished;

constexpr double kClientSeconds = 60;

// The scripted model server on a thread of its own for one test.
class ModelServer {
 public:
  explicit ModelServer(const std::string& script) {
    std::promise<std::string> ready;
    auto url = ready.get_future();
    thread_ = std::thread([this, script, &ready] {
      host::run_blocking([&]() -> host::Task<void> {
        scripted_model_server::ScriptedModelServer server(co_await boost::asio::this_coro::executor,
                                                          scripted_model_server::ServerScript::parse(script));
        server.listen();
        server_ = &server;
        ready.set_value(server.base_url());
        while (!stopping_) co_await host::sleep(0.02);
        server_ = nullptr;
        co_await server.stop();
      }());
    });
    base_url_ = url.get();
  }
  ~ModelServer() {
    stopping_ = true;
    thread_.join();
  }

  const std::string& base_url() const { return base_url_; }
  // The request bodies as text, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& body : server_.load()->requests()) out.push_back(host::to_json_text(body));
    return out;
  }

 private:
  std::thread thread_;
  std::string base_url_;
  std::atomic<bool> stopping_{false};
  std::atomic<scripted_model_server::ScriptedModelServer*> server_{nullptr};
};

// One test's programs: servers kept running until the end, clients run to completion.
class ExamplePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    out_dir_ = std::filesystem::temp_directory_path() /
               ("example_programs_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(out_dir_);
  }
  void TearDown() override {
    for (auto& server : servers_) server->stop();
    servers_.clear();
    std::filesystem::remove_all(out_dir_);
  }

  Environment model_environment(const ModelServer& model) const {
    return {{"OPENAI_BASE_URL", model.base_url()}, {"OPENAI_API_KEY", "scripted-test-key"}};
  }

  // Starts `program` with --port 0; answers the port the system chose once its card is served.
  int start_server(const std::string& program, Environment env) {
    servers_.push_back(std::make_unique<ExampleProcess>(
        std::vector<std::string>{std::string(EXAMPLES_DIR) + "/" + program, "--host", "127.0.0.1", "--port", "0"}, env,
        out_dir_));
    const int port = examples_testing::wait_for_listening_port(*servers_.back(), 30);
    if (port == 0 ||
        !examples_testing::wait_for_agent_card(*servers_.back(), "http://127.0.0.1:" + std::to_string(port), 30))
      ADD_FAILURE() << program << " did not start:\n" << servers_.back()->err();
    return port;
  }

  Finished run_client(const std::string& program, Environment env, int server_port) {
    env["EXAMPLE_DISCOVERY_URL"] = "http://127.0.0.1:" + std::to_string(server_port);
    ExampleProcess client({std::string(EXAMPLES_DIR) + "/" + program}, env, out_dir_);
    return client.wait(kClientSeconds);
  }

  std::string server_log(std::size_t index) const { return servers_.at(index)->err(); }

  std::filesystem::path out_dir_;
  std::vector<std::unique_ptr<ExampleProcess>> servers_;
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string weather_turns() {
  return R"({"tool_calls": [{"name": "weather_tool", "args": {"city": "Jakarta"}}]},
            {"text": "Jakarta: 32°C, partly cloudy.", "chunks": ["Jakarta: 32°C, ", "partly cloudy."]})";
}

TEST_F(ExamplePrograms, WeatherServerAnswersTheDirectAndTheStreamingClients) {
  ModelServer model("[" + weather_turns() + "," + weather_turns() + "]");
  const int port = start_server("hello_world_a2a_langchain_server", model_environment(model));

  const Finished direct = run_client("hello_world_a2a_langchain_client", model_environment(model), port);
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(direct.out, "Jakarta: 32°C, partly cloudy.\n");

  const Finished streaming = run_client("hello_world_a2a_langgraph_client_streaming", model_environment(model), port);
  EXPECT_EQ(streaming.exit_code, 0) << streaming.err;
  EXPECT_TRUE(contains(streaming.err, "Processing Query: What is the weather in Jakarta?")) << streaming.err;
  EXPECT_TRUE(contains(streaming.err, "Agent Response: Jakarta: 32°C, partly cloudy.")) << streaming.err;
  EXPECT_TRUE(contains(server_log(0), "Found weather for Jakarta"));
  ASSERT_EQ(model.requests().size(), 4u);
  EXPECT_TRUE(contains(model.requests()[1], "32°C, Partly cloudy with high humidity"));
}

TEST_F(ExamplePrograms, ClientsWithoutAServerFailOrSayNothingWasFound) {
  const int closed_port = examples_testing::free_port();
  const Environment env = {{"OPENAI_API_KEY", "unused"}};
  const Finished direct = run_client("hello_world_a2a_langchain_client", env, closed_port);
  EXPECT_EQ(direct.exit_code, 1);
  EXPECT_EQ(direct.out, "");
  EXPECT_TRUE(contains(direct.err, "IndexError: list index out of range")) << direct.err;

  const Finished hierarchy = run_client("hello_world_a2a_three_level_agent_hierarchy_client", env, closed_port);
  EXPECT_EQ(hierarchy.exit_code, 0) << hierarchy.err;
  EXPECT_TRUE(contains(hierarchy.out, "No agents found. Make sure the server is running on http://127.0.0.1:"));
  EXPECT_FALSE(contains(hierarchy.out, "Found coordinator"));
}

TEST_F(ExamplePrograms, ArtifactServerSendsTheTableAndTheImageToBothArtifactClients) {
  const std::string turns = R"({"tool_calls": [{"name": "table_generator", "args": {"rows": 3}},
                                               {"name": "image_generator", "args": {}}]},
                               {"text": "Here are your table and image."})";
  ModelServer model("[" + turns + "," + turns + "]");
  const int port = start_server("hello_world_a2a_langgraph_artifact_server", model_environment(model));

  const Finished blocking = run_client("hello_world_a2a_langgraph_artifact_client", model_environment(model), port);
  EXPECT_EQ(blocking.exit_code, 0) << blocking.err;
  EXPECT_TRUE(contains(blocking.out, "Result: {")) << blocking.out;
  EXPECT_TRUE(contains(blocking.out, "Name: sample_data.csv\nType: text/csv\nCSV Preview (first 200 chars): ")) << blocking.out;
  EXPECT_TRUE(contains(blocking.out, "Name: generated_image.png\nType: image/png\nImage size: ")) << blocking.out;
  EXPECT_TRUE(contains(blocking.out, "--- End Artifacts ---")) << blocking.out;

  const Finished streaming =
      run_client("hello_world_a2a_langgraph_artifact_client_streaming", model_environment(model), port);
  EXPECT_EQ(streaming.exit_code, 0) << streaming.err;
  EXPECT_TRUE(contains(streaming.out, "--- Artifact Received ---\nName: sample_data.csv")) << streaming.out;
  EXPECT_TRUE(contains(streaming.out, "Here are your table and image.")) << streaming.out;
}

TEST_F(ExamplePrograms, HierarchyCarriesAWorkersTableUpToTheClient) {
  // Every test of the client: coordinator -> research specialist -> data analysis worker -> table.
  const std::string tree_turns = R"(
    {"tool_calls": [{"name": "delegate_to_ResearchSpecialist", "args": {"query": "research and tabulate"}}]},
    {"tool_calls": [{"name": "delegate_to_DataAnalysisWorker", "args": {"query": "make a table"}}]},
    {"tool_calls": [{"name": "table_generator", "args": {"rows": 5, "table_name": "trends"}}]},
    {"text": "The worker made the table."},
    {"text": "The research is done."},
    {"text": "All deliverables are ready."})";
  ModelServer model("[" + tree_turns + "," + tree_turns + "," + tree_turns + "," + tree_turns + "]");
  const int port = start_server("hello_world_a2a_three_level_agent_hierarchy_server", model_environment(model));
  EXPECT_TRUE(contains(server_log(0), "Creating Level 3 worker agents..."));
  EXPECT_TRUE(contains(server_log(0), "Hierarchy: 1 Coordinator → 2 Specialists → 4 Workers"));

  const Finished client = run_client("hello_world_a2a_three_level_agent_hierarchy_client", model_environment(model), port);
  EXPECT_EQ(client.exit_code, 0) << client.err;
  EXPECT_TRUE(contains(client.out, "Found coordinator: HierarchicalCoordinator\n")) << client.out;
  EXPECT_TRUE(contains(client.out, "Response: All deliverables are ready.")) << client.out;
  EXPECT_TRUE(contains(client.out, "Artifacts Generated by Research Task ---\nArtifact 1:\n  Name: trends.csv\n  Type: text/csv"))
      << client.out;
  EXPECT_TRUE(contains(client.out, "  CSV Content (")) << client.out;
  EXPECT_TRUE(contains(client.out, "Artifacts Generated by Multi-Artifact Generation ---")) << client.out;
  EXPECT_EQ(model.requests().size(), 24u);
}

TEST_F(ExamplePrograms, ToolConfigurationOverrideChangesTheTenantForOneRequest) {
  const std::string turns = R"(
    {"tool_calls": [{"name": "currency_exchange", "args": {"amount": 100, "from_currency": "USD", "to_currency": "EUR"}}]},
    {"text": "Converted."})";
  ModelServer model("[" + turns + "," + turns + "]");
  const int port =
      start_server("hello_world_a2a_with_metadata_langchain_server_lm_invoker", model_environment(model));

  const Finished client = run_client("hello_world_a2a_with_metadata_langchain_client", model_environment(model), port);
  EXPECT_EQ(client.exit_code, 0) << client.err;
  EXPECT_TRUE(contains(client.out, "📊 Test 2: Runtime Override")) << client.out;
  EXPECT_TRUE(contains(client.out, "'auth_key': '***'")) << client.out;
  EXPECT_FALSE(contains(client.out, "basicplan_pw_318"));
  EXPECT_TRUE(contains(client.out, "✅ Demo completed!")) << client.out;
  const std::vector<std::string> requests = model.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(contains(requests[1], "USD = 85.00 EUR (tenant: premium_corp)")) << requests[1];
  EXPECT_TRUE(contains(requests[3], "USD = 150.00 EUR (tenant: standard_business)")) << requests[3];
}

TEST_F(ExamplePrograms, ToolOutputServerChartsTheStoredDatasetThroughItsReference) {
  if (!std::filesystem::exists(PEERS_DIR "/node_modules/s3rver")) GTEST_FAIL() << "npm peers missing: run scripts/setup";
  storage_testing::PeerProcess s3rver({NODE_PROGRAM, "--openssl-legacy-provider", S3RVER_PEER, PEERS_DIR, "120"});
  const std::string line = s3rver.first_line(std::chrono::seconds(30));
  ASSERT_FALSE(line.empty()) << "s3rver did not start";
  const int s3_port = host::parse_json(line).at("port").to_number<int>();

  ModelServer model(R"([
    {"tool_calls": [{"id": "call_data_1", "name": "data_generator", "args": {"data_type": "scores", "size": 4}}]},
    {"tool_calls": [{"name": "data_visualizer", "args": {"data_source": "$tool_output.call_data_1", "chart_type": "bar", "title": "Scores"}}]},
    {"text": "Your chart is ready."}])");
  Environment env = model_environment(model);
  env.insert({{"OBJECT_STORAGE_URL", "127.0.0.1:" + std::to_string(s3_port)},
              {"OBJECT_STORAGE_USER", "S3RVER"},
              {"OBJECT_STORAGE_PASSWORD", "S3RVER"},
              {"OBJECT_STORAGE_BUCKET", "tool-outputs"},
              {"OBJECT_STORAGE_SECURE", "off"}});
  const int port = start_server("hello_world_tool_output_server", env);

  const Finished client = run_client("hello_world_tool_output_client", model_environment(model), port);
  EXPECT_EQ(client.exit_code, 0) << client.err;
  EXPECT_TRUE(contains(client.out, "Your chart is ready.")) << client.out;
  EXPECT_TRUE(contains(client.out, "\nMetadata: {")) << client.out;
  const std::vector<std::string> requests = model.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(contains(requests[1], "$tool_output.call_data_1")) << requests[1];
  // Four data points came back from the store in place of the reference.
  EXPECT_TRUE(contains(requests[2], "Created bar chart 'Scores' with 4 data points")) << requests[2];
}

}  // namespace
