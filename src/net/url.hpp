// URL helpers for the HTTP layer, on Boost.URL: splitting a URL into what a connection needs,
// resolving a reference against a base, and query strings. The functions keep no state: any
// thread may call them at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// An absolute http or https URL.
struct Url {
  std::string scheme;       // "http" or "https", lower case
  std::string host;         // host name or address; an IPv6 address without brackets
  std::uint16_t port = 0;   // the explicit port or the scheme's default
  std::string target;       // origin-form request target: path (at least "/") and query
  bool secure() const { return scheme == "https"; }
  bool host_is_ip() const;
  // host[:port] as a Host header carries it: the port only when it is not the default.
  std::string authority() const;
  std::string origin() const { return scheme + "://" + authority(); }
  std::string str() const { return origin() + target; }
};

// Parses an absolute http(s) URL. Characters that may not appear in a URL at all (spaces, controls,
// non-ASCII bytes, ...) are percent-encoded first, so a raw CR or LF can never reach a request
// line. The fragment is dropped. Throws host::ValueError for anything else that is not a valid
// absolute http(s) URL with a host.
Url parse_url(std::string_view text);

// Resolves `reference` (absolute, or relative such as "../x?y", "/path", "//host/p") against
// `base` as a browser does (RFC 3986 section 5). Throws host::ValueError on invalid input.
std::string join_url(std::string_view base, std::string_view reference);

// The URL as a failure text or a log line may show it: without its user part ("user:password@")
// and its fragment, and with each query value replaced by "***" ("?api_key=***&v=***"; an item
// without "=" becomes "***" whole), so that a key given in the address is never written out. It
// works on the text alone, in any form a caller gives (no path, an upper-case scheme, not a valid
// URL at all); a text without "://" keeps everything up to its query.
//
// Where the user part ends (a host never holds "@"; a path or a query may, and a password written
// as it stands, not percent-encoded, may hold "/", "?", "#" and "@"): take the text from "://" to
// the first "/", "?" or "#"; the user part runs at least to its last "@".
//  - When that text reads as an authority (host, optional ":port" with a port from 1 to 65535,
//    optional user part), it is the authority, and an "@" after it is the path's or the query's:
//    "http://h/@scope/pkg" keeps it.
//  - Otherwise a password's "/", "?" or "#" cut it short ("u:pa" of "https://u:pa/SECRET@host/"
//    has a port that is no number): the user part runs on, past them, to the last "@" before the
//    first "/", "?" or "#" that follows the next "@" (so up to "SECRET@"), giving "https://host/".
// A password whose cut-short text still reads as an authority ("u:p@ss" of "u:p@ss/word@host")
// cannot be told from a path that holds "@", and is taken as the address reads (host "ss").
std::string redact_url(std::string_view text);

// Percent-encodes every byte outside the unreserved set (letters, digits, "-._~").
std::string percent_encode(std::string_view text);
// Decodes %XX escapes (an invalid escape is kept as it is); `plus_as_space` for form-style queries.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// "k=v&k2=v2" with both sides percent-encoded, in the given order.
std::string encode_query(const QueryParams& params);
// The URL with `params` appended to its query ("?" or "&" as needed), the fragment kept at the end.
std::string add_query(std::string_view url, const QueryParams& params);
// Decodes a query string ("a=1&b=x+y"); a key given twice keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace net
