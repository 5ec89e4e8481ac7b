// Keeping the connection up: with the server's ping interval short, the
// automatic PONG keeps one component connected across several pings while
// a component that does not answer is dropped.
#include "real_server.h"

namespace cw::test {
namespace {

TEST(ChatwirePing, AutomaticPongKeepsTheConnectionUp) {
  CW_REQUIRE_PEERS("ngircd");
  NgircdOptions options;
  options.PingTimeout = 5;  // the server's lowest: a PING about 6 s after the last activity
  Ngircd server(options);
  ASSERT_TRUE(server.Started()) << server.Log();

  OurClient answering(server.Port(), "cwauto");
  OurClient silent(server.Port(), "cwsilent");
  silent.Irc.SetPingReply(Manual);
  silent.Events.AttachAll();
  silent.Irc.OnPing = [&](TObject*, const String& reply, const String&) {
    EXPECT_EQ(reply, "none");
    silent.Events.Records.push_back({"OnPing|none", ""});
  };
  for (OurClient* c : {&answering, &silent}) {
    c->Irc.Connect();
    ASSERT_GE(c->WaitForRaw(" 376 "), 0);  // registered: end of the message of the day
  }
  const auto pings = [&] {
    int n = 0;
    for (const auto& r : answering.Events.Records)
      if (r.Text == "OnPing|PING? PONG!") ++n;
    return n;
  };
  // Three pings come about 18 s after registration; the bound allows five
  // times that, since the server's timers run late on a loaded machine.
  ASSERT_TRUE(RunUntil([&] { return pings() >= 3; }, 90s)) << "pings answered: " << pings();
  EXPECT_EQ(answering.Count("ERROR"), 0);
  // Still connected: the server answers.
  answering.Irc.SendRawCommand("PING :alive");
  EXPECT_GE(answering.WaitForRaw(" PONG irc.test :alive\r"), 0);

  // The silent one heard the ping, sent nothing, and was dropped.
  EXPECT_GE(silent.WaitFor("OnPing|none"), 0);
  EXPECT_GE(silent.WaitForRaw("ERROR :"), 0);
}

}  // namespace
}  // namespace cw::test
