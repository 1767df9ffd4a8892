/*
 * Runs one connection as a loop that reads messages, with a task for each request. serve_session()
 * shares a Session with those tasks and hands it what it reads; dispatch() sorts a message by kind
 * and does not suspend. answer() calls the handler and turns its result or failure into the reply.
 * The `running` map links the two: dispatch() adds a request under its id key, a cancellation
 * looks it up there, and answer() removes it.
 */
#include "platform/mcp/server_session.hpp"

#include <unordered_map>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "platform/mcp/protocol.hpp"


namespace mcp {

namespace {

host::Logger& server_session_logger() {
  static host::Logger& l = host::get_logger("mcp.server_session");
  return l;
}

struct Session : std::enable_shared_from_this<Session> {
  RequestHandler* handler = nullptr;
  std::shared_ptr<WriteStream> write;
  std::unordered_map<std::string, host::TaskHandle<void>> running;

  // Holds the Session by shared_ptr because it also runs detached, where nobody else may keep it
  // alive.
  static host::Task<void> send(std::shared_ptr<Session> self, host::JsonObject message) {
    try {
      co_await self->write->send(std::move(message));
    } catch (const std::exception& e) {
      server_session_logger().debug("Could not send a reply: {}", e.what());
    }
  }

  static host::Task<void> answer(std::shared_ptr<Session> self, host::JsonObject request) {
    host::Json id = request.at("id");
    std::string key = id_key(id);
    std::string method(host::as_string_view(request.at("method")));
    host::JsonObject params;
    if (const host::Json* p = host::find(request, "params"); p && p->is_object()) params = p->as_object();
    host::JsonObject reply;
    // C++ allows no co_await inside a catch block, so the handlers only build the reply and the
    // sending follows below.
    try {
      reply = make_response(id, co_await self->handler->handle_request(method, params));
    } catch (const McpError& e) {
      reply = make_error_response(id, e.error());
    } catch (const host::CancelledError&) {
      // Cancelled by the client or by the end of the connection: no reply is due.
      self->running.erase(key);
      throw;
    } catch (...) {
      // A handler is a user's code, which may throw anything: the client is answered either way.
      reply = make_error_response(id, ErrorData{ErrorCode::INTERNAL_ERROR, host::current_error_message(), std::nullopt});
    }
    // Done before the reply goes out, so that a cancellation arriving during the send finds no
    // entry and cannot cut the reply off.
    self->running.erase(key);
    co_await send(self, std::move(reply));
  }

  void dispatch(host::JsonObject message) {
    switch (message_kind(message)) {
      case MessageKind::Request: {
        std::string key = id_key(message.at("id"));
        running[key] = host::create_task(answer(shared_from_this(), std::move(message)));
        return;
      }
      case MessageKind::Notification: {
        std::string_view method = host::as_string_view(message.at("method"));
        host::JsonObject params;
        if (const host::Json* p = host::find(message, "params"); p && p->is_object()) params = p->as_object();
        if (method == "notifications/cancelled") {
          if (const host::Json* id = host::find(params, "requestId")) {
            auto it = running.find(id_key(*id));
            if (it != running.end()) it->second.cancel();
          }
          return;
        }
        handler->handle_notification(method, params);
        return;
      }
      case MessageKind::Response:
      case MessageKind::Error:
        return;  // this server sends no requests of its own
      case MessageKind::Invalid:
        host::co_spawn_detached(host::current_executor(), send(shared_from_this(), invalid_request_reply(message)));
        return;
    }
  }
};

}  // namespace

host::Task<void> serve_session(RequestHandler& handler, std::shared_ptr<ReadStream> read,
                               std::shared_ptr<WriteStream> write) {
  auto session = std::make_shared<Session>();
  session->handler = &handler;
  session->write = std::move(write);
  // Takes the map out before cancelling, since an answer() that ends erases its key from
  // session->running, and that must not change the map being walked. A moved-from map has
  // unspecified content, hence the clear().
  auto cancel_running = [&] {
    auto running = std::move(session->running);
    session->running.clear();
    for (auto& [key, task] : running) task.cancel();
    return running;
  };
  try {
    while (auto message = co_await read->receive()) session->dispatch(std::move(*message));
  } catch (const host::CancelledError&) {
    cancel_running();
    throw;
  } catch (const std::exception& e) {
    server_session_logger().debug("Session stream failed: {}", e.what());
  }
  // Cancelled answers may still use the handler and the session while they unwind, so each is
  // waited for before the write stream is closed.
  for (auto& [key, task] : cancel_running()) {
    co_await task.state()->wait(false);
    task.exception();
  }
  session->write->close();
}

}  // namespace mcp
