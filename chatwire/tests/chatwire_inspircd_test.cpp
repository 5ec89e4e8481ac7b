// The component against InspIRCd 3 linked to Atheme services: accounts
// registered with NickServ in the test, then SASL PLAIN (right and wrong
// password) and EXTERNAL with a TLS client certificate; and a conversation
// over TLS with ii on the plain port, the certificate's fingerprint shown
// in WHOIS, and the server-time stamp of a message read from its tags.
#include "tls_peers.h"

#include <algorithm>
#include <cctype>

namespace cw::test {
namespace {

#define CW_REQUIRE_INSPIRCD(services)                                                            \
  do {                                                                                           \
    if (!Inspircd::Available(services))                                                          \
      GTEST_SKIP() << "inspircd or atheme-services is not installed (./dev test installs them)"; \
  } while (false)

// OurClient with the steps of these tests: the SASL results it recorded,
// registration, WHOIS.
struct SaslClient : OurClient {
  using OurClient::OurClient;
  std::vector<std::string> Sasl() const {
    std::vector<std::string> r;
    for (const auto& e : Events.Records)
      if (e.Text.rfind("OnSaslResult|", 0) == 0) r.push_back(e.Text.substr(13));
    return r;
  }
  // Connects and waits for the server's welcome.
  bool Register() {
    Irc.Connect();
    return WaitForRaw(" 001 " + Irc.NickName() + " :") >= 0;
  }
  // The WHOIS reply about nick, up to its end (318).
  std::string Whois(const std::string& nick) {
    const size_t from = Events.Records.size();
    Irc.SendRawCommand("WHOIS " + nick);
    if (WaitForRaw(" 318 " + Irc.NickName() + " " + nick + " :") < 0) return "(no WHOIS reply)";
    std::string all;
    for (size_t i = from; i < Events.Records.size(); ++i) all += Events.Records[i].RawData + "\n";
    return all;
  }
};

// Whether text is a server-time stamp: YYYY-MM-DDThh:mm:ss, optional
// fraction, Z.
bool IsServerTime(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < shape.size() + 1 || text.back() != 'Z') return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  const std::string rest = text.substr(shape.size(), text.size() - shape.size() - 1);
  return rest.empty() || (rest.size() > 1 && rest[0] == '.' &&
                          std::all_of(rest.begin() + 1, rest.end(), [](unsigned char c) { return std::isdigit(c); }));
}

// Registers the client's nick as an account with NickServ (the client
// connected and welcomed already).
testing::AssertionResult RegisterAccount(SaslClient& c, const std::string& password) {
  c.Irc.SendPrivateMsg("NickServ", "REGISTER " + password + " " + c.Irc.NickName() + "@example.org");
  // NickServ's answer ("<nick> is now registered to <email>", the names in bold).
  if (c.WaitForRaw(" is now registered to ") >= 0) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << "NickServ did not register the account; received:\n";
  for (const auto& r : c.Events.Records) failure << r.RawData << "\n";
  return failure;
}

void UseClientTls(SaslClient& c, const TestPki& pki, int port, bool certificate) {
  c.Irc.SetIrcPort(std::to_string(port));
  c.Irc.SetUseTLS(true);
  c.Irc.SetTLSCAFile(pki.Pem("ca"));
  if (certificate) {
    c.Irc.SetTLSCertFile(pki.Pem("client"));
    c.Irc.SetTLSKeyFile(pki.Key("client"));
  }
}

TEST(ChatwireInspircd, SaslPlainWithAnAccountRegisteredThroughNickServ) {
  CW_REQUIRE_INSPIRCD(true);
  Inspircd server;
  ASSERT_TRUE(server.Started()) << server.Log();
  {
    SaslClient reg(server.Port(), "cwacct");
    ASSERT_TRUE(reg.Register());
    ASSERT_TRUE(RegisterAccount(reg, "Right-pass1"));
  }
  struct Case {
    const char* Nick;
    const char* Password;
    std::vector<std::string> Results;
    bool LoggedIn;
  };
  const std::vector<Case> cases = {
      {"cwplain", "Right-pass1", {"+900", "+903"}, true},
      {"cwwrong", "Wrong-pass2", {"-904"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Nick);
    SaslClient cw(server.Port(), k.Nick);
    TStringList caps;
    caps.Add("server-time");
    cw.Irc.SetCapRequest(&caps);
    cw.Irc.SetSaslMechanism("PLAIN");
    cw.Irc.SetSaslAccount("cwacct");
    cw.Irc.SetSaslPassword(k.Password);
    // Registration completes either way.
    ASSERT_TRUE(cw.Register()) << server.Log();
    EXPECT_EQ(cw.Sasl(), k.Results);
    ASSERT_GE(cw.WaitFor("OnCapability|"), 0);
    const TStringList& on = cw.Irc.CapEnabled();
    EXPECT_GE(on.IndexOf("sasl"), 0);
    EXPECT_GE(on.IndexOf("server-time"), 0);
    // The server's account numeric (330) shows the login, or its absence.
    const std::string whois = cw.Whois(k.Nick);
    EXPECT_EQ(whois.find(" 330 " + std::string(k.Nick) + " " + k.Nick + " cwacct :") != std::string::npos, k.LoggedIn)
        << whois;
    for (const auto& r : cw.Events.Records) EXPECT_EQ(r.RawData.find(k.Password), std::string::npos);
    EXPECT_EQ(cw.Events.WrongSender, 0);
  }
}

TEST(ChatwireInspircd, SaslExternalWithTheTlsClientCertificate) {
  CW_REQUIRE_INSPIRCD(true);
  const TestPki pki;
  ASSERT_TRUE(pki.Ok()) << pki.Log();
  InspircdOptions options;
  options.CertFile = pki.Pem("good");
  options.KeyFile = pki.Key("good");
  Inspircd server(options);
  ASSERT_TRUE(server.Started()) << server.Log();
  {
    // The account, and the certificate added to it from a connection that
    // presents it.
    SaslClient reg(server.Port(), "cwext");
    UseClientTls(reg, pki, server.TlsPort(), true);
    ASSERT_TRUE(reg.Register()) << server.Log();
    ASSERT_TRUE(RegisterAccount(reg, "Ext-pass1"));
    reg.Irc.SendPrivateMsg("NickServ", "CERT ADD");
    ASSERT_GE(reg.WaitForRaw("Added fingerprint "), 0) << server.Log();
  }
  struct Case {
    const char* Nick;
    bool Certificate;
    std::vector<std::string> Results;
  };
  const std::vector<Case> cases = {
      {"cwcert", true, {"+900", "+903"}},
      {"cwnocert", false, {"-904"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Nick);
    SaslClient cw(server.Port(), k.Nick);
    UseClientTls(cw, pki, server.TlsPort(), k.Certificate);
    cw.Irc.SetSaslMechanism("EXTERNAL");
    ASSERT_TRUE(cw.Register()) << server.Log();
    EXPECT_EQ(cw.Sasl(), k.Results);
    const std::string whois = cw.Whois(k.Nick);
    EXPECT_EQ(whois.find(" 330 " + std::string(k.Nick) + " " + k.Nick + " cwext :") != std::string::npos, k.Certificate)
        << whois;
  }
}

// The SHA-256 fingerprint of a certificate as InspIRCd shows it: lower-case
// hexadecimal without separators.
std::string Fingerprint(const std::string& pem) {
  const TempDir dir;
  if (!RunToEnd({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha256"}, dir.File("out"))) return "";
  std::string out = ReadFile(dir.File("out"));
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (const char ch : out)
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(static_cast<char>(std::tolower(ch)));
  return hex;
}

// Our component over TLS and ii over plain TCP on the same InspIRCd: join,
// messages both ways, the client certificate seen by the server, and quit.
TEST(ChatwireInspircd, ConversationOverTlsWithAPlainClient) {
  CW_REQUIRE_INSPIRCD(false);
  CW_REQUIRE_PEERS("ii", "openssl");
  const TestPki pki;
  ASSERT_TRUE(pki.Ok()) << pki.Log();
  InspircdOptions options;
  options.Services = false;
  options.CertFile = pki.Pem("good");
  options.KeyFile = pki.Key("good");
  Inspircd server(options);
  ASSERT_TRUE(server.Started()) << server.Log();
  IiClient ii(server.Port(), "iic");
  ASSERT_TRUE(ii.WaitRegistered()) << ii.Stdout() << server.Log();

  SaslClient cw(server.TlsPort(), "cwtls");
  UseClientTls(cw, pki, server.TlsPort(), true);
  // With server-time the server stamps each message; the stamp is read
  // while the message's event runs.
  TStringList caps;
  caps.Add("server-time");
  cw.Irc.SetCapRequest(&caps);
  std::string messageTime;
  const TIDChannelMsg record = cw.Irc.OnChannelMsg;
  cw.Irc.OnChannelMsg = [&, record](TObject* s, const String& from, const String& nick, const String& chan,
                                    const String& text, const String& raw) {
    messageTime = cw.Irc.TagValue("time");
    record(s, from, nick, chan, text, raw);
  };
  // InspIRCd takes commands only once it has welcomed us.
  ASSERT_TRUE(cw.Register()) << server.Log();
  cw.Irc.JoinChannel("#tls");
  const std::string me = "cwtls!cwuser@127.0.0.1";
  ASSERT_GE(cw.WaitFor("OnJoinMsg|" + me + "|cwtls|#tls\r"), 0) << testing::PrintToString(cw.Events.Texts());

  ASSERT_TRUE(ii.Command("/j #tls"));
  ASSERT_GE(cw.WaitFor("OnJoinMsg|iic!"), 0);
  ASSERT_TRUE(ii.Say("#tls", "hello over plain"));
  EXPECT_GE(cw.WaitFor("OnChannelMsg|iic!"), 0);
  EXPECT_GE(cw.WaitForRaw(" PRIVMSG #tls :hello over plain\r"), 0);
  EXPECT_TRUE(IsServerTime(messageTime)) << messageTime;
  EXPECT_TRUE(cw.Irc.LineTags().empty());  // outside the handling of a line
  cw.Irc.SendChannelMsg("#tls", "hello over tls");
  EXPECT_TRUE(RunUntil([&] { return ii.Out("#tls").find("<cwtls> hello over tls") != std::string::npos; }))
      << ii.Out("#tls");

  const std::string fingerprint = Fingerprint(pki.Pem("client"));
  ASSERT_EQ(fingerprint.size(), 64u);
  const std::string whois = cw.Whois("cwtls");
  EXPECT_NE(whois.find(" 276 cwtls cwtls :"), std::string::npos) << whois;
  EXPECT_NE(whois.find(fingerprint), std::string::npos) << whois;

  cw.Irc.SetQuitMessage("tls bye");
  cw.Irc.Disconnect();
  EXPECT_TRUE(RunUntil([&] {
    const std::string seen = ii.Stdout();
    return seen.find(":" + me + " QUIT :") != std::string::npos && seen.find("tls bye") != std::string::npos;
  })) << ii.Stdout();
  EXPECT_EQ(cw.Events.WrongSender, 0);
}

}  // namespace
}  // namespace cw::test
