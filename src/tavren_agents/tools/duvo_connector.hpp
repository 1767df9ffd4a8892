// Runs one connector-platform endpoint and gathers every page of its answer into one result:
// {"0": ..., "data": ..., "meta": ...}. A failure never raises: it comes back as the error result
// {"0": {}, "data": [], "meta": {}, "error": "<message>"}.
//
// Pages follow the answer's "meta": with cursors, "forwards_cursor" is sent back as "cursor"
// while "has_next" holds; with page numbers, "page" counts up from the caller's (or 1). A page
// without "data" ends the loop; so do a null cursor, a cursor already sent, and MAX_PAGES pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/duvo_connectors/connector.hpp"

namespace tavren_agents::tools {

inline constexpr int MAX_ATTEMPTS = 3;
// A bound on the pages of one call: the platform's "has_next" alone would let a misbehaving
// endpoint keep a call paging for ever.
inline constexpr int MAX_PAGES = 1000;

// What a page loop hands back: the last page's answer, the items of all pages, and how many
// pages were asked for.
struct PagedFetch {
  host::JsonObject response;
  host::JsonArray all_data;
  int pages = 0;
};

class DUVOConnector {
 public:
  // host::ValueError "DUVO_API_BASE_URL and DUVO_API_KEY must be provided" when either is absent
  // or empty; the platform client's own host::ValueError for a URL it refuses.
  DUVOConnector(const std::optional<std::string>& api_base_url, const std::optional<std::string>& api_key);
  DUVOConnector(const std::optional<std::string>& api_base_url, const std::optional<std::string>& api_key,
                duvo_connectors::ConnectorOptions options, int max_pages = MAX_PAGES);

  // The platform client.
  std::optional<duvo_connectors::DuvoConnector> duvo;

  // Blocking; runs on the platform client's kept loops (see host::BlockingLoops), so that calls
  // reuse their connections. Prefer aexecute_endpoint on a loop. May be called from several
  // threads at once while `duvo` stays as it is.
  host::JsonObject execute_endpoint(std::string_view action, std::string_view endpoint, const host::JsonObject& input_,
                                    int max_attempts = MAX_ATTEMPTS, bool forwards_cursor = true) const;
  // The connector must outlive the awaited call.
  host::Task<host::JsonObject> aexecute_endpoint(std::string action, std::string endpoint, host::JsonObject input_) const;
  host::Task<host::JsonObject> aexecute_endpoint(std::string action, std::string endpoint, host::JsonObject input_,
                                                 int max_attempts, bool forwards_cursor) const;

  // The page loops; errors pass through.
  host::Task<PagedFetch> _fetch_with_cursor_pagination(std::string action, std::string endpoint,
                                                       host::JsonObject input_, int max_attempts) const;
  host::Task<PagedFetch> _fetch_with_page_pagination(std::string action, std::string endpoint,
                                                     host::JsonObject input_, int max_attempts) const;

  // The result map from the last page's answer and the gathered items. An answer without paging
  // information stands for itself (an endpoint that answers with one object), unless several
  // pages were gathered before it: those are kept.
  static host::JsonObject _format_response(const host::JsonObject& response, const host::JsonArray& all_data,
                                           int pages = 1);

 private:
  int max_pages_ = MAX_PAGES;
};

}  // namespace tavren_agents::tools
