// Test support: a Langflow server on 127.0.0.1 (port chosen by the system) that answers the REST
// requests of the client from a small script and records every request it receives.
//
//   FakeLangflowServer server(co_await boost::asio::this_coro::executor);
//   server.listen();
//   server.stream_lines = {FakeLangflowServer::message_line("Hi"), FakeLangflowServer::end_line()};
//   ... point a client at server.base_url() ...
//   co_await server.stop();
//
// Build it and stop it on the loop it serves; change the script only between requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/context.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_message.hpp"
#include "net/http_server.hpp"

namespace tavren_agents::clients::langflow::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  net::Headers headers;
  std::string body;
  std::map<std::string, std::string> query;
  std::uint16_t remote_port = 0;  // tells the connections apart
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeLangflowServer {
 public:
  explicit FakeLangflowServer(host::Executor executor);
  FakeLangflowServer(const FakeLangflowServer&) = delete;
  FakeLangflowServer& operator=(const FakeLangflowServer&) = delete;

  void listen();
  std::uint16_t port() const;
  std::string base_url() const;
  host::Task<void> stop();

  // ---- the script
  // POST /api/v1/run/{flow_id}
  FakeReply run_reply{200, run_answer("Hello from the flow")};
  // POST /api/v1/run/{flow_id}?stream=true: with stream_status 200 each line goes out as its own
  // chunk (a line break appended), line_delay seconds apart; otherwise stream_error_body.
  int stream_status = 200;
  std::string stream_error_body = R"({"detail":"flow failed"})";
  std::vector<std::string> stream_lines;
  double line_delay = 0;
  // After the lines, keep the body open until the client leaves (at most 10 s).
  bool hold_stream_open = false;
  // Set: after the lines, the body breaks off without its end once this event is set, as when
  // the server fails in the middle of a run.
  std::shared_ptr<host::AsyncEvent> break_off_when;
  // GET /api/v1/flows/
  FakeReply flows_reply{200, "[]"};
  // GET /health
  int health_status = 200;

  // ---- what happened
  std::vector<RecordedRequest> requests;
  int lines_sent = 0;
  int streams_ended = 0;  // streamed bodies that finished or whose client left

  // ---- bodies and lines of the shapes a real server sends
  // A run answer whose reply text (outputs[0].outputs[0].results.message.text) is `text`.
  static std::string run_answer(std::string_view text);
  static std::string message_line(std::string_view text, std::string_view sender = "Machine");
  static std::string end_line();

 private:
  host::Task<net::ServerResponse> answer_run(net::ServerRequest& request);

  net::HttpServer server_;
};

}  // namespace tavren_agents::clients::langflow::testing
