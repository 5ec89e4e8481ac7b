// A deterministic stream of realistic IRC server traffic, with the number of
// lines of each kind it holds, and a small loopback server that sends it.
// Shared by the throughput benchmark and the load tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cw::traffic {

// What a line is, as a client that reports every event would classify it.
enum class Kind : uint8_t { ChannelMsg, PrivateMsg, Join, Part, Quit, Nick, Numeric, Notice };
constexpr size_t KindCount = 8;
const char* KindName(Kind k) noexcept;

struct KindCounts {
  std::array<uint64_t, KindCount> N{};

  uint64_t& operator[](Kind k) noexcept { return N[static_cast<size_t>(k)]; }
  uint64_t operator[](Kind k) const noexcept { return N[static_cast<size_t>(k)]; }
  uint64_t Total() const noexcept;
  bool operator==(const KindCounts&) const = default;
  KindCounts& operator+=(const KindCounts& o) noexcept;
  KindCounts Times(uint64_t k) const noexcept;
  // "ChannelMsg=600123 PrivateMsg=..." (the same order as Kind).
  std::string ToString() const;
  // Reads what ToString wrote; false on malformed text.
  static bool Parse(std::string_view text, KindCounts& out);
};

// The nickname the traffic's private messages are addressed to.
inline constexpr const char* OwnNick = "bench";

// Makes lines in fixed proportions: about 60 % channel PRIVMSG, 10 %
// private PRIVMSG, 8 % JOIN, 6 % PART, 4 % QUIT, 2 % NICK, 8 % numerics
// (long 353 name lists among them), 2 % NOTICE. Every user prefix has the
// form nick!user@host.domain; every line ends in CR LF and is at most 510
// bytes long (the protocol's limit, which peer libraries rely on). The same
// seed always gives the same lines.
class Generator {
public:
  explicit Generator(uint64_t seed = 1);

  // Appends the next line (with CR LF) to out and returns its kind. The
  // first line is always the welcome numeric 001.
  Kind Next(std::string& out);

private:
  uint64_t Rand() noexcept;
  uint32_t Below(uint32_t n) noexcept { return static_cast<uint32_t>(Rand() % n); }
  void Prefix(std::string& out, uint32_t user);
  void Words(std::string& out, uint32_t min, uint32_t max);
  void Channel(std::string& out);
  void Numeric(std::string& out);

  uint64_t FState;
  uint64_t FLine = 0;
};

// n lines from a generator with the given seed, and their counts.
std::string MakeStream(uint64_t n, KindCounts& counts, uint64_t seed = 1);

}  // namespace cw::traffic
