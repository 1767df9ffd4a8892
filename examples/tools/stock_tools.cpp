/*
 * Makes up stock prices and headlines from random draws and wraps both generators as LangChain
 * tools. A tool call goes through a small lambda that unpacks the JSON arguments and calls the
 * plain function, which can also be called directly without the tool's schema checks. The symbol
 * is never looked up: it is put into upper case and echoed back. The logger and the two tool
 * objects are function-local statics, built on first use and shared by later callers.
 */
#include "examples/tools/stock_tools.hpp"

#include <array>

#include "examples/tools/input_schema.hpp"
#include "examples/tools/number_text.hpp"
#include "examples/tools/random_source.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::examples::tools {

namespace {

host::Logger& stock_tools_logger() {
  static host::Logger& instance = utils::LoggerManager::instance().get_logger("tavren_agents.examples.tools.stock_tools");
  return instance;
}

// The array size is tied to the cap of 7 in get_stock_news; adding a template means changing both,
// or the extra one adds no headline to a full draw.
std::array<std::string, 7> headlines(const std::string& s) {
  return {s + " announces breakthrough in AI technology",
          "Analysts raise price target for " + s,
          s + " reports better than expected earnings",
          "New product launch boosts " + s + " shares",
          s + " partners with a major tech firm",
          "Regulatory changes impact " + s + "'s sector",
          s + " to release new sustainability report"};
}

}  // namespace

host::JsonObject stock_price_input_schema() {
  return record_schema("StockPriceInput", "Input for the stock price tool.",
                       {{"symbol", string_type(), "The stock symbol (e.g., AAPL, MSFT) to get the price for.", {}}});
}

host::JsonObject stock_news_input_schema() {
  // A field with an empty last entry has no default and is listed as required, so `symbol` must be
  // given, while `days` may be left out and becomes 7.
  return record_schema("StockNewsInput", "Input for the stock news tool.",
                       {{"symbol", string_type(), "The stock symbol (e.g., AAPL, MSFT) to get news for.", {}},
                        {"days", integer_type(), "Number of days of news to retrieve.", host::Json(7)}});
}

// The price is the divisor, so it must not be zero; get_stock_price draws from 100 upwards. For
// example, 1 / 300 * 100 = 0.333..., which gives 0.33.
double change_percent(double price, double change) { return round_to(change / price * 100, 2); }

host::JsonObject get_stock_price(std::string_view symbol) {
  stock_tools_logger().info("Getting stock price for {}", symbol);
  // Price and change are rounded before the percentage is taken, so a reader who recomputes it
  // from the returned fields gets the same number.
  const double price = round_to(random_source::uniform(100, 1000), 2);
  const double change = round_to(random_source::uniform(-10, 10), 2);
  return {{"symbol", host::to_upper(symbol)},
          {"price", price},
          {"change", change},
          {"change_percent", change_percent(price, change)},
          {"currency", "USD"}};
}

host::JsonObject get_stock_news(std::string_view symbol, std::int64_t days) {
  stock_tools_logger().info("Getting stock news for {} for the last {} days", symbol, days);
  const std::string upper = host::to_upper(symbol);
  const auto templates = headlines(upper);
  host::JsonArray news;
  // The cap keeps the draw within the seven templates: 10 days give 7 headlines, 0 give an empty
  // list. A negative count passes through std::min unchanged, and the draw then throws
  // host::ValueError.
  for (std::size_t index : random_source::sample_indices(templates.size(), std::min<std::int64_t>(days, 7)))
    news.emplace_back(templates[index]);
  // `days` is echoed as requested, not as capped, so it can be larger than the number of
  // headlines.
  return {{"symbol", upper}, {"news", std::move(news)}, {"days", days}};
}

const std::shared_ptr<langchain_core::StructuredTool>& get_stock_price_tool() {
  static const std::shared_ptr<langchain_core::StructuredTool> tool = langchain_core::tool(
      "get_stock_price", "Get current stock price and performance data for a given symbol.", stock_price_input_schema(),
      [](host::JsonObject args) { return host::Json(get_stock_price(args.at("symbol").as_string())); });
  return tool;
}

const std::shared_ptr<langchain_core::StructuredTool>& get_stock_news_tool() {
  static const std::shared_ptr<langchain_core::StructuredTool> tool = langchain_core::tool(
      "get_stock_news", "Get recent news for a stock for a specified number of days.", stock_news_input_schema(),
      [](host::JsonObject args) {
        // Reading `days` with at() relies on invoke having filled in the schema default when the
        // caller left it out.
        return host::Json(get_stock_news(args.at("symbol").as_string(), args.at("days").to_number<std::int64_t>()));
      });
  return tool;
}

}  // namespace tavren_agents::examples::tools
