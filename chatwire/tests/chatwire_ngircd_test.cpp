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

// ParseMode pmRfc on a server that names hosts by DNS ("localhost", no
// dot): ii's joins, parts (with and without a reason), topic, notices,
// ACTION, kick and mode reach their typed events, with no CR in any value.
TEST(ChatwireNgircd, RfcModeTypesWhatARealClientDoes) {
  CW_REQUIRE_PEERS("ngircd", "ii");
  Ngircd server(NgircdOptions{.Dns = true});
  ASSERT_TRUE(server.Started()) << server.Log();
  IiClient ii(server.Port(), "iic");
  ASSERT_TRUE(ii.WaitRegistered()) << ii.Stdout();
  // ii opens the channel first, so that it is its operator.
  ASSERT_TRUE(ii.Command("/j #room"));
  ASSERT_TRUE(RunUntil([&] { return ii.Stdout().find(" 366 iic #room ") != std::string::npos; })) << ii.Stdout();

  OurClient cw(server.Port(), "cw");
  cw.Irc.SetParseMode(pmRfc);
  cw.Irc.OnConnected = [&](TObject*, TCustomWinSocket*) { cw.Irc.JoinChannel("#room"); };
  cw.Irc.Connect();
  // Waits for the event of exactly this text, recorded at or after from;
  // returns the index behind it.
  size_t next = 0;
  auto expect = [&](const std::string& text) {
    const int at = cw.WaitFor(text, kWaitBound, next);
    if (at < 0) {
      ADD_FAILURE() << "no event " << text;
      return false;
    }
    EXPECT_EQ(cw.Events.Records[static_cast<size_t>(at)].Text, text);
    next = static_cast<size_t>(at) + 1;
    return true;
  };
  const std::string me = "cw!~cwuser@localhost";
  ASSERT_TRUE(expect("OnRegistered|cw"));
  ASSERT_TRUE(expect("OnJoinMsg|" + me + "|cw|#room"));
  ASSERT_TRUE(expect("On366|#room"));

  const std::string peer = "iic!~iic@localhost";
  ASSERT_TRUE(ii.Command("/TOPIC #room :a new topic"));
  EXPECT_TRUE(expect("OnTopic|" + peer + "|iic|#room|a new topic"));
  ASSERT_TRUE(ii.Command("/NOTICE #room :notice to all"));
  EXPECT_TRUE(expect("OnNotice|" + peer + "|iic|#room|notice to all"));
  ASSERT_TRUE(ii.Command("/NOTICE cw :just you"));
  EXPECT_TRUE(expect("OnNotice|" + peer + "|iic|cw|just you"));
  ASSERT_TRUE(ii.Command("/PRIVMSG #room :\001ACTION waves\001"));
  EXPECT_TRUE(expect("OnCtcp|" + peer + "|iic|#room|ACTION|waves"));
  ASSERT_TRUE(ii.Say("#room", "hello from ii"));
  EXPECT_TRUE(expect("OnChannelMsg|" + peer + "|iic|#room|hello from ii"));
  ASSERT_TRUE(ii.Command("/MODE #room +v cw"));
  EXPECT_TRUE(expect("OnMode|" + peer + "|#room|+v cw"));
  ASSERT_TRUE(ii.Command("/KICK #room cw :out you go"));
  EXPECT_TRUE(expect("OnKick|" + peer + "|iic|#room|cw|out you go"));

  cw.Irc.JoinChannel("#room");
  ASSERT_TRUE(expect("OnJoinMsg|" + me + "|cw|#room"));
  ASSERT_TRUE(ii.Command("/PART #room"));
  EXPECT_TRUE(expect("OnPartMsg|" + peer + "|iic|#room"));
  ASSERT_TRUE(ii.Command("/j #room"));
  EXPECT_TRUE(expect("OnJoinMsg|" + peer + "|iic|#room"));
  ASSERT_TRUE(ii.Command("/PART #room :see you"));
  EXPECT_TRUE(expect("OnPartMsg|" + peer + "|iic|#room"));
  ASSERT_TRUE(ii.Command("/j #room"));
  EXPECT_TRUE(expect("OnJoinMsg|" + peer + "|iic|#room"));
  ASSERT_TRUE(ii.Command("/QUIT :bye now"));
  EXPECT_TRUE(expect("OnQuitMsg|" + peer + "|iic|\"bye now\""));  // ngircd quotes the message

  // Every value without the CR; RawData as received, with it.
  for (const auto& r : cw.Events.Records) {
    EXPECT_EQ(r.Text.find('\r'), std::string::npos) << r.Text;
    if (!r.RawData.empty()) {
      EXPECT_EQ(r.RawData.back(), '\r') << r.Text;
    }
  }
  EXPECT_EQ(cw.Events.WrongSender, 0);
}

}  // namespace
}  // namespace cw::test
