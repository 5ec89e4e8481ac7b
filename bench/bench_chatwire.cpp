// The client's receive path: a 64 KiB block of mixed server traffic through
// the step after each socket read (lines, words, pings, parser, events),
// the same block through a real loopback socket, and ParseLine on its own
// for each kind of line. A handler is assigned to every event, as an
// application that wants every line must do.
#include <classes/Application.h>
#include <classes/Classes.h>
#include <classes/TypInfo.h>
#include <sockets/ScktComp.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <chatwire/chatwire.h>

namespace cw {
// The component's declared test hook: the read step and the parser, driven
// without a socket.
struct ChatwireProbe {
  static void Feed(TChatwire& irc, std::string_view text) { irc.FeedText(text); }
  // Takes the line and splits its words once.
  static void SetLine(TChatwire& irc, const char* line) {
    irc.FLine = line;
    irc.SplitWords(irc.FLine);
  }
  static void Parse(TChatwire& irc) { irc.ParseLine(*irc.FWordList, irc.FLine); }
};
}  // namespace cw

#include "Loopback.h"
#include "Traffic.h"

namespace {

using namespace cw;
using namespace std::chrono_literals;

struct Counter {
  uint64_t events = 0;
  uint64_t bytes = 0;
  void operator()(const String& raw) {
    ++events;
    bytes += raw.size();
  }
};

// Every event counts into c.
void AssignAll(TChatwire& irc, Counter& c) {
  irc.OnDataAvailable = [](TObject*, TCustomWinSocket*) {};
  irc.OnPing = [&c](TObject*, const String&, const String& raw) { c(raw); };
  irc.OnRawData = [&c](TObject*, const String& raw) { c(raw); };
  irc.OnChannelMsg = [&c](TObject*, const String&, const String&, const String&, const String&, const String& raw) {
    c(raw);
  };
  irc.OnPrivateMsg = [&c](TObject*, const String&, const String&, const String&, const String&, const String& raw) {
    c(raw);
  };
  auto four = [&c](TObject*, const String&, const String&, const String&, const String& raw) { c(raw); };
  irc.OnJoinMsg = four;
  irc.OnPartMsg = four;
  irc.OnQuitMsg = four;
  irc.OnNickChange = four;
  irc.On353 = four;
  irc.On332 = [&c](TObject*, const String&, const String&, const String& raw) { c(raw); };
  irc.On366 = [&c](TObject*, const String&, const String& raw) { c(raw); };
  irc.On433 = [&c](TObject*, const String&, const String& raw) { c(raw); };
  irc.OnUnknownNumeric = [&c](TObject*, const String&, const String& raw) { c(raw); };
  // The events of pmRfc (OnRegistered is left out: it comes on top of the
  // 001's OnUnknownNumeric).
  irc.OnNotice = [&c](TObject*, const String&, const String&, const String&, const String&, const String& raw) {
    c(raw);
  };
  irc.OnTopic = irc.OnNotice;
  irc.OnKick = [&c](TObject*, const String&, const String&, const String&, const String&, const String&,
                    const String& raw) { c(raw); };
  irc.OnCtcp = irc.OnKick;
  irc.OnMode = [&c](TObject*, const String&, const String&, const String&, const String& raw) { c(raw); };
}

// Whole lines of the traffic stream, about 64 KiB of them.
std::string MixedBlock(uint64_t& lines) {
  traffic::Generator g(7);
  std::string block;
  lines = 0;
  std::string line;
  for (;;) {
    line.clear();
    g.Next(line);
    if (block.size() + line.size() > 65536) break;
    block += line;
    ++lines;
  }
  return block;
}

void SetRates(benchmark::State& state, uint64_t linesPerIteration, size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(linesPerIteration), benchmark::Counter::kIsIterationInvariantRate);
}

// Feeds block (lines lines) to a TChatwire that reads by mode, again and
// again, and checks that every line raised its event.
void ReceiveBlock(benchmark::State& state, const std::string& block, uint64_t lines, TParseMode mode) {
  TChatwire irc(nullptr);
  irc.SetParseMode(mode);
  Counter c;
  AssignAll(irc, c);
  for (auto _ : state) ChatwireProbe::Feed(irc, block);
  if (c.events != lines * state.iterations()) state.SkipWithError("an event is missing");
  SetRates(state, lines, block.size());
}

void BM_ReceiveBlock(benchmark::State& state) {
  uint64_t lines = 0;
  const std::string block = MixedBlock(lines);
  ReceiveBlock(state, block, lines, pmClassic);
}
BENCHMARK(BM_ReceiveBlock);

// The same block read by the RFC rules, and with a tag block in front of
// every line (as a server with server-time and message ids sends it).
void BM_ReceiveBlockRfc(benchmark::State& state) {
  uint64_t lines = 0;
  const std::string block = MixedBlock(lines);
  ReceiveBlock(state, block, lines, pmRfc);
}
BENCHMARK(BM_ReceiveBlockRfc);

void BM_ReceiveBlockTagged(benchmark::State& state) {
  uint64_t lines = 0;
  const std::string plain = MixedBlock(lines);
  std::string block;
  for (size_t at = 0; at < plain.size();) {
    const size_t lf = plain.find('\n', at);
    block += "@time=2026-12-22T08:00:00.000Z;msgid=Zm9vYmFy ";
    block.append(plain, at, lf - at + 1);
    at = lf + 1;
  }
  ReceiveBlock(state, block, lines, pmClassic);
}
BENCHMARK(BM_ReceiveBlockTagged);

// The same block through the kernel: one write on the server end, then the
// loop runs until the client has read and handled all of it.
void BM_ReceiveBlockLoopback(benchmark::State& state) {
  uint64_t lines = 0;
  const std::string block = MixedBlock(lines);
  traffic::Listener listener;
  TChatwire irc(nullptr);
  Counter c;
  AssignAll(irc, c);
  bool connected = false;
  irc.OnConnected = [&](TObject*, TCustomWinSocket*) { connected = true; };
  irc.SetIrcAddr("127.0.0.1");
  irc.SetIrcPort(std::to_string(listener.Port()));
  irc.SetNickName("bench");
  irc.Connect();
  while (!connected) Application->HandleMessage();
  traffic::Peer server = listener.Accept();
  server.ReceiveUntil("\n", 2000ms);
  for (auto _ : state) {
    const uint64_t want = c.events + lines;
    server.SendAll(block);
    while (c.events < want) Application->HandleMessage();
  }
  SetRates(state, lines, block.size());
}
BENCHMARK(BM_ReceiveBlockLoopback);

// One line of a kind, parsed again and again (its words split once).
void ParseOne(benchmark::State& state, const char* line) {
  TChatwire irc(nullptr);
  irc.SetNickName("ann");
  irc.SetAltNickName("bob");
  Counter c;
  AssignAll(irc, c);
  ChatwireProbe::SetLine(irc, line);
  for (auto _ : state) ChatwireProbe::Parse(irc);
  if (c.events != static_cast<uint64_t>(state.iterations())) state.SkipWithError("no event");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

#define P ":ann_12!~u4711@host-12.example.net"
BENCHMARK_CAPTURE(ParseOne, ChannelMsg, P " PRIVMSG #chan7 :so what do you think of the new release\r");
BENCHMARK_CAPTURE(ParseOne, PrivateMsg, P " PRIVMSG bench :hi there, got a minute?\r");
BENCHMARK_CAPTURE(ParseOne, Join, P " JOIN :#chan7\r");
BENCHMARK_CAPTURE(ParseOne, Part, P " PART #chan7 :later\r");
BENCHMARK_CAPTURE(ParseOne, Quit, P " QUIT :Quit: night all\r");
BENCHMARK_CAPTURE(ParseOne, Nick, P " NICK :ann_12_away\r");
BENCHMARK_CAPTURE(ParseOne, Notice, P " NOTICE #chan7 :the build is green\r");
BENCHMARK_CAPTURE(ParseOne, Numeric001, ":irc.example.net 001 bench :Welcome to the Example IRC Network\r");
BENCHMARK_CAPTURE(ParseOne, Numeric332, ":irc.example.net 332 bench #chan7 :release on friday, freeze now\r");
BENCHMARK_CAPTURE(ParseOne, Numeric366, ":irc.example.net 366 bench #chan7 :End of /NAMES list.\r");
BENCHMARK_CAPTURE(ParseOne, Numeric433, ":irc.example.net 433 * ann :Nickname is already in use\r");
#undef P

// A 353 as long as the protocol allows: 50 names on one line.
std::string LongNames() {
  std::string s = ":irc.example.net 353 bench = #chan7 :";
  for (int i = 0; i < 50; ++i) s += (i ? " @nick_" : "@nick_") + std::to_string(i * 37);
  return s + "\r";
}
void BM_ParseLine353(benchmark::State& state) {
  static const std::string line = LongNames();
  ParseOne(state, line.c_str());
}
BENCHMARK(BM_ParseLine353);

}  // namespace

BENCHMARK_MAIN();
