// Tests: a plain keep-alive answer, fetching a body, and timing a call.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "host/task.hpp"
#include "net/http_client.hpp"

namespace net::testing {

inline const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The CA file is only read for https.
inline host::Task<std::string> get_body(std::string url, std::string ca_file = "") {
  HttpClient client(RequestOptions{.ca_file = std::move(ca_file)});
  Response response = co_await client.get(std::move(url));
  co_return response.body;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace net::testing
