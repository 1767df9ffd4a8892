// An agent that answers with files, served over A2A (default port 8999): tables as CSV files and
// simple images as PNG files, each sent to the caller as an A2A artifact.
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/tools/image_artifact_tool.hpp"
#include "examples/tools/table_generator_tool.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

constexpr std::string_view SERVER_AGENT_NAME = "ArtifactAgent";

std::shared_ptr<agent::BaseAgent> build_agent() {
  auto table_tool = std::make_shared<examples::tools::TableGeneratorTool>();
  auto image_tool = std::make_shared<examples::tools::ImageArtifactTool>();
  return frame::make_agent<agent::LangGraphAgent>(
      std::string(SERVER_AGENT_NAME),
      "You are a helpful assistant that can generate data tables and images. When users ask for data tables, use the "
      "table_generator tool to create both a preview and a downloadable CSV file. When users ask for images, use the "
      "image_generator tool to create visual content. Always provide clear descriptions of what you're generating."
      "Format your responses clearly and professionally.",
      "openai/gpt-4.1", {table_tool, image_tool});
}

}  // namespace

int main(int argc, char** argv) {
  frame::CardSpec card;
  card.name = SERVER_AGENT_NAME;
  card.description = "An agent that can generate data tables and images as downloadable artifacts.";
  card.skills = {frame::make_skill("table_generation", "Table Generation",
                                   "Generates data tables and provides them as downloadable CSV files.",
                                   {"Generate a data table with 5 rows and 3 columns", "Create a table with customer data"},
                                   {"table", "data", "csv"}),
                 frame::make_skill("image_generation", "Image Generation",
                                   "Creates simple images and provides them as downloadable PNG files.",
                                   {"Create an image", "Generate a simple graphic"}, {"image", "graphics", "png"})};
  card.tags = {"artifacts", "files", "generation"};
  return frame::example_server_main(
      argc, argv, {"hello_world_a2a_langgraph_artifact_server", "Runs the LangGraph Weather A2A server.", 8999}, card,
      build_agent);
}
