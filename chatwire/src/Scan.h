// Block scans of the receive path: which bytes of a run equal a given byte,
// as a bit mask, a few instructions per 16 bytes.
//
// Every scan reads only the bytes it is given. SSE2 compares whole 16-byte
// blocks that lie inside the run; a run of 16 bytes or more ends with one
// block that ends exactly at the run's end (overlapping bytes already
// looked at, which give the same bits again); a shorter run, or a build
// without SSE2, is looked at byte by byte. So no caller needs readable bytes
// behind its text, wherever the text lies.
//
// CHATWIRE_SCALAR_SCANS forces the byte-by-byte path (one test build uses
// it, so that the path of machines without SSE2 stays tested).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(CHATWIRE_SCALAR_SCANS)
#define CHATWIRE_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace cw::irc::scan {

// The most bytes one mask describes.
inline constexpr size_t Block = 64;

#if CHATWIRE_SCAN_SSE2
// Bit i set when byte i of the 16 bytes at p is c.
[[gnu::always_inline]] inline uint64_t Bits16(const char* p, char c) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
#endif

// Bit i set when byte i of the 64 bytes at p is c.
[[gnu::always_inline]] inline uint64_t Bits64(const char* p, char c) noexcept {
#if CHATWIRE_SCAN_SSE2
  return Bits16(p, c) | Bits16(p + 16, c) << 16 | Bits16(p + 32, c) << 32 | Bits16(p + 48, c) << 48;
#else
  uint64_t bits = 0;
  for (unsigned i = 0; i < Block; ++i) bits |= uint64_t{p[i] == c} << i;
  return bits;
#endif
}

// Bit i set when byte i of the n bytes at p is c, for n <= Block; the bits
// from n upwards are clear.
[[gnu::always_inline]] inline uint64_t Bits(const char* p, size_t n, char c) noexcept {
  if (n == Block) return Bits64(p, c);
  uint64_t bits = 0;
#if CHATWIRE_SCAN_SSE2
  if (n >= 16) {
    // The blocks at 0, 16 and 32 as far as they lie inside, and the block
    // that ends at n, which covers the rest.
    bits = Bits16(p, c) | Bits16(p + n - 16, c) << (n - 16);
    if (n > 32) bits |= Bits16(p + 16, c) << 16;
    if (n > 48) bits |= Bits16(p + 32, c) << 32;
    return bits;
  }
#endif
  for (size_t i = 0; i < n; ++i) bits |= uint64_t{p[i] == c} << i;
  return bits;
}

#if CHATWIRE_SCAN_SSE2
// One step of Bits3: the 16 bytes at p compared with three bytes at once
// (v0, v1, v2 hold each byte 16 times), the bits moved up by shift into
// r0, r1, r2. A function of its own rather than a lambda: a lambda is not
// forced inline with Bits3, and as a call it would cost more than its work.
[[gnu::always_inline]] inline void Bits16x3(const char* p, size_t shift, __m128i v0, __m128i v1, __m128i v2,
                                            uint64_t& r0, uint64_t& r1, uint64_t& r2) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  r0 |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, v0)))} << shift;
  r1 |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, v1)))} << shift;
  r2 |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, v2)))} << shift;
}
#endif

// Bits(p, n, c) for three bytes c at once, for n <= Block: each block is
// loaded once for all three.
[[gnu::always_inline]] inline void Bits3(const char* p, size_t n, char c0, char c1, char c2, uint64_t& b0, uint64_t& b1,
                                         uint64_t& b2) noexcept {
  uint64_t r0 = 0, r1 = 0, r2 = 0;
#if CHATWIRE_SCAN_SSE2
  if (n >= 16) {
    const __m128i v0 = _mm_set1_epi8(c0), v1 = _mm_set1_epi8(c1), v2 = _mm_set1_epi8(c2);
    // As in Bits: the blocks at 0, 16 and 32 inside, and the one ending at n.
    Bits16x3(p, 0, v0, v1, v2, r0, r1, r2);
    Bits16x3(p + n - 16, n - 16, v0, v1, v2, r0, r1, r2);
    if (n > 32) Bits16x3(p + 16, 16, v0, v1, v2, r0, r1, r2);
    if (n > 48) Bits16x3(p + 32, 32, v0, v1, v2, r0, r1, r2);
    b0 = r0, b1 = r1, b2 = r2;
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    r0 |= uint64_t{p[i] == c0} << i;
    r1 |= uint64_t{p[i] == c1} << i;
    r2 |= uint64_t{p[i] == c2} << i;
  }
  b0 = r0, b1 = r1, b2 = r2;
}

// The first byte c in [p, end), or end.
[[gnu::always_inline]] inline const char* Find(const char* p, const char* end, char c) noexcept {
#if CHATWIRE_SCAN_SSE2
  const char* const start = p;
  for (; end - p >= static_cast<ptrdiff_t>(Block); p += Block)
    if (const uint64_t bits = Bits64(p, c)) return p + std::countr_zero(bits);
  for (; end - p >= 16; p += 16)
    if (const uint64_t bits = Bits16(p, c)) return p + std::countr_zero(bits);
  if (p != end && end - start >= 16) {
    // The last block ends at end; its bytes in front of p were looked at.
    const uint64_t bits = Bits16(end - 16, c) >> (16 - (end - p));
    return bits ? p + std::countr_zero(bits) : end;
  }
#endif
  for (; p != end; ++p)
    if (*p == c) return p;
  return end;
}

}  // namespace cw::irc::scan
