// Holds the connection to one configured MCP server open for as long as its owner needs it: the
// transport is chosen from the configuration, opened with a bounded number of attempts and a
// doubling delay, and then held in a background task of its own until stop(); the same task
// closes it. Over streamable HTTP the owner's handshake is the attempt (nothing reaches the server
// before it): it is tried again while the server cannot be reached or its gateway answers 502,
// 503 or 504, and any other failure of it ends the attempts. A connection that breaks underneath
// (the server's stream ends, its process exits, its HTTP session expires) ends the run, so that
// is_connected turns false and the owner connects again. Belongs to the loop that started it: not
// for use from several threads.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "tavren_agents/mcp/client/transports.hpp"

namespace tavren_agents::mcp::client {

struct StreamPair {
  std::shared_ptr<::mcp::ReadStream> read;
  std::shared_ptr<::mcp::WriteStream> write;
};

class MCPConnectionManager {
 public:
  // Normalised transport name to transport type.
  static const std::map<std::string, std::string_view, std::less<>>& TRANSPORT_ALIASES();

  MCPConnectionManager(std::string server_name, tavren_tools::MCPConfiguration config);
  virtual ~MCPConnectionManager();
  MCPConnectionManager(const MCPConnectionManager&) = delete;
  MCPConnectionManager& operator=(const MCPConnectionManager&) = delete;

  // Begins a run and returns its streams once the connection is up and `handshake` (when given)
  // has been made on them; raises the run's error when it failed. A run still active is stopped
  // first.
  host::Task<StreamPair> start(Handshake handshake = nullptr);
  // Ends the current run and returns once its clean-up has finished: a streamable-HTTP session's
  // DELETE answered, unless the caller runs where ::mcp::session_ends_awaited is false.
  host::Task<void> stop();
  bool is_connected() const;

  const std::string server_name;
  const tavren_tools::MCPConfiguration config;
  // The transport chosen for the latest run.
  std::optional<std::string> transport_type;
  // Connection attempts in all (one at least); seconds before the second attempt.
  const host::Json max_retries;
  const host::Json initial_retry_delay;

  // The explicit choice, else auto-detection.
  std::string _get_transport_type();
  std::string _auto_detect_transport_type();

 protected:
  // The alias table this manager looks names up in; a subclass may offer another.
  virtual const std::map<std::string, std::string_view, std::less<>>& transport_aliases() const {
    return TRANSPORT_ALIASES();
  }
  // Seconds stop() grants the run before cancelling it.
  virtual double stop_timeout() const { return 5.0; }

 private:
  struct Run;
  // Chooses the transport for a new run and hands it the retry settings.
  void _prepare(Run& run);
  static host::Task<void> _establish_connection(std::shared_ptr<Run> run);
  static host::Task<void> _connection_task(std::shared_ptr<Run> run);
  static void _fail_run(Run& run, std::exception_ptr error);

  std::shared_ptr<Run> run_;
};

}  // namespace tavren_agents::mcp::client
