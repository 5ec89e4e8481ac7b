/*
 * Builds IRC server lines from a seeded number sequence and counts them by kind, so a receiver's
 * tally can be checked against a known one. Next draws a user and a percentage, picks the kind and
 * has the helpers append the pieces to the caller's string. All draws advance one shared state, so
 * adding, dropping or reordering a draw changes the lines that follow for the same seed.
 * KindCounts holds the totals and converts them to text and back.
 */
#include "Traffic.h"

#include <charconv>
#include <cstring>

namespace cw::traffic {

namespace {

// Indexed by the value of Kind, so the order must match the enum. Parse also relies on no name
// being the ending of another.
constexpr const char* kKindNames[KindCount] = {"ChannelMsg", "PrivateMsg", "Join",    "Part",
                                               "Quit",       "Nick",       "Numeric", "Notice"};

// Ordinary chat vocabulary; lines are built from it so that their lengths
// and word counts look like real channel talk.
// clang-format off
constexpr const char* kWords[] = {
    "the",    "a",      "and",     "to",     "of",      "is",      "it",     "you",    "that",   "in",
    "i",      "for",    "on",      "this",   "what",    "with",    "have",   "be",     "not",    "are",
    "just",   "but",    "so",      "if",     "do",      "was",     "can",    "like",   "no",     "yes",
    "lol",    "ok",     "build",   "server", "client",  "patch",   "commit", "branch", "merge",  "test",
    "kernel", "socket", "buffer",  "thread", "compile", "error",   "warning", "works",  "broken", "fixed",
    "today",  "later",  "anyone",  "knows",  "how",     "why",     "where",  "when",   "think",  "maybe",
    "really", "thanks", "hello",   "hi",     "bye",     "night",   "coffee", "lunch",  "meeting", "release",
    "version", "debian", "package", "update", "upgrade", "install", "config", "file",   "folder", "disk",
    "memory", "cpu",    "network", "router", "cable",   "wifi",    "laptop", "phone",  "screen", "keyboard",
    "mouse",  "window", "terminal", "shell", "script",  "python",  "rust",   "go",     "c++",    "java",
    "http://example.org/page", "#42", ":)", ":(", ";)", "+1", "?", "!", "...", "=)"};
// clang-format on
constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];

constexpr uint32_t kUsers = 4096;
constexpr uint32_t kChannels = 24;
constexpr size_t kMaxLine = 510;  // bytes, CR LF included

const char* const kHosts[] = {"example.net", "users.example.org", "dsl.provider.example", "cloak.irc.example",
                              "uni.example.edu"};

void AppendNumber(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A nickname made of the user index; never the client's own nickname.
void AppendNick(std::string& out, uint32_t user) {
  static constexpr const char* kStems[] = {"ann", "bob", "carla", "dave", "eve", "frank", "gina", "hal",
                                           "ivy", "jon", "kim",   "lou",  "mia", "ned",   "ola",  "pia"};
  // Remainder and quotient together keep nicknames unique per user: 37 gives stem 5 and number 2,
  // "frank_2".
  out += kStems[user % 16];
  out += '_';
  AppendNumber(out, user / 16);
}

}  // namespace

const char* KindName(Kind k) noexcept { return kKindNames[static_cast<size_t>(k)]; }

uint64_t KindCounts::Total() const noexcept {
  uint64_t t = 0;
  for (uint64_t v : N) t += v;
  return t;
}

KindCounts& KindCounts::operator+=(const KindCounts& o) noexcept {
  for (size_t i = 0; i < KindCount; ++i) N[i] += o.N[i];
  return *this;
}

KindCounts KindCounts::Times(uint64_t k) const noexcept {
  KindCounts r;
  for (size_t i = 0; i < KindCount; ++i) r.N[i] = N[i] * k;
  return r;
}

// Zero counts are written too, because Parse requires every name.
std::string KindCounts::ToString() const {
  std::string s;
  for (size_t i = 0; i < KindCount; ++i) {
    if (i) s += ' ';
    s += kKindNames[i];
    s += '=';
    AppendNumber(s, N[i]);
  }
  return s;
}

// Looks for each "name=" anywhere in the text, so order and surrounding words do not matter. A
// missing name, a missing number or one beyond 64 bits fails, and out is then left unchanged.
bool KindCounts::Parse(std::string_view text, KindCounts& out) {
  KindCounts r;
  for (size_t i = 0; i < KindCount; ++i) {
    const std::string key = std::string(kKindNames[i]) + "=";
    const size_t p = text.find(key);
    if (p == std::string_view::npos) return false;
    const char* first = text.data() + p + key.size();
    const auto res = std::from_chars(first, text.data() + text.size(), r.N[i]);
    if (res.ec != std::errc()) return false;
  }
  out = r;
  return true;
}

// The multiplier is odd, so different seeds give different starting states even though the product
// wraps; the added constant keeps seed 0 from starting at 0.
Generator::Generator(uint64_t seed) : FState(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}

// splitmix64: fast, and the same sequence on every platform.
uint64_t Generator::Rand() noexcept {
  uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Makes no draw: the whole prefix follows from the user number, so a user keeps one nickname and
// host. User 1000 becomes ":ivy_62!~u1000@host-3.example.net".
void Generator::Prefix(std::string& out, uint32_t user) {
  out += ':';
  AppendNick(out, user);
  out += "!~u";
  AppendNumber(out, user);
  out += '@';
  out += "host-";
  AppendNumber(out, user % 997);
  out += '.';
  out += kHosts[user % 5];
}

void Generator::Words(std::string& out, uint32_t min, uint32_t max) {
  // Both bounds are included: 1 and 18 give 1 + Below(18), so 1 to 18 words. min must not exceed
  // max.
  const uint32_t n = min + Below(max - min + 1);
  for (uint32_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[Below(kWordCount)];
  }
}

void Generator::Channel(std::string& out) {
  // About one channel in ten starts with '&'. The number is drawn separately, so "&chan3" and
  // "#chan3" both occur, as different channels.
  out += (Below(10) == 0) ? '&' : '#';
  out += "chan";
  AppendNumber(out, Below(kChannels));
}

void Generator::Numeric(std::string& out) {
  static constexpr const char* kServer = ":irc.example.net ";
  out += kServer;
  // The limits below are cumulative: 35 to 49 selects 366, a share of 15 in 100.
  const uint32_t pick = Below(100);
  if (pick < 35) {  // names list: as long as the protocol allows
    out += "353 bench = ";
    Channel(out);
    out += " :";
    const size_t limit = kMaxLine - 2 - 20 - Below(200);
    bool first = true;
    while (out.size() < limit) {
      if (!first) out += ' ';
      first = false;
      // One value in eight marks an operator and one a voiced user, the two marks the 005 line
      // announces.
      const uint32_t mode = Below(8);
      if (mode == 0)
        out += '@';
      else if (mode == 1)
        out += '+';
      AppendNick(out, Below(kUsers));
    }
  } else if (pick < 50) {
    out += "366 bench ";
    Channel(out);
    out += " :End of /NAMES list.";
  } else if (pick < 62) {
    out += "332 bench ";
    Channel(out);
    out += " :";
    Words(out, 3, 16);
  } else if (pick < 82) {
    out += "372 bench :- ";
    Words(out, 4, 12);
  } else if (pick < 90) {
    out += "311 bench ";
    AppendNick(out, Below(kUsers));
    out += " ~u";
    AppendNumber(out, Below(kUsers));
    out += " host.example.net * :";
    Words(out, 1, 3);
  } else {
    out += "005 bench CHANTYPES=#& PREFIX=(ov)@+ NETWORK=Example :are supported by this server";
  }
}

Kind Generator::Next(std::string& out) {
  const size_t start = out.size();
  Kind kind;
  // The welcome line makes no draw, so the number sequence begins with the second line.
  if (FLine++ == 0) {
    out += ":irc.example.net 001 bench :Welcome to the Example IRC Network bench!~bench@127.0.0.1";
    kind = Kind::Numeric;
  } else {
    // Drawn for numerics as well, which do not use it; the draw is still part of the sequence.
    const uint32_t user = Below(kUsers);
    // Each branch takes the range above the previous limit: 83 is past 78 but below 84, so it
    // makes a PART.
    const uint32_t p = Below(100);
    if (p < 60) {
      kind = Kind::ChannelMsg;
      Prefix(out, user);
      out += " PRIVMSG ";
      Channel(out);
      out += " :";
      Words(out, 1, 18);
    } else if (p < 70) {
      kind = Kind::PrivateMsg;
      Prefix(out, user);
      out += " PRIVMSG ";
      out += OwnNick;
      out += " :";
      Words(out, 1, 12);
    } else if (p < 78) {
      kind = Kind::Join;
      Prefix(out, user);
      out += " JOIN :";
      Channel(out);
    } else if (p < 84) {
      kind = Kind::Part;
      Prefix(out, user);
      out += " PART ";
      Channel(out);
      if (Below(2)) {
        out += " :";
        Words(out, 1, 5);
      }
    } else if (p < 88) {
      kind = Kind::Quit;
      Prefix(out, user);
      out += " QUIT :Quit: ";
      Words(out, 1, 6);
    } else if (p < 90) {
      kind = Kind::Nick;
      Prefix(out, user);
      out += " NICK :";
      AppendNick(out, Below(kUsers));
      // Nicknames in prefixes end in a digit, so the trailing underscore keeps the new one from
      // matching any of them. The change is not remembered: later lines from this user carry the
      // old nickname.
      out += "_";
    } else if (p < 98) {
      kind = Kind::Numeric;
      Numeric(out);
    } else {
      kind = Kind::Notice;
      Prefix(out, user);
      out += " NOTICE ";
      if (Below(2))
        Channel(out);
      else
        out += OwnNick;
      out += " :";
      Words(out, 1, 10);
    }
  }
  // Measured from start because out may hold earlier lines. A line of 530 bytes would be cut to
  // 508, leaving room for CR LF within 510.
  if (out.size() - start > kMaxLine - 2) out.resize(start + kMaxLine - 2);
  out += "\r\n";
  return kind;
}

std::string MakeStream(uint64_t n, KindCounts& counts, uint64_t seed) {
  Generator g(seed);
  std::string s;
  // An estimate of 96 bytes per line that only saves reallocations; longer text still fits.
  s.reserve(n * 96);
  // Earlier counts are discarded, not added to; n of 0 gives empty text and zero counts.
  counts = {};
  for (uint64_t i = 0; i < n; ++i) ++counts[g.Next(s)];
  return s;
}

}  // namespace cw::traffic
