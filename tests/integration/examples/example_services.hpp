// The services the example programs talk to, as tests stand them up on loopback: scripted models
// and the Langflow stand-in on one event loop of their own, the memory service and the connector
// platform on threads of their own. Each stops when it goes.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/duvo_connectors/testing/fake_platform.hpp"
#include "platform/minio/testing/threaded_server.hpp"
#include "scripted_model_server/scripted_model_server.hpp"
#include "tavren_agents/clients/langflow/testing/fake_langflow_server.hpp"

namespace examples_testing {

// Scripted model servers, one per script, and optionally a Langflow server, all served by one
// loop on a thread of its own until this goes.
class LoopServices {
 public:
  // `flows`: the flows the fake Langflow server lists, when not its usual four.
  LoopServices(std::vector<std::string> model_scripts, bool langflow, std::optional<host::JsonArray> flows = {}) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, scripts = std::move(model_scripts), langflow, flows = std::move(flows), &ready]() mutable {
      host::run_blocking(serve(std::move(scripts), langflow, std::move(flows), ready));
    });
    started.get();
  }
  LoopServices(const LoopServices&) = delete;
  LoopServices& operator=(const LoopServices&) = delete;
  ~LoopServices() {
    boost::asio::post(executor_, [this] { stop_.set(); });
    thread_.join();
  }

  // Where each scripted model answers, in the order of the scripts.
  struct ModelUrls {
    std::string chat_completions;  // "http://127.0.0.1:<port>/v1"
    std::string generate_content;  // "http://127.0.0.1:<port>"
  };
  const std::vector<ModelUrls>& model_urls() const { return model_urls_; }
  const std::string& langflow_url() const { return langflow_url_; }
  // The request bodies the scripted model of script `index` has received, as JSON texts.
  std::vector<std::string> model_requests(std::size_t index) const {
    std::vector<std::string> out;
    for (const auto& body : models_.at(index)->requests()) out.push_back(host::to_json_text(body));
    return out;
  }

 private:
  host::Task<void> serve(std::vector<std::string> scripts, bool langflow, std::optional<host::JsonArray> flow_list,
                         std::promise<void>& ready) {
    executor_ = co_await boost::asio::this_coro::executor;
    std::vector<std::unique_ptr<scripted_model_server::ScriptedModelServer>> models;
    std::optional<tavren_agents::clients::langflow::testing::FakeLangflowServer> flows;
    try {
      for (const std::string& script : scripts) {
        models.push_back(std::make_unique<scripted_model_server::ScriptedModelServer>(
            executor_, scripted_model_server::ServerScript::parse(script)));
        models.back()->listen();
        model_urls_.push_back({models.back()->base_url(), models.back()->google_base_url()});
        models_.push_back(models.back().get());
      }
      if (langflow) {
        flows.emplace(executor_);
        script_langflow(*flows);
        if (flow_list) flows->flows_reply.body = host::to_json_text(*flow_list);
        flows->listen();
        langflow_url_ = flows->base_url();
      }
    } catch (...) {
      ready.set_exception(std::current_exception());
      co_return;
    }
    ready.set_value();
    co_await stop_.wait();
    for (auto& model : models) co_await model->stop();
    if (flows) co_await flows->stop();
  }

  // Four flows, so that the third can be picked; every run answers, every stream says two things.
  static void script_langflow(tavren_agents::clients::langflow::testing::FakeLangflowServer& server) {
    using Server = tavren_agents::clients::langflow::testing::FakeLangflowServer;
    server.flows_reply.body = host::to_json_text(host::JsonArray{
        host::JsonObject{{"id", "flow-a"}, {"name", "Greeter"}}, host::JsonObject{{"id", "flow-b"}, {"name", "Writer"}},
        host::JsonObject{{"id", "flow-c"}, {"name", "Storyteller"}}, host::JsonObject{{"id", "flow-d"}}});
    server.run_reply.body = Server::run_answer("Hello from the flow");
    server.stream_lines = {Server::message_line("Once upon a time, "), Server::message_line("a robot painted."),
                           Server::end_line()};
  }

  std::thread thread_;
  host::Executor executor_;
  host::AsyncEvent stop_;
  std::vector<ModelUrls> model_urls_;
  std::vector<const scripted_model_server::ScriptedModelServer*> models_;  // alive until the destructor
  std::string langflow_url_;
};

// The memory service's two routes: what is added is kept per user, and a search finds all that its
// user was told (a service that ranks by relevance finds the same for a query about any of it).
class MemoryService {
 public:
  std::string base_url() const { return server_.base_url(); }

 private:
  struct Memories {
    std::mutex mutex;
    std::map<std::string, host::JsonArray> by_user;
  };

  std::vector<net::Route> routes() {
    auto add = [memories = memories_](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
      const host::JsonObject body = request.json().as_object();
      const std::string user(body.at("user_id").as_string());
      std::lock_guard lock(memories->mutex);
      for (const host::Json& message : body.at("messages").as_array())
        memories->by_user[user].push_back(host::JsonObject{{"memory", message.at("content")}});
      co_return net::ServerResponse::json(host::JsonObject{{"ok", true}});
    };
    auto search = [memories = memories_](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
      const host::JsonObject body = request.json().as_object();
      std::lock_guard lock(memories->mutex);
      co_return net::ServerResponse::json(memories->by_user[std::string(body.at("user_id").as_string())]);
    };
    return {{"POST", "/v1/memories/search/", search}, {"POST", "/v1/memories/", add}};
  }

  std::shared_ptr<Memories> memories_ = std::make_shared<Memories>();
  minio::testing::ThreadedServer server_{routes()};
};

// The connector platform as the example tools use it: the pull-request tool's availability probe
// and pulls, the listing of apps with "twitter" among them and that app's one generated tool.
inline duvo_connectors::testing::FakeDuvoPlatform::Reply connector_platform_reply(
    const duvo_connectors::testing::FakeCall& call) {
  using host::parse_json;
  if (call.kind == "modules") return {200, parse_json(R"({"modules": ["github", "twitter"]})")};
  if (call.kind == "tools")
    return {200, parse_json(R"({"tools": [{"name": "search_tweets", "endpoint": "search_tweets",
                                           "description": "Search recent tweets."}]})")};
  if (call.endpoint == "list_projects") return {200, parse_json(R"({"data": [{"id": "p1"}], "meta": {}})")};
  if (call.endpoint == "get_pull") {
    const std::int64_t number = call.input.at("pull_number").as_int64();
    return {200, host::JsonObject{{"data", host::JsonObject{{"number", number},
                                                            {"title", "Pull " + std::to_string(number)},
                                                            {"state", "merged"}}}}};
  }
  return {200, parse_json(R"({"data": [{"text": "Investigation into the incident continues."}]})")};
}

}  // namespace examples_testing
