#include "recordfile/line_end_search.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The wider search is chosen at run time, so the program still runs on
// processors without it. Only GCC and Clang have the target attribute and
// the processor check it needs; another compiler uses the plain search.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARN_WIDE_SEARCH 1
#include <immintrin.h>
#else
#define QUARN_WIDE_SEARCH 0
#endif

namespace {

constexpr char kCR = 13;
constexpr char kLF = 10;

// The first CR or LF in [p, end), or end: one pass over the bytes, where a
// search for each byte on its own would read them twice.
const char* FindCrOrLfPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(kCR);
  const __m128i lf = _mm_set1_epi8(kLF);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
    if (hits != 0) return p + std::countr_zero(static_cast<unsigned>(hits));
    p += 16;
  }
#endif
  while (p < end && *p != kCR && *p != kLF) ++p;
  return p;
}

#if QUARN_WIDE_SEARCH
// The same 32 bytes at a time, on processors that have the instructions.
__attribute__((target("avx2"))) const char* FindCrOrLfWide(const char* p, const char* end) {
  const __m256i cr = _mm256_set1_epi8(kCR);
  const __m256i lf = _mm256_set1_epi8(kLF);
  while (end - p >= 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const unsigned hits = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_or_si256(_mm256_cmpeq_epi8(bytes, cr), _mm256_cmpeq_epi8(bytes, lf))));
    if (hits != 0) return p + std::countr_zero(hits);
    p += 32;
  }
  return FindCrOrLfPlain(p, end);
}
#endif

}  // namespace

// A constant initialiser: in place before any code runs.
TLineEndSearch::TSearch TLineEndSearch::Chosen = FindCrOrLfPlain;

bool TLineEndSearch::Widen() {
#if QUARN_WIDE_SEARCH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) Chosen = FindCrOrLfWide;
#endif
  return true;
}

const bool TLineEndSearch::Widened = TLineEndSearch::Widen();
