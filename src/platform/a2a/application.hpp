// The protocol's HTTP face: the JSON-RPC endpoint and the agent card, as routes for
// net::HttpServer. "message/stream" and "tasks/resubscribe" answer as an event stream of JSON-RPC
// responses, everything else as one JSON-RPC response (HTTP 200 also for JSON-RPC errors).
//
// The routes are served on every io thread at once: the card, its text, the handler and the path
// are fixed when the application is made and only read afterwards, so what the routes share is as
// thread-safe as the handler. A stream's state (its request id, its events, the chunk being
// written) belongs to the one connection, and so to the one thread, that serves it.
//
// Stopping: the server stops accepting, then runs the RPC route's on_stop, which is the handler's
// on_server_stop (every run ends with a final event and every stream with it), then ends what
// else is open and its io loops end; the routes, and with them the card and the handler, are
// destroyed after that and before those loops (net::HttpServer keeps that order).
//
// Serving again: after a stop an application serves as before. Each server takes routes() of its
// own, one after another or several at once. They share the card and the handler, so while one
// of them stops, the runs under way on all of them are canceled (see DefaultRequestHandler);
// once that stop has returned, the others serve on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "net/http_server.hpp"
#include "platform/a2a/agent_card.hpp"
#include "platform/a2a/request_handler.hpp"

namespace a2a {

inline constexpr std::string_view kAgentCardPath = "/.well-known/agent.json";
// Where clients of protocol 0.3 look for the card.
inline constexpr std::string_view kAgentCardPathV03 = "/.well-known/agent-card.json";

class A2AApplication {
 public:
  // host::ValueError for a null handler.
  A2AApplication(AgentCard agent_card, std::shared_ptr<RequestHandler> http_handler, std::string rpc_path = "/");

  // POST rpc_path (its on_stop ends the handler's work), GET "/.well-known/agent.json" and GET
  // "/.well-known/agent-card.json". The routes share this application's card and handler, which
  // live as long as any route does.
  std::vector<net::Route> routes() const;

  const AgentCard& agent_card() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace a2a
