#include "download/sink.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace cloistra::download::internal {

void StreamCopy(char* dst, const char* src, std::size_t n) {
  // Streaming stores need a 16-byte-aligned destination: the bytes before
  // the first such address go the ordinary way, as does the tail.
  std::size_t head = (-reinterpret_cast<std::uintptr_t>(dst)) & 15;
  if (head > n) head = n;
  std::memcpy(dst, src, head);
  dst += head;
  src += head;
  n -= head;
  for (; n >= 64; n -= 64, dst += 64, src += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
  }
  std::memcpy(dst, src, n);
  // Streaming stores are weakly ordered: whoever is told the bytes are
  // there must see them.
  _mm_sfence();
}

}  // namespace cloistra::download::internal
