// TChatwire under load and faults, over real loopback sockets: a flood of a
// million lines, the same text cut at every boundary, hostile lines, and a
// server that resets, closes early, never reads, or is not there at all.
#include <chatwire/chatwire.h>
#include <classes/Application.h>

#include "Loopback.h"
#include "Traffic.h"
#include "loadsupport.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace cw {
namespace {

using namespace std::chrono_literals;
using traffic::Kind;
using traffic::KindCounts;

// A TChatwire connected to a server end that the test holds. Every event
// has a handler; each event is counted by kind and, when Record is set,
// written down with all its values.
class Link {
public:
  Link() {
    irc.SetIrcAddr("127.0.0.1");
    irc.SetIrcPort(std::to_string(listener.Port()));
    irc.SetNickName(traffic::OwnNick);
    irc.SetAltNickName("bench_");
    irc.SetUserName("u");
    irc.SetRealName("load test");
    irc.OnDataAvailable = [this](TObject*, TCustomWinSocket* s) {
      socket = s;
      ++reads;
    };
    irc.OnConnected = [this](TObject*, TCustomWinSocket* s) { socket = s; };
    irc.OnError = [this](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
      errors.push_back({kind, code, events.size()});
      if (clearErrors) code = 0;
    };
    irc.OnPing = [this](TObject*, const String& a, const String& raw) { Event(Kind::Notice, "ping", {a}, raw); };
    irc.OnRawData = [this](TObject*, const String& raw) { Event(Kind::Notice, "raw", {}, raw); };
    irc.OnChannelMsg = [this](TObject*, const String& f, const String& s, const String& c, const String& m,
                              const String& raw) {
      Event(Kind::ChannelMsg, "chan", {f, s, c, m}, raw);
    };
    irc.OnPrivateMsg = [this](TObject*, const String& f, const String& s, const String& p, const String& m,
                              const String& raw) {
      Event(Kind::PrivateMsg, "priv", {f, s, p, m}, raw);
    };
    irc.OnJoinMsg = [this](TObject*, const String& f, const String& s, const String& c, const String& raw) {
      Event(Kind::Join, "join", {f, s, c}, raw);
    };
    irc.OnPartMsg = [this](TObject*, const String& f, const String& s, const String& c, const String& raw) {
      Event(Kind::Part, "part", {f, s, c}, raw);
    };
    irc.OnQuitMsg = [this](TObject*, const String& f, const String& s, const String& q, const String& raw) {
      Event(Kind::Quit, "quit", {f, s, q}, raw);
    };
    irc.OnNickChange = [this](TObject*, const String& f, const String& s, const String& n, const String& raw) {
      Event(Kind::Nick, "nick", {f, s, n}, raw);
    };
    irc.On353 = [this](TObject*, const String& f, const String& c, const String& n, const String& raw) {
      Event(Kind::Numeric, "353", {f, c, n}, raw);
    };
    irc.On366 = [this](TObject*, const String& c, const String& raw) { Event(Kind::Numeric, "366", {c}, raw); };
    irc.On332 = [this](TObject*, const String& c, const String& t, const String& raw) {
      Event(Kind::Numeric, "332", {c, t}, raw);
    };
    irc.On433 = [this](TObject*, const String& n, const String& raw) { Event(Kind::Numeric, "433", {n}, raw); };
    irc.OnUnknownNumeric = [this](TObject*, const String& n, const String& raw) {
      Event(Kind::Numeric, "num", {n}, raw);
    };
  }

  // Connects and takes the server end; false when that fails.
  bool Open() {
    irc.Connect();
    if (!load::Pump([&] { return socket != nullptr; }, test::kWaitBound)) return false;
    server = listener.Accept(test::kWaitBound);
    if (!server.Valid()) return false;
    return !server.ReceiveUntil("USER", test::kWaitBound).empty();
  }

  int Fd() const { return socket ? socket->Handle() : -1; }

  // Sends one chunk and runs the loop until the client has read all of it,
  // so that each chunk is one read of the client.
  bool Deliver(std::string_view chunk) {
    const uint64_t before = reads;
    if (!server.SendAll(chunk)) return false;
    return load::Pump([&] { return reads > before && socket->ReceiveLength() == 0; }, test::kWaitBound, Fd());
  }

  bool DeliverInChunks(std::string_view text, const std::vector<size_t>& sizes) {
    size_t at = 0, i = 0;
    while (at < text.size()) {
      const size_t n = std::min(sizes[i++ % sizes.size()], text.size() - at);
      if (!Deliver(text.substr(at, n))) return false;
      at += n;
    }
    return true;
  }

  traffic::Listener listener;
  traffic::Peer server;
  TChatwire irc{nullptr};
  TCustomWinSocket* socket = nullptr;
  uint64_t reads = 0;
  KindCounts counts;
  bool record = true;
  std::vector<std::string> events;
  struct Error {
    TErrorEvent kind;
    int code;
    size_t eventsBefore;  // events written down before this error
  };
  std::vector<Error> errors;
  bool clearErrors = true;
  std::function<void()> onEvent;

private:
  void Event(Kind k, const char* what, std::initializer_list<std::string> values, const String& raw) {
    ++counts[k];
    if (record) {
      std::string e = what;
      for (const std::string& v : values) e += "|" + v;
      e += "|" + raw;
      events.push_back(std::move(e));
    }
    if (onEvent) onEvent();
  }
};

// ---- a flood through the real socket ----

TEST(ChatwireLoad, FloodOfAMillionLinesReachesItsEventsWithFlatMemory) {
  const uint64_t lines = load::Scaled(1000000);
  KindCounts want;
  const std::string stream = traffic::MakeStream(lines, want);
  Link link;
  link.record = false;
  ASSERT_TRUE(link.Open());
  // The heap after the first tenth is the baseline: by then every buffer
  // and scratch string has grown to its working size.
  size_t baseline = 0, peakAfterBaseline = 0;
  link.onEvent = [&] {
    const uint64_t n = link.counts.Total();
    if (n == lines / 10) baseline = load::LiveHeapBytes();
    if (n > lines / 10 && n % 1000 == 0) peakAfterBaseline = std::max(peakAfterBaseline, load::LiveHeapBytes());
  };
  std::thread sender([&] { link.server.SendChunked(stream, 65536); });
  const bool all = load::Pump([&] { return link.counts.Total() >= lines; }, 300s, link.Fd());
  sender.join();
  ASSERT_TRUE(all) << link.counts.ToString();
  EXPECT_EQ(link.counts, want) << "got  " << link.counts.ToString() << "\nwant " << want.ToString();
  EXPECT_TRUE(link.errors.empty());
  if (baseline > 0) {
    // Reads of up to a socket buffer come and go; nothing may pile up.
    EXPECT_LT(peakAfterBaseline, baseline + (4u << 20)) << "baseline " << baseline;
    EXPECT_LT(load::LiveHeapBytes(), baseline + (256u << 10)) << "baseline " << baseline;
  }
}

// ---- the same text cut at other boundaries ----

// A sample with every kind of line, pings and the odd ones among them.
std::string Sample(uint64_t n) {
  KindCounts c;
  std::string s = traffic::MakeStream(n, c, 3);
  s += "PING :srv.n\r\n:srv.n 433 * bench :in use\r\n\r\n\n\n  \r\n:a!b@c.d PRIVMSG bench :\x01VERSION\x01\r\n";
  s += ":a!b@c.d PRIVMSG #x :no CR at the end\n";
  return s;
}

std::vector<std::string> EventsOf(const std::string& text, const std::vector<size_t>& chunks) {
  Link link;
  if (!link.Open()) return {"could not connect"};
  if (!link.DeliverInChunks(text, chunks)) return {"delivery stalled"};
  return link.events;
}

TEST(ChatwireLoad, EveryBoundaryGivesTheEventsOfTheWholeText) {
  const std::string sample = Sample(12);
  const std::vector<std::string> whole = EventsOf(sample, {sample.size()});
  ASSERT_GE(whole.size(), 12u);
  // Two reads, cut at each position of the text.
  Link link;
  ASSERT_TRUE(link.Open());
  for (size_t cut = 1; cut < sample.size(); ++cut) {
    link.events.clear();
    ASSERT_TRUE(link.DeliverInChunks(sample, {cut, sample.size()}));
    ASSERT_EQ(link.events, whole) << "cut at byte " << cut;
  }
}

TEST(ChatwireLoad, ReadsOfOneTwoThreeBytesAndRandomSizesGiveTheSameEvents) {
  const std::string sample = Sample(60);
  const std::vector<std::string> whole = EventsOf(sample, {sample.size()});
  Link link;
  ASSERT_TRUE(link.Open());
  for (size_t k = 1; k <= 12; ++k) {
    link.events.clear();
    ASSERT_TRUE(link.DeliverInChunks(sample, {k}));
    ASSERT_EQ(link.events, whole) << k << " bytes per read";
  }
  std::mt19937 rng(20261222);
  for (int run = 0; run < 20; ++run) {
    std::vector<size_t> sizes(64);
    for (size_t& s : sizes) s = 1 + rng() % 700;
    link.events.clear();
    ASSERT_TRUE(link.DeliverInChunks(sample, sizes));
    ASSERT_EQ(link.events, whole) << "random run " << run;
  }
}

// ---- hostile lines ----

TEST(ChatwireLoad, OneMebibyteWithoutLineFeedIsCutIntoBoundedLines) {
  Link link;
  ASSERT_TRUE(link.Open());
  ASSERT_TRUE(link.Deliver("warm up\r\n"));
  link.record = false;  // 1 MiB of recorded events would hide what the component holds
  link.counts = {};
  size_t longest = 0;
  link.irc.OnRawData = [&](TObject*, const String& raw) {
    ++link.counts[Kind::Notice];
    longest = std::max(longest, raw.size());
    EXPECT_EQ(raw.find_first_not_of('x'), String::npos);
  };
  const std::string run(1u << 20, 'x');
  const size_t before = load::LiveHeapBytes();
  for (size_t at = 0; at < run.size(); at += 65536) ASSERT_TRUE(link.Deliver(std::string_view(run).substr(at, 65536)));
  // What is held back waiting for an LF never exceeds the line limit.
  if (before > 0) {
    EXPECT_LT(load::LiveHeapBytes(), before + 2 * ChatwireMaxLine + (64u << 10));
  }
  EXPECT_EQ(link.counts[Kind::Notice], run.size() / ChatwireMaxLine - 1);
  ASSERT_TRUE(link.Deliver("\n"));
  EXPECT_EQ(link.counts[Kind::Notice], run.size() / ChatwireMaxLine);
  EXPECT_EQ(longest, ChatwireMaxLine);
}

TEST(ChatwireLoad, HostileLinesAreHandledAsTheRulesSay) {
  const std::string nul("\0\xff\0", 3);
  const std::string longText(20000 - 23, 'y');
  const std::string longLine = ":a!b@c.d PRIVMSG #x :" + longText + "\r\n";  // 20 000 bytes with CR LF
  std::string words;
  for (int i = 0; i < 10000; ++i) words += i ? " w" : "w";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"NUL and 0xFF bytes", ":a!b@c.d PRIVMSG #x :" + nul + "\r\n",
       {"chan|a!b@c.d|a|#x|" + nul + "\r|:a!b@c.d PRIVMSG #x :" + nul + "\r"}},
      {"NUL bytes in a prefix", std::string(":a\0!b@c.d JOIN :#x\r\n", 20),
       {"join|" + std::string("a\0!b@c.d|a\0|#x\r|:a\0!b@c.d JOIN :#x\r", 35)}},
      {"only spaces", "     \r\n      \n", {"raw|     \r", "raw|      "}},
      {"only CR", "\r\r\r\n\r\n", {"raw|\r\r\r", "raw|\r"}},
      {"a 20 000 byte line: cut at the line limit",
       longLine,
       {"chan|a!b@c.d|a|#x|" + longText.substr(0, ChatwireMaxLine - 21) + "|" + longLine.substr(0, ChatwireMaxLine),
        "raw|" + longLine.substr(ChatwireMaxLine, longLine.size() - ChatwireMaxLine - 1)}},
      {"10 000 words on a line", words + "\r\n",
       {"raw|" + words.substr(0, ChatwireMaxLine), "raw|" + words.substr(ChatwireMaxLine) + "\r"}},
  };
  // clang-format on
  Link link;
  ASSERT_TRUE(link.Open());
  for (const Case& c : cases) {
    link.events.clear();
    ASSERT_TRUE(link.Deliver(c.text)) << c.name;
    EXPECT_EQ(link.events, c.want) << c.name;
  }
  // Still in step afterwards.
  link.events.clear();
  ASSERT_TRUE(link.Deliver(":srv.n 001 bench :hi\r\n"));
  EXPECT_EQ(link.events, std::vector<std::string>{"num|001|:srv.n 001 bench :hi\r"});
}

// ---- faults of the server ----

TEST(ChatwireFaults, ServerClosingAfterAPartialLineDeliversThePartAsALastLine) {
  Link link;
  ASSERT_TRUE(link.Open());
  ASSERT_TRUE(link.Deliver(":srv.n 001 bench :hi\r\n:srv.n 002 bench :half a li"));
  EXPECT_EQ(link.events.size(), 1u);
  link.server.Close();
  ASSERT_TRUE(load::Pump([&] { return link.events.size() == 2; }, test::kWaitBound));
  EXPECT_EQ(link.events[1], "num|002|:srv.n 002 bench :half a li");
  EXPECT_TRUE(link.errors.empty());
}

TEST(ChatwireFaults, ServerResettingMidLineReachesOnError) {
  for (const bool clear : {true, false}) {
    Link link;
    link.clearErrors = clear;
    std::vector<std::string> loopErrors;
    Application->OnException = [&](TObject*, const std::exception& e) { loopErrors.push_back(e.what()); };
    ASSERT_TRUE(link.Open());
    ASSERT_TRUE(link.Deliver(":srv.n 001 bench :hi\r\n:srv.n 002 bench :half"));
    link.server.Reset();
    ASSERT_TRUE(load::Pump([&] { return !link.errors.empty(); }, test::kWaitBound));
    Application->ProcessMessages();
    Application->OnException = nullptr;
    EXPECT_EQ(link.events,
              (std::vector<std::string>{"num|001|:srv.n 001 bench :hi\r", "num|002|:srv.n 002 bench :half"}));
    // The held part is the last line of the connection, before OnError.
    EXPECT_EQ(link.errors.front().eventsBefore, 2u);
    EXPECT_EQ(link.errors.front().kind, eeReceive);
    EXPECT_EQ(link.errors.front().code, ECONNRESET);
    EXPECT_FALSE(link.socket->Connected());
    if (clear) {
      EXPECT_TRUE(loopErrors.empty());
    } else {
      ASSERT_EQ(loopErrors.size(), 1u);
      EXPECT_EQ(loopErrors[0], "Asynchronous socket error " + std::to_string(ECONNRESET));
    }
  }
}

TEST(ChatwireFaults, ServerThatNeverReadsEndsInTheSendFailurePath) {
  for (const bool clear : {true, false}) {
    Link link;
    link.clearErrors = clear;
    ASSERT_TRUE(link.Open());
    ASSERT_TRUE(link.Deliver(":srv.n 002 bench :half a li"));
    link.server.ShrinkReceiveBuffer();
    const std::string line(60000, 'z');
    std::string raised;
    size_t peakQueued = 0;
    // The kernel's buffers fill first, then the socket's own queue up to its
    // limit; the send that would pass the limit fails.
    for (int i = 0; i < 1000 && link.errors.empty(); ++i) {
      try {
        link.irc.SendRawCommand(line);
      } catch (const ESocketError& e) {
        raised = e.what();
      }
      peakQueued = std::max(peakQueued, link.socket->PendingSend());
      Application->ProcessMessages();
    }
    ASSERT_EQ(link.errors.size(), 1u);
    EXPECT_EQ(link.errors[0].kind, eeSend);
    EXPECT_EQ(link.events, std::vector<std::string>{"num|002|:srv.n 002 bench :half a li"});
    // A held partial line is the connection's last line, before OnError.
    EXPECT_EQ(link.errors[0].eventsBefore, 1u);
    EXPECT_LE(peakQueued, SendQueueLimit);
    EXPECT_FALSE(link.socket->Connected());
    if (clear) {
      EXPECT_EQ(raised, "");
    } else {
      EXPECT_NE(raised.find("on API 'send'"), std::string::npos) << raised;
    }
    // Commands on the closed connection send nothing and raise nothing.
    EXPECT_NO_THROW(link.irc.SendRawCommand("PING :x"));
  }
}

TEST(ChatwireFaults, RefusedConnectReachesOnErrorOrTheLoop) {
  for (const bool handler : {true, false}) {
    TChatwire irc(nullptr);
    irc.SetIrcAddr("127.0.0.1");
    irc.SetIrcPort(std::to_string(test::FreePort()));
    std::vector<int> codes;
    std::vector<std::string> loopErrors;
    bool connected = false;
    if (handler)
      irc.OnError = [&](TObject* sender, TCustomWinSocket*, TErrorEvent kind, int& code) {
        EXPECT_EQ(sender, &irc);
        EXPECT_EQ(kind, eeConnect);
        codes.push_back(code);
        code = 0;
      };
    irc.OnConnected = [&](TObject*, TCustomWinSocket*) { connected = true; };
    Application->OnException = [&](TObject*, const std::exception& e) { loopErrors.push_back(e.what()); };
    irc.Connect();
    ASSERT_TRUE(load::Pump([&] { return !codes.empty() || !loopErrors.empty(); }, test::kWaitBound));
    Application->ProcessMessages();
    Application->OnException = nullptr;
    EXPECT_FALSE(connected);
    if (handler) {
      EXPECT_EQ(codes, std::vector<int>{ECONNREFUSED});
      EXPECT_TRUE(loopErrors.empty());
    } else {
      EXPECT_EQ(loopErrors, std::vector<std::string>{"Asynchronous socket error " + std::to_string(ECONNREFUSED)});
    }
  }
}

TEST(ChatwireFaults, FailedLookupReachesTheLoopWithoutOnError) {
  // A label longer than 63 bytes is refused by the resolver itself, so the
  // lookup fails at once without asking any name server.
  TChatwire irc(nullptr);
  irc.SetIrcAddr(std::string(64, 'a') + ".invalid");
  irc.SetIrcPort("6667");
  bool onError = false;
  std::vector<std::string> loopErrors;
  irc.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent, int&) { onError = true; };
  Application->OnException = [&](TObject*, const std::exception& e) { loopErrors.push_back(e.what()); };
  irc.Connect();
  ASSERT_TRUE(load::Pump([&] { return !loopErrors.empty(); }, test::kWaitBound));
  Application->OnException = nullptr;
  EXPECT_FALSE(onError);
  EXPECT_NE(loopErrors[0].find("on API 'ASync Lookup'"), std::string::npos) << loopErrors[0];
}

}  // namespace
}  // namespace cw
