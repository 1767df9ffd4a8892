// The SSE client transport: GET the event stream, wait for the "endpoint" event naming where to
// POST, then read the server's messages from the stream and POST ours to that endpoint.
#pragma once

#include <memory>
#include <string>

#include "net/http_message.hpp"
#include "platform/mcp/client_transport.hpp"

namespace mcp {

struct SseClientParameters {
  std::string url;
  net::Headers headers;    // sent with every request
  double timeout = 5.0;    // seconds for connecting, the endpoint event and each POST
  double sse_read_timeout = 300.0;  // seconds the stream may stay silent before it counts as broken
};

// The endpoint must be on the stream's origin (scheme, host and port): a server cannot send the
// client's messages, and the headers that go with them, anywhere else.
std::unique_ptr<ClientTransport> sse_client(SseClientParameters parameters);

}  // namespace mcp
