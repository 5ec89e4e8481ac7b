// The classifier: which notification a received line gets, decided from
// its words alone. The component fires the event of the kind it is given;
// whether a handler is assigned, and what an automatic reply sends, is the
// component's business, not the classifier's.
#pragma once

#include "LineParser.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cw::irc {

enum class TLineKind : uint8_t {
  Raw,   // no typed event claims the line: OnRawData
  Ping,  // "PING" at the start and a ":" in the line: OnPing
  Join,  // a user's JOIN, PART, QUIT, NICK (command in any case)
  Part,
  Quit,
  Nick,
  ChannelMsg,      // a user's PRIVMSG with a text to a "#" or "&" target
  PrivateMsg,      // ... to any other target
  VersionRequest,  // a user's PRIVMSG whose text starts with 0x01 "VERSION"
  Names,           // 353 of at least five words
  EndOfNames,      // 366 of at least four words
  Topic,           // 332 of at least four words
  NickInUse,       // 433 of at least four words
  Numeric,         // any other three-character numeric command
  // Typed only by the RFC rules (ClassifyRfc):
  Notice,       // NOTICE from anyone: a user, a server or no prefix at all
  Kick,         // KICK
  Mode,         // MODE
  TopicChange,  // TOPIC
  Ctcp,         // a user's PRIVMSG with a CTCP request other than VERSION
};

struct TLineClass {
  TLineKind Kind = TLineKind::Raw;
  // For the kinds of a user's line: the place of the first "!" in word 0.
  size_t Bang = std::string_view::npos;
};

namespace classify {

// The first four bytes of a word as an integer, in the byte order of
// memory, so that a short word is compared in one go: Pack for a literal (a
// constant), Load for a word of at least four bytes (one load).
constexpr uint32_t Pack(std::string_view s) noexcept {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const unsigned shift = std::endian::native == std::endian::little ? 8 * i : 24 - 8 * i;
    v |= uint32_t{static_cast<unsigned char>(s[i])} << shift;
  }
  return v;
}

inline uint32_t Load(std::string_view s) noexcept {
  uint32_t v;
  std::memcpy(&v, s.data(), sizeof v);
  return v;
}

// Setting bit 5 of each byte lower-cases A to Z. Compared with a literal of
// lower-case letters only, this is exact: a byte b gives b | 0x20 == l for a
// letter l only when b is l or its upper-case form.
constexpr uint32_t LowerMask = 0x20202020u;
constexpr uint32_t PrivmsgHead = Pack("priv");  // bytes 0 to 3 of "privmsg"
constexpr uint32_t PrivmsgTail = Pack("vmsg");  // bytes 3 to 6

inline char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// s, with the letters A to Z lower-cased, equals the lower-case literal.
inline bool EqualsLower(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (LowerAscii(s[i]) != lower[i]) return false;
  return true;
}

// A CTCP version request: word 3 begins with ":", 0x01 and "version" in any
// letter case. The two fixed bytes are tested first; ordinary messages fail there.
inline bool IsVersionRequest(std::string_view w) noexcept {
  return w.size() >= 9 && w[0] == ':' && w[1] == '\x01' && EqualsLower(w.substr(0, 9), ":\x01version");
}

// The commands read from users, by their command word with letter case
// ignored; Raw for any other word.
inline TLineKind UserCommand(std::string_view c) noexcept {
  if (c.size() == 4) {
    switch (Load(c) | LowerMask) {
      case Pack("join"): return TLineKind::Join;
      case Pack("part"): return TLineKind::Part;
      case Pack("quit"): return TLineKind::Quit;
      case Pack("nick"): return TLineKind::Nick;
      default: return TLineKind::Raw;
    }
  }
  if (c.size() == 7 && (Load(c) | LowerMask) == PrivmsgHead && (Load(c.substr(3)) | LowerMask) == PrivmsgTail)
    return TLineKind::ChannelMsg;  // a PRIVMSG; its target decides
  return TLineKind::Raw;
}

// A command word of three characters: the numerics with typed events are
// known by it alone (a line too short for their values is raw data). False
// when it is no numeric.
inline bool ClassifyNumeric(const TLineWords& words, TLineKind& kind) {
  const int n = words.Count;
  const std::string_view command = words[1];
  if (command == "353") {
    kind = n < 5 ? TLineKind::Raw : TLineKind::Names;
  } else if (command == "366") {
    kind = n < 4 ? TLineKind::Raw : TLineKind::EndOfNames;
  } else if (command == "332") {
    kind = n < 4 ? TLineKind::Raw : TLineKind::Topic;
  } else if (command == "433") {
    kind = n < 4 ? TLineKind::Raw : TLineKind::NickInUse;
  } else if (IsNumericCommand(command)) {
    kind = TLineKind::Numeric;
  } else {
    return false;
  }
  return true;
}

// The first byte of a channel name by RFC 2812.
inline bool IsChannelStart(std::string_view target) noexcept {
  return !target.empty() && (target[0] == '#' || target[0] == '&' || target[0] == '+' || target[0] == '!');
}

}  // namespace classify

// The kind of the line, whose words SplitWords has filled in.
[[gnu::always_inline]] inline TLineClass Classify(const TLineWords& words, std::string_view line) {
  if (IsPingLine(line)) return {TLineKind::Ping};
  if (words.Count <= 2) return {};
  const std::string_view command = words[1];
  using namespace classify;
  TLineKind kind;
  if (command.size() == 3 && ClassifyNumeric(words, kind)) return {kind};
  // Only commands of four or seven letters are read from users; any other
  // word needs no look at the prefix.
  if (command.size() != 4 && command.size() != 7) return {};
  kind = UserCommand(command);
  if (kind == TLineKind::Raw) return {};
  const size_t bang = UserPrefixBang(words[0]);
  if (bang == std::string_view::npos) return {};
  if (kind == TLineKind::ChannelMsg) {
    if (words.Count <= 3) return {};  // a PRIVMSG without a text
    if (IsVersionRequest(words[3]))
      kind = TLineKind::VersionRequest;
    else if (words[2][0] != '#' && words[2][0] != '&')
      kind = TLineKind::PrivateMsg;
  }
  return {kind, bang};
}

// The kind of a message by the RFC rules (ParseMessage has parsed it). A
// message that lacks a parameter its event passes is raw data. JOIN, PART,
// QUIT, NICK and PRIVMSG need a user's source, as in the classic rules;
// NOTICE, KICK, MODE and TOPIC also come from servers and services and are
// typed whatever their source.
inline TLineClass ClassifyRfc(const TMessage& m) noexcept {
  using namespace classify;
  const std::string_view c = m.Command;
  const int n = m.Count;
  TLineKind kind = TLineKind::Raw;
  if (IsDigits3(c)) {
    if (c == "353")
      kind = n >= 3 ? TLineKind::Names : TLineKind::Raw;
    else if (c == "366")
      kind = n >= 2 ? TLineKind::EndOfNames : TLineKind::Raw;
    else if (c == "332")
      kind = n >= 3 ? TLineKind::Topic : TLineKind::Raw;
    else if (c == "433")
      kind = n >= 2 ? TLineKind::NickInUse : TLineKind::Raw;
    else
      kind = TLineKind::Numeric;
    return {kind};
  }
  if (EqualsLower(c, "ping")) return {TLineKind::Ping};
  if (EqualsLower(c, "notice")) return {n >= 2 ? TLineKind::Notice : TLineKind::Raw};
  if (EqualsLower(c, "kick")) return {n >= 2 ? TLineKind::Kick : TLineKind::Raw};
  if (EqualsLower(c, "mode")) return {n >= 2 ? TLineKind::Mode : TLineKind::Raw};
  if (EqualsLower(c, "topic")) return {n >= 1 ? TLineKind::TopicChange : TLineKind::Raw};
  if (!IsUserSource(m.Source)) return {};
  if (EqualsLower(c, "join"))
    kind = n >= 1 ? TLineKind::Join : TLineKind::Raw;
  else if (EqualsLower(c, "part"))
    kind = n >= 1 ? TLineKind::Part : TLineKind::Raw;
  else if (EqualsLower(c, "quit"))
    kind = TLineKind::Quit;  // the message may be missing
  else if (EqualsLower(c, "nick"))
    kind = n >= 1 ? TLineKind::Nick : TLineKind::Raw;
  else if (EqualsLower(c, "privmsg") && n >= 2) {
    TCtcp ctcp;
    if (SplitCtcp(m[1], ctcp))
      kind = EqualsLower(ctcp.Tag, "version") ? TLineKind::VersionRequest : TLineKind::Ctcp;
    else
      kind = IsChannelStart(m[0]) ? TLineKind::ChannelMsg : TLineKind::PrivateMsg;
  }
  return {kind};
}

}  // namespace cw::irc
