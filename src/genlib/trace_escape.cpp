// Trace escaping: printable runs whole, every other byte as its code.
#include "genlib/trace_escape.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace netlace::genlib {

namespace {

constexpr bool IsPrintable(unsigned char c) noexcept {
  return c >= 32 && c <= 126;
}

// The escaped form of one byte; printable bytes have none (size 0) and stand for themselves.
struct Code {
  char text[5];
  std::uint8_t size;
};

constexpr std::array<Code, 256> MakeCodes() {
  std::array<Code, 256> codes{};
  for (unsigned c = 0; c < 256; ++c) {
    if (IsPrintable(static_cast<unsigned char>(c))) continue;
    Code& code = codes[c];
    code.text[code.size++] = '[';
    if (c >= 100) code.text[code.size++] = static_cast<char>('0' + c / 100);
    if (c >= 10) code.text[code.size++] = static_cast<char>('0' + c / 10 % 10);
    code.text[code.size++] = static_cast<char>('0' + c % 10);
    code.text[code.size++] = ']';
  }
  return codes;
}

constexpr std::array<Code, 256> kCodes = MakeCodes();

// True when any of the eight bytes of a word lies outside 32 to 126. A byte below 32 borrows
// into its high bit when 32 is taken from it; one of 127 sets its high bit when 1 is added,
// and one of 128 and above has it set already. A borrow or carry that runs on into the next
// byte only comes from a byte that is to be escaped itself, so the answer is never wrong.
constexpr bool AnyToEscape(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const std::uint64_t below = (word - kOnes * 32) & ~word & kHighs;
  const std::uint64_t above = ((word + kOnes) | word) & kHighs;
  return (below | above) != 0;
}

// The position of the first byte from `from` on that is to be escaped, or the text's size.
// Nearly every trace text has none until its end, so the bytes are checked sixteen at a time
// where the processor can (the last sixteen overlapping the ones before), else eight at a
// time, and one by one only at the end.
std::size_t NextToEscape(std::string_view text, std::size_t from) noexcept {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  // Adding 96 moves 32 to 126 onto -128 to -34 as signed bytes, and every other value above
  // -34 (0 to 31 onto 96 to 127, 127 onto -33, 128 to 255 onto -32 to 95): one comparison.
  const auto others = [data](std::size_t at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i shift = _mm_set1_epi8(96);
    const __m128i lastPrintable = _mm_set1_epi8(-34);
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_add_epi8(bytes, shift), lastPrintable)));
  };
  if (size - i >= 16) {
    for (; size - i >= 16; i += 16) {
      const unsigned found = others(i);
      if (found != 0) return i + static_cast<std::size_t>(__builtin_ctz(found));
    }
    if (i == size) return size;
    // The last sixteen bytes, of which those before i were checked already.
    const std::size_t last = size - 16;
    const unsigned found = others(last) & (~0u << (i - last));
    return found != 0 ? last + static_cast<std::size_t>(__builtin_ctz(found)) : size;
  }
#endif
  for (; size - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if (AnyToEscape(word)) break;
  }
  while (i < size && IsPrintable(static_cast<unsigned char>(data[i])))
    ++i;
  return i;
}

}  // namespace

std::size_t TracePrintableRun(std::string_view text) noexcept {
  return NextToEscape(text, 0);
}

void AppendTraceEscaped(std::string_view text, std::string& out) {
  std::size_t done = 0;
  for (;;) {
    const std::size_t at = NextToEscape(text, done);
    // The printable run before it goes in whole.
    out.append(text.data() + done, at - done);
    if (at == text.size()) return;
    const Code& code = kCodes[static_cast<unsigned char>(text[at])];
    out.append(code.text, code.size);
    done = at + 1;
  }
}

std::string TraceEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendTraceEscaped(text, out);
  return out;
}

}  // namespace netlace::genlib
