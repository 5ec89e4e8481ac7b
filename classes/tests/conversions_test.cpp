// The text/number conversions: one table of texts with what StrToInt and
// StrToInt64 make of each, plus IntToStr and TrimRight.
#include <classes/SysUtils.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace cw {
namespace {

using namespace std::string_literals;

struct IntCase {
  String Text;
  std::optional<int32_t> Int32;  // nullopt: StrToInt refuses the text
  std::optional<int64_t> Int64;  // nullopt: StrToInt64 refuses the text
};

constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr std::nullopt_t no = std::nullopt;

const IntCase kIntCases[] = {
    // decimal, signs, leading spaces
    {"0", 0, 0},
    {"123", 123, 123},
    {"+7", 7, 7},
    {"-7", -7, -7},
    {"-0", 0, 0},
    {"00012", 12, 12},
    {"   42", 42, 42},
    {"  -42", -42, -42},
    // 32-bit limits and overflow
    {"2147483647", kMax32, 2147483647},
    {"-2147483648", kMin32, -2147483648LL},
    {"2147483648", no, 2147483648LL},
    {"-2147483649", no, -2147483649LL},
    {"4294967295", no, 4294967295LL},
    {"4294967296", no, 4294967296LL},
    {"99999999999999999999", no, no},
    // 64-bit limits and overflow
    {"9223372036854775807", no, kMax64},
    {"-9223372036854775808", no, kMin64},
    {"9223372036854775808", no, no},
    {"-9223372036854775809", no, no},
    // hexadecimal: the top bit reads as negative
    {"$FF", 255, 255},
    {"$ff", 255, 255},
    {"0x1F", 31, 31},
    {"0XaB", 171, 171},
    {"xff", 255, no},
    {"Xff", 255, no},
    {"  $10", 16, 16},
    {"$0000000FF", 255, 255},
    {"$7FFFFFFF", kMax32, 2147483647},
    {"$80000000", kMin32, 2147483648LL},
    {"$FFFFFFFF", -1, 4294967295LL},
    {"$100000000", no, 4294967296LL},
    {"$FFFFFFFFFFFFFFFF", no, -1},
    {"$8000000000000000", no, kMin64},
    {"$10000000000000000", no, no},
    // a sign before a hex prefix: 64-bit only
    {"-$10", no, -16},
    {"+0x10", no, 16},
    // the three-character numerics of IRC
    {"001", 1, 1},
    {"-12", -12, -12},
    {"$1f", 31, 31},
    {"x1F", 31, no},
    {"0x7", 7, 7},
    // refused by both
    {"", no, no},
    {" ", no, no},
    {"+", no, no},
    {"-", no, no},
    {"$", no, no},
    {"0x", no, no},
    {"x", no, no},
    {"--1", no, no},
    {"- 5", no, no},
    {"12 ", no, no},
    {"12\r", no, no},
    {"\t5", no, no},
    {"1a", no, no},
    {"$G", no, no},
    {"1,000", no, no},
    {"1.0", no, no},
    {"12\0"s, no, no},
    {"PRIVMSG", no, no},
};

void ExpectRefused(const String& text, const std::function<void()>& convert) {
  try {
    convert();
    ADD_FAILURE() << "accepted '" << text << "'";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'" + text + "' is not a valid integer value");
    EXPECT_EQ(String(e.what()), e.Message().c_str());
  }
}

TEST(Conversions, StrToIntAndStrToInt64) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE("text '" + c.Text + "'");
    int32_t v32 = 12345;
    EXPECT_EQ(TryStrToInt(c.Text, v32), c.Int32.has_value());
    if (c.Int32) {
      EXPECT_EQ(v32, *c.Int32);
      EXPECT_EQ(StrToInt(c.Text), *c.Int32);
    } else {
      EXPECT_EQ(v32, 12345) << "a failed conversion leaves the value alone";
      ExpectRefused(c.Text, [&] { StrToInt(c.Text); });
    }
    int64_t v64 = 12345;
    EXPECT_EQ(TryStrToInt64(c.Text, v64), c.Int64.has_value());
    if (c.Int64) {
      EXPECT_EQ(v64, *c.Int64);
      EXPECT_EQ(StrToInt64(c.Text), *c.Int64);
    } else {
      EXPECT_EQ(v64, 12345);
      ExpectRefused(c.Text, [&] { StrToInt64(c.Text); });
    }
  }
}

TEST(Conversions, IntToStrAndTrimRight) {
  const std::pair<int64_t, String> numbers[] = {
      {0, "0"}, {7, "7"}, {-1, "-1"}, {kMax64, "9223372036854775807"}, {kMin64, "-9223372036854775808"}};
  for (const auto& [value, text] : numbers) {
    EXPECT_EQ(IntToStr(value), text);
    EXPECT_EQ(StrToInt64(IntToStr(value)), value);
  }
  EXPECT_EQ(UIntToStr(std::numeric_limits<uint64_t>::max()), "18446744073709551615");

  const std::pair<String, String> trims[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"  a b  ", "  a b"},
      {"line\r\n", "line"},
      {"x \t\r\n\x01\x1f "s, "x"},
      {"x\0\0"s, "x"},
      {"a\x80", "a\x80"},  // bytes above 127 are not blanks
      {"a\xff ", "a\xff"},
      {"a!", "a!"},  // 33 stays
  };
  for (const auto& [in, out] : trims) EXPECT_EQ(TrimRight(in), out) << "'" << in << "'";
}

// Names compare without case for ASCII letters only, byte by byte, to the
// full length: a NUL byte does not end a name.
TEST(Conversions, SameTextAndLowerCase) {
  struct TCase {
    String A, B;
    bool Same;
  };
  const TCase cases[] = {
      {"", "", true},
      {"Edit1", "EDIT1", true},
      {"Edit1", "Edit2", false},
      {"irc1\0x"s, "irc1", false},
      {"irc1", "irc1\0x"s, false},
      {"a\0B"s, "A\0b"s, true},
      {"\0"s, ""s, false},
      {"\xe9", "\xc9", false},  // only ASCII letters fold
      {"[", "{", false},        // 0x5B and 0x7B are not letters
      {"@", "`", false},
      {"Z", "z", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("'" + c.A + "' and '" + c.B + "'");
    EXPECT_EQ(SameText(c.A, c.B), c.Same);
    EXPECT_EQ(SameText(c.B, c.A), c.Same);
    EXPECT_EQ(LowerCase(c.A) == LowerCase(c.B), c.Same) << "LowerCase agrees with SameText";
  }
  EXPECT_EQ(LowerCase("AbC-\xc9\0Z"s), "abc-\xc9\0z"s);
}

}  // namespace
}  // namespace cw
