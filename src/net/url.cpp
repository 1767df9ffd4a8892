/*
 * Splits http and https URLs into the parts a request needs, resolves references, and encodes or
 * decodes query strings. Input to parsing and joining first has its illegal bytes escaped, then
 * goes through Boost.URL's strict parser, and failures become host::ValueError. The URLs quoted in
 * those errors pass through redact_url, which works on plain text without the parser because it
 * must also cope with text the parser rejected.
 */
#include "net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "host/errors.hpp"

namespace net {
namespace {

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// Bytes that no part of a URI may hold literally. '%' is left alone: it starts the escapes the
// caller already wrote.
bool needs_escape_anywhere(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// "/a b%20c" becomes "/a%20b%20c": the blank is escaped and the existing escape stays as it is, so
// escaping twice changes nothing more.
std::string escape_illegal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (needs_escape_anywhere(c)) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint16_t default_port(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// Whether `text` reads as an authority a request could go to: host[:port], a user part before its
// last "@" allowed, the port a number from 1 to 65535.
bool reads_as_authority(std::string_view text) {
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  std::size_t port_at = text.find(':');
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // The colons inside the brackets belong to the address: in "[::1]:80" the port part starts at
    // index 5.
    port_at = close + 1;
  } else if (text.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  if (port_at >= text.size()) return true;
  const std::string_view port = text.substr(port_at);
  if (port.size() == 1) return port == ":";
  unsigned long number = 0;
  const auto [end, ec] = std::from_chars(port.data() + 1, port.data() + port.size(), number);
  return port.front() == ':' && ec == std::errc() && end == port.data() + port.size() && number >= 1 &&
         number <= 65535;
}

// The returned view points into `text`, so the caller must keep that string alive and unchanged
// while it uses the view.
boost::urls::url_view parse_absolute(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw host::ValueError("Invalid URL '" + redact_url(text) + "': " + parsed.error().message());
  return *parsed;
}

}  // namespace

bool Url::host_is_ip() const {
  // The host is kept without its brackets, so a colon is taken as the mark of an IPv6 address.
  if (host.find(':') != std::string::npos) return true;
  return boost::urls::parse_ipv4_address(host).has_value();
}

std::string Url::authority() const {
  // Puts the brackets back: host "::1" with http and port 8080 gives "[::1]:8080", with port 80
  // just "[::1]".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

Url parse_url(std::string_view text) {
  const std::string escaped = escape_illegal(text);
  const boost::urls::url_view view = parse_absolute(escaped);
  Url url;
  for (char c : view.scheme()) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (url.scheme != "http" && url.scheme != "https") {
    throw host::ValueError("Unsupported URL scheme '" + url.scheme + "' in '" + redact_url(escaped) + "'");
  }
  url.host = view.host_address();
  if (url.host.empty()) throw host::ValueError("URL without a host: '" + redact_url(escaped) + "'");
  url.port = default_port(url.scheme);
  if (view.has_port()) {
    const std::string_view text_port = view.port();
    unsigned long number = 0;
    const auto [end, ec] = std::from_chars(text_port.data(), text_port.data() + text_port.size(), number);
    if (text_port.empty() || ec != std::errc() || end != text_port.data() + text_port.size() || number == 0 ||
        number > 65535) {
      throw host::ValueError("Invalid port in URL '" + redact_url(escaped) + "'");
    }
    url.port = static_cast<std::uint16_t>(number);
  }
  url.target = view.encoded_path();
  if (url.target.empty()) url.target = "/";
  if (view.has_query()) url.target += "?" + std::string(view.encoded_query());
  return url;
}

std::string join_url(std::string_view base, std::string_view reference) {
  const std::string base_text = escape_illegal(base);
  const std::string ref_text = escape_illegal(reference);
  const boost::urls::url_view base_view = parse_absolute(base_text);
  auto ref = boost::urls::parse_uri_reference(ref_text);
  if (!ref) throw host::ValueError("Invalid URL reference '" + redact_url(ref_text) + "': " + ref.error().message());
  boost::urls::url joined;
  auto resolved = boost::urls::resolve(base_view, *ref, joined);
  if (!resolved) {
    throw host::ValueError("Cannot join '" + redact_url(ref_text) + "' onto '" + redact_url(base_text) + "': " +
                           resolved.error().message());
  }
  // Dot segments that would climb above the root are dropped ("http://a/../g" is "http://a/g");
  // this version of the resolver keeps them.
  std::string path(joined.encoded_path());
  bool changed = false;
  while (path.rfind("/../", 0) == 0 || path == "/..") {
    // Dropping three characters leaves the next slash in front: "/../../g" becomes "/../g", then
    // "/g"; a bare "/.." becomes "/".
    path = path.size() > 3 ? path.substr(3) : "/";
    changed = true;
  }
  if (changed) joined.set_encoded_path(path);
  return std::string(joined.buffer());
}

std::string redact_url(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t rest = 0;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos && scheme_end < text.find_first_of("/?#")) {
    const std::size_t authority = scheme_end + 3;
    const std::size_t first_end = std::min(text.find_first_of("/?#", authority), text.size());
    const std::string_view first = text.substr(authority, first_end - authority);
    // The "@" that ends the user part: no host holds one, so the last one there is at least.
    std::size_t user_end = first.rfind('@');
    if (user_end != std::string_view::npos) user_end += authority;
    if (!reads_as_authority(first)) {
      if (const std::size_t at = text.find('@', first_end); at != std::string_view::npos)
        user_end = text.rfind('@', text.find_first_of("/?#", at));
    }
    out.append(text.substr(0, authority));
    rest = user_end == std::string_view::npos ? authority : user_end + 1;
  }
  // Starting at `rest` keeps a "#" or "?" inside the removed user part from being taken for the
  // start of the fragment or query.
  text = text.substr(0, text.find('#', rest));
  const std::size_t query = text.find('?', rest);
  out.append(text.substr(rest, query == std::string_view::npos ? std::string_view::npos : query + 1 - rest));
  if (query == std::string_view::npos) return out;
  // Keeps names and hides values: "a=1&b=&c" becomes "a=***&b=&***". An item without "=" is hidden
  // whole, as nothing tells whether it is a name or a value.
  for (std::string_view items = text.substr(query + 1);;) {
    const std::size_t amp = items.find('&');
    const std::string_view item = items.substr(0, amp);
    const std::size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      out.append(item.substr(0, equals + 1));
      if (equals + 1 < item.size()) out += "***";
    } else if (!item.empty()) {
      out += "***";
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    items.remove_prefix(amp + 1);
  }
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two more characters; a cut-off or malformed one such as "%4" or "%zz" is
    // copied literally.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Each pair writes at least its "=", so an empty `out` means that no pair came before.
    if (!out.empty()) out += '&';
    out += percent_encode(key);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::string add_query(std::string_view url, const QueryParams& params) {
  if (params.empty()) return std::string(url);
  // The fragment has to stay last, so it is cut off and put back at the end: "/p?a=1#f" plus b=2
  // gives "/p?a=1&b=2#f".
  const std::size_t hash = url.find('#');
  const std::string_view before = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string out(before);
  const std::size_t question = before.find('?');
  if (question == std::string_view::npos) {
    out += '?';
  } else if (question + 1 != before.size() && before.back() != '&') {
    out += '&';
  }
  out += encode_query(params);
  out += fragment;
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    // A repeated name keeps its last value: "a=1&a=2&b" gives a=2 and an empty b.
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace net
