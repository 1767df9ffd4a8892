#include "platform/tavren_inference/providers/answer_pieces.hpp"

#include <algorithm>
#include <utility>

namespace tavren_inference::providers {

namespace {

// Block room, the text's terminating byte included: from a kilobyte, doubling up to 16 KB, and
// each block's allocation a whole size class of the usual allocators.
constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kLargestBlock = 16 * 1024;

}  // namespace

void AnswerPieces::append(std::string_view piece) {
  size_ += piece.size();
  while (!piece.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      const std::size_t room = blocks_.empty() ? kFirstBlock : std::min(2 * (blocks_.back().capacity() + 1), kLargestBlock);
      blocks_.emplace_back().reserve(room - 1);
    }
    std::string& block = blocks_.back();
    const std::size_t taken = std::min(piece.size(), block.capacity() - block.size());
    block.append(piece.substr(0, taken));
    piece.remove_prefix(taken);
  }
}

std::string AnswerPieces::take() {
  std::string text;
  if (blocks_.size() == 1) {
    text = std::move(blocks_.front());
  } else {
    text.reserve(size_);
    for (const std::string& block : blocks_) text += block;
  }
  blocks_.clear();
  size_ = 0;
  return text;
}

}  // namespace tavren_inference::providers
