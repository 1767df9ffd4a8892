// Matching request paths against route paths such as "/tasks/{id}". A last segment
// "{name:path}" takes the rest of the path, one or more segments (a mount such as
// "/static/{file:path}").
//
// Threads: a pattern does not change once made; the io threads of a server match against the same
// patterns at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace net {

class RoutePattern {
 public:
  // Throws host::ValueError for a path that does not start with "/", an unclosed or empty "{}",
  // or a parameter name used twice.
  explicit RoutePattern(std::string_view pattern);

  // Matches the raw (still percent-encoded) path of a request segment by segment: literal
  // segments must equal the decoded segment, "{name}" takes any non-empty one. On a match the
  // decoded parameters are put into `params`. A trailing slash is significant. A "{name:path}"
  // parameter holds its segments, each decoded, joined by "/"; it is not empty.
  bool match(std::string_view raw_path, std::map<std::string, std::string>& params) const;

 private:
  struct Segment {
    std::string text;   // literal text or parameter name
    bool parameter = false;
    bool rest = false;   // "{name:path}": every remaining segment
  };
  std::vector<Segment> segments_;
};

}  // namespace net
