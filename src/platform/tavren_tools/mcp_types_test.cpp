#include "platform/tavren_tools/mcp_types.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/tavren_tools/mcp_client.hpp"

namespace tavren_tools {
namespace {

TEST(TavrenToolsTypes, ServerMapKeepsConfigurationOrderAndReportsBadEntries) {
  auto servers = servers_from_json(host::parse_json(
      R"({"zeta": {"url": "http://127.0.0.1:1/mcp"}, "alpha": {"command": "node"}, "mid": {}})"));
  MCPClient client(servers);
  ASSERT_EQ(client.servers().size(), 3u);
  EXPECT_EQ(client.servers()[0].first, "zeta");
  EXPECT_EQ(client.servers()[1].first, "alpha");
  EXPECT_TRUE(client.has_server("mid"));
  EXPECT_FALSE(client.has_server("Mid"));
  const MCPConfiguration& alpha = *client.find_server("alpha");
  EXPECT_EQ(alpha.get("command"), host::Json("node"));
  EXPECT_EQ(alpha.get("max_retries", 3), host::Json(3));
  EXPECT_THROW(alpha.at("url"), host::KeyError);

  try {
    servers_from_json(host::parse_json(R"({"a": 1, "b": {}, "c": "x"})"));
    FAIL() << "expected a validation error";
  } catch (const host::ValidationError& e) {
    EXPECT_STREQ(e.what(), "MCP servers: a: must be an object; c: must be an object");
  }
}

TEST(TavrenToolsTypes, ResourceAnnotationsTellAbsentEmptyAndNamedServersApart) {
  mcp::Resource raw = mcp::Resource::from_json(host::parse_json(
      R"({"uri": "file:///a", "name": "a", "mimeType": "text/plain", "annotations": {"server": "B", "priority": 1}})"));
  MCPResource r = MCPResource::from_mcp(raw);
  ASSERT_TRUE(r.annotations.has_value());
  EXPECT_EQ(r.annotations->server, std::optional<std::string>("B"));
  EXPECT_EQ(r.mime_type, std::optional<std::string>("text/plain"));
  EXPECT_EQ(host::Json(r.annotations->model_dump()), host::parse_json(R"({"server": "B", "priority": 1})"));

  auto empty = MCPResource::from_json(host::parse_json(R"({"uri": "u", "name": "n", "annotations": {"server": ""}})"));
  EXPECT_EQ(empty.annotations->server, std::optional<std::string>(""));
  auto none = MCPResource::from_json(host::parse_json(R"({"uri": "u", "name": "n", "annotations": {}})"));
  EXPECT_FALSE(none.annotations->server.has_value());
  EXPECT_THROW(MCPResource::from_json(host::parse_json(R"({"name": 3})")), host::ValidationError);
}

}  // namespace
}  // namespace tavren_tools
