// The values that travel through the HTTP client: headers, options, requests, responses, and the
// error raised on a failing status. Plain values: each request or response has one owner at a
// time; copies may go to other threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace net {

// Ordered, names as given; lookups ignore case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The values of every header called `name` (any case), joined with ", " as HTTP allows for
// repeated fields; nullopt when there is none.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
bool has_header(const Headers& headers, std::string_view name);
// Replaces every header called `name` by one with `value`.
void set_header(Headers& headers, std::string name, std::string value);
void remove_header(Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

struct RequestOptions {
  // Seconds. For a whole request it bounds the request from start to the last body byte; for a
  // stream it bounds everything up to the response head, and then each wait for more body.
  double timeout = 360.0;
  // For a stream, when above 0: each wait for more body once the head is in, in place of
  // `timeout` (a stream whose events may come far apart, while its head is to come soon).
  double stream_read_timeout = 0;
  // When above 0: each wait to read the response (its head, and each wait for more body unless
  // stream_read_timeout says otherwise), in place of `timeout`, which then bounds each of the
  // other phases on its own (the wait for a free connection, writing the request), as with
  // timeout_per_phase: for a server that sends its answer only once its work is done, however
  // soon the request reached it.
  double read_timeout = 0;
  double connect_timeout = 30.0;      // name resolution, TCP connect and TLS handshake
  // Set: `timeout` bounds each phase on its own (the wait for a free connection, writing the
  // request, each wait for the response head or more body) rather than the whole exchange; a
  // body that keeps coming is read however long it takes.
  bool timeout_per_phase = false;
  bool follow_redirects = true;
  int max_redirects = 20;
  // Take proxies (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, any case) and SSL_CERT_FILE from
  // the environment. Off: the environment is not read at all.
  bool trust_env = false;
  bool verify_tls = true;             // certificate chain and host name
  std::string ca_file;                // PEM file of trusted CAs; empty: the system's store
  // Off: the request takes no kept-alive connection from the loop's pool and leaves none there:
  // it opens a connection of its own and closes it once its response has been read, or dropped.
  bool pooled = true;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Unset: the client's defaults.
  std::optional<RequestOptions> options;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string url;   // the URL that answered, after redirects

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The body as JSON; host::ValueError when it is not.
  host::Json json() const;
  bool ok() const { return status >= 200 && status < 300; }
  // Throws HttpStatusError unless the status is 2xx.
  void raise_for_status() const;
};

class HttpStatusError : public host::Exception {
 public:
  HttpStatusError(std::string message, int status, std::string body)
      : host::Exception(std::move(message)), status_(status), body_(std::move(body)) {}
  int status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }
  std::string_view kind() const noexcept override { return "HTTPStatusError"; }

 private:
  int status_;
  std::string body_;
};

// More redirects than RequestOptions::max_redirects allows.
class TooManyRedirects : public host::RuntimeError {
 public:
  using host::RuntimeError::RuntimeError;
  std::string_view kind() const noexcept override { return "TooManyRedirects"; }
};

// `request` as the client puts it on the wire: the request line with `target`, then Host
// (`authority`), User-Agent and Accept unless the request has its own, then the request's headers
// in their order, a repeated name kept together with its first appearance, without Content-Length
// and Transfer-Encoding (the framing of the body is the client's to state), then Content-Length
// when there is a body or the method always has one, then the body. host::ValueError for a method
// or header that could break the framing.
std::string request_wire(const Request& request, std::string_view target, std::string_view authority);
// False when the request asks the server to close the connection after the response.
bool keeps_alive(const Headers& request_headers);

// "Client error '404 Not Found' for url 'http://...'" (or "Server error", "Redirect response", ...),
// the address shown as redact_url gives it.
std::string status_error_message(int status, std::string_view reason, std::string_view url);
// The standard reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view reason_phrase(int status);

}  // namespace net
