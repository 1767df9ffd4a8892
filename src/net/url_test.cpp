#include "net/url.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace net {
namespace {

TEST(ParseUrl, SplitsWhatAConnectionNeeds) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* authority;
  };
  const Case cases[] = {
      {"http://example.com", "http", "example.com", 80, "/", "example.com"},
      {"HTTPS://Example.com:8443/a/b?x=1#frag", "https", "Example.com", 8443, "/a/b?x=1", "Example.com:8443"},
      {"https://127.0.0.1:443/", "https", "127.0.0.1", 443, "/", "127.0.0.1"},
      {"http://[::1]:9000/p", "http", "::1", 9000, "/p", "[::1]:9000"},
      {"http://h/a b?q=c d", "http", "h", 80, "/a%20b?q=c%20d", "h"},
      {"http://h/line\r\nX-Injected: 1", "http", "h", 80, "/line%0D%0AX-Injected:%201", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Url url = parse_url(c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.authority(), c.authority);
  }
  EXPECT_TRUE(parse_url("http://10.0.0.1/").host_is_ip());
  EXPECT_TRUE(parse_url("http://[::1]/").host_is_ip());
  EXPECT_FALSE(parse_url("http://localhost/").host_is_ip());
}

TEST(ParseUrl, RejectsWhatCannotBeRequested) {
  for (const char* text : {"", "/relative/path", "ftp://host/x", "http:///nohost", "http://h:0/", "http://h:99999/",
                           "mailto:a@b"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_url(text), host::ValueError);
  }
}

// A failure text quotes the address as redact_url shows it, also when the password's "/" or "#"
// made the text before it read as a host with a port that is no number or out of range.
TEST(ParseUrl, FailuresQuoteTheAddressWithoutItsUserPart) {
  for (const char* text : {"https://u:pa/SECRET@host/mcp", "https://u:pa#SECRET@host/mcp",
                           "https://u:99999/SECRET@host/mcp", "https://u:0#SECRET@host/mcp"}) {
    SCOPED_TRACE(text);
    try {
      parse_url(text);
      ADD_FAILURE() << "parsed";
    } catch (const host::ValueError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
      EXPECT_NE(message.find("'https://host/mcp'"), std::string::npos) << message;
    }
  }
}

TEST(JoinUrl, ResolvesReferencesAsBrowsersDo) {
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},   {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},           {"//g", "http://g"},         {"?y", "http://a/b/c/d;p?y"},
      {"../g", "http://a/b/g"},       {"../../../g", "http://a/g"}, {"https://x/y", "https://x/y"},
      {"", "http://a/b/c/d;p?q"},
  };
  for (const auto& [ref, expected] : cases) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(join_url(base, ref), expected);
  }
  EXPECT_EQ(join_url("http://h:1/api/", ".well-known/agent.json"), "http://h:1/api/.well-known/agent.json");
  EXPECT_THROW(join_url("not a base", "x"), host::ValueError);
}

// What a failure text or a log line shows of an address: no user part, no fragment, each query
// value replaced; the rest kept unchanged, whatever the form.
TEST(RedactUrl, LeavesOutTheUserPartTheFragmentAndEveryQueryValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://host/mcp?api_key=s3cret", "https://host/mcp?api_key=***"},
      {"http://h:1?k=v", "http://h:1?k=***"},
      {"HTTP://User:Pw@H:1/P?Token=x", "HTTP://H:1/P?Token=***"},
      {"http://user:pw@h/", "http://h/"},
      {"http://user@h?a=1&b=&c&&d=2=3", "http://h?a=***&b=&***&&d=***"},
      {"https://user:pw@h:1/p/sse?token=abc#frag", "https://h:1/p/sse?token=***"},
      {"http://h/p#access_token=abc", "http://h/p"},
      {"http://h/a@b/sse", "http://h/a@b/sse"},
      {"https://h:8443/@scope/pkg?by=a@b", "https://h:8443/@scope/pkg?by=***"},
      {"https://u:p@h/dav/bob@example.com/", "https://h/dav/bob@example.com/"},
      // A password that holds "/", "?", "#" or "@" as it stands (not percent-encoded).
      {"https://u:pa/SECRET@host/mcp", "https://host/mcp"},
      {"https://u:pa#SECRET@host/mcp", "https://host/mcp"},
      {"https://u:pa?SECRET@host/mcp?k=v", "https://host/mcp?k=***"},
      {"https://u:pa/SE@CRET@host:1/mcp#f", "https://host:1/mcp"},
      {"https://u:p@ss:wo/rd@host/mcp", "https://host/mcp"},
      {"https://u:99999/SECRET@host/mcp", "https://host/mcp"},
      {"https://u:pa/SECRET@host/p?to=a@b", "https://host/p?to=***"},
      {"http://h:abc/p", "http://h:abc/p"},
      {"http://user:SECRET@127.0.0.1:99999/x", "http://127.0.0.1:99999/x"},
      {"/next?sig=abc", "/next?sig=***"},
      {"h/x?redirect=http://u:p@o", "h/x?redirect=***"},
      {"http://[::1]:9/p?q=1", "http://[::1]:9/p?q=***"},
      {"not a url at all?key=abc", "not a url at all?key=***"},
      {"N/A", "N/A"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(redact_url(text), shown) << text;
}

TEST(Query, EncodesAndDecodes) {
  EXPECT_EQ(encode_query({{"q", "a b&c=d"}, {"ü", "/~._-"}}), "q=a%20b%26c%3Dd&%C3%BC=%2F~._-");
  EXPECT_EQ(add_query("http://h/p", {{"a", "1"}}), "http://h/p?a=1");
  EXPECT_EQ(add_query("http://h/p?x=0#f", {{"a", "1"}, {"b", "2"}}), "http://h/p?x=0&a=1&b=2#f");
  EXPECT_EQ(add_query("http://h/p?", {{"a", "1"}}), "http://h/p?a=1");
  EXPECT_EQ(add_query("http://h/p", {}), "http://h/p");

  const auto query = parse_query("a=1&b=x+y%21&a=2&flag&&c=%zz");
  EXPECT_EQ(query.at("a"), "2");
  EXPECT_EQ(query.at("b"), "x y!");
  EXPECT_EQ(query.at("flag"), "");
  EXPECT_EQ(query.at("c"), "%zz");
  EXPECT_EQ(query.size(), 4u);

  EXPECT_EQ(percent_decode("a%2Fb+c%"), "a/b+c%");
  EXPECT_EQ(percent_decode(percent_encode("any \x01 bytes\xff")), "any \x01 bytes\xff");
}

}  // namespace
}  // namespace net
