// Starting the npm peers and our sample server program for the interop tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/mcp/process.hpp"
#include "platform/mcp/types.hpp"
#include "tavren_agents/mcp/client/base_mcp_client.hpp"
#include "tavren_agents/mcp/client/persistent_session.hpp"
#include "tavren_agents/mcp/client/sessions_loop.hpp"

namespace mcp_interop {

inline const std::string EVERYTHING = MCP_PEERS_DIR "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

inline bool peers_installed() {
  return std::filesystem::exists(EVERYTHING) &&
         std::filesystem::exists(MCP_PEERS_DIR "/node_modules/@modelcontextprotocol/sdk/package.json");
}

// A server process listening on loopback; killed and reaped when dropped.
struct ListeningPeer {
  std::unique_ptr<mcp::Process> process;
  int port = 0;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Reads lines until the {"listening": port} one, within 30 seconds.
inline host::Task<ListeningPeer> start_listening(mcp::ProcessOptions options) {
  ListeningPeer peer;
  peer.process = mcp::Process::spawn(host::current_executor(), options);
  auto read_port = [](mcp::Process& p) -> host::Task<int> {
    while (auto line = co_await p.stdout_reader()->read_line()) {
      try {
        auto value = host::parse_json(*line);
        if (value.is_object() && value.as_object().contains("listening"))
          co_return static_cast<int>(value.as_object().at("listening").to_number<std::int64_t>());
      } catch (const std::exception&) {
      }
    }
    co_return 0;
  };
  peer.port = co_await host::wait_for(read_port(*peer.process), 30.0);
  if (peer.port <= 0) throw host::RuntimeError("the peer ended before it listened");
  co_return peer;
}

// server-everything in `mode` ("sse" or "streamableHttp").
inline host::Task<ListeningPeer> start_everything(const std::string& mode) {
  mcp::ProcessOptions options;
  options.command = NODE_PROGRAM;
  options.args = {"--import", "file://" MCP_PEER_SCRIPTS "/loopback.mjs", EVERYTHING, mode};
  co_return co_await start_listening(std::move(options));
}

inline host::Task<ListeningPeer> start_sample_server(const std::string& transport) {
  mcp::ProcessOptions options;
  options.command = MCP_SAMPLE_SERVER;
  options.args = {transport};
  co_return co_await start_listening(std::move(options));
}

// Runs a node script to its end and returns the last line it printed (empty on failure).
inline host::Task<std::string> run_node(std::vector<std::string> args, double timeout = 60.0) {
  args.insert(args.begin(), NODE_PROGRAM);
  std::string program = args.front();
  args.erase(args.begin());
  mcp::ProcessOptions options{program, args, std::nullopt, std::string(MCP_PEERS_DIR)};
  auto process = mcp::Process::spawn(host::current_executor(), options);
  process->stdin_writer()->close();
  auto read_all = [](mcp::Process& p) -> host::Task<std::string> {
    std::string last;
    while (auto line = co_await p.stdout_reader()->read_line())
      if (!line->empty()) last = *line;
    co_return last;
  };
  std::string last = co_await host::wait_for(read_all(*process), timeout);
  auto status = co_await process->wait(10.0);
  if (!status || *status != 0) co_return std::string();
  co_return last;
}

// The resources that `server`'s session lists. A session that get_session hands out lives on the
// sessions loop, where its transport is read: its requests are made there, not on the caller's
// loop, whose thread would touch the transport beside the session's reader.
inline host::Task<void> list_resources_into(std::shared_ptr<tavren_agents::mcp::client::PersistentMCPSession> session,
                                            mcp::ListResourcesResult& out) {
  out = co_await session->client_session->list_resources();
}

inline host::Task<mcp::ListResourcesResult> list_resources_of(tavren_agents::mcp::client::BaseMCPClient& client,
                                                              std::string server) {
  auto session = co_await client.get_session(std::move(server));
  mcp::ListResourcesResult listed;
  co_await host::run_on(tavren_agents::mcp::client::sessions_loop(), list_resources_into(session, listed));
  co_return listed;
}

}  // namespace mcp_interop
