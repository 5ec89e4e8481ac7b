#include "Negotiation.h"

#include "LineParser.h"

#include <classes/SysUtils.h>

#include <algorithm>

namespace cw::irc {

namespace {

// Bytes of payload per AUTHENTICATE line, and of capability names per REQ
// line (so that "CAP REQ :" and the list stay well inside 512 bytes).
constexpr size_t AuthenticateChunk = 400;
constexpr size_t RequestChunk = 400;
// At most this many enabled capabilities are kept: a server that goes on
// acknowledging new names cannot make the list grow without bound.
constexpr int MaxEnabled = 64;

bool Space(char c) noexcept { return c == ' '; }

std::string_view SkipSpaces(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size() && Space(s[i])) ++i;
  return s.substr(i);
}

// The text up to the next space, taken off the front of s.
std::string_view TakeWord(std::string_view& s) noexcept {
  const size_t end = s.find(' ');
  const std::string_view word = s.substr(0, end);
  s = end == s.npos ? std::string_view() : SkipSpaces(s.substr(end));
  return word;
}

// A received line by the grammar, behind its tag block. The line may still
// end in CR LF, and spaces may stand in front of the tag block.
TMessage Parse(std::string_view line) noexcept {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  TMessage m;
  ParseMessage(CutTags(SkipSpaces(line)).Body, m);
  return m;
}

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Calls f for each space-separated word of a list.
template <class F>
void EachWord(std::string_view list, F&& f) {
  for (list = SkipSpaces(list); !list.empty();) f(TakeWord(list));
}

String Line(std::string_view a, std::string_view b = {}) {
  String s;
  s.reserve(a.size() + b.size() + 2);
  s.append(a);
  s.append(b);
  s.append("\r\n");
  return s;
}

bool IsWelcome(std::string_view command) noexcept { return command == "001"; }

}  // namespace

void Wipe(String& s) noexcept {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

String Base64(std::string_view bytes) {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  String out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                       uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                       uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(Alphabet[(v >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(Alphabet[(v >> 18) & 63]);
    out.push_back(Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void AuthenticateLines(std::string_view payload, std::vector<String>& out) {
  size_t off = 0;
  while (off < payload.size()) {
    const std::string_view piece = payload.substr(off, AuthenticateChunk);
    out.push_back(Line("AUTHENTICATE ", piece));
    off += piece.size();
  }
  if (payload.size() % AuthenticateChunk == 0) out.push_back(Line("AUTHENTICATE +"));
}

TNegotiation::~TNegotiation() {
  Wipe(FSettings.Password);
  Wipe(FSettings.SaslPassword);
}

void TNegotiation::Check(const TNegotiationSettings& s) {
  const auto refuse = [](const char* what) {
    throw EArgumentError(String(what) + " holds CR, LF or NUL: it would end the line it is sent in");
  };
  if (s.SendPassword && BreaksLine(s.Password)) refuse("IrcPassword");
  for (const String& cap : s.Caps)
    if (BreaksLine(cap)) refuse("CapRequest");
  if (!s.Mechanism.empty() && !EqualsNoCase(s.Mechanism, "PLAIN") && !EqualsNoCase(s.Mechanism, "EXTERNAL"))
    throw EArgumentError("SaslMechanism: \"" + s.Mechanism + "\" is not PLAIN or EXTERNAL");
  if (BreaksLine(s.Account)) refuse("SaslAccount");
  if (BreaksLine(s.SaslPassword)) refuse("SaslPassword");
}

void TNegotiation::Configure(const TNegotiationSettings& s) {
  Wipe(FSettings.Password);
  Wipe(FSettings.SaslPassword);
  FSettings = s;
  FMechanism.clear();
  for (const char c : s.Mechanism) FMechanism.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  FWanted.clear();
  const auto want = [this](std::string_view name) {
    if (std::find(FWanted.begin(), FWanted.end(), name) == FWanted.end()) FWanted.emplace_back(name);
  };
  for (const String& item : s.Caps) EachWord(item, want);
  if (!FMechanism.empty()) want("sasl");
}

void TNegotiation::Begin(std::vector<String>& out) {
  FEnabled.Clear();
  FOffered.assign(FWanted.size(), false);
  FPendingReplies = 0;
  FPayloadSent = false;
  if (FSettings.SendPassword) {
    // A password with a space (or an empty one) goes as the trailing parameter.
    const bool trailing =
        FSettings.Password.empty() || FSettings.Password.find(' ') != String::npos || FSettings.Password[0] == ':';
    out.push_back(Line(trailing ? "PASS :" : "PASS ", FSettings.Password));
  }
  if (FWanted.empty()) {
    FState = TState::Off;
    return;
  }
  out.push_back(Line("CAP LS 302"));
  FState = TState::Listing;
}

void TNegotiation::Stop() noexcept {
  FState = TState::Off;
  FPendingReplies = 0;
}

String TNegotiation::EnabledText() const {
  String text;
  for (const String& cap : FEnabled) {
    if (!text.empty()) text.push_back(' ');
    text.append(cap);
  }
  return text;
}

// "name" or "name=value" items; only the wanted names are remembered, so
// what a server offers cannot make us hold more than we asked for.
void TNegotiation::Offered(std::string_view list) {
  EachWord(list, [this](std::string_view item) {
    const std::string_view name = item.substr(0, item.find('='));
    for (size_t i = 0; i < FWanted.size(); ++i)
      if (FWanted[i] == name) FOffered[i] = true;
  });
}

void TNegotiation::Request(std::vector<String>& out, TOutcome& result) {
  String list;
  for (size_t i = 0; i < FWanted.size(); ++i) {
    if (!FOffered[i]) continue;
    if (!list.empty() && list.size() + 1 + FWanted[i].size() > RequestChunk) {
      out.push_back(Line("CAP REQ :", list));
      ++FPendingReplies;
      list.clear();
    }
    if (!list.empty()) list.push_back(' ');
    list.append(FWanted[i]);
  }
  if (!list.empty()) {
    out.push_back(Line("CAP REQ :", list));
    ++FPendingReplies;
  }
  if (FPendingReplies == 0)
    End(out, result, true);  // nothing we want is offered
  else
    FState = TState::Requesting;
}

// An ACK names what is now on; "-name" turns one off (older servers mark
// items with "~" or "=" as well).
void TNegotiation::Acknowledged(std::string_view list) {
  EachWord(list, [this](std::string_view item) {
    const bool off = !item.empty() && item[0] == '-';
    while (!item.empty() && (item[0] == '-' || item[0] == '~' || item[0] == '=')) item.remove_prefix(1);
    if (item.empty()) return;
    const String name(item);
    const int at = FEnabled.IndexOf(name);
    if (off && at >= 0) FEnabled.Delete(at);
    if (!off && at < 0 && FEnabled.Count() < MaxEnabled) FEnabled.Add(name);
  });
}

void TNegotiation::AfterReplies(std::vector<String>& out, TOutcome& result) {
  if (FPendingReplies > 0) return;
  if (!FMechanism.empty() && FEnabled.IndexOf("sasl") >= 0) {
    out.push_back(Line("AUTHENTICATE ", FMechanism));
    FState = TState::Authenticating;
    return;
  }
  End(out, result, true);
}

void TNegotiation::End(std::vector<String>& out, TOutcome& result, bool sendEnd) {
  if (sendEnd) out.push_back(Line("CAP END"));
  FState = TState::Done;
  result.Ended = true;
}

TNegotiation::TOutcome TNegotiation::Receive(std::string_view line, std::vector<String>& out) {
  TOutcome result;
  if (FState == TState::Off) return result;
  const TMessage m = Parse(line);
  const bool cap = EqualsNoCase(m.Command, "CAP");
  // After the exchange: the application's own REQ and the server's DEL
  // still change what is on.
  if (FState == TState::Done) {
    if (cap && EqualsNoCase(m[1], "ACK")) Acknowledged(m[2]);
    if (cap && EqualsNoCase(m[1], "DEL"))
      EachWord(m[2], [this](std::string_view name) {
        const int at = FEnabled.IndexOf(String(name));
        if (at >= 0) FEnabled.Delete(at);
      });
    return result;
  }
  // The server registered us without waiting (it ignores CAP), or does not
  // know the command at all: nothing more to negotiate, and no CAP END.
  if (IsWelcome(m.Command) || (m.Command == "421" && EqualsNoCase(m[1], "CAP"))) {
    End(out, result, false);
    return result;
  }
  // A CAP subcommand the server refuses, or a server that knows CAP but
  // not AUTHENTICATE: give up on the exchange.
  if (m.Command == "410" || (m.Command == "421" && EqualsNoCase(m[1], "AUTHENTICATE"))) {
    End(out, result, true);
    return result;
  }
  const std::string_view sub = cap ? m[1] : std::string_view();
  switch (FState) {
    case TState::Listing:
      if (EqualsNoCase(sub, "LS")) {
        // "CAP * LS * :items" announces more lines; the last has no "*".
        const bool more = m.Count >= 4 && m[2] == "*";
        Offered(m[more ? 3 : 2]);
        if (!more) Request(out, result);
      }
      break;
    case TState::Requesting:
      if (EqualsNoCase(sub, "ACK") || EqualsNoCase(sub, "NAK")) {
        if (EqualsNoCase(sub, "ACK")) Acknowledged(m[2]);
        --FPendingReplies;
        AfterReplies(out, result);
      }
      break;
    case TState::Authenticating:
      if (EqualsNoCase(m.Command, "AUTHENTICATE")) {
        // The server's go-ahead (an empty challenge): our one response.
        if (m[0] == "+" && !FPayloadSent) {
          FPayloadSent = true;
          if (FMechanism == "PLAIN") {
            String plain;
            plain.reserve(2 * FSettings.Account.size() + FSettings.SaslPassword.size() + 2);
            plain.append(FSettings.Account).push_back('\0');
            plain.append(FSettings.Account).push_back('\0');
            plain.append(FSettings.SaslPassword);
            String encoded = Base64(plain);
            Wipe(plain);
            AuthenticateLines(encoded, out);
            Wipe(encoded);
          } else {
            AuthenticateLines({}, out);
          }
        }
        break;
      }
      if (m.Command == "900" || m.Command == "903") {
        result.SaslReport = result.SaslSuccess = true;
        result.Numeric = m.Command;
        if (m.Command == "903") End(out, result, true);
      } else if (m.Command == "908") {
        result.SaslReport = true;
        result.Numeric = m.Command;
      } else if (m.Command == "902" || m.Command == "904" || m.Command == "905" || m.Command == "906") {
        result.SaslReport = true;
        result.Numeric = m.Command;
        End(out, result, true);
      } else if (m.Command == "907") {
        End(out, result, true);  // already logged in: nothing to report
      }
      break;
    case TState::Off:
    case TState::Done: break;
  }
  return result;
}

}  // namespace cw::irc
