// How received lines become events: every case goes through the real
// receive path (bytes written to a loopback connection, events out), and
// what the component sends back is checked byte for byte.
#include "irc_fixture.h"

#include <functional>

namespace cw::test {
namespace {

const std::string P = ":ann!u.n@host";  // a user prefix
const std::string L = "ann!u.n@host";   // its long sender
const std::string Q = ":ann!u@pc";      // no "." in it: not a user prefix
const std::string S = ":srv.n";         // a server prefix
const std::string Version = "NOTICE ann :\x01VERSION TChatwire 1.3 by K.Wrenfold\x01\r\n";

using Setup = std::function<void(TChatwire&)>;

struct Row {
  std::string Name;
  std::string Wire;                   // bytes the server sends
  std::vector<std::string> Expected;  // events, "Name|arg|arg" without RawData
  std::string Sent = "";              // what the component must answer
  Setup Prepare = nullptr;            // changes to the component for this row
};

std::string Line(const std::string& text) { return text + "\r\n"; }

void Auto(TChatwire& c) { c.SetChangeAltNick(cw::Auto); }

std::vector<Row> ClassificationRows() {
  // clang-format off
  return {
      {"numeric", Line(S + " 001 ann :Welcome"), {"OnUnknownNumeric|001"}},
      {"353", Line(S + " 353 ann = #room :ann bob"), {"On353|srv.n|#room|ann bob\r"}},
      {"366", Line(S + " 366 ann #room :End of list"), {"On366|#room"}},
      {"332", Line(S + " 332 ann #room :the topic"), {"On332|#room|the topic\r"}},
      {"433 manual", Line(S + " 433 * ann :in use"), {"On433|ann"}},
      {"433 auto tries AltNickName", Line(S + " 433 * ann :in use"), {}, "NICK bob\r\n", Auto},
      {"433 auto for AltNickName is reported", Line(S + " 433 * bob :in use"), {"On433|bob"}, "", Auto},
      {"433 auto without handler", Line(S + " 433 * ann :in use"), {}, "",
       [](TChatwire& c) {
         c.SetChangeAltNick(cw::Auto);
         c.On433 = nullptr;
       }},
      {"signed numeric", Line(S + " -12 x"), {"OnUnknownNumeric|-12"}},
      {"plus numeric", Line(S + " +12 x"), {"OnUnknownNumeric|+12"}},
      {"hex numeric", Line(S + " x1F x"), {"OnUnknownNumeric|x1F"}},
      {"numeric of three words", Line(S + " 376 ann"), {"OnUnknownNumeric|376"}},
      {"two words", Line(S + " 376"), {"OnRawData"}},
      {"four-digit command", Line(S + " 1234 x y"), {"OnRawData"}},
      {"join", Line(P + " JOIN :#room"), {"OnJoinMsg|" + L + "|ann|#room\r"}},
      {"join lower case", Line(P + " join :#room"), {"OnJoinMsg|" + L + "|ann|#room\r"}},
      {"part without colon: head not found", Line(P + " PART #room"),
       {"OnPartMsg|" + L + "|ann|" + P + " PART #room\r"}},
      {"part", Line(P + " PART :#room"), {"OnPartMsg|" + L + "|ann|#room\r"}},
      {"join from prefix without dot", Line(Q + " JOIN :#room"), {"OnRawData"}},
      {"quit", Line(P + " QUIT :gone home"), {"OnQuitMsg|" + L + "|ann|gone home\r"}},
      {"nick", Line(P + " NICK :anna"), {"OnNickChange|" + L + "|ann|anna\r"}},
      {"channel message", Line(P + " PRIVMSG #room :hello all"), {"OnChannelMsg|" + L + "|ann|#room|hello all\r"}},
      {"local channel", Line(P + " PRIVMSG &local :hi"), {"OnChannelMsg|" + L + "|ann|&local|hi\r"}},
      {"private message", Line(P + " PRIVMSG bob :hi there"), {"OnPrivateMsg|" + L + "|ann|bob|hi there\r"}},
      {"version request", Line(P + " PRIVMSG bob :\x01VERSION\x01"), {"OnRawData"}, Version},
      {"version request to a channel, any case", Line(P + " PRIVMSG #room :\x01version\x01"), {"OnRawData"}, Version},
      {"version answered without handlers", Line(P + " PRIVMSG bob :\x01VERSION\x01"), {}, Version,
       [](TChatwire& c) {
         c.OnRawData = nullptr;
         c.OnPrivateMsg = nullptr;
       }},
      {"privmsg without text", Line(P + " PRIVMSG #room"), {"OnRawData"}},
      {"notice", Line(P + " NOTICE bob :hi"), {"OnRawData"}},
      {"mode", Line(P + " MODE #room +o bob"), {"OnRawData"}},
      {"server notice", Line("NOTICE AUTH :looking up"), {"OnRawData"}},
      {"error", Line("ERROR :closing"), {"OnRawData"}},
      {"lone CR", "\r\n", {"OnRawData"}},
      {"no handler, no event", Line(P + " PRIVMSG #room :hi"), {}, "", [](TChatwire& c) { c.OnChannelMsg = nullptr; }},
      {"no raw handler, no event", Line("ERROR :closing"), {}, "", [](TChatwire& c) { c.OnRawData = nullptr; }},
      {"bare LF", P + " PRIVMSG #room :hi\n", {"OnChannelMsg|" + L + "|ann|#room|hi"}},
      // Lines too short for the values of their numeric are raw data.
      {"short 353", Line(S + " 353 ann ="), {"OnRawData"}},
      {"short 332", Line(S + " 332 ann"), {"OnRawData"}},
      {"short 366", Line(S + " 366 ann"), {"OnRawData"}},
      {"short 433", Line(S + " 433 ann"), {"OnRawData"}, "", Auto},
      // The text after the head, in its odd cases.
      {"head twice: text ends at the second", Line(P + " PRIVMSG #room :a " + P + " PRIVMSG #room :b"),
       {"OnChannelMsg|" + L + "|ann|#room|a "}},
      {"many colons before the second head", Line(P + " PRIVMSG #room :a" + std::string(300, ':') + P + " PRIVMSG #room :b"),
       {"OnChannelMsg|" + L + "|ann|#room|a" + std::string(300, ':')}},
      {"head not at the start: the text before it", Line("  " + P + " PRIVMSG #room :hi"),
       {"OnChannelMsg|" + L + "|ann|#room|  "}},
      {"doubled space: head not found", Line(P + "  PRIVMSG #room :hi"),
       {"OnChannelMsg|" + L + "|ann|#room|" + P + "  PRIVMSG #room :hi\r"}},
      {"line that is only the head", P + " QUIT :\n", {"OnQuitMsg|" + L + "|ann|"}},
      // Short sender: item 0 of word 0 split at "!", empty pieces dropped.
      {"prefix without colon", Line(L + " PRIVMSG bob :x"), {"OnPrivateMsg|" + L + "|ann|bob|x\r"}},
      {"leading !", Line(":!ann!u.n@host PRIVMSG bob :x"), {"OnPrivateMsg|!ann!u.n@host||bob|x\r"}},
      {"runs of !", Line("!!ann!u.n@host PRIVMSG bob :x"), {"OnPrivateMsg|!!ann!u.n@host|ann|bob|x\r"}},
  };
  // clang-format on
}

std::string Visible(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    if (c == '\r')
      r += "\\r";
    else if (c == '\n')
      r += "\\n";
    else if (c < 32)
      r += "\\x" + std::to_string(c);
    else
      r += static_cast<char>(c);
  }
  return r;
}

void Reset(TChatwire& irc, EventRecorder& events) {
  events.AttachAll();
  events.Clear();
  irc.SetChangeAltNick(Manual);
  irc.SetPingReply(cw::Auto);
  irc.SetNickName("ann");
  irc.SetAltNickName("bob");
}

TEST(ChatwireParse, ClassificationTable) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  for (const Row& row : ClassificationRows()) {
    SCOPED_TRACE(row.Name + ": " + Visible(row.Wire));
    Reset(c.Irc, c.Events);
    if (row.Prepare) row.Prepare(c.Irc);
    ASSERT_TRUE(c.Feed(row.Wire));
    EXPECT_EQ(c.Events.Texts(), row.Expected);
    const std::string line = row.Wire.substr(0, row.Wire.size() - 1);  // as cut: without the LF
    for (const auto& r : c.Events.Records) EXPECT_EQ(r.RawData, line) << r.Text;
    EXPECT_EQ(Visible(c.SentBeforeSync()), Visible(row.Sent));
    // The nickname-in-use path leaves both properties as configured.
    EXPECT_EQ(c.Irc.NickName(), "ann");
    EXPECT_EQ(c.Irc.AltNickName(), "bob");
  }
  EXPECT_EQ(c.Events.WrongSender, 0);
}

// No automatic line may carry CR, LF or NUL from the server onto the wire
// (some servers end a line at a bare CR): a ping token is cut in front of
// the first of them, a version request whose sender holds one gets no
// reply, and the automatic 433 path refuses such an AltNickName.
TEST(ChatwireParse, AutomaticRepliesCarryNoLineBreak) {
  const std::string nul(1, '\0');
  // clang-format off
  const std::vector<Row> rows = {
      {"ping token cut at CR", "PING :abc\rJOIN #x\r\n", {"OnPing|PING? PONG!"}, "PONG abc\r\n"},
      {"ping token cut at NUL", "PING :abc" + nul + "JOIN #x\r\n", {"OnPing|PING? PONG!"}, "PONG abc\r\n"},
      {"ping token that starts with CR", "PING :\rJOIN #x\r\n", {"OnPing|none"}, ""},
      {"ping token behind colons cut at CR", "PING ::a b\r\rQUIT\r\n", {"OnPing|PING? PONG!"}, "PONG a b\r\n"},
      {"version request from a sender with CR", Line(":an\rn!u.n@host PRIVMSG bob :\x01VERSION\x01"),
       {"OnRawData"}, ""},
      {"version request from a sender with NUL", Line(":an" + nul + "n!u.n@host PRIVMSG #r :\x01VERSION\x01"),
       {"OnRawData"}, ""},
      {"version request with CR behind the sender", Line(P + "\r PRIVMSG bob :\x01VERSION\x01"), {"OnRawData"},
       Version},
  };
  // clang-format on
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name + ": " + Visible(row.Wire));
    Reset(c.Irc, c.Events);
    ASSERT_TRUE(c.Feed(row.Wire));
    EXPECT_EQ(c.Events.Texts(), row.Expected);
    const std::string line = row.Wire.substr(0, row.Wire.size() - 1);
    for (const auto& r : c.Events.Records) EXPECT_EQ(r.RawData, line) << r.Text;
    EXPECT_EQ(Visible(c.SentBeforeSync()), Visible(row.Sent));
  }

  // AltNickName is ours, not the server's, but the automatic NICK checks it
  // like ChangeNick does: refused, nothing sent, both names kept.
  std::vector<std::string> caught;
  Application->OnException = [&](TObject*, const std::exception& e) { caught.push_back(e.what()); };
  Reset(c.Irc, c.Events);
  c.Irc.SetChangeAltNick(cw::Auto);
  c.Irc.SetAltNickName("bo\rb");
  ASSERT_TRUE(c.Feed(Line(S + " 433 * ann :in use")));
  Application->OnException = nullptr;
  EXPECT_EQ(caught, std::vector<std::string>{"ChangeNick: argument holds CR, LF or NUL"});
  EXPECT_EQ(c.SentBeforeSync(), "");
  EXPECT_EQ(c.Irc.NickName(), "ann");
  EXPECT_EQ(c.Irc.AltNickName(), "bo\rb");
}

// A handler of On433 may change the nickname itself, as the demo does.
TEST(ChatwireParse, HandlerMayCallCommandsFromInsideAnEvent) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Irc.On433 = [&](TObject*, const String& nick, const String&) { c.Irc.ChangeNick(nick + "_"); };
  ASSERT_TRUE(c.Feed(Line(S + " 433 * ann :in use")));
  EXPECT_EQ(c.SentBeforeSync(), "NICK ann_\r\n");
  EXPECT_EQ(c.Irc.NickName(), "ann_");
  EXPECT_EQ(c.Irc.AltNickName(), "ann");
}

// Two components that both answer version requests: the request is one
// PRIVMSG, the answer one NOTICE, and a NOTICE is never answered.
TEST(ChatwireParse, VersionReplyIsNotItselfARequest) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.Feed(Line(P + " PRIVMSG bob :\x01VERSION\x01")));
  const std::string reply = c.SentBeforeSync();
  ASSERT_EQ(reply, Version);
  // The reply, as the other side's client would receive it.
  c.Events.Clear();
  ASSERT_TRUE(c.Feed(":bob!u.n@host " + reply));
  EXPECT_EQ(c.Events.Texts(), std::vector<std::string>{"OnRawData"});
  EXPECT_EQ(c.SentBeforeSync(), "");
}

TEST(ChatwireParse, IsNumericFollowsStrToInt) {
  struct Case {
    const char* Text;
    bool Numeric;
  };
  const Case cases[] = {{"001", true},         {"433", true},        {"-12", true},         {"+12", true},
                        {"$1f", true},         {"x1F", true},        {"0x1", true},         {"  7", true},
                        {"1a2", false},        {"", false},          {"-", false},          {"0x", false},
                        {"+-1", false},        {"12 ", false},       {"4294967296", false}, {"2147483647", true},
                        {"-2147483648", true}, {"2147483648", false}};
  for (const Case& c : cases) EXPECT_EQ(IsNumeric(c.Text), c.Numeric) << c.Text;
}

}  // namespace
}  // namespace cw::test
