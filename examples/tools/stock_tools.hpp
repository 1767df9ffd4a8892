// The example stock market tools: `get_stock_price` (a random price and change for a symbol) and
// `get_stock_news` (random headlines from seven fixed templates). Neither reaches a market
// service; the example stock A2A server publishes their input schemas in its agent card.
#pragma once

#include <memory>

#include "host/json.hpp"
#include "platform/langchain_core/structured_tool.hpp"

namespace tavren_agents::examples::tools {

// The input records' JSON Schemas, as the model sees them.
host::JsonObject stock_price_input_schema();  // StockPriceInput: `symbol`
host::JsonObject stock_news_input_schema();   // StockNewsInput: `symbol`, `days` (default 7)

// {"symbol" (upper case), "price" (100..1000), "change" (-10..10), "change_percent", "currency": "USD"}.
host::JsonObject get_stock_price(std::string_view symbol);
// The change as a percentage of the price, both already rounded, rounded to two decimals.
double change_percent(double price, double change);
// {"symbol", "news": min(days, 7) distinct headlines in random order, "days": as given};
// host::ValueError for a negative `days`.
host::JsonObject get_stock_news(std::string_view symbol, std::int64_t days = 7);

// The shared tool objects.
const std::shared_ptr<langchain_core::StructuredTool>& get_stock_price_tool();
const std::shared_ptr<langchain_core::StructuredTool>& get_stock_news_tool();

}  // namespace tavren_agents::examples::tools
