/*
 * Generates tools from listings served by a fake platform and then runs them. The first test
 * follows a good listing through to the calls its tools make, and the second checks that a bad
 * listing yields DuvoApiError and no tools.
 */
#include "platform/duvo_connectors/tool_generator.hpp"

#include <gtest/gtest.h>

#include "platform/duvo_connectors/testing/fake_platform.hpp"

namespace duvo_connectors {
namespace {

using host::Json;
using host::JsonObject;
using testing::FAKE_API_KEY;
using testing::FakeCall;
using testing::FakeDuvoPlatform;

TEST(DUVOConnectorToolGenerator, MakesToolsThatCallTheirEndpoint) {
  FakeDuvoPlatform platform([](const FakeCall& call) {
    if (call.kind == "tools")
      return FakeDuvoPlatform::Reply{200, host::parse_json(R"({"tools":[
        {"name":"search_tweets","description":"Searches.","endpoint":"tweet_search",
         "parameters":{"type":"object","properties":{"query":{"type":"string"}},"required":["query"]}},
        {"name":"get_users"}]})")};
    // Echoes the endpoint and the input, so a tool's output shows which request it made.
    return FakeDuvoPlatform::Reply{200, JsonObject{{"data", host::JsonArray{call.endpoint, call.input}}}};
  });
  DUVOConnectorToolGenerator generator(platform.base_url(), FAKE_API_KEY, "twitter");
  auto tools = generator.generate_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->name, "search_tweets");
  EXPECT_EQ(tools[0]->description, "Searches.");
  EXPECT_EQ(tools[1]->name, "get_users");
  // The second description has neither parameters nor an endpoint, so its schema is unset and its
  // calls below go to its name.
  EXPECT_FALSE(tools[1]->args_schema.has_value());

  auto output = host::run_blocking(tools[0]->ainvoke(JsonObject{{"query", "cats"}}));
  // The tool is named search_tweets, but the call goes to tweet_search, the endpoint of its
  // description.
  EXPECT_EQ(output.value(), host::parse_json(R"({"data":["tweet_search",{"query":"cats"}]})"));
  EXPECT_EQ(tools[1]->invoke(JsonObject{}).value().at("data").at(0), "get_users");
  // The schema is checked before the platform is asked.
  EXPECT_THROW(host::run_blocking(tools[0]->ainvoke(JsonObject{})), host::ValidationError);
  EXPECT_EQ(platform.calls().back().action, "twitter");
  // The listing and the blocking tool calls share one connection; the awaited call had a loop of its own.
  EXPECT_EQ(tools[1]->invoke(JsonObject{}).value().at("data").at(0), "get_users");
  EXPECT_EQ(platform.connections(), 2u);
}

TEST(DUVOConnectorToolGenerator, MalformedDescriptionsFailTheGeneration) {
  // In turn: no name, parameters that are a list, an entry that is a number, and no tools member.
  // The last is refused by alist_tools, the others while the tools are built.
  for (const char* listing : {R"({"tools":[{"description":"nameless"}]})", R"({"tools":[{"name":"x","parameters":[]}]})",
                              R"({"tools":[7]})", R"({"items":[]})"}) {
    FakeDuvoPlatform platform([&](const FakeCall&) { return FakeDuvoPlatform::Reply{200, host::parse_json(listing)}; });
    DUVOConnectorToolGenerator generator(platform.base_url(), FAKE_API_KEY, "github");
    EXPECT_THROW(generator.generate_tools(), DuvoApiError) << listing;
  }
}

}  // namespace
}  // namespace duvo_connectors
