#include "LineParser.h"

#include "Scan.h"

#include <algorithm>
#include <cstring>

namespace cw::irc {

namespace {

constexpr size_t npos = std::string_view::npos;

// The spaces of the block of the line at base, as bits; the places behind
// the line's end count as spaces.
[[gnu::always_inline]] inline uint64_t SpaceBlock(const char* text, size_t size, size_t base) noexcept {
  const size_t left = size - base;
  if (left >= scan::Block) return scan::Bits64(text + base, ' ');
  return scan::Bits(text + base, left, ' ') | ~uint64_t{0} << left;
}

}  // namespace

// The line is looked at a block at a time, as bits that mark its spaces.
// In the usual line, which starts with a word and has single spaces
// between its first words, each space ends a word; the first block is read
// that way. Any other block is read by its edges: the bits of the bytes
// that differ from the byte before them (space or not) mark where words
// begin and end, alternately.
void SplitWords(std::string_view line, TLineWords& words) noexcept {
  const char* const text = line.data();
  const size_t size = line.size();
  if (size == 0) {
    words.Count = 0;
    return;
  }
  int n = 0;
  size_t begin = 0;
  uint64_t inWord = 0;  // whether the byte in front of the block belongs to a word
  size_t base = 0;
  const uint64_t first = SpaceBlock(text, size, 0);
  if ((first & 1) == 0) {
    uint64_t rest = first;
    for (;;) {
      if (rest == 0) {  // the word at begin runs on into the next block
        inWord = begin < scan::Block;
        base = scan::Block;
        break;
      }
      const size_t end = static_cast<size_t>(std::countr_zero(rest));
      rest &= rest - 1;
      words.Items[static_cast<size_t>(n++)] = std::string_view(text + begin, end - begin);
      if (n == MaxWords || end >= size) {
        words.Count = n;
        return;
      }
      begin = end + 1;
      if (begin < scan::Block && (rest >> begin & 1) != 0) {  // two spaces in a row: read by edges
        n = 0;
        begin = 0;
        break;
      }
    }
  }
  for (; base < size && n < MaxWords; base += scan::Block) {
    const uint64_t wordBytes = ~SpaceBlock(text, size, base);
    for (uint64_t edges = wordBytes ^ ((wordBytes << 1) | inWord); edges != 0; edges &= edges - 1) {
      const size_t at = base + static_cast<size_t>(std::countr_zero(edges));
      if (inWord) {
        words.Items[static_cast<size_t>(n++)] = std::string_view(text + begin, at - begin);
        if (n == MaxWords) break;
      } else {
        begin = at;
      }
      inWord ^= 1u;
    }
  }
  if (inWord && n < MaxWords) words.Items[static_cast<size_t>(n++)] = std::string_view(text + begin, size - begin);
  words.Count = n;
}

// Candidates, the places of the needle's first byte, are found by block
// scans; each is checked byte 2 first, then in full: fast for IRC lines,
// where that byte (":" of a prefix) is rare. A full check is charged the
// needle's length against a budget of four times the text's length; a text
// that spends it (many near matches) is searched with memmem instead, so
// the work stays linear in any case, while a stray near match in a short
// text does not pay memmem's set-up.
size_t FindFrom(std::string_view text, std::string_view needle, size_t start) noexcept {
  if (needle.empty() || start > text.size() || text.size() - start < needle.size()) return npos;
  const size_t last = text.size() - needle.size();  // the last place a match can start
  const char* const data = text.data();
  const char* const candidatesEnd = data + last + 1;
  size_t budget = 4 * (text.size() - start);
  size_t pos = start;
  while (budget >= needle.size()) {
    if (pos > last) return npos;
    const char* hit = scan::Find(data + pos, candidatesEnd, needle[0]);
    if (hit == candidatesEnd) return npos;
    pos = static_cast<size_t>(hit - data);
    if (needle.size() == 1) return pos;
    if (text[pos + 1] == needle[1]) {
      if (std::memcmp(data + pos, needle.data(), needle.size()) == 0) return pos;
      budget -= needle.size();
    }
    ++pos;
  }
  if (pos > last) return npos;
  const void* p = memmem(data + pos, text.size() - pos, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - data) : npos;
}

std::string_view FirstPiece(std::string_view text, std::string_view sep, size_t start) noexcept {
  for (;;) {
    const size_t p = FindFrom(text, sep, start);
    const size_t end = p == npos ? text.size() : p;
    if (end > start) return text.substr(start, end - start);
    if (p == npos) return {};
    start = p + sep.size();
  }
}

std::string_view TextAfterHead(const TLineWords& words, int last, std::string_view line, String& scratch) {
  // The usual line starts with its head: its words stand at its start,
  // one space apart, and " :" follows the last of them. The head is then
  // that start of the line itself and need not be built.
  if (words[0].data() == line.data()) {
    bool single = true;
    for (int i = 1; i <= last && single; ++i) single = words[i].data() == words[i - 1].data() + words[i - 1].size() + 1;
    const size_t headEnd = static_cast<size_t>(words[last].data() + words[last].size() - line.data());
    if (single && line.substr(headEnd, 2) == " :") {
      const size_t headSize = headEnd + 2;
      return FirstPiece(line, line.substr(0, headSize), headSize);
    }
  }
  scratch.clear();
  for (int i = 0; i <= last; ++i) {
    if (i > 0) scratch.push_back(' ');
    scratch.append(words[i]);
  }
  scratch.append(" :");
  return FirstPiece(line, scratch);
}

std::string_view PingToken(std::string_view line) noexcept {
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.remove_suffix(1);
  size_t p = line.find(':');
  if (p == npos) return {};
  p = line.find_first_not_of(':', p);
  if (p == npos) return {};
  const size_t end = line.find(':', p);
  return line.substr(p, end == npos ? npos : end - p);
}

TTaggedLine CutTagBlock(std::string_view line) noexcept {
  const size_t space = line.find(' ');
  if (space == npos) {
    std::string_view tags = line.substr(1);
    while (!tags.empty() && tags.back() == '\r') tags.remove_suffix(1);
    return {tags, line.substr(line.size())};
  }
  const size_t body = line.find_first_not_of(' ', space);
  return {line.substr(1, space - 1), body == npos ? line.substr(line.size()) : line.substr(body)};
}

bool FindTag(std::string_view tags, std::string_view key, std::string_view& escaped) noexcept {
  bool found = false;
  size_t start = 0;
  while (start <= tags.size()) {
    size_t end = tags.find(';', start);
    if (end == npos) end = tags.size();
    const std::string_view tag = tags.substr(start, end - start);
    const size_t eq = tag.find('=');
    if (tag.substr(0, eq) == key && !key.empty()) {
      escaped = eq == npos ? std::string_view() : tag.substr(eq + 1);
      found = true;  // a later occurrence replaces it
    }
    start = end + 1;
  }
  return found;
}

void UnescapeTagValue(std::string_view escaped, String& out) {
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == escaped.size()) break;  // a lone backslash at the end is dropped
    switch (escaped[i]) {
      case ':': out.push_back(';'); break;
      case 's': out.push_back(' '); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      default: out.push_back(escaped[i]); break;  // "\\" and any other "\x"
    }
  }
}

void ParseMessage(std::string_view line, TMessage& m) noexcept {
  m.Source = {};
  m.Command = {};
  m.Count = 0;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t pos = line.find_first_not_of(' ');
  // The next word from pos on, and pos moved to the word behind it.
  auto word = [&]() -> std::string_view {
    const size_t end = std::min(line.find(' ', pos), line.size());
    const std::string_view w = line.substr(pos, end - pos);
    pos = line.find_first_not_of(' ', end);
    return w;
  };
  if (pos == npos) return;
  if (line[pos] == ':') {
    ++pos;
    m.Source = word();
    if (pos == npos) return;
  }
  m.Command = word();
  while (pos != npos) {
    std::string_view& param = m.Params[static_cast<size_t>(m.Count++)];
    if (line[pos] == ':' || m.Count == MaxParams) {
      param = line.substr(line[pos] == ':' ? pos + 1 : pos);
      return;
    }
    param = word();
  }
}

bool SplitCtcp(std::string_view text, TCtcp& ctcp) noexcept {
  if (text.empty() || text[0] != '\x01') return false;
  text.remove_prefix(1);
  text = text.substr(0, text.find('\x01'));
  const size_t space = text.find(' ');
  ctcp.Tag = text.substr(0, space);
  ctcp.Args = space == npos ? std::string_view() : text.substr(space + 1);
  return !ctcp.Tag.empty();
}

bool IsNumericCommand(std::string_view c) {
  if (IsDigits3(c)) return true;
  int32_t value;
  return TryStrToInt(String(c), value);  // short enough to stay in the string's own storage
}

}  // namespace cw::irc
