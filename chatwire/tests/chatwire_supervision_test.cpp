// Supervision and flood control against a scripted loopback server: the
// report of every end of a connection, the ping watch, reconnecting with
// backoff, the send bucket, and the limit on automatic replies.
#include "irc_fixture.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace cw::test {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// A connected client whose OnDisconnected and OnError land in the event
// record, in order with the other events; errors are handled (code 0).
struct Supervised : ConnectedClient {
  Supervised() {
    Irc.OnDisconnected = [this](TObject* s, const String& reason) {
      EXPECT_EQ(s, &Irc);
      Events.Records.push_back({"OnDisconnected|" + reason, ""});
    };
    Irc.OnError = [this](TObject*, TCustomWinSocket*, TErrorEvent e, int& code) {
      Events.Records.push_back({"OnError|" + std::to_string(e), ""});
      code = 0;
    };
  }
  int Count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(Events.Records.begin(), Events.Records.end(),
                                          [&](const auto& r) { return r.Text.rfind(prefix, 0) == 0; }));
  }
  bool WaitEvent(const std::string& prefix, std::chrono::milliseconds timeout = 5000ms) {
    return RunUntil([&] { return Count(prefix) > 0; }, timeout);
  }
};

TEST(ChatwireSupervision, DefaultsLeaveEverythingOff) {
  TChatwire irc(nullptr);
  EXPECT_EQ(irc.PingTimeout(), 0);
  EXPECT_FALSE(irc.AutoReconnect());
  EXPECT_EQ(irc.ReconnectDelayMax(), 60);
  EXPECT_EQ(irc.SendBurst(), 0);
  EXPECT_EQ(irc.SendInterval(), 2000);
  EXPECT_EQ(irc.QueuedLines(), 0);
  EXPECT_FALSE(irc.OnDisconnected);
  EXPECT_FALSE(irc.OnReconnecting);
}

// Whatever ends the connection, OnDisconnected comes once, after the line
// whose LF never came, with the reason in words.
TEST(ChatwireSupervision, EveryEndIsReportedOnceAfterTheHeldLine) {
  const struct {
    const char* name;
    std::function<void(Supervised&)> end;
    std::vector<std::string> events;  // after "OnRawData" of the held line
  } cases[] = {
      {"server closes", [](Supervised& c) { c.Server.CloseClient(); }, {"OnDisconnected|closed by the server"}},
      {"Disconnect", [](Supervised& c) { c.Irc.Disconnect(); }, {"OnDisconnected|closed by Disconnect"}},
      {"Connect again", [](Supervised& c) { c.Irc.Connect(); }, {"OnDisconnected|closed by Connect"}},
      {"server resets",
       [](Supervised& c) { c.Server.ResetClient(); },
       {"OnError|2", "OnDisconnected|receive error: Connection reset by peer (104)"}},
  };
  for (const auto& tc : cases) {
    Supervised c;
    ASSERT_TRUE(c.Open()) << tc.name;
    const int reads = c.Events.DataAvailable;
    c.Server.Send("held");  // no LF: held until the end
    ASSERT_TRUE(RunUntil([&] { return c.Events.DataAvailable > reads; })) << tc.name;
    c.Events.Clear();
    tc.end(c);
    ASSERT_TRUE(c.WaitEvent("OnDisconnected")) << tc.name;
    RunFor(200ms);  // a second report would show by now
    std::vector<std::string> expected{"OnRawData"};
    expected.insert(expected.end(), tc.events.begin(), tc.events.end());
    EXPECT_EQ(c.Events.Texts(), expected) << tc.name;
    EXPECT_EQ(c.Events.Records.front().RawData, "held") << tc.name;
  }
}

TEST(ChatwireSupervision, ASilentServerGetsOurPingAtHalfTimeAndIsDroppedAtTheTimeout) {
  Supervised c;
  c.Irc.SetPingTimeout(2);
  const auto start = Clock::now();
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.Server.WaitFor("PING :TChatwire\r\n", 10000ms));
  EXPECT_GE(Since(start), 0.95);
  ASSERT_TRUE(c.WaitEvent("OnDisconnected", 10000ms));
  const double took = Since(start);
  EXPECT_GE(took, 1.95);
  EXPECT_LE(took, 2 + 5.0);
  EXPECT_EQ(c.Events.Texts(), std::vector<std::string>{"OnDisconnected|ping timeout"});
  EXPECT_TRUE(c.Server.WaitForEof());
  EXPECT_EQ(CountOf(c.Server.Received(), "PING :TChatwire\r\n"), 1);
}

TEST(ChatwireSupervision, AServerThatAnswersKeepsTheConnection) {
  Supervised c;
  c.Irc.SetPingTimeout(2);
  ASSERT_TRUE(c.Open());
  // Answers each of our pings; 4 s are two timeouts' worth.
  int answered = 0;
  RunUntil(
      [&] {
        if (c.Server.Received().find("PING :TChatwire\r\n") != std::string::npos) {
          c.Server.Take();
          c.Server.Send(":srv PONG srv :TChatwire\r\n");
          ++answered;
        }
        return false;
      },
      4000ms);
  EXPECT_GE(answered, 2);
  EXPECT_EQ(c.Count("OnDisconnected"), 0);
  EXPECT_FALSE(c.Server.Eof());
}

// The server drops each new connection at once: the waits proposed to
// OnReconnecting double per attempt within their jitter, up to the
// maximum; a welcome (001) starts them afresh; Disconnect and a delay of 0
// stop the retries.
TEST(ChatwireSupervision, ReconnectsWithBackoffUntilStopped) {
  Supervised c;
  c.Irc.SetAutoReconnect(true);
  c.Irc.SetReconnectDelayMax(3);
  std::vector<std::pair<int, int>> proposed;  // attempt, DelayMs
  c.Irc.OnReconnecting = [&](TObject* s, int attempt, int& delay) {
    EXPECT_EQ(s, &c.Irc);
    proposed.emplace_back(attempt, delay);
    delay = 20;
  };
  int connected = 0;
  c.Irc.OnConnected = [&](TObject*, TCustomWinSocket*) { ++connected; };
  ASSERT_TRUE(c.Open());
  for (int i = 0; i < 4; ++i) {
    c.Server.CloseClient();
    ASSERT_TRUE(c.Server.Accept()) << "attempt " << i + 1;
    ASSERT_TRUE(c.Server.WaitFor("USER ")) << "attempt " << i + 1;
  }
  ASSERT_EQ(proposed.size(), 4u);
  const int low[] = {500, 1000, 1500, 1500}, high[] = {1000, 2000, 3000, 3000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(proposed[i].first, i + 1);
    EXPECT_GE(proposed[i].second, low[i]) << "attempt " << i + 1;
    EXPECT_LE(proposed[i].second, high[i]) << "attempt " << i + 1;
  }
  EXPECT_EQ(connected, 5);
  EXPECT_EQ(c.Count("OnDisconnected|closed by the server"), 4);

  // Registered: the next end starts with attempt 1 again.
  c.Server.Send(":srv 001 ann :Welcome\r\n");
  ASSERT_TRUE(c.Sync()) << c.Server.Received();
  c.Server.CloseClient();
  ASSERT_TRUE(c.Server.Accept());
  EXPECT_EQ(proposed.back().first, 1);

  // Disconnect while waiting for the next attempt: none follows.
  c.Irc.OnReconnecting = [&](TObject*, int attempt, int& delay) {
    proposed.emplace_back(attempt, delay);
    delay = 300;
  };
  c.Server.CloseClient();
  ASSERT_TRUE(RunUntil([&] { return proposed.size() == 6; }));
  c.Irc.Disconnect();
  RunFor(1000ms);
  EXPECT_FALSE(c.Server.Pending());

  // A delay of 0 from the handler stops retrying as well.
  c.Irc.OnReconnecting = [&](TObject*, int, int& delay) { delay = 0; };
  c.Irc.Connect();
  ASSERT_TRUE(c.Server.Accept());
  c.Server.CloseClient();
  ASSERT_TRUE(RunUntil([&] { return c.Count("OnDisconnected") == 7; }));
  RunFor(500ms);
  EXPECT_FALSE(c.Server.Pending());
}

TEST(ChatwireSupervision, AFailedConnectIsRetriedToo) {
  int port = FreePort();  // nothing listens there
  TChatwire irc(nullptr);
  irc.SetIrcAddr("127.0.0.1");
  irc.SetIrcPort(std::to_string(port));
  irc.SetAutoReconnect(true);
  int errors = 0;
  std::vector<int> attempts;
  irc.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent e, int& code) {
    EXPECT_EQ(e, eeConnect);
    ++errors;
    code = 0;
  };
  irc.OnReconnecting = [&](TObject*, int attempt, int& delay) {
    attempts.push_back(attempt);
    delay = attempt < 3 ? 10 : 0;
  };
  irc.Connect();
  ASSERT_TRUE(RunUntil([&] { return attempts.size() == 3; }));
  RunFor(300ms);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(errors, 3);
}

// 300 lines against a bucket of 5 and 10 ms: 5 at once, then one per
// interval; never more by any moment than the bucket allows, and all of
// them well within five times the time it needs.
TEST(ChatwireSupervision, TheSendBucketPacesLinesAndPongAndQuitDoNotWait) {
  const struct { int lines, burst, interval; } cases[] = {{300, 5, 10}, {12, 5, 500}};
  for (const auto& tc : cases) {
    Supervised c;
    c.Irc.SetSendBurst(tc.burst);
    c.Irc.SetSendInterval(tc.interval);
    ASSERT_TRUE(c.Open());
    RunFor(std::chrono::milliseconds(tc.interval * tc.burst));  // the registration's tokens come back
    const auto start = Clock::now();
    for (int i = 0; i < tc.lines; ++i) c.Irc.SendChannelMsg("#r", "line " + std::to_string(i));
    EXPECT_EQ(c.Irc.QueuedLines(), tc.lines - tc.burst);
    // A PING from the server is answered at once, ahead of the queue.
    c.Server.Send("PING :now\r\n");
    std::vector<double> arrivals;  // seconds after start, per PRIVMSG
    bool pongAhead = false;
    size_t seen = 0;
    const double need = (tc.lines - tc.burst) * tc.interval / 1000.0;
    RunUntil(
        [&] {
          const std::string& r = c.Server.Received();
          for (size_t p; (p = r.find("\r\n", seen)) != std::string::npos; seen = p + 2) {
            const std::string line = r.substr(seen, p - seen);
            if (line == "PONG now") pongAhead = static_cast<int>(arrivals.size()) < tc.lines;
            if (line.rfind("PRIVMSG ", 0) == 0) arrivals.push_back(Since(start));
          }
          return static_cast<int>(arrivals.size()) == tc.lines;
        },
        std::chrono::milliseconds(static_cast<int>(5000 * need) + 5000));
    ASSERT_EQ(static_cast<int>(arrivals.size()), tc.lines) << tc.lines;
    EXPECT_TRUE(pongAhead) << tc.lines;
    EXPECT_LE(arrivals.back(), 5 * need + 1) << tc.lines;
    // By any moment t no more have arrived than burst + t / interval.
    for (size_t i = 0; i < arrivals.size(); ++i)
      EXPECT_LE(static_cast<double>(i + 1), tc.burst + arrivals[i] * 1000.0 / tc.interval + 1)
          << tc.lines << " lines: line " << i << " at " << arrivals[i];
    EXPECT_EQ(c.Irc.QueuedLines(), 0);
  }

  // Disconnect sends QUIT at once and drops what waits.
  Supervised c;
  c.Irc.SetSendBurst(2);
  c.Irc.SetSendInterval(500);
  ASSERT_TRUE(c.Open());
  for (int i = 0; i < 20; ++i) c.Irc.SendChannelMsg("#r", "queued");
  EXPECT_GT(c.Irc.QueuedLines(), 15);
  c.Irc.Disconnect();
  EXPECT_EQ(c.Irc.QueuedLines(), 0);
  ASSERT_TRUE(c.Server.WaitForEof());
  RunFor(600ms);
  const std::string got = c.Server.Received();
  EXPECT_LE(CountOf(got, "PRIVMSG"), 2);
  EXPECT_NE(got.find("QUIT :"), std::string::npos);
}

// 1,000 CTCP VERSION requests in a second, with a PING after each: every
// PING is answered, at most five requests per two seconds are.
TEST(ChatwireSupervision, AutomaticRepliesAreLimitedAndPongsNever) {
  Supervised c;
  ASSERT_TRUE(c.Open());
  int raw = 0;
  c.Irc.OnRawData = [&](TObject*, const String&) { ++raw; };
  const std::string request = ":eve!e@h.net PRIVMSG ann :\x01VERSION\x01\r\nPING :p\r\n";
  const auto start = Clock::now();
  for (int batch = 0; batch < 20; ++batch) {
    std::string b;
    for (int i = 0; i < 50; ++i) b += request;
    c.Server.Send(b);
    RunFor(40ms);
  }
  ASSERT_TRUE(c.Sync());
  const bool withinWindow = Since(start) < 2.0;
  const std::string got = c.SentBeforeSync();
  EXPECT_EQ(raw, 1000);
  EXPECT_EQ(CountOf(got, "PONG p\r\n"), 1000);
  const int replies = CountOf(got, "NOTICE eve :\x01VERSION ");
  EXPECT_GE(replies, 5);
  if (withinWindow) {
    EXPECT_EQ(replies, 5);
  }
  EXPECT_LE(replies, 5 * (1 + static_cast<int>(Since(start) / 2.0)));
  // The limit is a window: later requests are answered again.
  RunFor(2100ms);
  ASSERT_TRUE(c.Feed(":eve!e@h.net PRIVMSG ann :\x01VERSION\x01\r\n"));
  EXPECT_EQ(CountOf(c.SentBeforeSync(), "NOTICE eve :\x01VERSION "), 1);
}

}  // namespace
}  // namespace cw::test
