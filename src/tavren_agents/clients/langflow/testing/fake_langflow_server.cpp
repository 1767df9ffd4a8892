/*
 * Answers run, flow listing and health requests from the public script fields and keeps a record
 * of each. The constructor binds the routes to this object, and every handler records its request
 * first and then reads the script as it stands at that moment. Runs go through answer_run, which
 * picks a plain reply, an error reply or a body streamed line by line. A streamed body works on
 * its own copy of the script but counts on this object, so the server must outlive it.
 */
#include "tavren_agents/clients/langflow/testing/fake_langflow_server.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/json.hpp"

namespace tavren_agents::clients::langflow::testing {

namespace {

RecordedRequest record_of(const net::ServerRequest& request) {
  return RecordedRequest{request.method,  request.target, request.path,       request.headers,
                         request.body,    request.query,  request.remote_port};
}

net::ServerResponse reply(const FakeReply& scripted) {
  return net::ServerResponse::text(scripted.body, scripted.status, scripted.content_type);
}

}  // namespace

FakeLangflowServer::FakeLangflowServer(host::Executor executor) : server_(std::move(executor)) {
  server_.add_route({"POST", "/api/v1/run/{flow_id}",
                     [this](net::ServerRequest& request) { return answer_run(request); }});
  server_.add_route({"GET", "/api/v1/flows/", [this](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                       requests.push_back(record_of(request));
                       co_return reply(flows_reply);
                     }});
  server_.add_route({"GET", "/health", [this](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                       requests.push_back(record_of(request));
                       // 204 and 304 carry no body.
                       const bool bodiless = health_status == 204 || health_status == 304;
                       co_return net::ServerResponse::text(bodiless ? "" : "{\"status\":\"ok\"}", health_status,
                                                           "application/json");
                     }});
}

// Port 0 lets the system pick a free port, so tests can run side by side; ask for the address
// after this call.
void FakeLangflowServer::listen() { server_.listen("127.0.0.1", 0); }

std::uint16_t FakeLangflowServer::port() const { return server_.port(); }

std::string FakeLangflowServer::base_url() const { return server_.base_url(); }

host::Task<void> FakeLangflowServer::stop() { co_await server_.stop(); }

host::Task<net::ServerResponse> FakeLangflowServer::answer_run(net::ServerRequest& request) {
  requests.push_back(record_of(request));
  auto stream = request.query.find("stream");
  // Only the exact value "true" asks for a stream; a missing or different value gets the plain run
  // reply.
  if (stream == request.query.end() || stream->second != "true") co_return reply(run_reply);
  if (stream_status != 200) co_return net::ServerResponse::text(stream_error_body, stream_status, "application/json");
  // The script is copied into the generator, so changing it later does not disturb a body already
  // under way.
  auto body = host::make_generator<std::string>(
      [this, lines = stream_lines, delay = line_delay, hold = hold_stream_open, break_off = break_off_when](
          host::Yield<std::string> yield) -> host::Task<> {
        // The destructor counts the body on each way out: after the last line, when an exception
        // breaks it off, or when the suspended generator is destroyed because the client has left.
        struct Ended {
          int& count;
          ~Ended() { ++count; }
        } ended{streams_ended};
        for (const auto& line : lines) {
          if (delay > 0) co_await host::sleep(delay);
          std::string chunk = line + "\n";
          co_await yield(std::move(chunk));
          // Reached only when the generator is resumed after the yield, so a line at which the
          // body is abandoned is not counted.
          ++lines_sent;
        }
        if (break_off) {
          co_await break_off->wait();
          // Leaving by an exception, not by returning, is what keeps the body from ending
          // normally.
          throw host::RuntimeError("the flow broke off");
        }
        // Bounded, so that a test that forgets to leave cannot hang.
        if (hold) co_await host::sleep(10);
      });
  co_return net::ServerResponse::stream(std::move(body), "application/x-ndjson");
}

std::string FakeLangflowServer::run_answer(std::string_view text) {
  host::JsonObject message;
  message["text"] = text;
  message["sender"] = "Machine";
  host::JsonObject results;
  results["message"] = std::move(message);
  // The nesting follows the path by which the reply text is read, so each array holds a single
  // element, at index 0.
  host::JsonObject inner;
  inner["results"] = std::move(results);
  host::JsonObject output;
  output["inputs"] = host::JsonObject{{"input_value", "question"}};
  output["outputs"] = host::JsonArray{std::move(inner)};
  host::JsonObject answer;
  answer["session_id"] = "session";
  answer["outputs"] = host::JsonArray{std::move(output)};
  return host::to_json_text(answer);
}

std::string FakeLangflowServer::message_line(std::string_view text, std::string_view sender) {
  host::JsonObject data;
  data["sender"] = sender;
  data["text"] = text;
  host::JsonObject line;
  line["event"] = "add_message";
  line["data"] = std::move(data);
  return host::to_json_text(line);
}

std::string FakeLangflowServer::end_line() {
  host::JsonObject line;
  line["event"] = "end";
  line["data"] = host::JsonObject{{"result", "done"}};
  return host::to_json_text(line);
}

}  // namespace tavren_agents::clients::langflow::testing
