// Splitting a body that arrives in pieces into lines, and NDJSON (one JSON value per line).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace net {

// Lines end in LF, CRLF or CR; the terminators are not part of the lines. A CR at the end of one
// piece followed by an LF at the start of the next is one line end.
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view bytes);
  // The last line when the body did not end with a line break.
  std::optional<std::string> finish();

 private:
  std::string partial_;
  bool skip_lf_ = false;
};

// The value of one NDJSON line; nullopt for a blank line. Throws host::ValueError (with the line
// in the message) when the line is not JSON.
std::optional<boost::json::value> parse_ndjson_line(std::string_view line);

}  // namespace net
