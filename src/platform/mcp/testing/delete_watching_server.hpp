// Tests: a streamable-HTTP server on a thread of its own that counts the DELETEs reaching it, for
// the tests of what a program sends as it ends (a child process reaches it).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "net/testing/threaded_peer.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "platform/mcp/streamable_http_server.hpp"
#include "platform/mcp/testing/sample_server.hpp"

namespace mcp::testing {

// The sample server's streamable-HTTP end on a thread of its own, for a child process to reach
// while the test waits for it; it counts the DELETEs that reach it for each session it opened.
// Its first `refused` DELETEs are answered 503, as a gateway does while its server is not up; the
// later ones are held until those of `together` sessions are in (a server slow to answer, which a
// program that ends soon after reaching it meets before any DELETE is through), and answered
// `answer_after` seconds after they came. A second port takes the server's own down and brings it
// back, as the child asks: an outage, its sessions staying the server's meanwhile.
class DeleteWatchingServer {
 public:
  struct Answers {
    std::size_t refused = 0;
    std::size_t together = 0;
    double answer_after = 0;
  };

  explicit DeleteWatchingServer(Answers answers)
      : answers_(answers), work_(io_.get_executor()), endpoint_(*app_), control_(io_.get_executor()) {
    listen();
    control_.add_route({"POST", "/down", [this](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                          co_await server_->stop();
                          server_.reset();
                          co_return net::ServerResponse::text("", 200);
                        }});
    control_.add_route({"POST", "/up", [this](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                          listen();
                          co_return net::ServerResponse::text("", 200);
                        }});
    control_.listen("127.0.0.1", 0);
    thread_ = std::thread([this] { io_.run(); });
  }
  DeleteWatchingServer(const DeleteWatchingServer&) = delete;
  DeleteWatchingServer& operator=(const DeleteWatchingServer&) = delete;
  ~DeleteWatchingServer() {
    boost::asio::post(io_, [this] {
      all_in_.set();
      endpoint_.close();
      host::co_spawn_detached(io_.get_executor(), [](DeleteWatchingServer& s) -> host::Task<void> {
        if (s.server_) co_await s.server_->stop();
        co_await s.control_.stop();
        s.work_.reset();
      }(*this));
    });
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::string control_url() const { return control_.base_url(); }
  // How many times the DELETE of each session the server opened reached it (refusals aside).
  std::map<std::string, int> deletes_by_session() {
    return net::testing::call_on(io_, [this] {
      std::map<std::string, int> out;
      for (const auto& id : opened_) out[id] = 0;
      for (const auto& [id, count] : arrived_) out[id] += count;
      return out;
    });
  }
  std::size_t sessions_ended() { return net::testing::call_on(io_, [this] { return ended_.size(); }); }

 private:
  // Listens, on the same port once it has one.
  void listen() {
    server_ = std::make_unique<net::HttpServer>(io_.get_executor());
    for (auto route : endpoint_.routes()) {
      route.on_stop = nullptr;  // a stop takes the connections down, not the sessions
      if (route.method == "POST") {
        route.handler = [this, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          const bool handshake = r.body.find("\"initialize\"") != std::string::npos;
          net::ServerResponse response = co_await inner(r);
          if (handshake)
            for (const auto& [name, value] : response.headers)
              if (name == "Mcp-Session-Id") opened_.insert(value);
          co_return response;
        };
      } else if (route.method == "DELETE") {
        route.handler = [this, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          if (++deletes_ <= answers_.refused) co_return net::ServerResponse::text("", 503);
          const std::string id = r.header("Mcp-Session-Id").value_or("");
          ++arrived_[id];
          if (arrived_.size() >= answers_.together) all_in_.set();
          co_await all_in_.wait();
          if (answers_.answer_after > 0) co_await host::sleep(answers_.answer_after);
          net::ServerResponse response = co_await inner(r);
          if (response.status == 200) ended_.insert(id);
          co_return response;
        };
      }
      server_->add_route(std::move(route));
    }
    server_->listen("127.0.0.1", port_);
    // Set once, before the thread starts: the test's thread reads it meanwhile.
    if (port_ == 0) port_ = server_->port();
  }

  Answers answers_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<FastMCP> app_ = make_sample_server();
  StreamableHttpServer endpoint_;
  std::unique_ptr<net::HttpServer> server_;
  net::HttpServer control_;
  std::uint16_t port_ = 0;
  std::size_t deletes_ = 0;
  std::set<std::string> opened_, ended_;
  std::map<std::string, int> arrived_;
  host::AsyncEvent all_in_;
  std::thread thread_;
};

// Matches what a program wrote as it ended when it holds `line` exactly `times` times and none of
// `never` (the secrets its lines must not show).
inline ::testing::Matcher<const std::string&> says(std::string line, std::size_t times,
                                                  std::vector<std::string> never = {}) {
  class Says final : public ::testing::MatcherInterface<const std::string&> {
   public:
    Says(std::string line, std::size_t times, std::vector<std::string> never)
        : line_(std::move(line)), times_(times), never_(std::move(never)) {}
    bool MatchAndExplain(const std::string& output, ::testing::MatchResultListener* listener) const override {
      std::size_t count = 0;
      for (std::size_t at = output.find(line_); at != std::string::npos; at = output.find(line_, at + 1)) ++count;
      *listener << "it holds the line " << count << " times";
      for (const auto& secret : never_)
        if (output.find(secret) != std::string::npos) {
          *listener << ", and shows " << secret;
          return false;
        }
      return count == times_;
    }
    void DescribeTo(std::ostream* os) const override { *os << "holds \"" << line_ << "\" " << times_ << " times"; }

   private:
    std::string line_;
    std::size_t times_;
    std::vector<std::string> never_;
  };
  return ::testing::MakeMatcher(new Says(std::move(line), times, std::move(never)));
}

}  // namespace mcp::testing
