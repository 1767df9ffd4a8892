#include "net/http_message.hpp"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <cctype>

namespace net {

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

host::Json Response::json() const {
  boost::system::error_code ec;
  host::Json value = boost::json::parse(body, ec);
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
  text += "' for url '" + std::string(url) + "'";
  return text;
}

void Response::raise_for_status() const {
  if (ok()) return;
  throw HttpStatusError(status_error_message(status, reason, url), status, body);
}

}  // namespace net
