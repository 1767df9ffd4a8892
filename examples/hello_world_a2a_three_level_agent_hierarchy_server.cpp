// A tree of seven agents served as one A2A agent (default port 8888): a coordinator over two
// specialists over four workers, two of which make tables and images that travel up to the caller.
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/tools/image_artifact_tool.hpp"
#include "examples/tools/table_generator_tool.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

// Builds a three-level tree of agents from the leaves up and serves its root. build_agent creates
// the workers, passes them to create_specialist_agents, and passes the resulting pair to
// create_coordinator_agent. Agents are picked from these lists by position, so the order in which
// a list is filled is part of the agreement between the functions, and require_count checks the
// length before a list is indexed. One model is used on all three levels.
constexpr std::string_view PROGRAM = "hello_world_a2a_three_level_agent_hierarchy_server";
constexpr std::string_view SERVER_AGENT_NAME = "HierarchicalCoordinator";

using AgentPtr = std::shared_ptr<agent::BaseAgent>;
using AgentList = std::vector<AgentPtr>;

// Makes a leaf of the tree: an agent that may have tools but is given no agents to delegate to.
AgentPtr worker(std::string name, std::string instruction, const agent::AgentModel& llm,
                std::vector<langchain_core::ToolPtr> tools) {
  return frame::make_agent<agent::LangGraphAgent>(std::move(name), std::move(instruction), llm, std::move(tools));
}

// Makes an inner node or the root: an agent with others below it and no tools of its own. The list
// has to be put into the options before make_agent consumes them.
AgentPtr delegating_agent(std::string name, std::string instruction, const agent::AgentModel& llm, AgentList agents) {
  agent::LangGraphReactAgentOptions options = frame::agent_options(std::move(name), std::move(instruction), llm);
  options.agents = std::move(agents);
  return frame::make_agent<agent::LangGraphAgent>(std::move(options));
}

// WebSearchWorker, DataAnalysisWorker, WritingWorker, FormattingWorker.
AgentList create_worker_agents(const agent::AgentModel& llm) {
  // The order of the four calls below is relied on by create_specialist_agents: positions 0 and 1
  // go to research, 2 and 3 to content. Inserting a worker in the middle would silently move the
  // later ones to another specialist.
  AgentList workers;
  workers.push_back(worker("WebSearchWorker",
                           "You are a web search specialist. You excel at finding information online. When given a "
                           "topic, provide comprehensive research findings with sources and key insights. Format your "
                           "responses clearly with bullet points and structured information.",
                           llm, {}));
  // The instruction names the table_generator tool in plain text, so it has to be kept in step
  // with the tool passed on the last line of this call.
  workers.push_back(worker("DataAnalysisWorker",
                           "You are a data analysis expert. You specialize in creating tables, charts, and analyzing "
                           "patterns. Use the table_generator tool to create structured data representations. Always "
                           "provide insights and interpretations of the data you generate.",
                           llm, {std::make_shared<examples::tools::TableGeneratorTool>()}));
  // The empty list means no tools, so this worker answers from the model alone.
  workers.push_back(worker("WritingWorker",
                           "You are a content writing specialist. You excel at creating engaging, well-structured "
                           "content. Focus on clarity, readability, and meeting the specific requirements provided. "
                           "Always maintain a professional yet engaging tone.",
                           llm, {}));
  // The only worker given the image tool. ContentSpecialist receives this worker and
  // ResearchSpecialist does not, so requests for pictures have to go down the content branch.
  workers.push_back(worker("FormattingWorker",
                           "You are a formatting and presentation specialist. You excel at creating visual content. Use "
                           "the image_generator tool to create visual elements and graphics. Focus on clean, "
                           "professional layouts and visual appeal.",
                           llm, {std::make_shared<examples::tools::ImageArtifactTool>()}));
  return workers;
}

// Guards the indexing that follows in the callers, because operator[] on a vector does no bounds
// check. With three workers instead of four it throws "expected 4 worker agents, got 3". It checks
// the length only, not which agent stands where.
void require_count(const AgentList& agents, std::size_t count, std::string_view what) {
  if (agents.size() != count)
    throw host::ValueError("expected " + std::to_string(count) + " " + std::string(what) + ", got " +
                           std::to_string(agents.size()));
}

// ResearchSpecialist, ContentSpecialist.
AgentList create_specialist_agents(const agent::AgentModel& llm, const AgentList& worker_agents) {
  // Comes first because the code below reads positions 0 to 3.
  require_count(worker_agents, 4, "worker agents");
  AgentList specialists;
  // Becomes position 0 of the result, with the search and data analysis workers below it. The
  // instruction refers to both by name, so renaming a worker means editing this text as well.
  specialists.push_back(delegating_agent(
      "ResearchSpecialist",
      "You are a research coordinator who manages research and data analysis tasks. You delegate web research to "
      "WebSearchWorker and data analysis to DataAnalysisWorker. For research requests, use WebSearchWorker to gather "
      "information. For data analysis or table creation requests, use DataAnalysisWorker. Synthesize results from "
      "your workers into comprehensive research reports.",
      llm, {worker_agents[0], worker_agents[1]}));
  // Becomes position 1, with the writing and formatting workers below it.
  specialists.push_back(delegating_agent(
      "ContentSpecialist",
      "You are a content creation coordinator who manages writing and formatting tasks. You delegate writing tasks to "
      "WritingWorker and visual/formatting tasks to FormattingWorker. For text content requests, use WritingWorker to "
      "create written material. For visual content or formatting requests, use FormattingWorker. Ensure all content "
      "is cohesive and meets quality standards.",
      llm, {worker_agents[2], worker_agents[3]}));
  return specialists;
}

// Makes the root. Both specialists are passed on, and the instruction describes them by name, so a
// third one would need a new count, a new list entry and a new line of text.
AgentPtr create_coordinator_agent(const agent::AgentModel& llm, const AgentList& specialist_agents) {
  require_count(specialist_agents, 2, "specialist agents");
  return delegating_agent(
      std::string(SERVER_AGENT_NAME),
      "You are a hierarchical coordinator that manages complex multi-step projects. You oversee two specialist teams:\n"
      "- ResearchSpecialist: Handles research, data analysis, and information gathering\n"
      "- ContentSpecialist: Handles content creation, writing, and visual formatting\n"
      "\n"
      "For each request, analyze what needs to be done and delegate appropriately:\n"
      "- Research tasks → ResearchSpecialist\n"
      "- Content creation tasks → ContentSpecialist\n"
      "- Complex requests may require both specialists\n"
      "\n"
      "Always provide a comprehensive summary of the coordinated work and ensure all deliverables meet the user's "
      "requirements.",
      llm, {specialist_agents[0], specialist_agents[1]});
}

// The levels are built in reverse order of their numbers, 3 then 2 then 1, because an agent needs
// the ones below it when it is created. The agents are held by shared pointers, so the lists can
// pass them on without copying an agent.
AgentPtr build_agent() {
  host::Logger& logger = frame::example_logger(PROGRAM);
  // Converted to AgentModel once and passed down by reference, so a change of model or temperature
  // here applies to the seven agents together.
  const agent::AgentModel llm = frame::chat_openai("gpt-4.1", {.temperature = 0, .streaming = true});
  logger.info("Creating Level 3 worker agents...");
  const AgentList workers = create_worker_agents(llm);
  logger.info("Creating Level 2 specialist agents...");
  const AgentList specialists = create_specialist_agents(llm, workers);
  logger.info("Creating Level 1 coordinator agent...");
  return create_coordinator_agent(llm, specialists);
}

}  // namespace

int main(int argc, char** argv) {
  // Loaded before the server helper runs, since the model is created in build_agent, which is
  // called from there and may depend on settings in the file.
  frame::load_env_file_keeping_environment();
  frame::CardSpec card;
  card.name = SERVER_AGENT_NAME;
  card.description =
      "A hierarchical coordinator managing 3 levels of specialized agents for complex research and content tasks.";
  // Text for the card only. The skills describe the coordinator and the two branches below it, but
  // they do not steer the delegation, which rests on the instructions and the agent lists.
  card.skills = {
      frame::make_skill("hierarchical_coordination", "Hierarchical Task Coordination",
                        "Coordinates complex multi-step projects across 3 levels of specialized agents.",
                        {"Research market trends and create a presentation", "Analyze data and write a comprehensive report",
                         "Create educational content with visuals and data tables"},
                        {"coordination", "hierarchy", "multi-level", "delegation"}),
      frame::make_skill("research_management", "Research & Analysis Management",
                        "Manages research specialists and data analysis workers for information gathering.",
                        {"Research renewable energy trends and create data tables",
                         "Analyze market competition and generate insights", "Gather information on AI developments"},
                        {"research", "analysis", "data", "information"}),
      frame::make_skill("content_management", "Content Creation Management",
                        "Manages content specialists and formatting workers for content creation.",
                        {"Create engaging blog posts with visual elements", "Develop training materials with graphics",
                         "Write reports with professional formatting"},
                        {"content", "writing", "formatting", "visual"})};
  card.tags = {"hierarchical", "coordination", "multi-agent", "complex-tasks"};
  frame::ServeLogLines log_lines;
  // The numbers are written by hand: 1 + 2 + 4 makes the seven agents. A change to the tree has to
  // be repeated here and in the counts given to require_count.
  log_lines.after = {"Hierarchy: 1 Coordinator → 2 Specialists → 4 Workers"};
  return frame::example_server_main(argc, argv, {PROGRAM, "Runs the Three-Level Agent Hierarchy A2A server.", 8888}, card,
                                    build_agent, log_lines);
}
