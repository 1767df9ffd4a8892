#include "net/http_message.hpp"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <stdexcept>

#include "host/json.hpp"
#include "net/url.hpp"
#include "net/wire_checks.hpp"

namespace net {

namespace {

constexpr std::string_view kHttpMessageUserAgent = "tavren-agents";

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    if (out) {
      *out += ", ";
      *out += value;
    } else {
      out = value;
    }
  }
  return out;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

void set_header(Headers& headers, std::string name, std::string value) {
  remove_header(headers, name);
  headers.emplace_back(std::move(name), std::move(value));
}

std::string request_wire(const Request& request, std::string_view target, std::string_view authority) {
  check_token(request.method, "HTTP method");
  const std::string_view method = request.method;
  if (method == "TRACE" && !request.body.empty()) throw std::invalid_argument("invalid request body");
  // The fields in wire order: a name given again goes right after the last field of that name.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  fields.reserve(request.headers.size() + 4);
  if (!has_header(request.headers, "Host")) fields.emplace_back("Host", authority);
  if (!has_header(request.headers, "User-Agent")) fields.emplace_back("User-Agent", kHttpMessageUserAgent);
  if (!has_header(request.headers, "Accept")) fields.emplace_back("Accept", "*/*");
  for (const auto& [name, value] : request.headers) {
    check_header(name, value);
    // The framing of the body is ours to state: a caller's value could only contradict it.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
    auto after = fields.end();
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (iequals(it->first, name)) after = it + 1;
    fields.emplace(after, name, value);
  }
  std::string length;
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "OPTIONS") {
    length = std::to_string(request.body.size());
    fields.emplace_back("Content-Length", length);
  }
  std::size_t size = method.size() + target.size() + 13 + request.body.size();
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  std::string wire;
  wire.reserve(size);
  wire.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : fields) wire.append(name).append(": ").append(value).append("\r\n");
  wire.append("\r\n").append(request.body);
  return wire;
}

bool keeps_alive(const Headers& request_headers) {
  for (const auto& [name, value] : request_headers) {
    if (!iequals(name, "Connection")) continue;
    // Only the first Connection field counts, as a comma-separated list of tokens.
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (iequals(token, "close")) return false;
    }
    return true;
  }
  return true;
}

host::Json Response::json() const {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = host::JSON_MAX_DEPTH;
  host::Json value = boost::json::parse(body, ec, boost::json::storage_ptr(), options);
  if (ec) throw host::ValueError("Response body is not JSON: " + ec.message());
  return value;
}

std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return {};
  const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

std::string status_error_message(int status, std::string_view reason, std::string_view url) {
  std::string_view kind = "Error";
  if (status >= 100 && status < 200) kind = "Informational response";
  else if (status >= 300 && status < 400) kind = "Redirect response";
  else if (status >= 400 && status < 500) kind = "Client error";
  else if (status >= 500 && status < 600) kind = "Server error";
  std::string text = std::string(kind) + " '" + std::to_string(status);
  if (!reason.empty()) text += " " + std::string(reason);
  text += "' for url '" + redact_url(url) + "'";
  return text;
}

void Response::raise_for_status() const {
  if (ok()) return;
  throw HttpStatusError(status_error_message(status, reason, url), status, body);
}

}  // namespace net
