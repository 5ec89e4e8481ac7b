// PASS and CAP against a real server (ngircd, which offers only
// multi-prefix): a request for what it lacks still registers with nothing
// enabled, and a server password is accepted when sent and refused when
// missing or wrong.
#include "real_server.h"

namespace cw::test {
namespace {

struct Outcome {
  std::string Enabled = "(no OnCapability)";
  int Capability = 0;
};

TEST(ChatwireCapNgircd, RequestForWhatTheServerLacksStillRegisters) {
  CW_REQUIRE_PEERS("ngircd");
  Ngircd server;
  ASSERT_TRUE(server.Started()) << server.Log();
  OurClient cw(server.Port(), "cwcap");
  TStringList caps;
  caps.Add("server-time");
  cw.Irc.SetCapRequest(&caps);
  Outcome o;
  cw.Irc.OnCapability = [&](TObject*, const String& enabled, const String&) {
    o.Enabled = enabled;
    ++o.Capability;
  };
  cw.Irc.Connect();
  ASSERT_GE(cw.WaitFor("OnUnknownNumeric|001"), 0);
  EXPECT_EQ(o.Capability, 1);
  EXPECT_EQ(o.Enabled, "");
  EXPECT_EQ(cw.Irc.CapEnabled().Count(), 0);
  // The server's offer reached the raw data as before.
  EXPECT_GE(cw.WaitForRaw(" CAP * LS :"), 0);

  // And one that it has: enabled, and the server's NAMES shows it.
  OurClient mp(server.Port(), "cwmp");
  caps.Clear();
  caps.Add("multi-prefix server-time");
  mp.Irc.SetCapRequest(&caps);
  Outcome m;
  mp.Irc.OnCapability = [&](TObject*, const String& enabled, const String&) {
    m.Enabled = enabled;
    ++m.Capability;
  };
  mp.Irc.Connect();
  ASSERT_GE(mp.WaitFor("OnUnknownNumeric|001"), 0);
  EXPECT_EQ(m.Enabled, "multi-prefix");
  EXPECT_EQ(m.Capability, 1);
  EXPECT_EQ(mp.Events.WrongSender, 0);
}

// ngircd with "Password = ..." in [Global].
TEST(ChatwireCapNgircd, ServerPassword) {
  CW_REQUIRE_PEERS("ngircd");
  NgircdSetup setup;
  setup.ExtraGlobal = "Password = s3rver-pw\n";
  Ngircd server({}, setup);
  ASSERT_TRUE(server.Started()) << server.Log();
  struct Case {
    const char* Name;
    bool Send;
    const char* Password;
    bool Welcome;
  };
  const std::vector<Case> cases = {
      {"sent and right", true, "s3rver-pw", true},
      {"not sent", false, "s3rver-pw", false},
      {"sent and wrong", true, "wrong", false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    OurClient cw(server.Port(), "cwpw" + std::to_string(n++));
    cw.Irc.SetSendPassword(k.Send);
    cw.Irc.SetIrcPassword(k.Password);
    cw.Irc.Connect();
    if (k.Welcome) {
      EXPECT_GE(cw.WaitFor("OnUnknownNumeric|001"), 0);
      EXPECT_EQ(cw.Count("ERROR"), 0);
    } else {
      // The server ends the connection with an ERROR line.
      EXPECT_GE(cw.WaitForRaw("ERROR :Access denied: Bad password"), 0);
      EXPECT_EQ(cw.Count(" 001 "), 0);
    }
  }
}

}  // namespace
}  // namespace cw::test
