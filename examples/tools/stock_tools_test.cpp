// The stock tools: record shapes, ranges, rounding and the headline draw.
#include <gtest/gtest.h>

#include <set>

#include "examples/tools/stock_tools.hpp"
#include "host/errors.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;
using host::JsonObject;

TEST(StockTools, PriceRecordInRangeWithRoundedPercentage) {
  // The values are random, so one record proves little; fifty draws give the range checks a fair
  // chance to catch a bad bound.
  for (int i = 0; i < 50; ++i) {
    const JsonObject record = get_stock_price_tool()->invoke(JsonObject{{"symbol", "aapl"}}).value().as_object();
    std::vector<std::string> keys;
    for (const auto& entry : record) keys.emplace_back(entry.key());
    // Comparing the keys as a vector pins their order as well as their names.
    ASSERT_EQ(keys, (std::vector<std::string>{"symbol", "price", "change", "change_percent", "currency"}));
    EXPECT_EQ(record.at("symbol"), "AAPL");
    EXPECT_EQ(record.at("currency"), "USD");
    const double price = record.at("price").as_double();
    const double change = record.at("change").as_double();
    EXPECT_GE(price, 100.0);
    EXPECT_LE(price, 1000.0);
    EXPECT_GE(change, -10.0);
    EXPECT_LE(change, 10.0);
    // Exact equality of doubles works here because the record's percentage came from the same
    // function applied to the same two rounded values.
    EXPECT_EQ(record.at("change_percent").as_double(), change_percent(price, change));
  }
  EXPECT_EQ(change_percent(200.0, 1.0), 0.5);
  // 1 / 300 * 100 is 0.333..., so this case shows the rounding to two decimals, which the exact
  // 0.5 above cannot.
  EXPECT_EQ(change_percent(300.0, 1.0), 0.33);
}

TEST(StockTools, NewsDrawsDistinctHeadlinesAndEchoesDays) {
  struct Case {
    JsonObject args;
    std::size_t headlines;
    std::int64_t days;
  };
  // The cases cover a plain count, a count above the seven templates (7 headlines, yet `days`
  // stays 10), the schema default when `days` is absent, and zero, which gives an empty list.
  const std::vector<Case> cases = {
      {{{"symbol", "msft"}, {"days", 3}}, 3, 3},
      {{{"symbol", "msft"}, {"days", 10}}, 7, 10},
      {{{"symbol", "msft"}}, 7, 7},
      {{{"symbol", "msft"}, {"days", 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::to_json_text(c.args));
    const JsonObject record = get_stock_news_tool()->invoke(c.args).value().as_object();
    EXPECT_EQ(record.at("symbol"), "MSFT");
    EXPECT_EQ(record.at("days"), Json(c.days));
    std::set<std::string> distinct;
    for (const Json& headline : record.at("news").as_array()) {
      // Every template contains the symbol, so its upper-case form must turn up whichever
      // headlines are drawn.
      EXPECT_NE(std::string(headline.as_string()).find("MSFT"), std::string::npos);
      distinct.insert(std::string(headline.as_string()));
    }
    // The set drops duplicates and the array does not; both having the expected size shows that no
    // headline was drawn twice.
    EXPECT_EQ(distinct.size(), c.headlines);
    EXPECT_EQ(record.at("news").as_array().size(), c.headlines);
  }
  EXPECT_TRUE(get_stock_news("msft", 7).at("news").as_array().size() == 7);
  // A direct call skips the tool's schema, so the negative count reaches the draw itself and fails
  // there with ValueError.
  EXPECT_THROW(get_stock_news("msft", -1), host::ValueError);
  // Through the tool, the missing `symbol` is rejected by validation, before the lambda could read
  // it.
  EXPECT_THROW(get_stock_news_tool()->invoke(JsonObject{{"days", 3}}), host::ValidationError);
}

TEST(StockTools, InputSchemasAsTheAgentCardPublishesThem) {
  // Only `symbol` is in `required`, because `days` carries a default. Changing a description or
  // default in the schema function means changing this text too.
  EXPECT_EQ(Json(stock_news_input_schema()),
            host::parse_json(R"({"description":"Input for the stock news tool.","properties":{)"
                             R"("symbol":{"description":"The stock symbol (e.g., AAPL, MSFT) to get news for.",)"
                             R"("title":"Symbol","type":"string"},)"
                             R"("days":{"default":7,"description":"Number of days of news to retrieve.",)"
                             R"("title":"Days","type":"integer"}},)"
                             R"("required":["symbol"],"title":"StockNewsInput","type":"object"})"));
  EXPECT_EQ(get_stock_price_tool()->description, "Get current stock price and performance data for a given symbol.");
}

}  // namespace
}  // namespace tavren_agents::examples::tools
