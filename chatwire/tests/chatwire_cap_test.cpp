// PASS, the CAP exchange and SASL through the socket against a scripted
// server: what goes before NICK and USER, the exchange line by line with
// its events and the usual events of the same lines, SASL payload chunks
// and failures, a server that does not know CAP, the values refused before
// anything is sent, and the new properties in a stored design.
#include "irc_fixture.h"

#include <classes/Design.h>

#include <nlohmann/json.hpp>

#include <functional>

namespace cw::test {
namespace {

// A component on a scripted server (the recorder takes the negotiation's
// events with the usual ones).
struct CapClient : ConnectedClient {
  CapClient() {
    Irc.SetIrcAddr("127.0.0.1");
    Irc.SetIrcPort(Server.PortText());
    Irc.SetNickName("ann");
    Irc.SetUserName("u");
    Irc.SetRealName("Ann");
  }
  // Connects and returns everything up to the end of the USER line.
  std::string Register() {
    Irc.Connect();
    if (!Server.Accept() || !Server.WaitFor(" :Ann\r\n")) return "(no registration)";
    return Server.Take();
  }
  // The server's lines, then what the component answered to them.
  std::string Answer(const std::string& lines) {
    if (!Feed(lines)) return "(no sync)";
    return SentBeforeSync();
  }
  void Caps(std::initializer_list<const char*> caps) {
    TStringList list;
    for (const char* c : caps) list.Add(c);
    Irc.SetCapRequest(&list);
  }
};

const std::string NickUser = "NICK ann\r\nUSER u 127.0.0.1 ";

TEST(ChatwireCap, WhatGoesBeforeNickAndUser) {
  struct Case {
    const char* Name;
    std::function<void(CapClient&)> Set;
    std::string Before;
  };
  const std::vector<Case> cases = {
      {"defaults", [](CapClient&) {}, ""},
      {"password held but not sent", [](CapClient& c) { c.Irc.SetIrcPassword("secret"); }, ""},
      {"password",
       [](CapClient& c) {
         c.Irc.SetIrcPassword("secret");
         c.Irc.SetSendPassword(true);
       },
       "PASS secret\r\n"},
      {"capabilities", [](CapClient& c) { c.Caps({"server-time"}); }, "CAP LS 302\r\n"},
      {"mechanism alone", [](CapClient& c) { c.Irc.SetSaslMechanism("PLAIN"); }, "CAP LS 302\r\n"},
      {"password first of all",
       [](CapClient& c) {
         c.Irc.SetIrcPassword("secret");
         c.Irc.SetSendPassword(true);
         c.Caps({"server-time"});
       },
       "PASS secret\r\nCAP LS 302\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    CapClient c;
    k.Set(c);
    const std::string sent = c.Register();
    EXPECT_EQ(sent.substr(0, k.Before.size() + NickUser.size()), k.Before + NickUser);
    // Nothing else follows until the server answers.
    EXPECT_EQ(c.Answer(""), "");
    EXPECT_TRUE(c.Events.Records.empty());
  }
}

// The exchange, line by line: each server line gets its answer, the
// negotiation's event fires first, and the line still reaches the event it
// reached before (raw data for CAP lines, the numeric for 001).
TEST(ChatwireCap, MultiLineOfferNakAndTheUsualEvents) {
  CapClient c;
  c.Caps({"server-time", "multi-prefix away-notify"});
  c.Register();
  const std::string ls1 = ":srv CAP * LS * :multi-prefix sasl=PLAIN,EXTERNAL\r\n";
  const std::string ls2 = "@time=2026-01-01T00:00:00.000Z :srv CAP * LS :away-notify server-time\r\n";
  EXPECT_EQ(c.Answer(ls1), "");
  EXPECT_EQ(c.Answer(ls2), "CAP REQ :server-time multi-prefix away-notify\r\n");
  EXPECT_EQ(c.Answer(":srv CAP * NAK :server-time multi-prefix away-notify\r\n"), "CAP END\r\n");
  EXPECT_EQ(c.Answer(":srv 001 ann :Welcome\r\n"), "");
  EXPECT_EQ(c.Irc.CapEnabled().Count(), 0);
  const std::vector<std::string> expected = {"OnRawData", "OnRawData",        "OnCapability|",
                                             "OnRawData", "OnRegistered|ann", "OnUnknownNumeric|001"};
  EXPECT_EQ(c.Events.Texts(), expected);
  ASSERT_EQ(c.Events.Records.size(), expected.size());
  EXPECT_EQ(c.Events.Records[2].RawData, ":srv CAP * NAK :server-time multi-prefix away-notify\r");
  EXPECT_EQ(c.Events.WrongSender, 0);
}

TEST(ChatwireCap, AcknowledgedCapabilitiesAreEnabled) {
  CapClient c;
  c.Caps({"server-time", "multi-prefix"});
  c.Register();
  EXPECT_EQ(c.Answer(":srv CAP * LS :server-time multi-prefix\r\n"), "CAP REQ :server-time multi-prefix\r\n");
  EXPECT_EQ(c.Answer(":srv CAP * ACK :server-time multi-prefix\r\n"), "CAP END\r\n");
  ASSERT_EQ(c.Irc.CapEnabled().Count(), 2);
  EXPECT_EQ(c.Irc.CapEnabled()[0], "server-time");
  EXPECT_EQ(c.Irc.CapEnabled()[1], "multi-prefix");
  EXPECT_EQ(c.Events.Texts(),
            (std::vector<std::string>{"OnRawData", "OnCapability|server-time multi-prefix", "OnRawData"}));
}

// A server that does not know CAP answers 421 and registers us all the
// same: no CAP END, the 421 still reaches OnUnknownNumeric.
TEST(ChatwireCap, ServerWithoutCapStillRegisters) {
  CapClient c;
  c.Caps({"server-time"});
  c.Irc.SetSaslMechanism("PLAIN");
  c.Register();
  EXPECT_EQ(c.Answer(":srv 421 * CAP :Unknown command\r\n:srv 001 ann :Welcome\r\n"), "");
  EXPECT_EQ(c.Events.Texts(), (std::vector<std::string>{"OnCapability|", "OnUnknownNumeric|421", "OnRegistered|ann",
                                                        "OnUnknownNumeric|001"}));
  EXPECT_EQ(c.Events.Records[0].RawData, ":srv 421 * CAP :Unknown command\r");
}

// The PLAIN payload base64("acct\0acct\0" + 290 bytes) is exactly 400
// bytes: it goes in one line and "AUTHENTICATE +" tells the server that
// nothing follows. The password never reaches an event.
TEST(ChatwireCap, SaslPlainPayloadOfExactly400Bytes) {
  CapClient c;
  const std::string password(290, 'w');
  c.Irc.SetSaslMechanism("PLAIN");
  c.Irc.SetSaslAccount("acct");
  c.Irc.SetSaslPassword(password);
  c.Register();
  EXPECT_EQ(c.Answer(":srv CAP * LS :sasl=PLAIN\r\n"), "CAP REQ :sasl\r\n");
  EXPECT_EQ(c.Answer(":srv CAP * ACK :sasl\r\n"), "AUTHENTICATE PLAIN\r\n");
  const std::string sent = c.Answer("AUTHENTICATE +\r\n");
  const std::string payload = std::string(sent).substr(13, 400);
  EXPECT_EQ(sent, "AUTHENTICATE " + payload + "\r\nAUTHENTICATE +\r\n");
  EXPECT_EQ(payload.substr(0, 16), "YWNjdABhY2N0AHd3");  // "acct\0acct\0ww"
  EXPECT_EQ(c.Answer(":srv 900 ann ann!u@h acct :You are now logged in as acct\r\n"
                     ":srv 903 ann :SASL authentication successful\r\n"),
            "CAP END\r\n");
  const std::vector<std::string> expected = {
      "OnRawData",         "OnRawData",         "OnRawData",           "OnSaslResult|+900", "OnUnknownNumeric|900",
      "OnSaslResult|+903", "OnCapability|sasl", "OnUnknownNumeric|903"};
  EXPECT_EQ(c.Events.Texts(), expected);
  for (const auto& r : c.Events.Records) {
    EXPECT_EQ(r.RawData.find(payload), std::string::npos);
    EXPECT_EQ(r.Text.find("www"), std::string::npos);
  }
}

// Each failure numeric is reported as a failure; CAP END follows and the
// server's welcome arrives as before, unauthenticated.
TEST(ChatwireCap, SaslFailuresAreReportedAndRegistrationGoesOn) {
  for (const std::string numeric : {"902", "904", "905", "906"}) {
    SCOPED_TRACE(numeric);
    CapClient c;
    c.Irc.SetSaslMechanism("PLAIN");
    c.Irc.SetSaslAccount("acct");
    c.Irc.SetSaslPassword("wrong");
    c.Register();
    EXPECT_EQ(c.Answer(":srv CAP * LS :sasl\r\n:srv CAP * ACK :sasl\r\nAUTHENTICATE +\r\n"),
              "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\nAUTHENTICATE YWNjdABhY2N0AHdyb25n\r\n");
    EXPECT_EQ(c.Answer(":srv " + numeric + " ann :failed\r\n"), "CAP END\r\n");
    EXPECT_EQ(c.Answer(":srv 001 ann :Welcome\r\n"), "");
    const std::vector<std::string> tail = {"OnSaslResult|-" + numeric, "OnCapability|sasl",
                                           "OnUnknownNumeric|" + numeric, "OnRegistered|ann", "OnUnknownNumeric|001"};
    const auto texts = c.Events.Texts();
    ASSERT_GE(texts.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<std::ptrdiff_t>(tail.size()), texts.end()), tail);
  }
  // 908 (the mechanisms the server has) comes before the 904 that ends it.
  CapClient c;
  c.Irc.SetSaslMechanism("EXTERNAL");
  c.Register();
  EXPECT_EQ(c.Answer(":srv CAP * LS :sasl=PLAIN\r\n:srv CAP * ACK :sasl\r\n"),
            "CAP REQ :sasl\r\nAUTHENTICATE EXTERNAL\r\n");
  EXPECT_EQ(c.Answer(":srv 908 ann PLAIN :are available SASL mechanisms\r\n"), "");
  EXPECT_EQ(c.Answer(":srv 904 ann :SASL authentication failed\r\n"), "CAP END\r\n");
  const auto texts = c.Events.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "OnSaslResult|-908"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "OnSaslResult|-904"), 1);
}

// A value that would end its line is refused by Connect before anything
// is opened; the message never holds a password.
TEST(ChatwireCap, ConnectRefusesValuesThatBreakLines) {
  struct Case {
    const char* Name;
    std::function<void(CapClient&)> Set;
  };
  const std::vector<Case> cases = {
      {"CapRequest",
       [](CapClient& c) {
         c.Caps({"server-time", "x\r\nQUIT"});
       }},
      {"SaslAccount",
       [](CapClient& c) {
         c.Irc.SetSaslMechanism("PLAIN");
         c.Irc.SetSaslAccount("acct\nQUIT");
       }},
      {"SaslPassword",
       [](CapClient& c) {
         c.Irc.SetSaslMechanism("PLAIN");
         c.Irc.SetSaslPassword(std::string("sec\0ret", 7));
       }},
      {"IrcPassword",
       [](CapClient& c) {
         c.Irc.SetSendPassword(true);
         c.Irc.SetIrcPassword("sec\rret");
       }},
      {"SaslMechanism", [](CapClient& c) { c.Irc.SetSaslMechanism("DIGEST-MD5"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    CapClient c;
    k.Set(c);
    try {
      c.Irc.Connect();
      ADD_FAILURE() << "Connect did not refuse";
    } catch (const EArgumentError& e) {
      EXPECT_NE(e.Message().find(k.Name), std::string::npos) << e.Message();
      EXPECT_EQ(e.Message().find("ret"), std::string::npos) << e.Message();
    }
    RunFor(100ms);
    EXPECT_FALSE(c.Server.Pending());
    EXPECT_FALSE(c.Irc.ClassInfo().FindProperty("SaslPassword")->Stored);
  }
  // On a connected component the refused Connect leaves the connection as
  // it was: no QUIT, still connected, still answering.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("connected, ") + k.Name);
    CapClient c;
    ASSERT_NE(c.Register(), "(no registration)");
    k.Set(c);
    EXPECT_THROW(c.Irc.Connect(), EArgumentError);
    ASSERT_TRUE(c.Sync());
    EXPECT_EQ(c.SentBeforeSync(), "");
  }
}

class TCapForm : public TComponent {
  CW_CLASSINFO()
public:
  explicit TCapForm(TComponent* AOwner) : TComponent(AOwner) {}
  TChatwire* irc1 = nullptr;
  void irc1Capability(TObject*, const String&, const String&) {}
};

const TClassInfo& TCapForm::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TCapForm>("TCapForm", &TComponent::StaticClassInfo())
                                     .Field("irc1", &TCapForm::irc1)
                                     .Method("irc1Capability", &TCapForm::irc1Capability)
                                     .Build();
  return info;
}
const bool formRegistered = (RegisterClass(TCapForm::StaticClassInfo()), true);

// At their defaults the new properties are not written, so a design from
// before them reads the same; set, they are written, all but the secrets.
TEST(ChatwireCap, StoredDesign) {
  TCapForm form(nullptr);
  form.SetName("Form1");
  auto* irc = new TChatwire(&form);
  irc->SetName("irc1");
  const auto props = [&] { return nlohmann::json::parse(WriteDesign(form))["components"][0]["properties"]; };
  for (const char* name : {"SendPassword", "CapRequest", "SaslMechanism", "SaslAccount", "SaslPassword"})
    EXPECT_FALSE(props().contains(name)) << name;

  irc->SetSendPassword(true);
  irc->SetIrcPassword("pass-secret");
  TStringList caps;
  caps.Add("server-time");
  caps.Add("multi-prefix");
  irc->SetCapRequest(&caps);
  irc->SetSaslMechanism("PLAIN");
  irc->SetSaslAccount("acct");
  irc->SetSaslPassword("sasl-secret");
  irc->ClassInfo()
      .FindProperty("OnCapability")
      ->SetMethod(*irc, form.ClassInfo().FindMethod("irc1Capability")->Bind(form));
  irc->SetEventBinding("OnCapability", "irc1Capability");
  const std::string design = WriteDesign(form);
  EXPECT_EQ(design.find("secret"), std::string::npos) << design;
  EXPECT_EQ(props()["SendPassword"], true);
  EXPECT_EQ(props()["CapRequest"], nlohmann::json::parse(R"(["server-time", "multi-prefix"])"));

  TCapForm copy(nullptr);
  ReadDesign(copy, design);
  ASSERT_NE(copy.irc1, nullptr);
  EXPECT_TRUE(copy.irc1->SendPassword());
  ASSERT_EQ(copy.irc1->CapRequest()->Count(), 2);
  EXPECT_EQ((*copy.irc1->CapRequest())[1], "multi-prefix");
  EXPECT_EQ(copy.irc1->SaslMechanism(), "PLAIN");
  EXPECT_EQ(copy.irc1->SaslAccount(), "acct");
  EXPECT_EQ(copy.irc1->SaslPassword(), "");
  EXPECT_TRUE(copy.irc1->OnCapability);
  EXPECT_EQ(WriteDesign(copy), design);
}

}  // namespace
}  // namespace cw::test
