// The streamable-HTTP client transport: every message is a POST to one URL, answered with JSON or
// with an event stream. enter() sends nothing: the session's handshake is the first request, and
// its failure tells whether the server is up. The session id the server hands out with the reply to
// "initialize" (Mcp-Session-Id) and the negotiated revision (MCP-Protocol-Version) go with every
// later request; a GET stream carries what the server sends of its own accord, and is taken up
// again when it ends (after its "retry" wait or 1 s, with Last-Event-ID of its last event; two
// GETs in a row that open no stream, a 405 among them, leave it, a stream that opened counting
// none however it ended: normally, cut or silent past the read time-out); DELETE ends the
// session on close, also when the session was lost (session_end.hpp tells what becomes of one that
// cannot reach its server). The close waits for the DELETE's answer, 5 s at the most, unless it
// runs where mcp::session_ends_awaited is false; a cancelled close leaves it on its way. When the
// server answers 404 for the session (it expired or gave way), a new session is opened with the
// same handshake and the message sent once more; a server that refuses that too, or takes no
// connection any more, leaves the transport lost. A reply's event stream that ends or breaks before
// the reply, once it has given an event id, is resumed with a GET carrying Last-Event-ID after the
// wait its "retry" field asked for (0.1 s at the least), and the reply read there, for as long as
// resumptions bring new events. `timeout` bounds connecting, sending and the wait for a free
// connection; every read, a reply's head (a server that answers with JSON sends it once the tool is
// done) and a stream's silence between events, is bounded by `sse_read_timeout`, so that a tool may
// run as long as that allows; a time-out says which bound ran out and what it waited for. A reply
// that comes on another stream (another request's, or the session's GET stream) answers its call at
// once, and the call's own stream is read on apart from it, for it may bring other calls' replies:
// out of the connection pool, whose room is for the calls, until `sse_read_timeout` of silence or
// the transport's close, and no more than 32 such streams at once, the oldest closed first. With no
// id to resume from, or the resumption refused, the call fails, with that stream's reason whatever
// ends the wait, once no other reply stream is read that might still bring its reply. A message
// whose reply is lost once it went out (its connection broken under it, with nothing to resume)
// fails alone: each message has an exchange of its own, so the others and the session go on;
// closing the transport ends the reading of every stream. The transport and its streams belong to
// the loop they were entered on: not for use from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "net/http_message.hpp"
#include "platform/mcp/client_transport.hpp"

namespace mcp {

struct StreamableHttpParameters {
  std::string url;
  net::Headers headers;             // sent with every request
  double timeout = 30.0;            // seconds for connecting, sending, and a free connection
  double sse_read_timeout = 300.0;  // seconds each read may wait: a reply's head, the next event
  bool terminate_on_close = true;   // DELETE the session when the transport closes
};

// A message that did not reach the server: no connection to it could be opened, a gateway in
// front of it answered 502, 503 or 504, or (for the handshake, which has no effect to repeat) the
// connection was taken and cut before any byte of an answer, as a forwarder in front of a server
// not up yet does. The same message may well be answered later.
class ServerUnavailableError final : public host::ConnectionError {
 public:
  using host::ConnectionError::ConnectionError;
};

class StreamableHttpClient final : public ClientTransport {
 public:
  explicit StreamableHttpClient(StreamableHttpParameters parameters);
  ~StreamableHttpClient() override;

  host::Task<TransportStreams> enter() override;
  host::Task<void> exit() override;

  // The id the server gave the session, once the handshake has been answered.
  std::optional<std::string> session_id() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

std::unique_ptr<StreamableHttpClient> streamablehttp_client(StreamableHttpParameters parameters);

}  // namespace mcp
