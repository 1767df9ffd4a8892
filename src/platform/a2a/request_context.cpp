#include "platform/a2a/request_context.hpp"

#include "platform/a2a/helpers.hpp"

namespace a2a {

host::JsonObject RequestContext::metadata() const {
  return params && params->metadata ? *params->metadata : host::JsonObject{};
}

std::string RequestContext::get_user_input(std::string_view delimiter) const {
  if (!params) return {};
  std::string out;
  bool first = true;
  for (const auto& text : get_text_parts(params->message.parts)) {
    if (!first) out += delimiter;
    out += text;
    first = false;
  }
  return out;
}

}  // namespace a2a
