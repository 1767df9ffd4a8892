// A streamed answer's text as its pieces come: kept in blocks that are filled to the end and made
// one text once, when the answer is whole. Appended to one string instead, a long answer would
// be copied at each doubling of its room and end in room of up to twice its length.
//
// Threads: belongs to the reader of one stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavren_inference::providers {

class AnswerPieces {
 public:
  void append(std::string_view piece);
  bool empty() const noexcept { return size_ == 0; }
  // The whole text; the pieces are gone after it.
  std::string take();

 private:
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

}  // namespace tavren_inference::providers
