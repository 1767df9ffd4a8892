#include "net/route_pattern.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace net {
namespace {

using Params = std::map<std::string, std::string>;

TEST(RoutePattern, MatchesSegmentBySegment) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    Params params;
  };
  const Case cases[] = {
      {"/", "/", true, {}},
      {"/", "/x", false, {}},
      {"/tasks/{id}", "/tasks/42", true, {{"id", "42"}}},
      {"/tasks/{id}", "/tasks/", false, {}},
      {"/tasks/{id}", "/tasks/42/x", false, {}},
      {"/tasks/{id}", "/tasks/a%2Fb%20c", true, {{"id", "a/b c"}}},
      {"/a/{x}/b/{y}", "/a/1/b/2", true, {{"x", "1"}, {"y", "2"}}},
      {"/messages/", "/messages/", true, {}},
      {"/messages/", "/messages", false, {}},
      {"/.well-known/agent.json", "/.well-known/agent.json", true, {}},
      {"/caf%C3%A9", "/caf%C3%A9", false, {}},
      {"/café", "/caf%C3%A9", true, {}},
      {"/static/{file:path}", "/static/a.css", true, {{"file", "a.css"}}},
      {"/static/{file:path}", "/static/css/site%20x.css", true, {{"file", "css/site x.css"}}},
      {"/static/{file:path}", "/static/../x", true, {{"file", "../x"}}},
      {"/static/{file:path}", "/static/", false, {}},
      {"/static/{file:path}", "/static", false, {}},
      {"/static/{file:path}", "/other/a", false, {}},
      {"/{a}/{b:path}", "/1/2/3/", true, {{"a", "1"}, {"b", "2/3/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    Params params;
    EXPECT_EQ(RoutePattern(c.pattern).match(c.path, params), c.matches);
    EXPECT_EQ(params, c.params);
  }
}

TEST(RoutePattern, RejectsMalformedPatterns) {
  for (const char* pattern : {"", "tasks", "/tasks/{}", "/tasks/{id", "/a/{x}/{x}", "/a{x}", "/a/{x:path}/b",
                              "/a/{x:path}/{y}"}) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(RoutePattern{pattern}, host::ValueError);
  }
}

}  // namespace
}  // namespace net
