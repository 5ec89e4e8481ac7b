// Supervision against a real server (ngircd): a server that stops
// answering is noticed by the ping watch, a restarted one is found again
// by AutoReconnect (the OnConnected handler joins again), Disconnect ends
// the retries; and the send bucket keeps a flood within what ngircd's own
// flood limits let through, without the client being dropped.
#include "real_server.h"

#include <signal.h>

#include <chrono>
#include <memory>

namespace cw::test {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(ChatwireSupervisionNgircd, StoppedServerTimesOutRestartedServerIsRejoined) {
  CW_REQUIRE_PEERS("ngircd");
  NgircdOptions options;
  auto server = std::make_unique<Ngircd>(options);
  ASSERT_TRUE(server->Started()) << server->Log();
  options.Port = server->Port();

  OurClient cw(server->Port(), "cwsup");
  cw.Irc.SetPingTimeout(3);
  cw.Irc.SetAutoReconnect(true);
  std::vector<std::string> reasons;
  cw.Irc.OnDisconnected = [&](TObject*, const String& reason) { reasons.push_back(reason); };
  cw.Irc.OnError = [](TObject*, TCustomWinSocket*, TErrorEvent, int& code) { code = 0; };
  int reconnecting = 0;
  cw.Irc.OnReconnecting = [&](TObject*, int, int&) { ++reconnecting; };
  int joinsSent = 0;
  cw.Irc.OnConnected = [&](TObject*, TCustomWinSocket*) {
    ++joinsSent;
    cw.Irc.JoinChannel("#room");
  };
  cw.Irc.Connect();
  ASSERT_GE(cw.WaitFor("OnJoinMsg|cwsup!"), 0);

  // The server stops: nothing more arrives; our PING goes unanswered.
  ASSERT_EQ(kill(server->Pid(), SIGSTOP), 0);
  const auto stopped = Clock::now();
  ASSERT_TRUE(RunUntil([&] { return !reasons.empty(); }, 20000ms));
  EXPECT_EQ(reasons.front(), "ping timeout");
  EXPECT_LE(Since(stopped), 3 + 5.0);

  // The old server goes, a new one listens on the same port: the component
  // comes back by itself, registers and joins again from OnConnected.
  kill(server->Pid(), SIGKILL);
  server.reset();
  server = std::make_unique<Ngircd>(options);
  ASSERT_TRUE(server->Started()) << server->Log();
  const size_t before = cw.Events.Records.size();
  ASSERT_GE(cw.WaitFor("OnJoinMsg|cwsup!", 30000ms, before), 0);
  EXPECT_GE(joinsSent, 2);
  EXPECT_GE(reconnecting, 1);

  // Disconnect ends it for good: no retry while a server is there to take it.
  cw.Irc.Disconnect();
  const int connections = joinsSent;
  const int retries = reconnecting;
  RunFor(3000ms);
  EXPECT_EQ(joinsSent, connections);
  EXPECT_EQ(reconnecting, retries);
  EXPECT_EQ(reasons.back(), "closed by Disconnect");
}

TEST(ChatwireSupervisionNgircd, PacedLinesAllPassTheServersFloodLimits) {
  CW_REQUIRE_PEERS("ngircd", "ii");
  NgircdOptions options;
  options.Penalties = true;
  Ngircd server(options);
  ASSERT_TRUE(server.Started()) << server.Log();
  IiClient ii(server.Port(), "iiwatch");
  ASSERT_TRUE(ii.WaitRegistered()) << ii.Stdout();
  ASSERT_TRUE(ii.Command("/j #flood"));
  ASSERT_TRUE(RunUntil([&] { return ii.Out("#flood").find("iiwatch") != std::string::npos; }, 10000ms)) << ii.Stdout();

  OurClient cw(server.Port(), "cwflood");
  cw.Irc.SetSendBurst(5);
  cw.Irc.SetSendInterval(250);
  int ended = 0;
  cw.Irc.OnDisconnected = [&](TObject*, const String&) { ++ended; };
  cw.Irc.OnConnected = [&](TObject*, TCustomWinSocket*) { cw.Irc.JoinChannel("#flood"); };
  cw.Irc.Connect();
  ASSERT_GE(cw.WaitFor("On366|#flood", 10000ms), 0);
  ASSERT_TRUE(RunUntil([&] { return ii.Out("#flood").find("cwflood") != std::string::npos; }, 10000ms))
      << ii.Out("#flood") << ii.Stdout();

  const int lines = 30;
  for (int i = 0; i < lines; ++i) cw.Irc.SendChannelMsg("#flood", "flood line " + std::to_string(i));
  const std::string last = "flood line " + std::to_string(lines - 1);
  ASSERT_TRUE(RunUntil([&] { return ii.Out("#flood").find(last) != std::string::npos; }, 40000ms)) << ii.Out("#flood");
  const std::string out = ii.Out("#flood");
  for (int i = 0; i < lines; ++i) EXPECT_NE(out.find("flood line " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_EQ(ended, 0);
  cw.Irc.SendRawCommand("PING :alive");
  EXPECT_GE(cw.WaitForRaw(" PONG irc.test :alive\r"), 0);
  EXPECT_EQ(cw.Count("ERROR"), 0);
}

}  // namespace
}  // namespace cw::test
