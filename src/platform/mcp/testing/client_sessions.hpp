// Tests: a client session on a transport, through its handshake; and ending a streamable-HTTP
// session from outside, as another client of the server would.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "host/task.hpp"
#include "net/http_client.hpp"
#include "platform/mcp/client_session.hpp"
#include "platform/mcp/protocol.hpp"

namespace mcp::testing {

template <class Transport>
struct OpenClientSession {
  std::unique_ptr<Transport> transport;
  std::unique_ptr<ClientSession> session;

  host::Task<void> close() {
    co_await session->exit();
    co_await transport->exit();
  }
};

// Enters `transport` and runs the handshake over it.
template <class Transport>
host::Task<OpenClientSession<Transport>> open_client_session(std::unique_ptr<Transport> transport) {
  OpenClientSession<Transport> open{std::move(transport), nullptr};
  TransportStreams streams = co_await open.transport->enter();
  open.session = std::make_unique<ClientSession>(streams.read, streams.write);
  co_await open.session->enter();
  co_await open.session->initialize();
  co_return open;
}

// The status of a DELETE of session `id` at `url`.
inline host::Task<int> delete_session(std::string url, std::string id) {
  net::Request end;
  end.method = "DELETE";
  end.url = std::move(url);
  end.headers = {{std::string(SESSION_HEADER), std::move(id)}};
  co_return (co_await net::HttpClient().request(std::move(end))).status;
}

}  // namespace mcp::testing
