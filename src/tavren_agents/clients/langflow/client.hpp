// The asynchronous client of a Langflow server's REST interface: flow runs (whole or streamed,
// one JSON value per line), flow listing and the health check, plus an in-memory map from
// conversation threads to Langflow session ids.
//
//   LangflowApiClientOptions options;
//   options.flow_id = "my-flow";
//   options.base_url = "http://127.0.0.1:7860";   // else DEFAULT_LANGFLOW_BASE_URL()
//   LangflowApiClient client(std::move(options)); // API key: given, else LANGFLOW_API_KEY
//   host::Json answer = co_await client.call_flow("hello");
//   auto lines = client.stream_flow("hello");
//   while (auto value = co_await lines.next())
//     if (auto event = client.parse_stream_event(*value)) use(*event);
//
// Every network operation opens a connection of its own and closes it when it ends, on every path
// (a stream's when it ends or its reader closes it); nothing is retried, and no connection is kept
// between operations, so a run's POST never goes out on one its server has just closed. The API
// key travels only in the "x-api-key" header and is never written to a log line. A client must
// outlive the streams it hands out.
//
// Threads: the runs, the listing and the health check only read the client's settings, so they
// may go on several threads at once; the thread-to-session map is unguarded, for one thread at a
// time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_message.hpp"
#include "tavren_agents/agent/config.hpp"
#include "tavren_agents/clients/langflow/types.hpp"

namespace tavren_agents::clients::langflow {

// The server address used when none is given: LANGFLOW_BASE_URL as it was at the first call
// (set but empty counts as set), else the default hosted server. Later changes of the
// environment do not change it. Read on first use rather than when the library is loaded: a C++
// program has no load step per module, and the first use comes with the first client.
const std::string& DEFAULT_LANGFLOW_BASE_URL();

// Page sizes above this are sent, with a warning.
inline constexpr std::int64_t MAX_PAGE_SIZE = 1000;

struct LangflowApiClientOptions {
  // The default flow of the runs; not checked until a run needs one.
  std::optional<std::string> flow_id;
  // Empty or unset: DEFAULT_LANGFLOW_BASE_URL().
  std::optional<std::string> base_url;
  // Empty or unset: LANGFLOW_API_KEY, read at construction.
  std::optional<std::string> api_key;
  // Unset: the defaults (360 s, proxies from the environment ignored, redirects followed).
  std::optional<agent::HttpxClientOptions> httpx_client_options;
};

// The settings of every HTTP connection the client opens, each for one request. `timeout` is the
// limit of each phase on its own (connecting, writing, each read, the wait for a free connection),
// not one deadline for the whole exchange: a long answer that keeps coming is read to its end.
struct LangflowClientKwargs {
  double timeout = 360.0;
  bool trust_env = false;
  bool follow_redirects = true;

  net::RequestOptions to_request_options() const;
};

// The listing query of get_flows. Page and size are sent also when get_all is true.
struct GetFlowsOptions {
  std::optional<std::string> project_id;  // sent last, only when non-empty
  bool remove_example_flows = false;
  bool components_only = false;
  bool header_flows = false;
  bool get_all = true;
  std::int64_t page = 1;
  std::int64_t size = 50;
};

struct GetAllFlowsOptions {
  std::optional<std::string> project_id;
  bool remove_example_flows = false;
  bool components_only = false;
  bool header_flows = false;
};

class LangflowApiClient {
 public:
  // host::ValueError "LANGFLOW_API_KEY not found. Please provide via config or environment
  // variable." when neither the options nor the environment hold a key.
  LangflowApiClient();
  explicit LangflowApiClient(LangflowApiClientOptions options);

  // ---- settings
  static std::string _resolve_base_url(const std::optional<std::string>& base_url);
  static std::string _resolve_api_key(const std::optional<std::string>& api_key);
  // The argument when non-empty, else the client's flow; host::ValueError "Flow ID is required".
  std::string _ensure_flow_id(const std::optional<std::string>& flow_id) const;

  // ---- request builders
  // base_url + "/api/v1/run/" + flow id, with "?stream=true" for a streamed run.
  std::string _build_url(const std::optional<std::string>& flow_id = std::nullopt, bool stream = false) const;
  // Content-Type, Accept (both application/json), x-api-key; in this order.
  net::Headers _build_headers() const;
  // {"output_type": "chat", "input_type": "chat", "input_value", "session_id" when non-empty}.
  static host::JsonObject _build_payload(const std::string& input_value,
                                         const std::optional<std::string>& session_id = std::nullopt);

  // ---- sessions (thread id -> session id, in memory only)
  // The stored session of a non-empty thread id, else a new UUID (stored under the thread id
  // when there is one).
  std::string get_or_create_session(const std::optional<std::string>& thread_id = std::nullopt);
  void clear_session(const std::string& thread_id);
  void clear_all_sessions();

  // ---- runs (overloads stand in for default arguments, which g++ 12 mishandles in co_await)
  // The decoded JSON answer. HTTP errors (transport, time-out, status outside 2xx) are raised
  // unchanged; an undecodable body raises host::ValueError "Failed to parse flow response: ...".
  host::Task<host::Json> call_flow(std::string input_value);
  host::Task<host::Json> call_flow(std::string input_value, std::optional<std::string> session_id);
  host::Task<host::Json> call_flow(std::string input_value, std::optional<std::string> session_id,
                                   std::optional<std::string> flow_id);
  // One decoded JSON value per non-blank line of the answer, as the lines arrive. Nothing is sent
  // before the first read; lines that are not JSON are logged and skipped.
  host::AsyncGenerator<host::Json> stream_flow(std::string input_value);
  host::AsyncGenerator<host::Json> stream_flow(std::string input_value, std::optional<std::string> session_id);
  host::AsyncGenerator<host::Json> stream_flow(std::string input_value, std::optional<std::string> session_id,
                                               std::optional<std::string> flow_id);
  // {"type", "sender", "content", "raw"} for "add_message"; {"type", "content": "Stream
  // completed", "final": true, "raw"} for "end"; {"type": "unknown", "event_type", "content": the
  // event as text, "raw"} otherwise. Nothing (logged) when the value is not a map.
  std::optional<host::JsonObject> parse_stream_event(const host::Json& event_data) const;

  // ---- flow listing
  // host::ValueError "page must be >= 1" / "size must be >= 1"; warns above MAX_PAGE_SIZE.
  static void _validate_pagination_params(std::int64_t page, std::int64_t size);
  // The flows the server lists: its array, or the "flows" of its object; an empty list for any
  // other shape. HTTP errors are raised unchanged; anything else becomes host::ValueError
  // "Unexpected error during flows request: ...".
  host::Task<host::JsonArray> get_flows();
  host::Task<host::JsonArray> get_flows(GetFlowsOptions options);
  host::Task<host::JsonArray> get_all_flows();
  host::Task<host::JsonArray> get_all_flows(GetAllFlowsOptions options);

  // True exactly when GET /health answers 200; false on any other status or any failure
  // (logged as a warning). Only a cancellation escapes.
  host::Task<bool> health_check();

  // ---- fields, in the order the constructor sets them
  std::optional<std::string> flow_id;
  std::string base_url;
  std::string api_key;
  std::map<std::string, std::string> sessions;
  LangflowClientKwargs client_kwargs;

 private:
  // The POST of a run of `resolved_flow`.
  net::Request run_request(const std::string& resolved_flow, const std::string& input_value,
                           const std::optional<std::string>& session_id, bool stream) const;
};

}  // namespace tavren_agents::clients::langflow
