// A data-visualisation agent whose tool outputs live in an S3-compatible object store, served over
// A2A (default port 8885). The generated dataset is stored automatically and the chart tool gets
// it through a "$tool_output.<call_id>" reference. The store comes from OBJECT_STORAGE_URL,
// OBJECT_STORAGE_USER, OBJECT_STORAGE_PASSWORD, OBJECT_STORAGE_BUCKET and OBJECT_STORAGE_SECURE
// (environment or ".env").
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/tools/data_generator_tool.hpp"
#include "examples/tools/data_visualization_tool.hpp"
#include "tavren_agents/storage/clients/minio_client.hpp"
#include "tavren_agents/storage/providers/object_storage.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;
namespace tool_output = utils::langgraph::tool_output_management;

// Used for both the agent and its card, so the two cannot drift apart.
constexpr std::string_view SERVER_AGENT_NAME = "DataVisualizationAgent";

// Builds the storage chain from the inside out: settings, client, provider, output manager, agent.
// Each layer is handed the one before it, so the order of these statements is fixed. The client,
// provider and manager are shared pointers, and the last two steps put the manager into the
// agent's options.
std::shared_ptr<agent::BaseAgent> build_agent() {
  const storage::clients::MinioConfig minio_config = storage::clients::MinioConfig::from_env();
  auto client = std::make_shared<storage::clients::MinioObjectStorage>(minio_config);
  // The prefix is a constant, so it stays the same from run to run, unlike the store's settings,
  // which come from the environment.
  auto provider = std::make_shared<storage::providers::ObjectStorageProvider>(client, "test_prefix");
  tool_output::ToolOutputConfig config;
  config.storage_provider = provider;
  auto manager = std::make_shared<tool_output::ToolOutputManager>(config);
  // The prompt names the tools and says that references are supported. It is plain text, so a
  // change to the tool list below has to be repeated in it by hand.
  agent::LangGraphReactAgentOptions options = frame::agent_options(
      std::string(SERVER_AGENT_NAME),
      "You are a data visualization agent that can generate and visualize data.\n"
      "\n"
      "You have access to these tools:\n"
      "1. data_generator: Creates sample datasets (sales, scores, growth data)\n"
      "2. data_visualizer: Creates charts from data, supporting tool output references\n"
      "\n"
      "Always be explicit about what data you're generating and visualizing.",
      "openai/gpt-4.1",
      {std::make_shared<examples::tools::DataGeneratorTool>(), std::make_shared<examples::tools::DataVisualizerTool>()});
  // Set before the options are moved into make_agent on the next line; after that move they must
  // not be used again.
  options.tool_output_manager = manager;
  return frame::make_agent<agent::LangGraphReactAgent>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because build_agent takes the store's settings from the environment, and the
  // ".env" values have to be there by then.
  frame::load_env_file_keeping_environment();
  frame::CardSpec card;
  card.name = SERVER_AGENT_NAME;
  card.description = "Agent that generates and visualizes data with tool output references";
  // Skills are card text, written separately from the tools in build_agent: the ids
  // "data_generation" and "data_visualization" are not the tool names "data_generator" and
  // "data_visualizer". Adding a tool there adds no skill here.
  card.skills = {frame::make_skill("data_generation", "Data Generation", "Generate sample datasets (sales, scores, growth)",
                                   {"Generate sales data with 5 points", "Create test scores for 3 students"}, {"data"}),
                 frame::make_skill("data_visualization", "Data Visualization",
                                   "Create charts from data (supports tool output references)",
                                   {"Create a bar chart from the sales data", "Visualize test scores as a line chart"},
                                   {"visualization"})};
  card.tags = {"data", "visualization"};
  // build_agent is passed as a function, not called here, so no store client exists yet at this
  // point. Port 8885 is also the one hello_world_tool_output_client looks at by default; change
  // both together.
  return frame::example_server_main(argc, argv,
                                    {.program = "hello_world_tool_output_server",
                                     .help = "Run the Data Visualization A2A server.",
                                     .default_port = 8885,
                                     .host_help = "Host to bind the server to",
                                     .port_help = "Port to bind the server to"},
                                    card, build_agent);
}
