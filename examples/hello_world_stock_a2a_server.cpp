// The stock agent: mock share prices and company news, served over A2A on every interface
// (default 0.0.0.0:8002; --host 127.0.0.1 keeps it on this machine). Its card offers the tools
// capability and each skill's input schema.
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include <cstdlib>

#include "examples/tools/stock_tools.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;
namespace tools = examples::tools;

constexpr std::string_view SERVER_AGENT_NAME = "StockAgent";

// The program's one tool list, shared by its agent: made on first use, as a C++ program has no
// loading step of its own to make it in.
const std::vector<langchain_core::ToolPtr>& stock_tools() {
  static const std::vector<langchain_core::ToolPtr> list = {tools::get_stock_price_tool(), tools::get_stock_news_tool()};
  return list;
}

std::shared_ptr<agent::BaseAgent> build_agent() {
  // Read only now, when the command runs; an unset key leaves the chat model to its own lookup.
  const char* key = std::getenv("OPENAI_API_KEY");
  langchain_core::ChatModelPtr model =
      frame::chat_openai("gpt-4.1", {.temperature = 0, .streaming = true, .api_key = key ? key : ""});
  return frame::make_agent<agent::LangGraphAgent>(
      std::string(SERVER_AGENT_NAME),
      "You are a Stock Agent. You can get stock prices and news. Use your tools to answer user queries.", model,
      stock_tools());
}

::a2a::AgentSkill skill_with_schema(::a2a::AgentSkill skill, host::JsonObject input_schema) {
  skill.extra["input_schema"] = std::move(input_schema);
  return skill;
}

}  // namespace

int main(int argc, char** argv) {
  frame::CardSpec card;
  card.name = SERVER_AGENT_NAME;
  card.description = "Provides stock market information including prices and news.";
  card.capabilities_extra["tools"] = true;
  card.skills = {
      skill_with_schema(frame::make_skill("get_stock_price", "Get Stock Price",
                                          "Retrieves the current stock price and performance data for a given symbol.",
                                          {"What's the price of AAPL?", "Stock price for MSFT"}, {"finance", "stocks", "price"}),
                        tools::stock_price_input_schema()),
      skill_with_schema(frame::make_skill("get_stock_news", "Get Stock News",
                                          "Fetches recent news articles for a specified stock symbol.",
                                          {"Latest news for GOOGL", "Stock news for TSLA over last 3 days"},
                                          {"finance", "stocks", "news"}),
                        tools::stock_news_input_schema())};
  card.tags = {"finance", "stocks"};
  return frame::example_server_main(
      argc, argv,
      {.program = "hello_world_stock_a2a_server", .help = "Runs the StockAgent A2A server.", .default_port = 8002,
       .default_host = "0.0.0.0"},
      card, build_agent);
}
