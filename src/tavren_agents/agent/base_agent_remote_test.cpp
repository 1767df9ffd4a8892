// Remote agents: discovery against a loopback server that serves cards (valid, invalid, absent,
// unreachable), the description of a card, messages and streams to our own A2A server, and
// to_a2a's refusals.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "host/errors.hpp"
#include "net/http_server.hpp"
#include "net/testing/async_test.hpp"
#include "net/testing/connection_counter.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/testing/scripted_executor.hpp"
#include "tavren_agents/agent/base_agent_test_support.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace tavren_agents::agent {
namespace {

using testing::LogCapture;
using testing::make_agent;

a2a::AgentCard card_named(std::string name, std::string url = "http://127.0.0.1:1/") {
  return testing::served_card(std::move(url), std::move(name), "test");
}

net::Route get_route(std::string path, std::function<net::ServerResponse()> answer) {
  return net::Route{"GET", std::move(path), [answer](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                      co_return answer();
                    }};
}

// A server on a loop of its own thread, so that blocking calls of the test thread can reach it.
class ThreadedServer {
 public:
  explicit ThreadedServer(std::vector<net::Route> routes) : work_(io_.get_executor()), server_(io_.get_executor()) {
    server_.add_routes(std::move(routes));
    server_.listen("127.0.0.1", 0);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ThreadedServer() {
    std::promise<void> stopped;
    host::co_spawn_detached(io_.get_executor(), stop(&server_, &stopped));
    stopped.get_future().wait_for(std::chrono::seconds(10));
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view path = "") const { return server_.base_url() + std::string(path); }
  void add_routes(std::vector<net::Route> routes) { server_.add_routes(std::move(routes)); }

 private:
  static host::Task<void> stop(net::HttpServer* server, std::promise<void>* stopped) {
    co_await server->stop();
    stopped->set_value();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  net::HttpServer server_;
  std::thread thread_;
};

TEST(BaseAgentDiscovery, NothingToDiscover) {
  LogCapture log;
  A2AClientConfig no_urls;
  A2AClientConfig empty_urls;
  empty_urls.discovery_urls = std::vector<std::string>{};
  for (const auto& config : {std::optional<A2AClientConfig>(), std::optional(no_urls), std::optional(empty_urls)}) {
    EXPECT_TRUE(BaseAgent::discover_agents(config).empty());
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>(3, "DEBUG No discovery URLs configured"));
}

TEST(BaseAgentDiscovery, EachUrlOnItsOwnAndASummary) {
  const host::JsonObject good = card_named("B").to_json();
  ThreadedServer server({
      get_route("/good/.well-known/agent.json", [good] { return net::ServerResponse::json(good); }),
      get_route("/notjson/.well-known/agent.json", [] { return net::ServerResponse::text("nope"); }),
      get_route("/invalid/.well-known/agent.json",
                [] { return net::ServerResponse::json(host::JsonObject{{"name", 1}}); }),
      get_route("/down/.well-known/agent.json", [] { return net::ServerResponse::text("later", 503); }),
  });
  A2AClientConfig config;
  config.discovery_urls =
      std::vector<std::string>{server.url("/missing"), server.url("/good//"), server.url("/notjson"),
                               server.url("/invalid"), "http://127.0.0.1:1",  server.url("/down"), server.url("/good")};
  config.httpx_client_options->timeout = 5;
  LogCapture log;
  std::vector<a2a::AgentCard> cards = BaseAgent::discover_agents(config);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].name, "B");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "ERROR Unexpected error discovering agents from " + server.url("/missing") +
                          ": Client error '404 Not Found' for url '" + server.url("/missing/.well-known/agent.json") + "'");
  EXPECT_EQ(lines[1], "INFO Successfully discovered agent 'B' at " + server.url("/good//"));
  EXPECT_TRUE(lines[2].starts_with("ERROR Error parsing agent card from " + server.url("/notjson/.well-known/agent.json")));
  EXPECT_TRUE(lines[3].starts_with("ERROR Error parsing agent card from " + server.url("/invalid/.well-known/agent.json")));
  EXPECT_TRUE(lines[4].starts_with("ERROR Unexpected error discovering agents from http://127.0.0.1:1: "));
  EXPECT_EQ(lines[5], "ERROR Unexpected error discovering agents from " + server.url("/down") +
                          ": Server error '503 Service Unavailable' for url '" + server.url("/down/.well-known/agent.json") +
                          "'");
  EXPECT_EQ(lines[7], "INFO Discovered agents (2 Agents): \n1. B\n2. B");

  // An option the HTTP client does not take fails the whole discovery before any request.
  config.httpx_client_options->extra["proxies"] = "http://proxy";
  EXPECT_THROW(BaseAgent::discover_agents(config), host::TypeError);
}

// A password or token in a discovery URL never reaches a log line.
TEST(BaseAgentDiscovery, LogLinesShowUrlsWithoutUserInfoQueryValuesOrFragment) {
  const host::JsonObject good = card_named("B").to_json();
  ThreadedServer server({get_route("/good/.well-known/agent.json", [good] { return net::ServerResponse::json(good); })});
  const auto with_secrets = [&](std::string_view path, std::string_view tail) {
    std::string url = server.url(std::string(path));
    return url.insert(std::string_view("http://").size(), "user:secret@") + std::string(tail);
  };
  A2AClientConfig config;
  config.discovery_urls =
      std::vector<std::string>{with_secrets("/good", ""), with_secrets("/missing", "?token=abc"), with_secrets("/gone", "#key")};
  config.httpx_client_options->timeout = 5;
  LogCapture log;
  (void)BaseAgent::discover_agents(config);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("token=abc"), std::string::npos) << line;
    EXPECT_EQ(line.find("#key"), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find(" at " + server.url("/good")), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("from " + server.url("/missing") + "?token=***: "), std::string::npos) << lines[1];
}

// One client serves every URL of a discovery, and its connections are closed when the discovery
// ends: none is kept for a later one.
TEST(BaseAgentDiscovery, EachDiscoveryOpensItsOwnConnectionAndClosesIt) {
  net::testing::run([]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    const host::JsonObject good = card_named("B").to_json();
    net::HttpServer server(executor);
    server.add_routes({get_route("/good/.well-known/agent.json", [good] { return net::ServerResponse::json(good); })});
    server.listen("127.0.0.1", 0);
    net::testing::ConnectionCounter counter(executor, server.port());
    A2AClientConfig config;
    config.discovery_urls = std::vector<std::string>{counter.base_url() + "/good", counter.base_url() + "/good/"};
    for (int discovery = 1; discovery <= 3; ++discovery) {
      // Off this loop, which serves the cards and the relay.
      const std::size_t found = co_await host::to_thread([&] { return BaseAgent::discover_agents(config).size(); });
      EXPECT_EQ(found, 2u);
      EXPECT_EQ(counter.accepted(), discovery);
      const bool closed = co_await counter.all_closed(5.0);
      EXPECT_TRUE(closed) << "discovery " << discovery;
    }
    co_await server.stop();
  });
}

TEST(BaseAgentDiscovery, NoCardFound) {
  LogCapture log;
  A2AClientConfig config;
  config.discovery_urls = std::vector<std::string>{"http://127.0.0.1:1"};
  config.httpx_client_options.reset();
  EXPECT_TRUE(BaseAgent::discover_agents(config).empty());
  EXPECT_EQ(log.lines().back(), "INFO Discovered agents (0 Agents): \n");
}

TEST(BaseAgentDiscovery, FormatAgentDescription) {
  a2a::AgentCard card = card_named("weather");
  card.description = "Weather agent";
  a2a::AgentSkill forecast;
  forecast.name = "Forecast";
  forecast.description = "Gives forecasts";
  forecast.tags = {"weather", "rain"};
  forecast.examples = std::vector<std::string>{"Rain tomorrow"};
  a2a::AgentSkill bare;
  bare.name = "Bare";
  bare.description = "Plain";
  card.skills = {forecast, bare};
  EXPECT_EQ(BaseAgent::format_agent_description(card),
            "Weather agent\n\nSkills:\n• Forecast: Gives forecasts (Tags: weather, rain)\n  Examples:\n    - Rain "
            "tomorrow\n• Bare: Plain");
  card.skills.clear();
  card.description.clear();
  EXPECT_EQ(BaseAgent::format_agent_description(card), "");
  card.skills = {bare};
  EXPECT_EQ(BaseAgent::format_agent_description(card), "\n\nSkills:\n• Bare: Plain");
}

class BaseAgentA2ACalls : public ::testing::Test {
 protected:
  BaseAgentA2ACalls() : server_({}) {
    card_ = card_named("remote", server_.url("/"));
    auto handler = std::make_shared<a2a::DefaultRequestHandler>(std::make_shared<a2a::testing::ScriptedExecutor>(),
                                                                std::make_shared<a2a::InMemoryTaskStore>());
    server_.add_routes(a2a::A2AApplication(card_, handler).routes());
  }

  std::vector<host::JsonObject> stream(const a2a::AgentCard& card, std::string text) {
    return host::run_blocking([&]() -> host::Task<std::vector<host::JsonObject>> {
      std::vector<host::JsonObject> out;
      host::JsonObject kwargs;
      auto chunks = agent_->astream_to_agent(card, host::Json(text), kwargs);
      while (auto chunk = co_await chunks.next()) out.push_back(std::move(*chunk));
      co_return out;
    }());
  }

  ThreadedServer server_;
  a2a::AgentCard card_;
  std::shared_ptr<testing::TestAgent> agent_ = make_agent();
};

TEST_F(BaseAgentA2ACalls, SendReturnsTheMergedResult) {
  host::JsonObject result = agent_->send_to_agent(card_, "work");
  EXPECT_EQ(result.at("status"), host::Json("success"));
  EXPECT_EQ(result.at("final"), host::Json(true));
  EXPECT_EQ(result.at("content"), host::Json("part 2"));
  host::JsonObject echoed = agent_->send_to_agent(card_, "hello");
  EXPECT_EQ(echoed.at("content"), host::Json("echo: hello"));

  host::JsonObject async_result = host::run_blocking([&]() -> host::Task<host::JsonObject> {
    host::JsonObject kwargs;
    co_return co_await agent_->asend_to_agent(card_, host::Json("hello"), kwargs);
  }());
  EXPECT_EQ(async_result.at("content"), host::Json("echo: hello"));
}

TEST_F(BaseAgentA2ACalls, SendToAnUnreachableAgentIsAnErrorResult) {
  host::JsonObject result = agent_->send_to_agent(card_named("gone"), "hi");
  EXPECT_EQ(result.at("status"), host::Json("error"));
  EXPECT_EQ(result.at("task_state"), host::Json("failed"));
}

TEST_F(BaseAgentA2ACalls, StreamPassesTheConnectorsChunksOn) {
  std::vector<host::JsonObject> chunks = stream(card_, "work");
  ASSERT_FALSE(chunks.empty());
  std::vector<std::string> contents;
  for (const auto& chunk : chunks) contents.emplace_back(chunk.at("content").as_string());
  EXPECT_EQ(contents, (std::vector<std::string>{"working", "part 1", "part 2"}));
  EXPECT_EQ(chunks.back().at("final"), host::Json(true));

  std::vector<host::JsonObject> failed = stream(card_named("gone"), "hi");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("error_type"), host::Json("client_side_exception"));
}

// Bears a listed class name without being an agent of that kind.
class Impostor : public testing::TestAgent {
 public:
  using TestAgent::TestAgent;
  std::string_view class_name() const override { return "LangGraphReactAgent"; }
};

TEST(BaseAgentToA2A, AgentsWithoutAnExecutorAreRefused) {
  auto agent = make_agent();
  try {
    agent->to_a2a(card_named("t"));
    ADD_FAILURE() << "no error";
  } catch (const host::KeyError& e) {
    // The bare class name, as a lookup's key error has it.
    EXPECT_STREQ(e.what(), "TestAgent");
  }
  // A handler of the caller's does not avoid the lookup.
  ToA2AOptions options;
  options.request_handler = std::shared_ptr<a2a::RequestHandler>();
  EXPECT_THROW(agent->to_a2a(card_named("t"), options), host::KeyError);

  BaseAgentOptions impostor_options;
  impostor_options.name = "impostor";
  impostor_options.instruction = "i";
  auto impostor = std::make_shared<Impostor>(std::move(impostor_options));
  EXPECT_THROW(impostor->to_a2a(card_named("t")), host::TypeError);
}

}  // namespace
}  // namespace tavren_agents::agent
