// A client for the hosted memory service's REST API: memories are added as conversation messages
// and searched by query, separated by user id.
//
//   mem0::MemoryClient client("key");                  // or MemoryClient("key", "http://127.0.0.1:8000")
//   co_await client.add(messages, "alice");
//   host::Json hits = co_await client.search("what do I like?", "alice", 5);
//
// Threads: a client is fixed at construction, and each call makes its HTTP client on the loop it
// runs on, so one MemoryClient (or Memory) serves calls from several threads at once.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_message.hpp"

namespace mem0 {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.mem0.ai";

// What a memory offers, whichever kind it is: the hosted client or the local memory.
class MemoryService {
 public:
  virtual ~MemoryService() = default;
  // Hands the messages (objects with "role" and "content") to the service, which keeps what it
  // finds worth remembering. Returns the service's reply.
  virtual host::Task<host::Json> add(host::JsonArray messages, std::string user_id) = 0;
  // The memories of the user that fit the query: the reply as the service gives it, a list of
  // memory records or an object with the list under "results".
  virtual host::Task<host::Json> search(std::string query, std::string user_id, std::int64_t limit) = 0;
};

class MemoryClient : public MemoryService {
 public:
  // host::ValueError for an empty key or a base URL that is not an absolute http(s) URL.
  explicit MemoryClient(std::string api_key, std::optional<std::string> base_url = std::nullopt,
                        net::RequestOptions options = default_request_options());

  static net::RequestOptions default_request_options();

  host::Task<host::Json> add(host::JsonArray messages, std::string user_id) override;
  host::Task<host::Json> search(std::string query, std::string user_id, std::int64_t limit) override;

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  host::Task<host::Json> post(std::string path, host::Json body) const;

  std::string api_key_;
  std::string base_url_;
  net::RequestOptions options_;
};

}  // namespace mem0
