// The official TypeScript SDK client against our server framework over stdio, SSE and
// streamable HTTP.
#include <gtest/gtest.h>

#include "platform/mcp/testing/async_test.hpp"
#include "peers.hpp"

namespace {

using mcp::testing::run_async;

// What ts_client.mjs reports, checked the same way for every transport.
void check_report(const std::string& line) {
  // run_node gives an empty line when the script fails. ASSERT returns from this function at once,
  // so the parser never sees that line; such a return is possible because this is a plain void
  // function and not a coroutine.
  ASSERT_FALSE(line.empty()) << "the TypeScript client failed";
  auto report = host::parse_json(line).as_object();
  EXPECT_EQ(report.at("server"), host::Json("sample"));
  // JSON arrays compare element by element, so the order in which the tools are listed is checked
  // too.
  EXPECT_EQ(report.at("tools"), host::parse_json(R"(["echo","add","convert_temperature","fail","sleep"])"));
  EXPECT_EQ(report.at("unitEnum"), host::parse_json(R"(["C","F"])"));
  EXPECT_EQ(report.at("echo"), host::Json("Echo: from TypeScript"));
  EXPECT_EQ(report.at("converted"), host::Json("212.0 F"));
  // A refused argument is expected as a result with isError set and a readable text, in the same
  // form as a tool that fails by itself.
  EXPECT_EQ(report.at("badEnum"), host::parse_json(
      R"({"isError": true, "text": "Invalid arguments for tool convert_temperature: unit: 'K' is not one of ['C', 'F']"})"));
  EXPECT_EQ(report.at("failing"), host::parse_json(R"({"isError": true, "text": "Error executing tool fail: this tool fails"})"));
  EXPECT_EQ(report.at("resources"), host::parse_json(R"(["test://greeting"])"));
  EXPECT_EQ(report.at("resourceText"), host::Json("Hello from the sample server"));
  // Only this part of the message is looked for, so text that the client puts around it does not
  // matter.
  EXPECT_NE(std::string(host::as_string_view(report.at("unknownError"))).find("Unknown tool: no_such_tool"), std::string::npos);
}

class TsSdkClientInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mcp_interop::peers_installed()) GTEST_FAIL() << "npm peers missing: run scripts/setup";
  }
};

TEST_F(TsSdkClientInterop, Stdio) {
  run_async([]() -> host::Task<void> {
    // Over stdio the script receives the path of the server program in place of a url, and the
    // test starts no listening peer.
    std::vector<std::string> args{MCP_PEER_SCRIPTS "/ts_client.mjs", "stdio", MCP_SAMPLE_SERVER};
    std::string line = co_await mcp_interop::run_node(std::move(args));
    check_report(line);
  });
}

TEST_F(TsSdkClientInterop, Sse) {
  run_async([]() -> host::Task<void> {
    // The server process is killed when this local is dropped, so it has to stay in scope until
    // the script has ended.
    auto server = co_await mcp_interop::start_sample_server("sse");
    std::vector<std::string> args{MCP_PEER_SCRIPTS "/ts_client.mjs", "sse", server.url("/sse")};
    std::string line = co_await mcp_interop::run_node(std::move(args));
    check_report(line);
  });
}

TEST_F(TsSdkClientInterop, StreamableHttp) {
  run_async([]() -> host::Task<void> {
    auto server = co_await mcp_interop::start_sample_server("streamable-http");
    std::vector<std::string> args{MCP_PEER_SCRIPTS "/ts_client.mjs", "streamable-http", server.url("/mcp")};
    std::string line = co_await mcp_interop::run_node(std::move(args));
    check_report(line);
  });
}

}  // namespace
