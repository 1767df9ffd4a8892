// A streamed answer's pieces come back as one text, in order and whole, however their sizes fall
// against the blocks they are kept in.
#include "platform/tavren_inference/providers/answer_pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavren_inference::providers {
namespace {

TEST(AnswerPieces, GiveBackTheTextAsItCameAcrossBlockBorders) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the pieces, repeated until `total` bytes came
    std::size_t total;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"one short piece", {5}, 5},
      {"pieces that end on a block's end", {1023, 2047}, 3070},
      {"pieces of a kilobyte, many blocks", {1024}, 200 * 1024},
      {"one piece larger than the largest block", {100 * 1024}, 100 * 1024},
      {"mixed sizes", {1, 700, 16 * 1024, 3, 5000}, 120 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerPieces answer;
    std::string expected;
    for (std::size_t i = 0; expected.size() < c.total; ++i) {
      const std::size_t size = std::min(c.sizes[i % c.sizes.size()], c.total - expected.size());
      std::string piece(size, '\0');
      for (std::size_t k = 0; k < size; ++k) piece[k] = static_cast<char>('a' + (expected.size() + k) % 26);
      answer.append(piece);
      expected += piece;
    }
    EXPECT_EQ(answer.empty(), expected.empty());
    EXPECT_EQ(answer.take(), expected);
    EXPECT_TRUE(answer.empty());
    answer.append("again");
    EXPECT_EQ(answer.take(), "again");
  }
}

}  // namespace
}  // namespace tavren_inference::providers
