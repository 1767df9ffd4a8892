// Client of the connector platform's HTTP interface.
//
// The interface, JSON over HTTPS below the base URL (plain HTTP is accepted for loopback hosts
// only, so that the key never crosses a network in the clear):
//
//   POST {base}/v1/actions/{action}/{endpoint}   body {"input": {...}}
//        -> 200 {"0": {...}, "data": [...] or {...}, "meta": {"has_next": bool, "forwards_cursor": ...}}
//   GET  {base}/v1/modules                       -> 200 {"modules": ["github", ...]}
//   GET  {base}/v1/modules/{app}/tools           -> 200 {"tools": [{"name", "description",
//                                                        "endpoint", "parameters"}, ...]}
//
// Every request carries the key in the header "X-Api-Key". Path segments are percent-encoded
// (endpoint names may hold spaces). An answer other than 2xx may carry {"error": "..."}.
// 429, 5xx, connection failures and timeouts are tried again up to the attempt count, with a
// growing pause; other failures end the call at once with DuvoApiError.
//
// Each operation comes twice: awaitable (a*) for code on an event loop, and blocking for code
// off it. The blocking form runs on loops the connector keeps (host::BlockingLoops, shared by its
// copies), so that its calls reuse their connections; a caller on a loop is blocked while the call
// runs on a worker thread.
//
// Thread-safety: a connector and its copies may be used from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"

namespace host {
class BlockingLoops;
}

namespace duvo_connectors {

class DuvoApiError : public host::Exception {
 public:
  DuvoApiError(std::string message, int status) : host::Exception(std::move(message)), status_(status) {}
  // The HTTP status, or 0 when no answer came (connection failure, timeout, bad body).
  int status() const noexcept { return status_; }
  std::string_view kind() const noexcept override { return "DuvoApiError"; }

 private:
  int status_;
};

struct ConnectorOptions {
  double timeout = 60.0;       // seconds per request
  double retry_delay = 0.25;   // seconds before the second attempt; doubles after each further one
};

// (response, details): the platform's answer, and {"status", "attempts"} of the call.
using ExecuteResult = std::pair<host::JsonObject, host::JsonObject>;

class DuvoConnector {
 public:
  // host::ValueError for an empty key or a base URL that is not https (or http on loopback).
  DuvoConnector(std::string api_base_url, std::string api_key);
  DuvoConnector(std::string api_base_url, std::string api_key, ConnectorOptions options);

  const std::string& api_base_url() const noexcept;

  // Runs one endpoint of one app; `max_attempts` below 1 counts as 1.
  host::Task<ExecuteResult> aexecute(std::string action, std::string endpoint, int max_attempts,
                                     host::JsonObject input) const;
  ExecuteResult execute(std::string_view action, std::string_view endpoint, int max_attempts,
                        const host::JsonObject& input) const;

  // The names of the platform's modules (apps).
  host::Task<std::vector<std::string>> aget_available_modules() const;
  std::vector<std::string> get_available_modules() const;

  // The tool descriptions of one app, as the platform lists them.
  host::Task<host::JsonArray> alist_tools(std::string app_name) const;

  // The loops the blocking calls run on; callers that wrap the awaitable calls into blocking ones
  // of their own run them here too, to share the connections.
  host::BlockingLoops& blocking_loops() const noexcept;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace duvo_connectors
