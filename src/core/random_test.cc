#include "core/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace cloistra {
namespace {

// Beyond 256 bytes the kernel may hand out less than asked: the whole
// buffer is still written, and two draws differ.
TEST(FillRandom, FillsEveryByteOfBuffersOfAnySize) {
  for (std::size_t n : {0u, 1u, 32u, 257u, 1u << 20}) {
    SCOPED_TRACE(n);
    std::vector<std::byte> a(n, std::byte{0}), b(n, std::byte{0xff});
    ASSERT_TRUE(FillRandom(a));
    ASSERT_TRUE(FillRandom(b));
    if (n < 32) continue;
    EXPECT_NE(a, b);
    // A tail left as it was would show as a run of the fill value.
    auto tail = [](const std::vector<std::byte>& v, std::byte fill) {
      return std::all_of(v.end() - 16, v.end(), [&](std::byte x) { return x == fill; });
    };
    EXPECT_FALSE(tail(a, std::byte{0}));
    EXPECT_FALSE(tail(b, std::byte{0xff}));
  }
}

}  // namespace
}  // namespace cloistra
