/*
 * Parses, checks and writes model ids. Parsing splits the text at its first "/", checks the
 * provider, and for providers with a base URL splits the rest into URL and name. Its results then
 * pass through the constructor, which repeats the checks on the parts, so an id built directly
 * obeys the same rules as a parsed one.
 */
#include "platform/tavren_inference/model_id.hpp"

#include <array>

#include "host/errors.hpp"

namespace tavren_inference {

namespace {

// is_member searches this list, so a provider constant missing from it is refused by ModelId. The
// array's size has to grow with it.
constexpr std::array<std::string_view, 6> kMembers{ModelProvider::OPENAI,         ModelProvider::ANTHROPIC,
                                                  ModelProvider::AZURE_OPENAI,   ModelProvider::OPENAI_COMPATIBLE,
                                                  ModelProvider::GOOGLE,         ModelProvider::BEDROCK};

// Splits "<scheme>://<host[:port]>[/path]:<name>" into URL and name; nothing when it is not.
std::optional<std::pair<std::string, std::string>> split_url_and_name(std::string_view rest) {
  std::size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view scheme = rest.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::size_t authority = scheme_end + 3;
  // Searched from behind the "//" of the scheme, so the slash found is not one of those two.
  std::size_t slash = rest.find('/', authority);
  std::size_t sep;
  if (slash != std::string_view::npos) {
    sep = rest.find(':', slash);
  } else {
    // No path: "host[:port]:name". A ":" followed by digits up to the next ":" opens the port.
    sep = rest.find(':', authority);
    if (sep != std::string_view::npos) {
      std::size_t next = rest.find(':', sep + 1);
      std::string_view segment = rest.substr(sep + 1, next == std::string_view::npos ? std::string_view::npos : next - sep - 1);
      bool port = !segment.empty() && segment.find_first_not_of("0123456789") == std::string_view::npos;
      if (port) sep = next;
    }
  }
  if (sep == std::string_view::npos || sep + 1 >= rest.size()) return std::nullopt;
  std::string url(rest.substr(0, sep));
  if (url.size() <= authority) return std::nullopt;
  return std::make_pair(std::move(url), std::string(rest.substr(sep + 1)));
}

}  // namespace

std::span<const std::string_view> ModelProvider::members() noexcept { return kMembers; }

bool ModelProvider::is_member(std::string_view value) noexcept {
  for (auto m : kMembers)
    if (m == value) return true;
  return false;
}

bool ModelProvider::takes_base_url(std::string_view value) noexcept {
  return value == OPENAI_COMPATIBLE || value == AZURE_OPENAI;
}

ModelId::ModelId(std::string_view provider, std::string name, std::optional<std::string> path)
    : provider_(provider), name_(std::move(name)), path_(std::move(path)) {
  // The members are already set here; a throw from the constructor means no invalid id comes into
  // being.
  if (!ModelProvider::is_member(provider_)) throw host::ValueError("Invalid model provider: '" + provider_ + "'");
  if (name_.empty()) throw host::ValueError("A model id needs a model name");
  if (ModelProvider::takes_base_url(provider_) && (!path_ || path_->empty()))
    throw host::ValueError("A model id of provider '" + provider_ + "' needs a base URL as its path");
}

ModelId ModelId::from_string(std::string_view text) {
  std::size_t slash = text.find('/');
  // A slash at position 0 would leave the provider empty.
  if (slash == std::string_view::npos || slash == 0)
    throw host::ValueError("Invalid model id '" + std::string(text) + "': expected '<provider>/<model name>'");
  std::string_view provider = text.substr(0, slash);
  std::string_view rest = text.substr(slash + 1);
  if (!ModelProvider::is_member(provider))
    throw host::ValueError("Invalid model id '" + std::string(text) + "': unknown provider '" + std::string(provider) + "'");
  if (rest.empty()) throw host::ValueError("Invalid model id '" + std::string(text) + "': the model name is empty");
  if (ModelProvider::takes_base_url(provider)) {
    auto parts = split_url_and_name(rest);
    if (!parts)
      throw host::ValueError("Invalid model id '" + std::string(text) + "': expected '" + std::string(provider) +
                             "/<base URL>:<model name>'");
    return ModelId(provider, std::move(parts->second), std::move(parts->first));
  }
  // Later slashes and colons stay in the name, as in a bedrock name ending in "v1:0".
  return ModelId(provider, std::string(rest));
}

std::string ModelId::to_string() const {
  // Puts the parts back in the order from_string reads them. The path is written only for
  // providers that take a base URL.
  if (ModelProvider::takes_base_url(provider_) && path_) return provider_ + "/" + *path_ + ":" + name_;
  return provider_ + "/" + name_;
}

}  // namespace tavren_inference
