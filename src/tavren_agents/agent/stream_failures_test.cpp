// Every stream the library offers, each over a fake that fails before the stream's first item
// and over one that fails after it: each stream ends, with the error in the form its reader gets
// it (an error record, a failure event, an error text or chunk, or the raised error), and what it
// handed out before the failure stays. Each case runs under a bound: a stream that hangs fails
// its case instead of the test run.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "host/testing/scoped_env_var.hpp"
#include "net/http_server.hpp"
#include "platform/langchain_openai/chat_openai.hpp"
#include "platform/tavren_inference/providers/testing/fake_provider.hpp"
#include "tavren_agents/agent/google_adk_agent_test_support.hpp"
#include "tavren_agents/agent/langflow_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/clients/langflow/testing/fake_langflow_server.hpp"
#include "tavren_agents/mcp/client/langchain.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace tavren_agents::agent {
// A named namespace: in a batched compile the coroutine frames of these helpers, instantiated
// with this file's types, would otherwise warn as subobjects of internal linkage.
namespace stream_failures {

namespace ti = tavren_inference;
using clients::langflow::testing::FakeLangflowServer;
using ti::providers::testing::FakeProvider;
using McpClient = mcp::client::langchain::LangchainMCPClient;

// Seconds a case may take; its streams end within milliseconds when they end at all.
constexpr double kStreamCaseBound = 10.0;

// What a stream handed out before it ended, and the error it raised (empty when none).
struct DrainedStream {
  std::vector<host::Json> items;
  std::string raised;
};

// Reads `stream` to its end. `first_seen` runs once the first item is in hand, before the next
// one is asked for: a fake waiting on it fails while the reader waits for that next item.
template <class T>
host::Task<DrainedStream> drain_stream(host::AsyncGenerator<T> stream, std::function<void()> first_seen) {
  DrainedStream out;
  try {
    while (auto item = co_await stream.next()) {
      out.items.emplace_back(std::move(*item));
      if (out.items.size() == 1) first_seen();
    }
  } catch (const std::exception& e) {
    out.raised = *e.what() ? e.what() : "(an error without a message)";
  }
  co_return out;
}

// How a stream says that it failed.
enum class FailureForm {
  error_record,   // last item {"error": "Streaming failed: ..."}
  failure_event,  // last item an event whose "event_type" is "error"
  failed_chunk,   // last item {"status": "failed", "content": ...}
  error_text,     // last item the text "Error in streaming: ..."
  error_chunk,    // last item the connector's chunk whose "status" is "error"
  raised,         // the stream (or call) raises
};

std::string text_member(const host::Json& item, std::string_view key) {
  const host::Json* value = item.is_object() ? item.as_object().if_contains(key) : nullptr;
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The failure's text as `form` carries it; empty when the stream did not end that way.
std::string failure_text(const DrainedStream& drained, FailureForm form) {
  if (form == FailureForm::raised) return drained.raised;
  if (!drained.raised.empty() || drained.items.empty()) return "";
  const host::Json& last = drained.items.back();
  switch (form) {
    case FailureForm::error_record:
      return text_member(last, "error");
    case FailureForm::failure_event:
      return text_member(last, "event_type") == "error" ? text_member(last, "content") : "";
    case FailureForm::failed_chunk:
      return text_member(last, "status") == "failed" ? text_member(last, "content") : "";
    case FailureForm::error_text:
      return last.is_string() && last.as_string().starts_with("Error in streaming: ") ? std::string(last.as_string())
                                                                                    : "";
    case FailureForm::error_chunk:
      return text_member(last, "status") == "error" ? text_member(last, "content") : "";
    case FailureForm::raised:
      break;
  }
  return "";
}

// The coroutines below name every object they hand to an awaited call (GCC 12 mishandles
// temporaries inside co_await expressions) and hold callables as std::function (a lambda in a
// coroutine frame of this namespace warns in a batched compile).

using FirstSeen = std::function<void()>;
using Stop = std::function<host::Task<void>()>;

// Awaits `reading`, then `stop` (also when the reading failed or was cancelled by the bound).
host::Task<DrainedStream> then_stop(host::Task<DrainedStream> reading, Stop stop) {
  std::exception_ptr failure;
  DrainedStream out;
  try {
    out = co_await std::move(reading);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await stop();
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

// The gate a fake waits on before it fails, and the stop that opens it for good (a fake still
// waiting ends) before it stops the fake.
struct Gate {
  std::shared_ptr<host::AsyncEvent> event = std::make_shared<host::AsyncEvent>();
  FirstSeen opener() const {
    return [event = event] { event->set(); };
  }
  Stop opening_before(Stop stop) const {
    return [event = event, stop = std::move(stop)]() -> host::Task<void> {
      event->set();
      co_await stop();
    };
  }
};

// ---- the ReAct agent over a fake chat-completions server, through the chat model or the LM
// invoker: without a key (a failure before anything is sent), or with one and an answer that
// breaks off after its first piece once the reader has the stream's first item.

std::shared_ptr<LangGraphReactAgent> react_agent_on(AgentModel model) {
  LangGraphReactAgentOptions options;
  options.name = "streamer";
  options.model = std::move(model);
  return BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
}

std::shared_ptr<LangGraphReactAgent> react_agent_on_chat_openai(const FakeProvider& fake, const std::string& key) {
  langchain_openai::ChatOpenAI::Options options;
  options.model = "gpt-4o";
  options.streaming = true;
  options.base_url = fake.base_url() + "/v1";
  options.api_key = key;
  options.max_retries = 0;
  AgentModel model;
  model.value = langchain_core::ChatModelPtr(std::make_shared<langchain_openai::ChatOpenAI>(options));
  return react_agent_on(std::move(model));
}

std::shared_ptr<LangGraphReactAgent> react_agent_on_openai_invoker(const FakeProvider& fake, const std::string& key) {
  AgentModel model;
  model.value = ti::LMInvokerPtr(fake.openai_invoker(key));
  return react_agent_on(std::move(model));
}

// Reads a stream opened against the fake, with the key to use ("" for none).
using ModelStream = std::function<host::Task<DrainedStream>(const FakeProvider&, const std::string& key, FirstSeen)>;

host::Task<DrainedStream> stream_over_model(bool after_first, ModelStream read) {
  auto fake = std::make_shared<FakeProvider>(co_await boost::asio::this_coro::executor, "POST /v1/chat/completions");
  Gate gate;
  std::vector<std::string> pieces{R"({"choices":[{"index":0,"delta":{"content":"first piece"},"finish_reason":null}]})"};
  fake->reply_sse_cut(std::move(pieces), gate.event);
  const std::string key = after_first ? "sk-streams" : "";
  host::Task<DrainedStream> reading =
      then_stop(read(*fake, key, gate.opener()), gate.opening_before([fake] { return fake->stop(); }));
  co_return co_await std::move(reading);
}

// ---- the ADK agent over a scripted model that fails on its first call, or on its second one
// after a first answer with text and a tool call.

std::vector<ti::ScriptedResponse> failing_adk_script(bool after_first) {
  std::vector<ti::ScriptedResponse> script;
  if (after_first) {
    ti::ScriptedResponse first = ti::ScriptedResponse::calls({{"call_1", "add_numbers", {{"a", 2}, {"b", 3}}}});
    first.text = "first piece";
    script.push_back(std::move(first));
  }
  script.push_back(ti::ScriptedResponse::failure(host::ConnectionError("model down")));
  return script;
}

// Made outside the coroutine below: GCC 12 mishandles the braced default arguments of
// make_agent inside a coroutine.
GoogleADKAgentPtr adding_adk_agent(testing::ScriptedADK& adk) { return adk.make_agent(); }

using AdkStream = std::function<host::Task<DrainedStream>(const GoogleADKAgentPtr&)>;

host::Task<DrainedStream> stream_over_adk(bool after_first, AdkStream read) {
  testing::ScriptedADK adk(failing_adk_script(after_first));
  GoogleADKAgentPtr agent = adding_adk_agent(adk);
  co_return co_await read(agent);
}

// ---- the Langflow agent over a fake server that refuses the run, or sends one message and then
// breaks off once the reader has the stream's first item.

using LangflowStream = std::function<host::Task<DrainedStream>(const LangflowAgentPtr&, FirstSeen)>;

host::Task<DrainedStream> stream_over_langflow(bool after_first, LangflowStream read) {
  auto server = std::make_shared<FakeLangflowServer>(co_await boost::asio::this_coro::executor);
  server->listen();
  Gate gate;
  if (after_first) {
    server->stream_lines = {FakeLangflowServer::message_line("first piece")};
    server->break_off_when = gate.event;
  } else {
    server->stream_status = 500;
  }
  LangflowAgentOptions options;
  options.name = "flow";
  options.flow_id = "flow-1";
  options.base_url = server->base_url();
  options.api_key = "key";
  auto agent = std::make_shared<LangflowAgent>(std::move(options));
  host::Task<DrainedStream> reading =
      then_stop(read(agent, gate.opener()), gate.opening_before([server] { return server->stop(); }));
  co_return co_await std::move(reading);
}

// ---- a remote A2A agent whose event stream breaks off before its first event, or after one
// status update once the reader holds it.

host::Task<DrainedStream> stream_over_a2a_peer(bool after_first) {
  auto server = std::make_shared<net::HttpServer>(co_await boost::asio::this_coro::executor);
  Gate gate;
  server->add_route(net::Route{"POST", "/", [after_first, event = gate.event](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
        [after_first, event](host::Yield<net::SseEvent> yield) -> host::Task<> {
          if (after_first) {
            net::SseEvent first;
            first.data = R"({"jsonrpc":"2.0","id":1,"result":{"kind":"status-update","taskId":"t","contextId":"c",)"
                         R"("final":false,"status":{"state":"working","message":{"kind":"message","role":"agent",)"
                         R"("messageId":"m","parts":[{"kind":"text","text":"first piece"}]}}}})";
            co_await yield(std::move(first));
            co_await event->wait();
          }
          throw host::RuntimeError("the peer broke off");
        }));
  }});
  server->listen("127.0.0.1", 0);
  ::a2a::AgentCard card;
  card.name = "peer";
  card.description = "A peer that breaks off.";
  card.version = "1";
  card.url = server->base_url() + "/";
  card.capabilities.streaming = true;
  host::Task<DrainedStream> reading =
      then_stop(drain_stream(utils::A2AConnector::astream_to_agent(card, host::Json("go")), gate.opener()),
                gate.opening_before([server] { return server->stop(); }));
  co_return co_await std::move(reading);
}

// ---- MCP servers whose streams break off: the streamable-HTTP reply to the handshake before
// its first event or after a first notification, the SSE server stream before its endpoint
// event or once the client has sent its handshake after it.

net::SseEvent mcp_log_notification() {
  host::JsonObject message{{"jsonrpc", "2.0"},
                           {"method", "notifications/message"},
                           {"params", {{"level", "info"}, {"data", "first piece"}}}};
  net::SseEvent event;
  event.data = host::to_json_text(message);
  return event;
}

tavren_tools::MCPServerMap breaking_mcp_servers(const std::string& url, const std::string& transport) {
  tavren_tools::MCPConfiguration config(host::JsonObject{
      {"url", url}, {"transport", transport}, {"max_retries", 1}, {"initial_retry_delay", 0.01}});
  return tavren_tools::MCPServerMap{{"breaking", std::move(config)}};
}

void add_breaking_http_mcp(net::HttpServer& server, bool after_first) {
  server.add_route(net::Route{"POST", "/mcp", [after_first](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
        [after_first](host::Yield<net::SseEvent> yield) -> host::Task<> {
          if (after_first) {
            net::SseEvent notification = mcp_log_notification();
            co_await yield(std::move(notification));
          }
          throw host::RuntimeError("the server broke off");
        }));
  }});
}

void add_breaking_sse_mcp(net::HttpServer& server, bool after_first, std::shared_ptr<host::AsyncEvent> handshake_sent) {
  server.add_route(net::Route{"GET", "/sse", [after_first, handshake_sent](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
        [after_first, handshake_sent](host::Yield<net::SseEvent> yield) -> host::Task<> {
          if (after_first) {
            net::SseEvent endpoint;
            endpoint.event = "endpoint";
            endpoint.data = "/messages/?session_id=1";
            co_await yield(std::move(endpoint));
            co_await handshake_sent->wait();
          }
          throw host::RuntimeError("the server broke off");
        }));
  }});
  server.add_route(net::Route{"POST", "/messages/", [handshake_sent](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    handshake_sent->set();
    co_return net::ServerResponse::text("Accepted", 202);
  }});
}

// The client's set-up (connection and handshake), with its error as the raised one.
host::Task<DrainedStream> initialize_reporting(std::shared_ptr<McpClient> client) {
  DrainedStream out;
  try {
    co_await client->initialize();
  } catch (const std::exception& e) {
    out.raised = e.what();
  }
  co_return out;
}

host::Task<DrainedStream> initialize_over_mcp(bool after_first, std::string transport) {
  auto server = std::make_shared<net::HttpServer>(co_await boost::asio::this_coro::executor);
  Gate handshake_sent;
  if (transport == "sse") {
    add_breaking_sse_mcp(*server, after_first, handshake_sent.event);
  } else {
    add_breaking_http_mcp(*server, after_first);
  }
  server->listen("127.0.0.1", 0);
  auto client = std::make_shared<McpClient>(breaking_mcp_servers(server->base_url(), transport));
  host::Task<DrainedStream> connecting =
      then_stop(initialize_reporting(client), handshake_sent.opening_before([client, server]() -> host::Task<void> {
                  co_await client->cleanup();
                  co_await server->stop();
                }));
  co_return co_await std::move(connecting);
}

// ---- the table

struct StreamCase {
  const char* name;
  FailureForm form;
  std::function<host::Task<DrainedStream>(bool after_first)> run;
  // Text the failure holds when the fake fails at the start (empty: any text).
  std::string cause_at_start;
  // The first item's text that must come before the failure when the fake fails after it (empty:
  // the stream's first item is a status of its own, or the call hands out nothing).
  std::string first_piece;
};

std::vector<StreamCase> stream_cases() {
  const std::string no_key = "OpenAI API key not set";
  using Agent = std::shared_ptr<LangGraphReactAgent>;
  using AgentOnFake = Agent (*)(const FakeProvider&, const std::string&);
  // The ReAct agent's plain or A2A stream, on the chat model or the LM invoker.
  auto react = [](AgentOnFake make, bool a2a) {
    return [make, a2a](bool after_first) {
      return stream_over_model(after_first, [make, a2a](const FakeProvider& fake, const std::string& key, FirstSeen seen) {
        Agent agent = make(fake, key);
        return a2a ? drain_stream(agent->arun_a2a_stream("hi", {}), std::move(seen))
                   : drain_stream(agent->arun_stream("hi", {}), std::move(seen));
      });
    };
  };
  return {
      {"LangGraphReactAgent.arun_stream on a streaming ChatOpenAI", FailureForm::error_record,
       react(react_agent_on_chat_openai, false), no_key, "first piece"},
      {"LangGraphReactAgent.arun_stream on an OpenAI LM invoker", FailureForm::error_record,
       react(react_agent_on_openai_invoker, false), no_key, "first piece"},
      {"LangGraphReactAgent.arun_a2a_stream on a streaming ChatOpenAI", FailureForm::failure_event,
       react(react_agent_on_chat_openai, true), no_key, ""},
      {"LangGraphReactAgent.arun_a2a_stream on an OpenAI LM invoker", FailureForm::failure_event,
       react(react_agent_on_openai_invoker, true), no_key, ""},
      {"GoogleADKAgent.arun_stream", FailureForm::error_text,
       [](bool after_first) {
         return stream_over_adk(after_first,
                                [](const GoogleADKAgentPtr& a) { return drain_stream(a->arun_stream("add"), [] {}); });
       },
       "model down", "first piece"},
      {"GoogleADKAgent.arun_a2a_stream", FailureForm::failed_chunk,
       [](bool after_first) {
         return stream_over_adk(after_first,
                                [](const GoogleADKAgentPtr& a) { return drain_stream(a->arun_a2a_stream("add"), [] {}); });
       },
       "model down", ""},
      {"LangflowAgent.arun_stream", FailureForm::error_record,
       [](bool after_first) {
         return stream_over_langflow(after_first, [](const LangflowAgentPtr& a, FirstSeen seen) {
           return drain_stream(a->arun_stream("hi", {}), std::move(seen));
         });
       },
       "", "first piece"},
      {"LangflowAgent.arun_a2a_stream", FailureForm::failure_event,
       [](bool after_first) {
         return stream_over_langflow(after_first, [](const LangflowAgentPtr& a, FirstSeen seen) {
           return drain_stream(a->arun_a2a_stream("hi", {}), std::move(seen));
         });
       },
       "", ""},
      {"A2AConnector.astream_to_agent", FailureForm::error_chunk, stream_over_a2a_peer, "", "first piece"},
      {"MCP client over streamable HTTP", FailureForm::raised,
       [](bool after_first) { return initialize_over_mcp(after_first, "http"); }, "breaking", ""},
      {"MCP client over SSE", FailureForm::raised,
       [](bool after_first) { return initialize_over_mcp(after_first, "sse"); }, "breaking", ""},
  };
}

TEST(StreamFailures, EveryStreamEndsWithTheErrorOfAFailureAtItsStartOrAfterItsFirstItem) {
  // The model fakes stand for a provider reached with the key each case gives, or with none.
  host::testing::ScopedEnvVar no_key("OPENAI_API_KEY", nullptr);
  host::testing::ScopedEnvVar no_base_url("OPENAI_BASE_URL", nullptr);
  for (const StreamCase& c : stream_cases()) {
    for (const bool after_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (after_first ? ", failing after the first item" : ", failing at the start"));
      DrainedStream drained;
      try {
        drained = host::run_blocking(host::wait_for(c.run(after_first), kStreamCaseBound));
      } catch (const host::TimeoutError&) {
        ADD_FAILURE() << "the stream did not end";
        continue;
      }
      const std::string failure = failure_text(drained, c.form);
      EXPECT_FALSE(failure.empty()) << "ended without the failure; raised: '" << drained.raised << "', last item: "
                                    << (drained.items.empty() ? "none" : host::to_json_text(drained.items.back()));
      if (!after_first) {
        if (!c.cause_at_start.empty()) {
          EXPECT_NE(failure.find(c.cause_at_start), std::string::npos) << failure;
        }
        continue;
      }
      if (c.form != FailureForm::raised) {
        EXPECT_GE(drained.items.size(), 2u);  // the first item, then the failure
      }
      if (!c.first_piece.empty() && !drained.items.empty()) {
        EXPECT_NE(host::to_json_text(drained.items.front()).find(c.first_piece), std::string::npos)
            << host::to_json_text(drained.items.front());
      }
    }
  }
}

}  // namespace stream_failures
}  // namespace tavren_agents::agent
