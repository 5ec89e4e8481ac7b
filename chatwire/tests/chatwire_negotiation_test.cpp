// The negotiation before registration without a socket: scripts of
// received lines with the lines answered and the results reported, the
// SASL payload and its chunks, and the settings refused.
#include "Negotiation.h"

#include <classes/SysUtils.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace cw::irc {
namespace {

std::string Joined(std::vector<String>& lines) {
  std::string all;
  for (const String& l : lines) all += l;
  lines.clear();
  return all;
}

// One received line, what goes out for it, and what it reports: "" for no
// SASL report, "+903" a success, "-904" a failure; ended: the exchange
// ended with this line.
struct Step {
  std::string Received;
  std::string Sent;
  std::string Sasl = "";
  bool Ended = false;
};

struct Script {
  const char* Name;
  TNegotiationSettings Settings;
  std::string Begin;  // the lines before NICK and USER
  std::vector<Step> Steps;
  std::string Enabled;  // at the end
  TNegotiation::TState Final = TNegotiation::TState::Done;
};

TNegotiationSettings Caps(std::vector<String> caps, String mechanism = "", String account = "", String pass = "") {
  TNegotiationSettings s;
  s.Caps = std::move(caps);
  s.Mechanism = std::move(mechanism);
  s.Account = std::move(account);
  s.SaslPassword = std::move(pass);
  return s;
}

TNegotiationSettings Password(String pass, std::vector<String> caps = {}) {
  TNegotiationSettings s = Caps(std::move(caps));
  s.SendPassword = true;
  s.Password = std::move(pass);
  return s;
}

// base64("ann\0ann\0pw")
const std::string AnnPlain = "YW5uAGFubgBwdw==";

// clang-format off
const std::vector<Script> Scripts = {
  {"NothingSetSendsNothing", {}, "", {
     {":srv 001 ann :Welcome\r", ""},
   }, "", TNegotiation::TState::Off},
  {"PasswordOnlyNoCap", Password("secret"), "PASS secret\r\n", {
     {":srv 001 ann :Welcome\r", ""},
   }, "", TNegotiation::TState::Off},
  {"PasswordWithSpaceIsTrailing", Password("two words"), "PASS :two words\r\n", {}, "", TNegotiation::TState::Off},
  {"PasswordBeforeCap", Password("pw", {"multi-prefix"}), "PASS pw\r\nCAP LS 302\r\n", {
     {":srv CAP * LS :multi-prefix\r", "CAP REQ :multi-prefix\r\n"},
     {":srv CAP * ACK :multi-prefix\r", "CAP END\r\n", "", true},
   }, "multi-prefix"},
  {"RequestsOnlyWhatIsOffered", Caps({"server-time", "away-notify multi-prefix"}), "CAP LS 302\r\n", {
     {":srv CAP * LS :multi-prefix sasl=PLAIN message-tags\r", "CAP REQ :multi-prefix\r\n"},
     {":srv CAP * ACK :multi-prefix \r", "CAP END\r\n", "", true},
     {":srv 001 ann :Welcome\r", ""},
   }, "multi-prefix"},
  {"NothingWantedOffered", Caps({"server-time"}), "CAP LS 302\r\n", {
     {":srv CAP * LS :multi-prefix\r", "CAP END\r\n", "", true},
   }, ""},
  {"MultiLineLs", Caps({"server-time", "sasl", "zzz"}), "CAP LS 302\r\n", {
     {":srv CAP * LS * :multi-prefix server-time\r", ""},
     {":srv CAP * LS * :away-notify\r", ""},
     {"@time=2026-01-01T00:00:00Z :srv CAP * LS :sasl=PLAIN,EXTERNAL zzz=1\r", "CAP REQ :server-time sasl zzz\r\n"},
     {":srv CAP * ACK :server-time sasl zzz\r", "CAP END\r\n", "", true},
   }, "server-time sasl zzz"},
  {"NakEnablesNothing", Caps({"server-time", "multi-prefix"}), "CAP LS 302\r\n", {
     {":srv CAP * LS :server-time multi-prefix\r", "CAP REQ :server-time multi-prefix\r\n"},
     {":srv CAP * NAK :server-time multi-prefix\r", "CAP END\r\n", "", true},
   }, ""},
  {"UnknownCommandRegistersWithoutEnd", Caps({"server-time"}), "CAP LS 302\r\n", {
     {":srv 421 * CAP :Unknown command\r", "", "", true},
     {":srv 001 ann :Welcome\r", ""},
   }, ""},
  {"WelcomeWithoutCapEndsTheExchange", Caps({"server-time"}), "CAP LS 302\r\n", {
     {":srv NOTICE * :hello\r", ""},
     {":srv 001 ann :Welcome\r", "", "", true},
   }, ""},
  {"InvalidCapCommandGivesUp", Caps({"x"}), "CAP LS 302\r\n", {
     {":srv 410 * FOO :Invalid CAP command\r", "CAP END\r\n", "", true},
   }, ""},
  {"LinesWithoutCrAndLowerCaseCommands", Caps({"a"}), "CAP LS 302\r\n", {
     {":srv cap * ls :a", "CAP REQ :a\r\n"},
     {":srv cap * ack a", "CAP END\r\n", "", true},
   }, "a"},
  {"AckMayTurnOff", Caps({"a", "b"}), "CAP LS 302\r\n", {
     {":srv CAP * LS :a b\r", "CAP REQ :a b\r\n"},
     {":srv CAP * ACK :a ~b -a\r", "CAP END\r\n", "", true},
     {":srv CAP ann ACK :c\r", ""},
     {":srv CAP ann DEL :b\r", ""},
   }, "c"},
  {"SaslPlainSuccess", Caps({}, "PLAIN", "ann", "pw"), "CAP LS 302\r\n", {
     {":srv CAP * LS :sasl=PLAIN,EXTERNAL\r", "CAP REQ :sasl\r\n"},
     {":srv CAP * ACK :sasl\r", "AUTHENTICATE PLAIN\r\n"},
     {"AUTHENTICATE +\r", "AUTHENTICATE " + AnnPlain + "\r\n"},
     {"AUTHENTICATE +\r", ""},  // answered once only
     {":srv 900 * ann!u@h ann :You are now logged in as ann\r", "", "+900"},
     {":srv 903 * :SASL authentication successful\r", "CAP END\r\n", "+903", true},
   }, "sasl"},
  {"SaslMechanismInAnyCase", Caps({"multi-prefix"}, "external"), "CAP LS 302\r\n", {
     {":srv CAP * LS :multi-prefix sasl\r", "CAP REQ :multi-prefix sasl\r\n"},
     {":srv CAP * ACK :multi-prefix sasl\r", "AUTHENTICATE EXTERNAL\r\n"},
     {":srv AUTHENTICATE +\r", "AUTHENTICATE +\r\n"},
     {":srv 903 * :ok\r", "CAP END\r\n", "+903", true},
   }, "multi-prefix sasl"},
  {"SaslGoAheadAsTrailingParameter", Caps({}, "PLAIN", "ann", "pw"), "CAP LS 302\r\n", {
     {":srv CAP * LS :sasl\r", "CAP REQ :sasl\r\n"},
     {":srv CAP ann ACK :sasl\r", "AUTHENTICATE PLAIN\r\n"},
     {"AUTHENTICATE :+\r", "AUTHENTICATE " + AnnPlain + "\r\n"},
     {":srv 903 * :ok\r", "CAP END\r\n", "+903", true},
   }, "sasl"},
  {"SaslFailureRegistersAnyway", Caps({}, "PLAIN", "ann", "pw"), "CAP LS 302\r\n", {
     {":srv CAP * LS :sasl\r", "CAP REQ :sasl\r\n"},
     {":srv CAP * ACK :sasl\r", "AUTHENTICATE PLAIN\r\n"},
     {"AUTHENTICATE +\r", "AUTHENTICATE " + AnnPlain + "\r\n"},
     {":srv 904 * :SASL authentication failed\r", "CAP END\r\n", "-904", true},
     {":srv 903 * :late\r", ""},  // after the exchange: nothing
   }, "sasl"},
  {"SaslUnknownMechanism", Caps({}, "EXTERNAL"), "CAP LS 302\r\n", {
     {":srv CAP * LS :sasl=PLAIN\r", "CAP REQ :sasl\r\n"},
     {":srv CAP * ACK :sasl\r", "AUTHENTICATE EXTERNAL\r\n"},
     {":srv 908 * PLAIN :are available SASL mechanisms\r", "", "-908"},
     {":srv 904 * :SASL authentication failed\r", "CAP END\r\n", "-904", true},
   }, "sasl"},
  {"SaslOtherFailures902", Caps({}, "PLAIN"), "CAP LS 302\r\n", {
     {":srv CAP * LS :sasl\r", "CAP REQ :sasl\r\n"},
     {":srv CAP * ACK :sasl\r", "AUTHENTICATE PLAIN\r\n"},
     {":srv 902 * :You must use a nick assigned to you\r", "CAP END\r\n", "-902", true},
   }, "sasl"},
  {"SaslOtherFailures905", Caps({}, "PLAIN"), "CAP LS 302\r\n", {
     {":srv CAP * LS :sasl\r", "CAP REQ :sasl\r\n"},
     {":srv CAP * ACK :sasl\r", "AUTHENTICATE PLAIN\r\n"},
     {":srv 905 * :SASL message too long\r", "CAP END\r\n", "-905", true},
   }, "sasl"},
  {"SaslOtherFailures906", Caps({}, "PLAIN"), "CAP LS 302\r\n", {
     {":srv CAP * LS :sasl\r", "CAP REQ :sasl\r\n"},
     {":srv CAP * ACK :sasl\r", "AUTHENTICATE PLAIN\r\n"},
     {":srv 906 * :SASL authentication aborted\r", "CAP END\r\n", "-906", true},
   }, "sasl"},
  {"SaslNotOfferedNoAuthenticate", Caps({"multi-prefix"}, "PLAIN", "ann", "pw"), "CAP LS 302\r\n", {
     {":srv CAP * LS :multi-prefix\r", "CAP REQ :multi-prefix\r\n"},
     {":srv CAP * ACK :multi-prefix\r", "CAP END\r\n", "", true},
   }, "multi-prefix"},
  {"SaslNakedNoAuthenticate", Caps({}, "PLAIN", "ann", "pw"), "CAP LS 302\r\n", {
     {":srv CAP * LS :sasl\r", "CAP REQ :sasl\r\n"},
     {":srv CAP * NAK :sasl\r", "CAP END\r\n", "", true},
   }, ""},
  {"AuthenticateUnknownGivesUp", Caps({}, "PLAIN"), "CAP LS 302\r\n", {
     {":srv CAP * LS :sasl\r", "CAP REQ :sasl\r\n"},
     {":srv CAP * ACK :sasl\r", "AUTHENTICATE PLAIN\r\n"},
     {":srv 421 * AUTHENTICATE :Unknown command\r", "CAP END\r\n", "", true},
   }, "sasl"},
};
// clang-format on

class NegotiationScript : public testing::TestWithParam<Script> {};

TEST_P(NegotiationScript, AnswersAndReports) {
  const Script& s = GetParam();
  TNegotiation n;
  TNegotiation::Check(s.Settings);
  n.Configure(s.Settings);
  std::vector<String> out;
  n.Begin(out);
  EXPECT_EQ(Joined(out), s.Begin);
  for (const Step& step : s.Steps) {
    SCOPED_TRACE(step.Received);
    const TNegotiation::TOutcome r = n.Receive(step.Received, out);
    EXPECT_EQ(Joined(out), step.Sent);
    std::string sasl;
    if (r.SaslReport) sasl = (r.SaslSuccess ? "+" : "-") + std::string(r.Numeric);
    EXPECT_EQ(sasl, step.Sasl);
    EXPECT_EQ(r.Ended, step.Ended);
  }
  EXPECT_EQ(n.EnabledText(), s.Enabled);
  EXPECT_EQ(n.State(), s.Final);
}

INSTANTIATE_TEST_SUITE_P(Negotiation, NegotiationScript, testing::ValuesIn(Scripts),
                         [](const testing::TestParamInfo<Script>& i) { return std::string(i.param.Name); });

// A second connection starts afresh: the enabled list of the first is gone,
// and a connection that ended mid-exchange leaves nothing behind.
TEST(Negotiation, EachConnectionBeginsAfresh) {
  TNegotiation n;
  n.Configure(Caps({"a"}));
  std::vector<String> out;
  n.Begin(out);
  n.Receive(":srv CAP * LS :a\r", out);
  n.Receive(":srv CAP * ACK :a\r", out);
  EXPECT_EQ(n.EnabledText(), "a");
  n.Stop();
  EXPECT_FALSE(n.Watching());
  out.clear();
  n.Begin(out);
  EXPECT_EQ(Joined(out), "CAP LS 302\r\n");
  EXPECT_EQ(n.EnabledText(), "");
  // Before the new LS, an ACK of the old connection's kind changes nothing.
  n.Receive(":srv CAP * ACK :a\r", out);
  EXPECT_EQ(n.EnabledText(), "");
}

// Many wanted capabilities go out in REQ lines of at most 400 bytes of names;
// the exchange goes on once every one of them is answered.
TEST(Negotiation, LongRequestsAreSplitAndAllAnswered) {
  std::vector<String> caps;
  std::string offer;
  for (int i = 0; i < 60; ++i) {
    caps.push_back("capability-" + std::to_string(i));
    offer += caps.back() + " ";
  }
  TNegotiation n;
  n.Configure(Caps(caps));
  std::vector<String> out;
  n.Begin(out);
  out.clear();
  n.Receive(":srv CAP * LS :" + offer + "\r", out);
  ASSERT_GE(out.size(), 2u);
  std::string names;
  for (const String& l : out) {
    EXPECT_EQ(l.rfind("CAP REQ :", 0), 0u) << l;
    EXPECT_LE(l.size() - 11, 400u) << l;
    names += l.substr(9, l.size() - 11) + " ";
  }
  EXPECT_EQ(names, offer);
  const size_t requests = out.size();
  out.clear();
  for (size_t i = 0; i + 1 < requests; ++i) {
    EXPECT_FALSE(n.Receive(":srv CAP * ACK :capability-0\r", out).Ended);
    EXPECT_TRUE(out.empty());
  }
  EXPECT_TRUE(n.Receive(":srv CAP * NAK :capability-59\r", out).Ended);
  EXPECT_EQ(Joined(out), "CAP END\r\n");
  EXPECT_EQ(n.EnabledText(), "capability-0");
}

TEST(Negotiation, Base64) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
      {std::string("jilles\0jilles\0sesame", 20), "amlsbGVzAGppbGxlcwBzZXNhbWU="},
  };
  // clang-format on
  for (const auto& [in, encoded] : cases) EXPECT_EQ(Base64(in), encoded);
}

// PLAIN payloads in pieces of 400: a last piece of exactly 400 bytes is
// followed by "AUTHENTICATE +", so the server knows the payload ended.
TEST(Negotiation, AuthenticateChunks) {
  struct Case {
    size_t Length;
    std::vector<size_t> Pieces;  // 0: "+"
  };
  const std::vector<Case> cases = {
      {0, {0}}, {1, {1}}, {399, {399}}, {400, {400, 0}}, {401, {400, 1}}, {800, {400, 400, 0}}, {1000, {400, 400, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Length);
    std::string payload;
    for (size_t i = 0; i < c.Length; ++i) payload.push_back("ABCDEFGH"[i % 8]);
    std::vector<String> out;
    AuthenticateLines(payload, out);
    ASSERT_EQ(out.size(), c.Pieces.size());
    std::string joined;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].rfind("AUTHENTICATE ", 0), 0u);
      const std::string piece = out[i].substr(13, out[i].size() - 15);
      EXPECT_EQ(out[i].substr(out[i].size() - 2), "\r\n");
      if (c.Pieces[i] == 0)
        EXPECT_EQ(piece, "+");
      else
        EXPECT_EQ(piece.size(), c.Pieces[i]);
      if (c.Pieces[i] != 0) joined += piece;
    }
    EXPECT_EQ(joined, payload);
  }
}

// Whatever the server sends, the payload is the account twice and the
// password, encoded; a long password gives several lines.
TEST(Negotiation, LongPlainPayloadIsChunked) {
  const std::string password(600, 'p');
  TNegotiation n;
  n.Configure(Caps({}, "PLAIN", "acct", password));
  std::vector<String> out;
  n.Begin(out);
  n.Receive(":srv CAP * LS :sasl\r", out);
  n.Receive(":srv CAP * ACK :sasl\r", out);
  out.clear();
  n.Receive("AUTHENTICATE +\r", out);
  const std::string encoded = Base64(std::string("acct\0acct\0", 10) + password);
  ASSERT_EQ(encoded.size(), 816u);
  std::string expected = "AUTHENTICATE " + encoded.substr(0, 400) + "\r\nAUTHENTICATE " + encoded.substr(400, 400) +
                         "\r\nAUTHENTICATE " + encoded.substr(800) + "\r\n";
  EXPECT_EQ(Joined(out), expected);
}

// A value that would end the line it goes into is refused, and the message
// names the property but never a secret.
TEST(Negotiation, RefusesValuesThatBreakLines) {
  struct Case {
    TNegotiationSettings Settings;
    const char* Names;
  };
  const std::vector<Case> cases = {
      {Password("se\r\ncret"), "IrcPassword"},
      {Caps({"ok", "bad\nQUIT"}), "CapRequest"},
      {Caps({std::string("nul\0x", 5)}), "CapRequest"},
      {Caps({}, "PLAIN", "ann\r\nQUIT"), "SaslAccount"},
      {Caps({}, "PLAIN", "ann", "se\ncret"), "SaslPassword"},
      {Caps({}, "PLAIN", "ann", std::string("se\0cret", 7)), "SaslPassword"},
      {Caps({}, "SCRAM-SHA-256"), "SaslMechanism"},
      {Caps({}, "PLAIN\r\nQUIT"), "SaslMechanism"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Names);
    try {
      TNegotiation::Check(c.Settings);
      ADD_FAILURE() << "not refused";
    } catch (const EArgumentError& e) {
      const std::string message = e.Message();
      EXPECT_NE(message.find(c.Names), std::string::npos) << message;
      EXPECT_EQ(message.find("cret"), std::string::npos) << message;
    }
  }
  // Without SendPassword the password is not sent, so not checked either.
  TNegotiationSettings unused = Password("a\nb");
  unused.SendPassword = false;
  EXPECT_NO_THROW(TNegotiation::Check(unused));
}

// Whatever a server sends, in whatever order: every line we send is one
// line ending in CR LF and fits 512 bytes, the enabled list (what the
// server acknowledged) holds no empty name and stays within its bound, and
// the exchange ends at most once per connection.
TEST(Negotiation, ArbitraryServerLinesKeepTheRules) {
  // clang-format off
  const std::vector<std::string> pieces = {
      "CAP", "cap", "*", "ann", "LS", "ACK", "NAK", "DEL", "NEW", "AUTHENTICATE", "+", ":+", "001", "421", "410",
      "900", "902", "903", "904", "905", "906", "907", "908", ":sasl", "sasl=PLAIN", ":a b", "-a", "~b", "=c",
      "zz", ":srv", "@time=x", ":", "\r", " ", "  ", "\x01", std::string(1, '\0'), std::string(300, 'q'),
  };
  const std::vector<std::string> templates = {
      ":srv CAP * LS * :a sasl ", ":srv CAP * LS :b c sasl=PLAIN,EXTERNAL ", ":srv CAP * ACK :a b c sasl ",
      ":srv CAP * NAK :a ", "AUTHENTICATE + ", ":srv 900 ann ann!u@h acct :in ", ":srv 903 ann :ok ",
      ":srv 904 ann :no ", ":srv CAP ann DEL :sasl ",
  };
  // clang-format on
  std::mt19937 rng(14);
  int exchanges = 0, payloads = 0;
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), words(0, 8);
  for (int round = 0; round < 2000; ++round) {
    TNegotiation n;
    n.Configure(Caps({"a", "b sasl", "c"}, round % 2 ? "PLAIN" : "EXTERNAL", "acct", std::string(round % 700, 'p')));
    std::vector<String> out;
    n.Begin(out);
    int ended = 0;
    bool payload = false;
    for (int line = 0; line < 16; ++line) {
      // Most lines are those of a real exchange, so that every state is
      // reached; a quarter are junk, a quarter such lines with junk behind.
      const unsigned kind = rng() % 4;
      std::string text = kind == 0 ? "" : templates[rng() % templates.size()];
      if (kind < 2)
        for (size_t w = words(rng); w > 0; --w) text += pieces[pick(rng)] + " ";
      if (n.Receive(text, out).Ended) ++ended;
      for (const String& l : out) {
        ASSERT_GE(l.size(), 2u);
        EXPECT_EQ(l.substr(l.size() - 2), "\r\n");
        EXPECT_EQ(l.find_first_of(std::string_view("\r\n\0", 3)), l.size() - 2) << l;
        EXPECT_LE(l.size(), 512u);
        if (l.rfind("AUTHENTICATE ", 0) == 0 && l != "AUTHENTICATE PLAIN\r\n" && l != "AUTHENTICATE EXTERNAL\r\n")
          payload = true;
      }
      out.clear();
    }
    EXPECT_LE(ended, 1);
    exchanges += ended;
    payloads += payload;
    for (const String& cap : n.Enabled()) EXPECT_FALSE(cap.empty());
    EXPECT_LE(n.Enabled().Count(), 64);
  }
  // The rounds did reach the ends they were meant to reach.
  EXPECT_GT(exchanges, 200);
  EXPECT_GT(payloads, 50);
  std::printf("%d of 2000 rounds ended their exchange, %d sent a SASL payload\n", exchanges, payloads);
}

// A server that acknowledges ever new names cannot make the list grow
// without bound.
TEST(Negotiation, EnabledListIsBounded) {
  TNegotiation n;
  n.Configure(Caps({"a"}));
  std::vector<String> out;
  n.Begin(out);
  n.Receive(":srv CAP * LS :a\r", out);
  n.Receive(":srv CAP * ACK :a\r", out);
  for (int i = 0; i < 10000; ++i) n.Receive(":srv CAP * ACK :x" + std::to_string(i) + "\r", out);
  EXPECT_EQ(n.Enabled().Count(), 64);
  EXPECT_EQ(n.Enabled()[0], "a");
}

}  // namespace
}  // namespace cw::irc
