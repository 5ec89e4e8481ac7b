/*
 * Converts between text and integers, and trims or compares text byte by byte. The TryStrTo
 * functions skip leading spaces, settle sign and prefix, then hand the rest to ParseHex or
 * ParseDec, which must consume it to the end, so trailing characters, even a space, make them
 * fail. The StrTo functions wrap them and raise EConvertError instead of returning false.
 */
#include <classes/SysUtils.h>

#include <limits>

namespace cw {
namespace {

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal digits from s[i..] to the end into at most `bits` bits.
bool ParseHex(const String& s, size_t i, unsigned bits, uint64_t& out) noexcept {
  if (i >= s.size()) return false;
  // A shift by 64 would be undefined, so the full width is a case of its own.
  const uint64_t limit = bits >= 64 ? std::numeric_limits<uint64_t>::max() : ((uint64_t{1} << bits) - 1);
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0) return false;
    // The next digit shifts v by four bits, so with 32 bits v may be at most $0FFFFFFF here.
    // Leading zeros cost nothing.
    if (v > (limit >> 4)) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// Decimal digits from s[i..] to the end; magnitude at most `limit`.
bool ParseDec(const String& s, size_t i, uint64_t limit, uint64_t& out) noexcept {
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the limit without overflowing. With limit 2147483647 and v
    // 214748364, digit 7 passes, while 8 gives 2147483639 / 10 = 214748363 and fails.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Returns the length of the prefix, so 0 serves as "none" in the callers' conditions.
size_t HexPrefix(const String& s, size_t i, bool allowX) noexcept {
  if (i < s.size() && s[i] == '$') return 1;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) return 2;
  if (allowX && i < s.size() && (s[i] == 'x' || s[i] == 'X')) return 1;
  return 0;
}

[[noreturn]] void RaiseNotInteger(const String& s) { throw EConvertError("'" + s + "' is not a valid integer value"); }

}  // namespace

bool TryStrToInt(const String& s, int32_t& value) noexcept {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  // The prefix is tried before the sign, so "-$10" fails here, while TryStrToInt64 reads it as
  // -16.
  if (const size_t p = HexPrefix(s, i, true)) {
    uint64_t v;
    if (!ParseHex(s, i + p, 32, v)) return false;
    // All 32 bits may be used: "$FFFFFFFF" gives -1.
    value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  uint64_t v;
  if (!ParseDec(s, i, negative ? uint64_t{2147483648u} : uint64_t{2147483647u}, v)) return false;
  // Negated in 64 bits, since 2147483648 does not fit an int32_t.
  value = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(const String& s) {
  int32_t v;
  if (!TryStrToInt(s, v)) RaiseNotInteger(s);
  return v;
}

bool TryStrToInt64(const String& s, int64_t& value) noexcept {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (const size_t p = HexPrefix(s, i, false)) {
    uint64_t v;
    if (!ParseHex(s, i + p, 64, v)) return false;
    const uint64_t magnitude = v;
    value = static_cast<int64_t>(negative ? (~magnitude + 1) : magnitude);
    return true;
  }
  const uint64_t limit = negative ? uint64_t{9223372036854775808u} : uint64_t{9223372036854775807u};
  uint64_t v;
  if (!ParseDec(s, i, limit, v)) return false;
  value = negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

int64_t StrToInt64(const String& s) {
  int64_t v;
  if (!TryStrToInt64(s, v)) RaiseNotInteger(s);
  return v;
}

String IntToStr(int64_t value) { return std::to_string(value); }
String UIntToStr(uint64_t value) { return std::to_string(value); }

// The cast keeps bytes above 127, which a signed char would make negative and so trim.
String TrimRight(const String& s) {
  size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= 32) --n;
  return s.substr(0, n);
}

namespace {
char LowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool SameText(const String& a, const String& b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

String LowerCase(const String& s) {
  String out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

}  // namespace cw
