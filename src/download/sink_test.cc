#include "download/sink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace cloistra::download::internal {
namespace {

// The streaming copy handles an unaligned head, whole 64-byte blocks and a
// tail apart: every split of those must land each byte where it belongs and
// touch nothing around the destination.
TEST(StreamCopyTest, CopiesEveryAlignmentAndLengthExactly) {
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 4096 + 33};
  std::string src(8192, '\0');
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t dstOff = 0; dstOff < 18; ++dstOff) {
    for (std::size_t srcOff : {std::size_t{0}, std::size_t{5}}) {
      for (std::size_t n : lengths) {
        SCOPED_TRACE(testing::Message() << "destination offset " << dstOff << ", source offset " << srcOff
                                        << ", length " << n);
        std::vector<char> dst(n + 64 + 64, '\x5a');
        StreamCopy(dst.data() + 32 + dstOff, src.data() + srcOff, n);
        EXPECT_EQ(std::memcmp(dst.data() + 32 + dstOff, src.data() + srcOff, n), 0);
        for (std::size_t i = 0; i < 32 + dstOff; ++i) ASSERT_EQ(dst[i], '\x5a') << "before, at " << i;
        for (std::size_t i = 32 + dstOff + n; i < dst.size(); ++i) ASSERT_EQ(dst[i], '\x5a') << "after, at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace cloistra::download::internal
