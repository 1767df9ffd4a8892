// The LangChain and ADK adapters against server-everything over stdio: every tool converts, calls
// give content and artifacts, error results fail the way each framework expects, and resources
// become blobs and parts.
#include <gtest/gtest.h>

#include "net/testing/async_test.hpp"
#include "peers.hpp"
#include "platform/langchain_core/tool_output.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "tavren_agents/mcp/client/google_adk/client.hpp"
#include "tavren_agents/mcp/client/langchain/client.hpp"

namespace {

using mcp::testing::error_of;
using mcp::testing::is_error;
using mcp::testing::run_async;
using tavren_agents::mcp::client::google_adk::GoogleADKMCPClient;
using tavren_agents::mcp::client::langchain::LangchainMCPClient;

tavren_tools::MCPServerMap everything() {
  return {{"everything", tavren_tools::MCPConfiguration(host::JsonObject{
                             {"command", NODE_PROGRAM},
                             {"args", host::JsonArray{host::Json(mcp_interop::EVERYTHING), host::Json("stdio")}}})}};
}

template <class Tools>
auto named(const Tools& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t->name == name) return t;
  throw host::KeyError("no tool " + name);
}

host::Task<langchain_core::ToolOutput> invoke(langchain_core::ToolPtr tool, host::Json input) {
  langchain_core::RunnableConfig config;
  co_return co_await tool->ainvoke(std::move(input), config);
}

// A listed text document and a blob from the server's resource templates.
host::Task<std::vector<tavren_tools::MCPResource>> some_resources(tavren_agents::mcp::client::BaseMCPClient& client) {
  auto listed = co_await mcp_interop::list_resources_of(client, "everything");
  std::vector<tavren_tools::MCPResource> out;
  if (!listed.resources.empty()) out.push_back(tavren_tools::MCPResource::from_mcp(listed.resources.front()));
  out.push_back(tavren_tools::MCPResource{"demo://resource/dynamic/blob/1", "blob 1", std::nullopt,
                                          "application/octet-stream", std::nullopt});
  co_return out;
}

class AdaptersAgainstEverything : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mcp_interop::peers_installed()) GTEST_FAIL() << "npm peers missing: run scripts/setup";
  }
};

TEST_F(AdaptersAgainstEverything, LangChainToolsAndResources) {
  run_async([]() -> host::Task<void> {
    LangchainMCPClient client(everything());
    auto tools = co_await client.get_tools();
    auto raw = co_await client.get_raw_mcp_tools(std::string("everything"));
    CO_ASSERT_EQ(tools.size(), raw.size());
    EXPECT_GT(tools.size(), 5u);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      EXPECT_EQ(tools[i]->name, raw[i].name);
      EXPECT_EQ(tools[i]->args_schema, std::optional<host::JsonObject>(raw[i].inputSchema)) << raw[i].name;
      EXPECT_EQ(tools[i]->response_format, "content_and_artifact");
    }

    host::Json no_args = host::JsonObject{};
    auto image = co_await invoke(named(tools, "get-tiny-image"), no_args);
    CO_ASSERT_TRUE(image.value().is_array() && image.artifact && image.artifact->is_array());
    EXPECT_EQ(image.value().as_array().size(), 2u);
    CO_ASSERT_EQ(image.artifact->as_array().size(), 1u);
    EXPECT_EQ(image.artifact->as_array()[0].as_object().at("mimeType"), "image/png");

    host::Json sum_args = host::JsonObject{{"a", 2}, {"b", 3}};
    auto sum = co_await invoke(named(tools, "get-sum"), sum_args);
    EXPECT_NE(host::to_json_text(sum.value()).find('5'), std::string::npos) << host::to_json_text(sum.value());
    EXPECT_TRUE(sum.artifact && sum.artifact->is_null());

    host::Json reference_args = host::JsonObject{{"resourceType", "Blob"}, {"resourceId", 2}};
    auto reference = co_await invoke(named(tools, "get-resource-reference"), reference_args);
    CO_ASSERT_TRUE(reference.artifact && reference.artifact->is_array());
    EXPECT_EQ(reference.artifact->as_array()[0].as_object().at("type"), "resource");

    // The server refuses the id inside the tool: an error result, raised as ToolException.
    host::Json bad_args = host::JsonObject{{"resourceType", "Text"}, {"resourceId", 0}};
    std::string message;
    auto refused = co_await error_of(invoke(named(tools, "get-resource-reference"), bad_args));
    EXPECT_TRUE(is_error<langchain_core::ToolException>(refused, &message)) << host::describe(refused);
    EXPECT_NE(message.find("Invalid resourceId"), std::string::npos) << message;

    auto resources = co_await some_resources(client);
    CO_ASSERT_EQ(resources.size(), 2u);
    auto document = co_await client._process_resource(resources[0]);
    EXPECT_TRUE(document.is_text());
    EXPECT_FALSE(document.as_string().empty());
    EXPECT_EQ(document.path(), std::optional<std::string>(resources[0].uri));
    auto blob = co_await client._process_resource(resources[1]);
    EXPECT_FALSE(blob.is_text());
    EXPECT_FALSE(blob.as_bytes().empty());
    EXPECT_EQ(blob.mimetype(), std::optional<std::string>("application/octet-stream"));
    co_await client.cleanup();
  });
}

host::Task<host::Json> run(google_adk::ToolPtr tool, host::JsonObject args) { co_return co_await tool->run_async(std::move(args)); }

TEST_F(AdaptersAgainstEverything, AdkToolsAndResources) {
  run_async([]() -> host::Task<void> {
    GoogleADKMCPClient client(everything());
    auto tools = co_await client.get_tools();
    auto raw = co_await client.get_raw_mcp_tools(std::string("everything"));
    CO_ASSERT_EQ(tools.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      EXPECT_EQ(tools[i]->name, raw[i].name);
      auto declaration = tools[i]->_get_declaration();
      EXPECT_TRUE(declaration && declaration->parameters == std::optional<host::JsonObject>(raw[i].inputSchema))
          << raw[i].name;
    }

    const host::JsonObject no_args;
    auto image = co_await run(named(tools, "get-tiny-image"), no_args);
    const auto& record = image.as_object();
    EXPECT_EQ(record.at("status"), "success");
    EXPECT_EQ(record.at("result").as_array().size(), 2u);
    CO_ASSERT_TRUE(record.contains("artifacts"));
    EXPECT_EQ(record.at("artifacts").as_array()[0].as_object().at("type"), "image");
    EXPECT_EQ(record.at("artifacts").as_array()[0].as_object().at("mime_type"), "image/png");

    const host::JsonObject bad_args{{"resourceType", "Text"}, {"resourceId", 0}};
    auto refused = co_await run(named(tools, "get-resource-reference"), bad_args);
    EXPECT_EQ(refused.as_object().at("status"), "error");
    std::string message(refused.as_object().at("message").as_string());
    EXPECT_EQ(message.rfind("MCP tool execution failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("Invalid resourceId"), std::string::npos) << message;

    auto resources = co_await some_resources(client);
    CO_ASSERT_EQ(resources.size(), 2u);
    auto document = co_await client._process_resource(resources[0]);
    auto text = co_await document.read_content();
    EXPECT_TRUE(text.text && !text.text->empty());
    auto blob = co_await client._process_resource(resources[1]);
    auto bytes = co_await blob.read_content();
    CO_ASSERT_TRUE(bytes.inline_data);
    EXPECT_FALSE(bytes.inline_data->data.empty());
    co_await client.cleanup();
  });
}

}  // namespace
