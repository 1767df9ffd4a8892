// The transports of the MCP client core: each opens one kind of connection to a configured MCP
// server through the MCP SDK's client context and hands back the session's two streams.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "platform/mcp/client_transport.hpp"
#include "platform/tavren_tools/mcp_configuration.hpp"

namespace tavren_agents::mcp::client {

struct TransportType {
  static constexpr std::string_view HTTP = "http";
  static constexpr std::string_view SSE = "sse";
  static constexpr std::string_view STDIO = "stdio";
};

inline constexpr double DEFAULT_TIMEOUT = 30.0;

// What connect() yields: the session's streams and the client context that holds them open.
struct TransportConnection {
  std::shared_ptr<::mcp::ReadStream> read;
  std::shared_ptr<::mcp::WriteStream> write;
  ::mcp::ClientTransport* ctx = nullptr;
  // True when connect() made the owner's handshake on the streams (see Transport::handshake).
  bool handshake_made = false;
};

// The MCP handshake an owner makes on a connection's streams.
using Handshake =
    std::function<host::Task<void>(std::shared_ptr<::mcp::ReadStream> read, std::shared_ptr<::mcp::WriteStream> write)>;

// The server answered a connection's handshake with a failure other than that it is not up yet:
// another attempt would get the same answer.
class HandshakeFailedError final : public host::ConnectionError {
 public:
  using host::ConnectionError::ConnectionError;
};

class Transport {
 public:
  Transport(std::string server_name, tavren_tools::MCPConfiguration config)
      : server_name(std::move(server_name)), config(std::move(config)) {}
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // host::ValueError for a missing setting, HandshakeFailedError for a handshake that the server
  // answered with a failure, host::ConnectionError for any other failure.
  virtual host::Task<TransportConnection> connect() = 0;
  // Leaves the held context; logs a failure and never raises it.
  host::Task<void> close();

  ::mcp::ClientTransport* ctx() const noexcept { return ctx_.get(); }

  const std::string server_name;
  const tavren_tools::MCPConfiguration config;
  // The owner's handshake, set before connect(). A streamable-HTTP server hears nothing of a
  // connection before it, so that transport makes it part of connecting: a server not up yet
  // fails the connection, which its owner may try again. The others reach their server without it
  // and leave it to the owner.
  Handshake handshake;

 protected:
  // Holds `ctx` and enters it, then makes the handshake when `handshakes`; "Connected" is said
  // once both are done. Failures become "<kind> connection failed for <server>: ...": a
  // HandshakeFailedError for a handshake failure other than ::mcp::ServerUnavailableError, else a
  // host::ConnectionError.
  host::Task<TransportConnection> enter(std::unique_ptr<::mcp::ClientTransport> ctx, std::string_view kind,
                                        bool handshakes);

 private:
  std::unique_ptr<::mcp::ClientTransport> ctx_;
};

class SSETransport final : public Transport {
 public:
  using Transport::Transport;
  host::Task<TransportConnection> connect() override;
};

class HTTPTransport final : public Transport {
 public:
  using Transport::Transport;
  host::Task<TransportConnection> connect() override;
};

class StdioTransport final : public Transport {
 public:
  using Transport::Transport;
  host::Task<TransportConnection> connect() override;
};

// A new transport of `transport_type` ("http", "sse" or "stdio", exactly); host::ValueError
// "Unsupported transport type: <value>" otherwise.
std::unique_ptr<Transport> create_transport(std::string server_name, tavren_tools::MCPConfiguration config,
                                            std::string_view transport_type);

// The "url" setting as the transport's address: trailing "/" of the path removed and `suffix`
// ("/sse" or "/mcp") appended to the path unless it already ends with it, the query kept after
// it. host::ValueError "URL is required for <kind> transport" when nothing is left.
std::string endpoint_url(const tavren_tools::MCPConfiguration& config, std::string_view suffix, std::string_view kind);

// A URL fit for a log line, in the one form that failure texts show addresses in too
// (net::redact_url): no user part and no fragment, each query value replaced by "***", since a
// password or a key may ride in any of them.
std::string url_for_log(std::string_view url);

// "['a', 'b']": names (never values) as the log lines show them.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace tavren_agents::mcp::client
