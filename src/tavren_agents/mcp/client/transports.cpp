#include "tavren_agents/mcp/client/transports.hpp"

#include "host/errors.hpp"
#include "net/url.hpp"
#include "platform/mcp/sse_client.hpp"
#include "platform/mcp/stdio_client.hpp"
#include "platform/mcp/streamable_http_client.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::mcp::client {

namespace {

host::Logger& transports_logger() {
  static host::Logger& l = utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.transports");
  return l;
}

double timeout_of(const tavren_tools::MCPConfiguration& config) {
  host::Json t = config.get("timeout", DEFAULT_TIMEOUT);
  if (!t.is_number()) throw host::ValueError("The \"timeout\" setting must be a number of seconds");
  return t.to_number<double>();
}

net::Headers headers_of(const tavren_tools::MCPConfiguration& config, std::vector<std::string>& names) {
  net::Headers out;
  host::Json h = config.get("headers", host::JsonObject{});
  if (h.is_null()) return out;
  if (!h.is_object()) throw host::ValueError("The \"headers\" setting must map header names to values");
  for (const auto& member : h.as_object()) {
    if (!member.value().is_string())
      throw host::ValueError("The value of header '" + std::string(member.key()) + "' must be text");
    out.emplace_back(std::string(member.key()), std::string(member.value().as_string()));
    names.emplace_back(member.key());
  }
  return out;
}

}  // namespace

Transport::~Transport() = default;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

std::string url_for_log(std::string_view url) { return net::redact_url(url); }

std::string endpoint_url(const tavren_tools::MCPConfiguration& config, std::string_view suffix, std::string_view kind) {
  host::Json value = config.get("url", "");
  if (!value.is_string() && !value.is_null())
    throw host::ValueError("The \"url\" setting must be text");
  std::string url = value.is_string() ? std::string(value.as_string()) : std::string();
  // The suffix belongs to the path: anything from "?" or "#" on stays after it.
  std::size_t tail_at = url.find_first_of("?#");
  std::string tail = tail_at == std::string::npos ? "" : url.substr(tail_at);
  std::string base = url.substr(0, tail_at);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) throw host::ValueError("URL is required for " + std::string(kind) + " transport");
  if (base.size() < suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
    base += suffix;
  return base + tail;
}

host::Task<TransportConnection> Transport::enter(std::unique_ptr<::mcp::ClientTransport> ctx, std::string_view kind,
                                                 bool handshakes) {
  ctx_ = std::move(ctx);
  bool handshaking = false;
  try {
    ::mcp::TransportStreams streams = co_await ctx_->enter();
    TransportConnection connection{std::move(streams.read), std::move(streams.write), ctx_.get()};
    if (handshakes && handshake) {
      handshaking = true;
      co_await handshake(connection.read, connection.write);
      connection.handshake_made = true;
    }
    transports_logger().info("Connected to {} via {}", server_name, kind);
    co_return connection;
  } catch (const std::exception& e) {
    std::string text = std::string(kind) + " connection failed for " + server_name + ": " + e.what();
    if (handshaking && !dynamic_cast<const ::mcp::ServerUnavailableError*>(&e))
      throw HandshakeFailedError(std::move(text), std::current_exception());
    throw host::ConnectionError(std::move(text), std::current_exception());
  }
}

host::Task<void> Transport::close() {
  if (!ctx_) co_return;
  try {
    co_await ctx_->exit();
  } catch (const std::exception& e) {
    transports_logger().warning("Error during transport cleanup for {}: {}", server_name, e.what());
  }
}

host::Task<TransportConnection> SSETransport::connect() {
  std::string url = endpoint_url(config, "/sse", "SSE");
  std::vector<std::string> names;
  ::mcp::SseClientParameters p;
  p.url = url;
  p.timeout = timeout_of(config);
  p.sse_read_timeout = 300.0;
  p.headers = headers_of(config, names);
  transports_logger().debug("Attempting SSE connection to {} with headers: {}", url_for_log(url), quoted_list(names));
  co_return co_await enter(::mcp::sse_client(std::move(p)), "SSE", false);
}

host::Task<TransportConnection> HTTPTransport::connect() {
  std::string url = endpoint_url(config, "/mcp", "HTTP");
  std::vector<std::string> names;
  ::mcp::StreamableHttpParameters p;
  p.url = url;
  p.timeout = timeout_of(config);
  p.headers = headers_of(config, names);
  transports_logger().debug("Attempting streamable HTTP connection to {} with headers: {}", url_for_log(url), quoted_list(names));
  co_return co_await enter(::mcp::streamablehttp_client(std::move(p)), "HTTP", true);
}

host::Task<TransportConnection> StdioTransport::connect() {
  host::Json command = config.get("command", nullptr);
  if (command.is_null() || (command.is_string() && command.as_string().empty()))
    throw host::ValueError("Command is required for stdio transport");
  if (!command.is_string()) throw host::ValueError("The \"command\" setting must be text");
  ::mcp::StdioServerParameters p;
  p.command = std::string(command.as_string());
  host::Json args = config.get("args", host::JsonArray{});
  if (!args.is_null()) {
    if (!args.is_array()) throw host::ValueError("The \"args\" setting must be a list of text");
    for (const auto& a : args.as_array()) {
      if (!a.is_string()) throw host::ValueError("The \"args\" setting must be a list of text");
      p.args.emplace_back(a.as_string());
    }
  }
  host::Json env = config.get("env", nullptr);
  if (!env.is_null()) {
    if (!env.is_object()) throw host::ValueError("The \"env\" setting must map variable names to values");
    ::mcp::EnvironmentList list;
    for (const auto& member : env.as_object()) {
      if (!member.value().is_string())
        throw host::ValueError("The value of variable '" + std::string(member.key()) + "' must be text");
      list.emplace_back(std::string(member.key()), std::string(member.value().as_string()));
    }
    p.env = std::move(list);
  }
  // Arguments can carry tokens: only their number is logged.
  transports_logger().debug("Attempting stdio connection with command: {} ({} arguments)", p.command, p.args.size());
  co_return co_await enter(::mcp::stdio_client(std::move(p)), "STDIO", false);
}

std::unique_ptr<Transport> create_transport(std::string server_name, tavren_tools::MCPConfiguration config,
                                            std::string_view transport_type) {
  if (transport_type == TransportType::HTTP) return std::make_unique<HTTPTransport>(std::move(server_name), std::move(config));
  if (transport_type == TransportType::SSE) return std::make_unique<SSETransport>(std::move(server_name), std::move(config));
  if (transport_type == TransportType::STDIO)
    return std::make_unique<StdioTransport>(std::move(server_name), std::move(config));
  throw host::ValueError("Unsupported transport type: " + std::string(transport_type));
}

}  // namespace tavren_agents::mcp::client
