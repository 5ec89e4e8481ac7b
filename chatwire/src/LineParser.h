// The line parser: pure functions from one received line (without its LF)
// to its words and the values derived from them. Everything is a view into
// the line itself; nothing here allocates, keeps state or reads a byte
// outside the line.
//
// The rules are those of cutting with the splitter (TBrkApart) with empty
// pieces dropped:
//   words          the line cut at " "                    (SplitWords)
//   long sender    word 0 without a leading ":"           (LongSender)
//   short sender   item 0 of word 0 cut at "!", without
//                  a leading ":"                          (ShortSender)
//   text after a   item 0 of the line cut at the head
//   head           "word0 ... wordN :"                    (TextAfterHead)
//   ping token     item 1 of the trimmed line cut at ":"  (PingToken)
// A user's prefix holds ".", "@" and "!"; a server's does not
// (UserPrefixBang).
//
// Two layers around those rules, also pure functions here:
//   tag block      "@tags" at the line's start, removed before any rule
//                  looks at the line                     (CutTags, TagValue)
//   RFC grammar    prefix, command and up to 15 parameters by RFC 1459/2812,
//                  the last one behind " :"              (ParseMessage)
#pragma once

#include "Scan.h"

#include <classes/SysUtils.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cw::irc {

// The parser reads no word behind the fifth, and only whether there are
// more than four.
inline constexpr int MaxWords = 5;

// The first MaxWords words of a line, as views into it, in order; Count is
// min(number of words, MaxWords).
struct TLineWords {
  std::array<std::string_view, MaxWords> Items{};
  int Count = 0;
  std::string_view operator[](int i) const noexcept { return Items[static_cast<size_t>(i)]; }
};

// Fills words with the non-empty pieces of line between spaces; the rest
// of the line behind the fifth word is not looked at.
void SplitWords(std::string_view line, TLineWords& words) noexcept;

// The place of the first "!" in word 0 when it is a user's prefix (it also
// holds "@" and "."), npos otherwise. The usual prefix is shorter than a
// block and is looked at in one.
[[gnu::always_inline]] inline size_t UserPrefixBang(std::string_view w) noexcept {
  if (w.size() <= scan::Block) {
    uint64_t bangs, ats, dots;
    scan::Bits3(w.data(), w.size(), '!', '@', '.', bangs, ats, dots);
    if (bangs == 0 || ats == 0 || dots == 0) return std::string_view::npos;
    return static_cast<size_t>(std::countr_zero(bangs));
  }
  const size_t bang = w.find('!');
  if (bang == w.npos || w.find('@') == w.npos || w.find('.') == w.npos) return w.npos;
  return bang;
}

// Word 0 without a leading ":".
inline std::string_view LongSender(std::string_view word0) noexcept {
  return !word0.empty() && word0[0] == ':' ? word0.substr(1) : word0;
}

// Item 0 of word 0 cut at "!" (empty pieces dropped), without a leading
// ":". bang may give the place of the first "!" when it is known.
inline std::string_view ShortSender(std::string_view w, size_t bang = std::string_view::npos) noexcept {
  if (bang == 0 || bang == w.npos) {
    while (!w.empty() && w[0] == '!') w.remove_prefix(1);
    bang = w.find('!');
  }
  if (bang != w.npos) w = w.substr(0, bang);
  if (!w.empty() && w[0] == ':') w.remove_prefix(1);
  return w;
}

// The text behind the head "word0 ... wordLast :" in the line: item 0 of
// the line cut at that head, empty pieces dropped. Usually the rest of the
// line (up to a second occurrence of the head); the whole line when the
// head does not occur; empty when the line is nothing but heads. scratch
// holds the head when it is not the line's own start (reused, so that it
// stops allocating once grown).
std::string_view TextAfterHead(const TLineWords& words, int last, std::string_view line, String& scratch);

// The ping token: item 1 of the line, trimmed of its trailing bytes up to
// the space, cut at ":" with empty pieces dropped (the text between the
// first run of ":" and the next ":"). Empty when there is no item 1.
std::string_view PingToken(std::string_view line) noexcept;

// A line the server pings with: "PING" at its start and a ":" in it.
inline bool IsPingLine(std::string_view line) noexcept {
  return line.substr(0, 4) == "PING" && line.find(':') != line.npos;
}

// Whether the text holds a byte that would end an IRC line (CR, LF) or cut
// it short (NUL) on the wire.
inline bool BreaksLine(std::string_view s) noexcept { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The text in front of its first CR, LF or NUL.
inline std::string_view BeforeLineBreak(std::string_view s) noexcept {
  return s.substr(0, s.find_first_of(std::string_view("\r\n\0", 3)));
}

// The first occurrence of needle in text at or behind start, or npos. Work
// stays linear in the text's length whatever it holds.
size_t FindFrom(std::string_view text, std::string_view needle, size_t start) noexcept;

// Item 0 of text cut at sep with empty pieces dropped, looking at the text
// from start on: its first non-empty piece there, or an empty view.
std::string_view FirstPiece(std::string_view text, std::string_view sep, size_t start = 0) noexcept;

// ---- IRCv3 message tags ----

// A line that begins with "@" carries a tag block up to its first space;
// the rest of the line follows the spaces behind it.
struct TTaggedLine {
  // The block without its "@" (and without the CR of a line that is
  // nothing but a block); empty for a line without tags.
  std::string_view Tags;
  // The line behind the block and its spaces: what the rules see. The whole
  // line when it has no tags.
  std::string_view Body;
};

// CutTags for a line that begins with "@".
TTaggedLine CutTagBlock(std::string_view line) noexcept;

inline TTaggedLine CutTags(std::string_view line) noexcept {
  if (line.empty() || line[0] != '@') return {{}, line};
  return CutTagBlock(line);
}

// The line without its tag block: the line itself unless it begins with "@".
inline std::string_view LineBody(std::string_view line) noexcept { return CutTags(line).Body; }

// The escaped value of the tag key in a tag block ("a=1;b;c=x\sy"); of a
// key given more than once, the last. A key without "=" has the empty
// value. False when the block does not hold the key.
bool FindTag(std::string_view tags, std::string_view key, std::string_view& escaped) noexcept;

// A tag value unescaped: "\:" is ";", "\s" a space, "\\" a backslash,
// "\r" CR, "\n" LF, any other "\x" is x, and a lone backslash at the end
// is dropped. Appends to out.
void UnescapeTagValue(std::string_view escaped, String& out);

// ---- the RFC 1459/2812 grammar ----

// The most parameters a message has; a 15th runs to the end of the line
// whether or not it begins with ":".
inline constexpr int MaxParams = 15;

// One message by the grammar, as views into the line; no value carries
// the line's trailing CR.
struct TMessage {
  std::string_view Source;   // the prefix without its ":"; empty without one
  std::string_view Command;  // as received (commands are compared without letter case)
  std::array<std::string_view, MaxParams> Params{};
  int Count = 0;
  // Parameter i, or empty text when the message has fewer.
  std::string_view operator[](int i) const noexcept {
    return i < Count ? Params[static_cast<size_t>(i)] : std::string_view();
  }
};

// Parses a line (without its tag block) by the grammar: an optional
// ":prefix", the command, then parameters separated by spaces, the last
// one everything behind a " :" (spaces and colons included). Runs of spaces
// count as one separator; trailing CRs are not part of the message.
void ParseMessage(std::string_view line, TMessage& m) noexcept;

// A source is a user's when it holds "!" or "@" (nick!user@host, or any
// part of it); a server's name holds neither.
inline bool IsUserSource(std::string_view source) noexcept {
  return source.find_first_of("!@") != std::string_view::npos;
}

// The nickname of a source: the text in front of its first "!" or "@";
// the whole source (a server's name) when it holds neither.
inline std::string_view SourceNick(std::string_view source) noexcept {
  return source.substr(0, source.find_first_of("!@"));
}

// A CTCP request inside a message text: 0x01, the tag, optionally a space
// and arguments, and a closing 0x01 (which may be missing).
struct TCtcp {
  std::string_view Tag;
  std::string_view Args;
};

// False when the text does not begin with 0x01 or its tag is empty.
bool SplitCtcp(std::string_view text, TCtcp& ctcp) noexcept;

// A command of three decimal digits, as the RFC grammar defines a numeric.
inline bool IsDigits3(std::string_view c) noexcept {
  return c.size() == 3 && c[0] >= '0' && c[0] <= '9' && c[1] >= '0' && c[1] <= '9' && c[2] >= '0' && c[2] <= '9';
}

// IsNumeric for a three-character command word: three decimal digits are
// known at once; other forms (a sign, hexadecimal) go to the conversion.
bool IsNumericCommand(std::string_view c);

}  // namespace cw::irc
