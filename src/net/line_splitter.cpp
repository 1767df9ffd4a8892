#include "net/line_splitter.hpp"

#include <boost/json/parse.hpp>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace net {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  feed_each(bytes, [&out](std::string_view line) { out.emplace_back(line); });
  return out;
}

std::optional<std::string> LineSplitter::finish() {
  skip_lf_ = false;
  if (partial_.empty()) return std::nullopt;
  std::string last;
  last.swap(partial_);
  return last;
}

std::optional<boost::json::value> parse_ndjson_line(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = host::JSON_MAX_DEPTH;
  boost::json::value value = boost::json::parse(line, ec, boost::json::storage_ptr(), options);
  if (ec) {
    constexpr std::size_t kShown = 200;
    std::string shown(line.substr(0, kShown));
    if (line.size() > kShown) shown += "...";
    throw host::ValueError("Invalid JSON line: " + ec.message() + ": " + shown);
  }
  return value;
}

}  // namespace net
