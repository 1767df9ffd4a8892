// Checks on what goes onto the wire, so that no caller-supplied text can break the framing of a
// message (a CR or LF in a header value would start a header of the caller's choosing). No state:
// any thread may call them at once.
#pragma once

#include <string_view>

namespace net {

// Throws host::ValueError unless `text` is a non-empty HTTP token (method, header name).
void check_token(std::string_view text, std::string_view what);
// Throws host::ValueError for an invalid header name, or a value holding CR, LF or NUL.
void check_header(std::string_view name, std::string_view value);

}  // namespace net
