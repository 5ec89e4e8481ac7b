// The component against a real IRC server (ngircd) with a real second
// client (ii) in the same channel.
#include "real_server.h"

namespace cw::test {
namespace {

const std::string Version = "TChatwire 1.3 by K.Wrenfold";

TEST(ChatwireNgircd, ConversationWithARealClient) {
  CW_REQUIRE_PEERS("ngircd", "ii");
  Ngircd server;
  ASSERT_TRUE(server.Started()) << server.Log();
  IiClient ii(server.Port(), "iic");
  ASSERT_TRUE(ii.WaitRegistered()) << ii.Stdout();

  OurClient cw(server.Port(), "cw");
  cw.Irc.OnConnected = [&](TObject*, TCustomWinSocket*) { cw.Irc.JoinChannel("#room"); };
  cw.Irc.Connect();
  const std::string me = "cw!~cwuser@127.0.0.1";
  ASSERT_GE(cw.WaitFor("OnJoinMsg|" + me + "|cw|#room\r"), 0);
  ASSERT_GE(cw.WaitFor("On353|irc.test|#room|"), 0);
  ASSERT_GE(cw.WaitFor("On366|#room"), 0);
  EXPECT_GE(cw.WaitFor("OnUnknownNumeric|001"), 0);

  const std::string peer = "iic!~iic@127.0.0.1";
  ASSERT_TRUE(ii.Command("/j #room"));
  ASSERT_GE(cw.WaitFor("OnJoinMsg|" + peer + "|iic|#room\r"), 0);

  ASSERT_TRUE(ii.Say("#room", "hello from ii"));
  EXPECT_GE(cw.WaitFor("OnChannelMsg|" + peer + "|iic|#room|hello from ii\r"), 0);

  ASSERT_TRUE(ii.Command("/j cw private words"));
  EXPECT_GE(cw.WaitFor("OnPrivateMsg|" + peer + "|iic|cw|private words\r"), 0);

  cw.Irc.SendChannelMsg("#room", "hi from cw");
  EXPECT_TRUE(RunUntil([&] { return ii.Out("#room").find("<cw> hi from cw") != std::string::npos; }))
      << ii.Out("#room");

  // ii's CTCP request: answered by the component as a CTCP reply (a NOTICE),
  // and reported as raw data.
  ASSERT_TRUE(ii.Command("/PRIVMSG cw :\001VERSION\001"));
  EXPECT_GE(cw.WaitForRaw(":" + peer + " PRIVMSG cw :\x01VERSION\x01\r"), 0);
  EXPECT_TRUE(RunUntil([&] { return ii.Out("cw").find(Version) != std::string::npos; })) << ii.Out("cw");
  EXPECT_NE(ii.Stdout().find(":" + me + " NOTICE iic :\x01VERSION " + Version + "\x01\r"), std::string::npos);

  ASSERT_TRUE(ii.Command("/NICK iic2"));
  EXPECT_GE(cw.WaitFor("OnNickChange|" + peer + "|iic|iic2\r"), 0);

  // ngircd sends "PART #room :" with an empty reason: the head "prefix PART :"
  // does not occur in that line, so chan is the whole line.
  const std::string peer2 = "iic2!~iic@127.0.0.1";
  const std::string part = ":" + peer2 + " PART #room :\r";
  ASSERT_TRUE(ii.Command("/PART #room"));
  EXPECT_GE(cw.WaitFor("OnPartMsg|" + peer2 + "|iic2|" + part), 0);

  ASSERT_TRUE(ii.Command("/j #room"));
  ASSERT_GE(cw.WaitFor("OnJoinMsg|" + peer2 + "|iic2|#room\r"), 0);
  ASSERT_TRUE(ii.Command("/QUIT :bye now"));
  EXPECT_GE(cw.WaitFor("OnQuitMsg|" + peer2 + "|iic2|\"bye now\"\r"), 0);

  EXPECT_EQ(cw.Events.WrongSender, 0);
}

TEST(ChatwireNgircd, NicknameInUseRegistersUnderAltNickName) {
  CW_REQUIRE_PEERS("ngircd", "ii");
  Ngircd server;
  ASSERT_TRUE(server.Started()) << server.Log();
  IiClient ii(server.Port(), "taken");
  ASSERT_TRUE(ii.WaitRegistered()) << ii.Stdout();

  // Auto: the component tries AltNickName by itself and is registered.
  OurClient autoNick(server.Port(), "taken");
  autoNick.Irc.SetAltNickName("cwalt");
  autoNick.Irc.SetChangeAltNick(Auto);
  autoNick.Irc.Connect();
  ASSERT_GE(autoNick.WaitForRaw(" 001 cwalt :"), 0);
  EXPECT_EQ(autoNick.WaitFor("On433", 0ms), -1);
  EXPECT_EQ(autoNick.Irc.NickName(), "taken");
  EXPECT_EQ(autoNick.Irc.AltNickName(), "cwalt");

  // Manual: the application hears of it.
  OurClient manual(server.Port(), "taken");
  manual.Irc.SetAltNickName("cwalt2");
  manual.Irc.Connect();
  ASSERT_GE(manual.WaitFor("On433|taken"), 0);
  EXPECT_EQ(manual.Count(" 001 "), 0);
}

// Both components answer version requests; the answer is a NOTICE, which
// neither answers, so one request gives exactly one reply.
TEST(ChatwireNgircd, TwoComponentsExchangeOneRequestAndOneReply) {
  CW_REQUIRE_PEERS("ngircd");
  Ngircd server;
  ASSERT_TRUE(server.Started()) << server.Log();
  OurClient a(server.Port(), "cwa");
  OurClient b(server.Port(), "cwb");
  for (OurClient* c : {&a, &b}) {
    c->Irc.OnConnected = [c](TObject*, TCustomWinSocket*) { c->Irc.JoinChannel("#room"); };
    c->Irc.Connect();
    ASSERT_GE(c->WaitFor("On366|#room"), 0);
  }
  ASSERT_GE(a.WaitFor("OnJoinMsg|cwb!"), 0);

  a.Irc.SendChannelMsg("#room", "\x01VERSION\x01");
  ASSERT_GE(b.WaitForRaw(" PRIVMSG #room :\x01VERSION\x01\r"), 0);
  ASSERT_GE(a.WaitForRaw(":cwb!~cwuser@127.0.0.1 NOTICE cwa :\x01VERSION " + Version + "\x01\r"), 0);
  RunFor(1500ms);  // a loop would show by now
  EXPECT_EQ(b.Count("VERSION"), 1);
  EXPECT_EQ(a.Count("VERSION"), 1);
  // Both are still welcome on the server.
  for (OurClient* c : {&a, &b}) {
    c->Irc.SendRawCommand("PING :alive");
    EXPECT_GE(c->WaitForRaw(" PONG irc.test :alive\r"), 0);
    EXPECT_EQ(c->Count("ERROR"), 0);
  }
}

}  // namespace
}  // namespace cw::test
