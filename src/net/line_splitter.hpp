// Splitting a body that arrives in pieces into lines, and NDJSON (one JSON value per line).
//
// Threads: a LineSplitter holds the state of one body and is used by one thread at a time;
// parse_ndjson_line keeps no state.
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
  // The same lines, each handed to `on_line` as it completes; a line that lies wholly within
  // `bytes` is not copied.
  template <class OnLine>
  void feed_each(std::string_view bytes, OnLine&& on_line);
  // The last line when the body did not end with a line break.
  std::optional<std::string> finish();

 private:
  std::string partial_;
  bool skip_lf_ = false;
};

template <class OnLine>
void LineSplitter::feed_each(std::string_view bytes, OnLine&& on_line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') {
        start = i + 1;
        continue;
      }
    }
    if (c != '\n' && c != '\r') continue;
    if (partial_.empty()) {
      on_line(bytes.substr(start, i - start));
    } else {
      partial_.append(bytes.substr(start, i - start));
      // Emptied however on_line ends, and its room kept for the next line that spans pieces.
      struct Emptied {
        std::string& text;
        ~Emptied() { text.clear(); }
      } emptied{partial_};
      on_line(std::string_view(partial_));
    }
    if (c == '\r') {
      if (i + 1 < bytes.size()) {
        if (bytes[i + 1] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
    start = i + 1;
  }
  partial_.append(bytes.substr(start));
}

// The value of one NDJSON line; nullopt for a blank line. Throws host::ValueError (with the line
// in the message) when the line is not JSON.
std::optional<boost::json::value> parse_ndjson_line(std::string_view line);

}  // namespace net
