// For the adapters' tests: an MCP server inside the test process, on streamable HTTP over
// loopback (port chosen at run time), with what the sample server lacks: results of every content
// kind, error results, and resources whose reads go wrong in each way a server can make them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "platform/tavren_tools/mcp_configuration.hpp"

namespace tavren_agents::mcp::client::testing {

inline const std::string TINY_PNG_BASE64 = "iVBORw0KGgo=";

// A call result whose content items are given as a JSON array text.
inline ::mcp::CallToolResult call_result(const std::string& content_json, bool is_error = false) {
  ::mcp::CallToolResult result;
  host::Json items = host::parse_json(content_json);
  for (const auto& item : items.as_array()) result.content.push_back(::mcp::content_block_from_json(item));
  result.isError = is_error;
  return result;
}

class AdapterTestServer {
 public:
  // Starts listening; call from inside a task.
  static host::Task<std::unique_ptr<AdapterTestServer>> start() {
    auto server = std::unique_ptr<AdapterTestServer>(new AdapterTestServer());
    auto* self = server.get();
    host::AsyncEvent listening;
    auto on_listening = [self, &listening](std::uint16_t port) {
      self->port = port;
      listening.set();
    };
    std::string transport = "streamable-http";
    std::string address = "127.0.0.1";
    self->running_ = host::create_task(self->app_.run_http(transport, address, 0, on_listening));
    co_await host::wait_for(listening.wait(), 10.0);
    co_return server;
  }

  tavren_tools::MCPConfiguration config() const {
    return tavren_tools::MCPConfiguration(host::JsonObject{
        {"url", "http://127.0.0.1:" + std::to_string(port)}, {"transport", "streamable-http"}, {"max_retries", 1}});
  }

  // Lets the reads of test://slow, held until now, finish.
  void release_slow_reads() { release_.set(); }

  // Lets held reads finish and stops listening.
  host::Task<void> stop() {
    release_.set();
    if (!running_) co_return;
    running_->cancel();
    try {
      co_await host::wait_for(running_->result(), 10.0);
    } catch (const host::CancelledError&) {
    }
    running_.reset();
  }

  std::uint16_t port = 0;
  int slow_reads = 0;
  host::AsyncEvent slow_read_started;

 private:
  AdapterTestServer() : app_("adapter-test") {
    using ::mcp::CallToolResult;
    app_.tool("mixed", "Every content kind", host::JsonObject{{"type", "object"}},
              [](host::JsonObject) -> host::Task<CallToolResult> {
                auto result = CallToolResult::from_json(host::parse_json(
                    R"({"content":[{"type":"text","text":"a"},)"
                    R"({"type":"image","data":")" + TINY_PNG_BASE64 + R"(","mimeType":"image/png"},)"
                    R"({"type":"text","text":"b"},)"
                    R"({"type":"resource","resource":{"uri":"test://t","mimeType":"text/plain","text":"inner"}},)"
                    R"({"type":"resource","resource":{"uri":"test://b","blob":"AAE="}},)"
                    R"({"type":"audio","data":"AAAA","mimeType":"audio/wav"}]})"));
                co_return result;
              });
    app_.tool("nothing", "Returns no content", host::JsonObject{{"type", "object"}},
              [](host::JsonObject) -> host::Task<CallToolResult> { co_return CallToolResult{}; });
    app_.tool("refuse", "Answers with an error result of two texts", host::JsonObject{{"type", "object"}},
              [](host::JsonObject) -> host::Task<CallToolResult> {
                auto result = CallToolResult::from_json(host::parse_json(
                    R"({"isError":true,"content":[{"type":"text","text":"not"},{"type":"text","text":"allowed"}]})"));
                co_return result;
              });
    app_.tool("refuse_silently", "Answers with an error result without text", host::JsonObject{{"type", "object"}},
              [](host::JsonObject) -> host::Task<CallToolResult> {
                CallToolResult result;
                result.isError = true;
                co_return result;
              });
    app_.tool("arguments", "Tells the arguments it got, as JSON text", host::JsonObject{{"type", "object"}},
              [](host::JsonObject args) -> host::Task<CallToolResult> {
                co_return CallToolResult::text(host::to_json_text(args));
              });

    text_resource("test://text", "text/markdown", {text_item("test://text", "hello", "text/plain")});
    text_resource("test://empty-text", "text/plain", {text_item("test://empty-text", "", "text/plain")});
    text_resource("test://two", "text/plain",
                  {text_item("test://two", "first", "text/plain"), blob_item("test://two", "AAE=", "image/png")});
    text_resource("test://blob", "image/png", {blob_item("test://blob", "AP8B", "application/octet-stream")});
    text_resource("test://bad-blob", "image/png", {blob_item("test://bad-blob", "A", "image/png")});
    text_resource("test://nothing", "text/plain", {});
    ::mcp::Resource slow;
    slow.uri = "test://slow";
    slow.name = "slow";
    app_.add_resource(slow, [this]() -> host::Task<std::vector<::mcp::ResourceContents>> {
      ++slow_reads;
      slow_read_started.set();
      co_await release_.wait();
      co_return std::vector<::mcp::ResourceContents>{text_item("test://slow", "late", "text/plain")};
    });
  }

  static ::mcp::ResourceContents text_item(std::string uri, std::string text, std::string mime) {
    return ::mcp::TextResourceContents{std::move(uri), std::move(mime), std::move(text), {}};
  }
  static ::mcp::ResourceContents blob_item(std::string uri, std::string blob, std::string mime) {
    return ::mcp::BlobResourceContents{std::move(uri), std::move(mime), std::move(blob), {}};
  }
  void text_resource(std::string uri, std::string mime, std::vector<::mcp::ResourceContents> contents) {
    ::mcp::Resource resource;
    resource.uri = uri;
    resource.name = uri;
    resource.mimeType = mime;
    app_.add_resource(resource, [contents]() -> host::Task<std::vector<::mcp::ResourceContents>> {
      co_return contents;
    });
  }

  ::mcp::FastMCP app_;
  host::AsyncEvent release_;
  std::optional<host::TaskHandle<void>> running_;
};

}  // namespace tavren_agents::mcp::client::testing
