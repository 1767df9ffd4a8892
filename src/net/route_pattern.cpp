#include "net/route_pattern.hpp"

#include "host/errors.hpp"
#include "net/url.hpp"

namespace net {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

RoutePattern::RoutePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw host::ValueError("Route path must start with '/': '" + std::string(pattern) + "'");
  }
  for (std::string_view piece : split_segments(pattern)) {
    Segment segment;
    if (!piece.empty() && piece.front() == '{') {
      if (piece.size() < 3 || piece.back() != '}') {
        throw host::ValueError("Invalid parameter '" + std::string(piece) + "' in route '" + std::string(pattern) + "'");
      }
      if (!segments_.empty() && segments_.back().rest) {
        throw host::ValueError("A path parameter must be the last segment in route '" + std::string(pattern) + "'");
      }
      segment.text = std::string(piece.substr(1, piece.size() - 2));
      segment.parameter = true;
      constexpr std::string_view kRest = ":path";
      if (segment.text.size() > kRest.size() && segment.text.ends_with(kRest)) {
        segment.text.resize(segment.text.size() - kRest.size());
        segment.rest = true;
      }
      for (const Segment& other : segments_) {
        if (other.parameter && other.text == segment.text) {
          throw host::ValueError("Parameter '" + segment.text + "' used twice in route '" + std::string(pattern) + "'");
        }
      }
    } else {
      if (!segments_.empty() && segments_.back().rest) {
        throw host::ValueError("A path parameter must be the last segment in route '" + std::string(pattern) + "'");
      }
      if (piece.find_first_of("{}") != std::string_view::npos) {
        throw host::ValueError("Invalid segment '" + std::string(piece) + "' in route '" + std::string(pattern) + "'");
      }
      segment.text = std::string(piece);
    }
    segments_.push_back(std::move(segment));
  }
}

bool RoutePattern::match(std::string_view raw_path, std::map<std::string, std::string>& params) const {
  if (raw_path.empty() || raw_path.front() != '/') return false;
  const auto pieces = split_segments(raw_path);
  const bool takes_rest = !segments_.empty() && segments_.back().rest;
  if (takes_rest ? pieces.size() < segments_.size() : pieces.size() != segments_.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    std::string decoded = percent_decode(pieces[i]);
    if (segment.rest) {
      for (std::size_t j = i + 1; j < pieces.size(); ++j) decoded += "/" + percent_decode(pieces[j]);
      if (decoded.empty()) return false;
      found.emplace(segment.text, std::move(decoded));
    } else if (segment.parameter) {
      if (decoded.empty()) return false;
      found.emplace(segment.text, std::move(decoded));
    } else if (decoded != segment.text) {
      return false;
    }
  }
  for (auto& [name, value] : found) params[name] = std::move(value);
  return true;
}

}  // namespace net
