/*
 * Turns one endpoint call into a series of page requests and folds the answers into a single map.
 * The blocking entry point runs the awaitable one, which picks the cursor loop or the page-number
 * loop and hands the last answer, the gathered items and the page count to the formatter. Both
 * loops throw on answers of the wrong shape, and the awaitable entry point is where exceptions
 * become the error result. Progress lives in locals, so a call leaves the connector unchanged.
 */
#include "tavren_agents/tools/duvo_connector.hpp"

#include <set>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "host/blocking_loops.hpp"

namespace tavren_agents::tools {

using host::Json;
using host::JsonArray;
using host::JsonObject;

namespace {

host::Logger& duvo_connector_logger() {
  static host::Logger& instance = host::get_logger("tavren_agents.tools.duvo_connector");
  return instance;
}

bool present(const std::optional<std::string>& setting) { return setting && !setting->empty(); }

const JsonObject& empty_object() {
  // Static because meta_of returns a reference, and this fallback must outlive the call as a map
  // inside the response does.
  static const JsonObject empty;
  return empty;
}

// The answer's "meta" as a map; a false one of any kind (absent, null, [], "", 0, false) reads as
// empty, and only a true one that is no map fails.
const JsonObject& meta_of(const JsonObject& response) {
  // The reference returned points into `response`, so it holds only until that response is
  // replaced or destroyed.
  const Json* meta = response.if_contains("meta");
  if (!meta || !host::truthy(*meta)) return empty_object();
  if (!meta->is_object()) throw host::TypeError("DUVO response \"meta\" is not a map");
  return meta->get_object();
}

// Appends a page's items; false when the page has none (which ends a loop).
bool append_items(const JsonObject& response, JsonArray& all_data) {
  const Json* data = response.if_contains("data");
  // A null, empty or otherwise false "data" counts as no items; a true scalar such as 5 falls
  // through to the TypeError.
  if (!data || !host::truthy(*data)) return false;
  if (data->is_array()) {
    for (const Json& item : data->get_array()) all_data.push_back(item);
  } else if (data->is_object()) {
    // Only the keys of a map are gathered: {"a":1,"b":2} adds "a" and "b", and the values are
    // dropped.
    for (const auto& entry : data->get_object()) all_data.emplace_back(entry.key());
  } else {
    throw host::TypeError("DUVO response \"data\" is neither a list nor a map");
  }
  return true;
}

bool has_next_page(const JsonObject& meta) {
  // A missing "has_next" means the last page. The value is tested for truth, not for being a
  // boolean.
  const Json* has_next = meta.if_contains("has_next");
  return !meta.empty() && has_next && host::truthy(*has_next);
}

void warn_page_limit(std::string_view endpoint, int pages) {
  duvo_connector_logger().warning("Stopped paging " + std::string(endpoint) + " after " + std::to_string(pages) + " pages");
}

}  // namespace

DUVOConnector::DUVOConnector(const std::optional<std::string>& api_base_url, const std::optional<std::string>& api_key)
    : DUVOConnector(api_base_url, api_key, duvo_connectors::ConnectorOptions{}) {}

// A limit of 0 or less is raised to 1. The loops test the limit before each request, so without
// this a call could end with no request made and an empty answer.
DUVOConnector::DUVOConnector(const std::optional<std::string>& api_base_url, const std::optional<std::string>& api_key,
                             duvo_connectors::ConnectorOptions options, int max_pages)
    : max_pages_(std::max(1, max_pages)) {
  // Tested before the dereferences below, which need both settings to hold a value.
  if (!present(api_base_url) || !present(api_key))
    throw host::ValueError("DUVO_API_BASE_URL and DUVO_API_KEY must be provided");
  duvo.emplace(*api_base_url, *api_key, options);
}

JsonObject DUVOConnector::execute_endpoint(std::string_view action, std::string_view endpoint, const JsonObject& input_,
                                           int max_attempts, bool forwards_cursor) const {
  // The views and the map are copied into the coroutine's own parameters, so paging never writes
  // to the caller's map.
  auto call = aexecute_endpoint(std::string(action), std::string(endpoint), input_, max_attempts, forwards_cursor);
  // On the platform client's kept loops, so that calls share their connections; the copy keeps
  // those loops alive for the call.
  const std::optional<duvo_connectors::DuvoConnector> client = duvo;
  if (client) return client->blocking_loops().run(std::move(call));
  // Without a client the call still runs: the page loop throws its RuntimeError, and the caller
  // gets that as an error result.
  return host::run_blocking(std::move(call));
}

host::Task<JsonObject> DUVOConnector::aexecute_endpoint(std::string action, std::string endpoint,
                                                        JsonObject input_) const {
  return aexecute_endpoint(std::move(action), std::move(endpoint), std::move(input_), MAX_ATTEMPTS, true);
}

host::Task<JsonObject> DUVOConnector::aexecute_endpoint(std::string action, std::string endpoint, JsonObject input_,
                                                        int max_attempts, bool forwards_cursor) const {
  duvo_connector_logger().info("Executing endpoint: " + endpoint);
  // Outlives the handler, since the text of what() may not be used once the exception object is
  // gone.
  std::string message;
  try {
    PagedFetch fetched;
    if (forwards_cursor)
      fetched = co_await _fetch_with_cursor_pagination(action, endpoint, std::move(input_), max_attempts);
    else
      fetched = co_await _fetch_with_page_pagination(action, endpoint, std::move(input_), max_attempts);
    // Formatting stays inside the try because it can be the first to read "meta": for
    // {"data":[],"meta":"more"} the loop stops at the empty data, and the TypeError comes from
    // here.
    co_return _format_response(fetched.response, fetched.all_data, fetched.pages);
  } catch (const std::exception& error) {
    message = error.what();
  }
  duvo_connector_logger().error("Error fetching data from " + endpoint + ": " + message);
  // Items gathered before the failure are dropped: an error on page 3 returns none of pages 1 and
  // 2.
  co_return JsonObject{{"0", JsonObject()}, {"data", JsonArray()}, {"meta", JsonObject()}, {"error", message}};
}

host::Task<PagedFetch> DUVOConnector::_fetch_with_cursor_pagination(std::string action, std::string endpoint,
                                                                    JsonObject input_, int max_attempts) const {
  if (!duvo) throw host::RuntimeError("DUVO connector has no platform client");
  PagedFetch fetched;
  JsonObject params = std::move(input_);
  std::set<std::string> sent_cursors;
  // The caller's own cursor counts as sent, so an answer that hands it straight back stops the
  // loop. JSON text as the key keeps 2 and "2" apart.
  if (const Json* cursor = params.if_contains("cursor")) sent_cursors.insert(host::to_json_text(*cursor));
  for (;;) {
    // Tested only when a further page is wanted, so a listing that ends exactly at the limit gives
    // no warning.
    if (fetched.pages >= max_pages_) {
      warn_page_limit(endpoint, fetched.pages);
      break;
    }
    auto [response, details] = co_await duvo->aexecute(action, endpoint, max_attempts, params);
    ++fetched.pages;
    // Stored before the stop tests, so the page that ends the loop supplies the result's "0" and
    // "meta" even when it has no items.
    fetched.response = std::move(response);
    if (!append_items(fetched.response, fetched.all_data)) break;
    // `meta` and `cursor` point into fetched.response, which stays untouched until the next round
    // replaces it.
    const JsonObject& meta = meta_of(fetched.response);
    if (!has_next_page(meta)) break;
    const Json* cursor = meta.if_contains("forwards_cursor");
    // A null cursor would ask for the first page again, and its items would be gathered twice.
    if (!cursor || cursor->is_null()) break;
    // A platform that hands out the same cursor again would page forever.
    if (!sent_cursors.insert(host::to_json_text(*cursor)).second) {
      duvo_connector_logger().warning("DUVO endpoint " + endpoint + " repeated a cursor; stopped paging");
      break;
    }
    params["cursor"] = *cursor;
  }
  co_return fetched;
}

host::Task<PagedFetch> DUVOConnector::_fetch_with_page_pagination(std::string action, std::string endpoint,
                                                                  JsonObject input_, int max_attempts) const {
  if (!duvo) throw host::RuntimeError("DUVO connector has no platform client");
  PagedFetch fetched;
  JsonObject params = std::move(input_);
  // When the caller gives no page, the first request goes out without "page" and is taken as page
  // 1, so the second asks for 2.
  Json page = 1;
  if (const Json* given = params.if_contains("page")) page = *given;
  for (;;) {
    if (fetched.pages >= max_pages_) {
      warn_page_limit(endpoint, fetched.pages);
      break;
    }
    auto [response, details] = co_await duvo->aexecute(action, endpoint, max_attempts, params);
    ++fetched.pages;
    fetched.response = std::move(response);
    if (!append_items(fetched.response, fetched.all_data)) break;
    if (!has_next_page(meta_of(fetched.response))) break;
    // Reached only when another page is due: a text page such as "2" passes for a single-page
    // answer and fails once the first of several has been fetched.
    if (!page.is_int64() && !page.is_uint64()) throw host::TypeError("DUVO page number is not an integer");
    page = page.to_number<std::int64_t>() + 1;
    params["page"] = page;
  }
  co_return fetched;
}

JsonObject DUVOConnector::_format_response(const JsonObject& response, const JsonArray& all_data, int pages) {
  const JsonObject& meta = meta_of(response);
  const Json* zero = response.if_contains("0");
  const Json* data = response.if_contains("data");
  const Json* given_meta = response.if_contains("meta");
  JsonObject result;
  result["0"] = zero ? *zero : Json(JsonObject());
  // The same map data is shaped differently by the two branches: {"a":1} stays a map without
  // paging information on a single page, and becomes ["a"] beside a non-empty "meta".
  if (meta.empty()) {
    // A last page without paging information ends a paged fetch too; taking its "data" alone
    // would drop the items of the pages before it.
    if (pages > 1 && !all_data.empty())
      result["data"] = all_data;
    else
      result["data"] = data ? *data : Json(JsonObject());
  } else {
    result["data"] = !all_data.empty() ? Json(all_data) : (data ? *data : Json(JsonArray()));
  }
  // The value is returned as it was sent, so a false "meta" such as [] or "" is kept and not
  // turned into {}.
  result["meta"] = given_meta ? *given_meta : Json(JsonObject());
  return result;
}

}  // namespace tavren_agents::tools
