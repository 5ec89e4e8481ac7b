// The component over TLS: against openssl s_server (what arrives after the
// handshake is recorded) for verification and its failures, and against
// ngircd's TLS port with ii on the plain port.
#include "tls_peers.h"

#include <classes/Design.h>

namespace cw::test {
namespace {

class ChatwireTls : public ::testing::Test {
protected:
  static void SetUpTestSuite() { Pki = new TestPki; }
  static void TearDownTestSuite() {
    delete Pki;
    Pki = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(HaveProgram("openssl")) << "openssl is not installed (./dev test installs it)";
    ASSERT_TRUE(Pki->Ok()) << Pki->Log();
    Application->OnException = [this](TObject*, const std::exception& e) { Raised.push_back(e.what()); };
  }
  void TearDown() override {
    Application->OnException = nullptr;
    RunFor(5ms);
  }
  static TestPki* Pki;
  std::vector<std::string> Raised;
};
TestPki* ChatwireTls::Pki = nullptr;

struct TlsCase {
  const char* Name;
  const char* ServerCert;
  const char* CA;  // file name stem; "" for the system store
  const char* Host;
  bool Verify;
  bool ClientCert;     // present "client" and require one
  const char* Reason;  // "" when the connection must succeed
};

class TlsTable : public ChatwireTls, public ::testing::WithParamInterface<TlsCase> {};

// A failed verification fires OnError (connect kind) and raises a text that
// names host, port and OpenSSL's reason, and not one byte reaches the
// server; a verified one registers, NICK and USER arriving in plaintext
// after the handshake.
TEST_P(TlsTable, VerifiesTheServerBeforeRegistering) {
  const TlsCase& c = GetParam();
  TlsScriptedServer server(*Pki, c.ServerCert, c.ClientCert);
  ASSERT_TRUE(server.Started()) << server.Errors();
  TChatwire irc(nullptr);
  irc.SetIrcAddr(c.Host);
  irc.SetIrcPort(std::to_string(server.Port()));
  irc.SetNickName("ann");
  irc.SetUserName("annu");
  irc.SetRealName("Ann");
  irc.SetUseTLS(true);
  irc.SetTLSVerifyPeer(c.Verify);
  if (*c.CA) irc.SetTLSCAFile(Pki->Pem(c.CA));
  if (c.ClientCert) {
    irc.SetTLSCertFile(Pki->Pem("client"));
    irc.SetTLSKeyFile(Pki->Key("client"));
  }
  std::vector<std::string> errors;
  int connected = 0;
  irc.OnConnected = [&](TObject*, TCustomWinSocket*) { ++connected; };
  irc.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
    errors.push_back(std::to_string(kind) + " " + std::to_string(code));
  };
  irc.Connect();
  if (!*c.Reason) {
    ASSERT_TRUE(RunUntil([&] { return server.Received().find(" :Ann\r\n") != std::string::npos; }, 10000ms))
        << server.Received() << server.Errors() << testing::PrintToString(Raised);
    EXPECT_EQ(server.Received().substr(0, 16), "NICK ann\r\nUSER a");
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(errors.empty());
    return;
  }
  ASSERT_TRUE(RunUntil([&] { return !Raised.empty(); }, 10000ms));
  EXPECT_EQ(errors, (std::vector<std::string>{"3 71"}));  // eeConnect, EPROTO
  const std::string prefix =
      "TLS connection to " + std::string(c.Host) + ":" + std::to_string(server.Port()) + " failed: ";
  ASSERT_EQ(Raised.size(), 1u);
  EXPECT_EQ(Raised[0].rfind(prefix, 0), 0u) << Raised[0];
  EXPECT_NE(Raised[0].find(c.Reason), std::string::npos) << Raised[0];
  EXPECT_EQ(connected, 0);
  RunFor(50ms);
  EXPECT_EQ(server.Received(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTable,
    ::testing::Values(TlsCase{"ByName", "good", "ca", "localhost", true, false, ""},
                      TlsCase{"ByAddress", "good", "ca", "127.0.0.1", true, false, ""},
                      TlsCase{"WrongCaUnverified", "good", "otherca", "localhost", false, false, ""},
                      TlsCase{"ClientCertificateAccepted", "good", "ca", "localhost", true, true, ""},
                      TlsCase{"WrongCa", "good", "otherca", "localhost", true, false,
                              "certificate verify failed (unable to get local issuer certificate)"},
                      TlsCase{"SystemStoreDoesNotKnowTheTestCa", "good", "", "localhost", true, false,
                              "certificate verify failed"},
                      TlsCase{"Expired", "expired", "ca", "localhost", true, false,
                              "certificate verify failed (certificate has expired)"},
                      TlsCase{"NameMismatch", "wrongname", "ca", "localhost", true, false,
                              "certificate verify failed (hostname mismatch)"},
                      TlsCase{"AddressMismatch", "wrongname", "ca", "127.0.0.1", true, false,
                              "certificate verify failed (IP address mismatch)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Many lines each way: records cut lines anywhere, so lines are held
// across reads and decrypted bytes left behind a notification must be
// announced again; what the session does not take at once waits in the
// send queue. Every line arrives once, in order.
TEST_F(ChatwireTls, ManyLinesBothWaysArriveWholeAndInOrder) {
  TlsScriptedServer server(*Pki, "good");
  ASSERT_TRUE(server.Started()) << server.Errors();
  TChatwire irc(nullptr);
  irc.SetIrcAddr("localhost");
  irc.SetIrcPort(std::to_string(server.Port()));
  irc.SetNickName("ann");
  irc.SetUseTLS(true);
  irc.SetTLSCAFile(Pki->Pem("ca"));
  std::vector<std::string> got;
  irc.OnChannelMsg = [&](TObject*, const String&, const String&, const String&, const String&, const String& msg) {
    got.push_back(msg);
  };
  bool connected = false;
  irc.OnConnected = [&](TObject*, TCustomWinSocket*) { connected = true; };
  irc.Connect();
  ASSERT_TRUE(RunUntil([&] { return connected; }, 10000ms)) << testing::PrintToString(Raised);
  constexpr int kLines = 20000;
  std::string burst;
  for (int i = 0; i < kLines; ++i)
    burst += ":bob!b@host.test PRIVMSG #x :line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\r\n";
  ASSERT_TRUE(server.Send(burst));
  std::string expectSent;
  for (int i = 0; i < kLines; ++i) {
    const std::string text = "out " + std::to_string(i) + " " + std::string(i % 89, 'y');
    irc.SendChannelMsg("#x", text);
    expectSent += "PRIVMSG #x :" + text + "\r\n";
  }
  ASSERT_TRUE(RunUntil([&] { return got.size() >= static_cast<size_t>(kLines); }, 30000ms)) << got.size();
  for (int i = 0; i < kLines; ++i)
    ASSERT_EQ(got[static_cast<size_t>(i)],
              ":bob!b@host.test PRIVMSG #x :line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\r");
  ASSERT_TRUE(RunUntil([&] { return server.Received().find(expectSent) != std::string::npos; }, 30000ms))
      << server.Received().size();
  EXPECT_TRUE(Raised.empty()) << testing::PrintToString(Raised);
}

// A reader that takes a little per notification: decrypted bytes stay in
// the session, where the descriptor does not announce them; the socket
// announces them again until all are read.
TEST_F(ChatwireTls, SmallReadsOverTlsGetEveryByte) {
  TlsScriptedServer server(*Pki, "good");
  ASSERT_TRUE(server.Started()) << server.Errors();
  TClientSocket s(nullptr);
  TTlsOptions tls;
  tls.Enabled = true;
  tls.CAFile = Pki->Pem("ca");
  s.SetTls(tls);
  s.SetHost("localhost");
  s.SetPort(server.Port());
  std::string got;
  bool connected = false;
  s.OnConnect = [&](TObject*, TCustomWinSocket*) { connected = true; };
  s.OnRead = [&](TObject*, TCustomWinSocket* c) {
    char buf[100];
    const int n = c->ReceiveBuf(buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  };
  s.SetActive(true);
  ASSERT_TRUE(RunUntil([&] { return connected; }, 10000ms)) << testing::PrintToString(Raised);
  std::string sent;
  for (int i = 0; sent.size() < 200000; ++i) sent += std::to_string(i) + ",";
  ASSERT_TRUE(server.Send(sent));
  EXPECT_TRUE(RunUntil([&] { return got.size() >= sent.size(); }, 30000ms)) << got.size() << " of " << sent.size();
  EXPECT_EQ(got, sent);
}

// Files that cannot be used end the attempt before the handshake; the text
// names the file, never its contents.
TEST_F(ChatwireTls, UnusableFilesAreNamedButNotShown) {
  TlsScriptedServer server(*Pki, "good");
  ASSERT_TRUE(server.Started());
  TempDir dir;
  const std::string badKey = dir.File("bad.key");
  WriteFile(badKey, "-----BEGIN PRIVATE KEY-----\nU0VDUkVULUtFWS1DT05URU5U\n-----END PRIVATE KEY-----\n");
  struct Case {
    std::string ca, cert, key, expect;
  } cases[] = {
      {dir.File("missing.pem"), "", "", "cannot load CA file '" + dir.File("missing.pem") + "'"},
      {Pki->Pem("ca"), Pki->Pem("client"), badKey, "cannot use key file '" + badKey + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    Raised.clear();
    TChatwire irc(nullptr);
    irc.SetIrcAddr("localhost");
    irc.SetIrcPort(std::to_string(server.Port()));
    irc.SetUseTLS(true);
    irc.SetTLSCAFile(c.ca);
    irc.SetTLSCertFile(c.cert);
    irc.SetTLSKeyFile(c.key);
    irc.Connect();
    ASSERT_TRUE(RunUntil([&] { return !Raised.empty(); }));
    EXPECT_NE(Raised[0].find(c.expect), std::string::npos) << Raised[0];
    EXPECT_EQ(Raised[0].find("U0VDUkVU"), std::string::npos) << Raised[0];
  }
  EXPECT_EQ(server.Received(), "");
}

TEST_F(ChatwireTls, DesignStoresTheTlsProperties) {
  TComponent root(nullptr);
  auto* irc = new TChatwire(&root);
  irc->SetName("irc1");
  irc->SetUseTLS(true);
  irc->SetTLSVerifyPeer(false);
  irc->SetTLSCAFile("/etc/ca.pem");
  irc->SetTLSCertFile("me.pem");
  irc->SetTLSKeyFile("me.key");
  const String design = WriteDesign(root);
  TComponent back(nullptr);
  ReadDesign(back, design);
  auto* got = dynamic_cast<TChatwire*>(back.FindComponent("irc1"));
  ASSERT_NE(got, nullptr) << design;
  EXPECT_TRUE(got->UseTLS());
  EXPECT_FALSE(got->TLSVerifyPeer());
  EXPECT_EQ(got->TLSCAFile(), "/etc/ca.pem");
  EXPECT_EQ(got->TLSCertFile(), "me.pem");
  EXPECT_EQ(got->TLSKeyFile(), "me.key");
}

// ngircd (its GnuTLS build) with a TLS port: our component registers over
// TLS, joins, and exchanges a channel message with ii on the plain port.
TEST_F(ChatwireTls, ConversationWithIiThroughNgircdsTlsPort) {
  CW_REQUIRE_PEERS("ngircd", "ii");
  const int tlsPort = FreePort();
  NgircdSetup setup;
  setup.ExtraConfig = "[SSL]\nCertFile = " + Pki->Pem("good") + "\nKeyFile = " + Pki->Key("good") +
                      "\nPorts = " + std::to_string(tlsPort) + "\n";
  Ngircd server({}, setup);
  ASSERT_TRUE(server.Started()) << ReadFile(server.Log());
  ASSERT_TRUE(WaitForPort(tlsPort, 10000ms)) << ReadFile(server.Log());
  IiClient ii(server.Port(), "iic");
  ASSERT_TRUE(ii.WaitRegistered()) << ii.Stdout();
  ASSERT_TRUE(ii.Command("/j #tls"));

  OurClient cw(tlsPort, "cw");
  cw.Irc.SetIrcAddr("localhost");
  cw.Irc.SetUseTLS(true);
  cw.Irc.SetTLSCAFile(Pki->Pem("ca"));
  cw.Irc.OnConnected = [&](TObject*, TCustomWinSocket*) { cw.Irc.JoinChannel("#tls"); };
  cw.Irc.Connect();
  const std::string me = "cw!~cwuser@127.0.0.1";
  ASSERT_GE(cw.WaitFor("OnJoinMsg|" + me + "|cw|#tls\r", 10000ms), 0) << ReadFile(server.Log());
  ASSERT_TRUE(ii.Say("#tls", "hello over tls"));
  EXPECT_GE(cw.WaitFor("OnChannelMsg|iic!~iic@127.0.0.1|iic|#tls|hello over tls\r"), 0);
  cw.Irc.SendChannelMsg("#tls", "hi from cw");
  EXPECT_TRUE(RunUntil([&] { return ii.Out("#tls").find("<cw> hi from cw") != std::string::npos; })) << ii.Out("#tls");
  cw.Irc.SetQuitMessage("leaving tls");
  cw.Irc.Disconnect();
  EXPECT_TRUE(RunUntil([&] { return ii.Stdout().find(" QUIT :\"leaving tls\"") != std::string::npos; })) << ii.Stdout();
}

}  // namespace
}  // namespace cw::test
