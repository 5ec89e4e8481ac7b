// The component over IPv6: registering with a scripted server on ::1, and
// with ngircd listening on ::1 (register, join, a channel message between
// two components).
#include "real_server.h"

namespace cw::test {
namespace {

#define REQUIRE_IPV6() \
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no ::1 on this machine"

TEST(ChatwireIpv6, RegistersWithAServerOnIpv6Loopback) {
  REQUIRE_IPV6();
  ScriptedServer server("::1");
  TChatwire irc(nullptr);
  EventRecorder events(irc);
  irc.SetIrcAddr("::1");
  irc.SetIrcPort(server.PortText());
  irc.SetNickName("ann");
  irc.SetUserName("annu");
  irc.SetRealName("Ann");
  irc.Connect();
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.WaitFor(" :Ann\r\n"));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // USER carries the connection's local address, here the IPv6 one, written
  // so that its leading ':' does not start the trailing parameter.
  EXPECT_EQ(server.Take(), "NICK ann\r\nUSER annu 0::1 " + std::string(host) + " :Ann\r\n");
  server.Send(":irc.test 001 ann :Welcome\r\n");
  EXPECT_TRUE(RunUntil([&] {
    for (const auto& r : events.Records)
      if (r.Text.rfind("OnUnknownNumeric|001", 0) == 0) return true;
    return false;
  }));
}

TEST(ChatwireIpv6, NgircdOnIpv6LoopbackCarriesAChannelMessage) {
  REQUIRE_IPV6();
  CW_REQUIRE_PEERS("ngircd");
  NgircdSetup setup;
  setup.Listen = "::1";
  // A user's prefix is told from a server's by a dot in it; "::1" has none,
  // so the server shows its users under a cloaked host name.
  setup.ExtraConfig = "CloakHost = v6.localhost\n";
  Ngircd server({}, setup);
  ASSERT_TRUE(server.Started()) << server.Log();
  OurClient a(server.Port(), "six1"), b(server.Port(), "six2");
  const auto dump = [](const OurClient& c) {
    std::string all;
    for (const auto& r : c.Events.Records) all += r.Text + "\n";
    return all;
  };
  for (OurClient* c : {&a, &b}) {
    c->Irc.SetIrcAddr("::1");
    c->Irc.OnConnected = [c](TObject*, TCustomWinSocket*) { c->Irc.JoinChannel("#v6"); };
    c->Irc.Connect();
    const std::string nick = c->Irc.NickName();
    ASSERT_GE(c->WaitFor("OnJoinMsg|" + nick + "!~cwuser@v6.localhost|" + nick + "|#v6\r"), 0) << dump(*c);
  }
  ASSERT_GE(a.WaitFor("OnJoinMsg|six2!~cwuser@v6.localhost|six2|#v6\r"), 0) << dump(a);
  a.Irc.SendChannelMsg("#v6", "over six");
  EXPECT_GE(b.WaitFor("OnChannelMsg|six1!~cwuser@v6.localhost|six1|#v6|over six\r"), 0);
}

}  // namespace
}  // namespace cw::test
