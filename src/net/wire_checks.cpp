#include "net/wire_checks.hpp"

#include <string>

#include "host/errors.hpp"

namespace net {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

void check_token(std::string_view text, std::string_view what) {
  bool valid = !text.empty();
  for (unsigned char c : text) valid = valid && is_token_char(c);
  if (!valid) throw host::ValueError("Invalid " + std::string(what) + ": '" + std::string(text) + "'");
}

void check_header(std::string_view name, std::string_view value) {
  check_token(name, "header name");
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw host::ValueError("Invalid value for header '" + std::string(name) + "': line breaks are not allowed");
  }
}

}  // namespace net
