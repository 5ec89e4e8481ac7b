// How received lines become events: every case goes through the real
// receive path (bytes written to a loopback connection, events out), and
// what the component sends back is checked byte for byte.
#include "irc_fixture.h"

#include <functional>

namespace cw::test {
namespace {

// The dot in "u.n" is what lets the classic rules see a user here: the same JOIN from Q, which has
// none, ends as OnRawData. Wire lines start with P, while the events report L, the same text
// without the colon.
const std::string P = ":ann!u.n@host";                               // a user prefix
const std::string L = "ann!u.n@host";                                // its long sender
// Only the classic rules refuse this prefix. With pmRfc the same JOIN gives OnJoinMsg with the
// long sender ann!u@pc.
const std::string Q = ":ann!u@pc";                                   // no "." in it: not a user prefix
const std::string S = ":srv.n";                                      // a server prefix
// On the wire the msgid value reads a\sb, which TagValue returns as "a b". The leading @ belongs
// to the block but not to LineTags, and the space that ends the block is added by each row, so
// that a row can send two of them.
const std::string T = "@time=2026-12-22T08:00:00.000Z;msgid=a\\sb";  // a tag block
// The complete answer to a request from ann, line end included, since rows compare every byte
// sent. A hex escape ends at the first character that is no hex digit: the V of VERSION ends it
// here, but the A of ACTION would be swallowed, so those rows split the literal in two.
const std::string Version = "NOTICE ann :\x01VERSION TChatwire 1.3 by K.Wrenfold\x01\r\n";

using Setup = std::function<void(TChatwire&)>;

// One received line with its whole outcome. Expected is compared as a complete ordered list, so an
// empty list claims that no event runs, and an empty Sent claims that the component stays silent.
// The two defaulted members may be left out of a row.
struct Row {
  std::string Name;
  std::string Wire;                   // bytes the server sends
  std::vector<std::string> Expected;  // events, "Name|arg|arg" without RawData
  std::string Sent = "";              // what the component must answer
  // Runs after Reset and so wins over the defaults set there. It may also take handlers away,
  // because the next row's Reset attaches them again.
  Setup Prepare = nullptr;            // changes to the component for this row
};

// Lines are cut at the LF, so the CR added here stays on the line. In classic mode it shows up at
// the end of the last value, as in "#room\r", while pmRfc removes it. Rows that need another line
// end spell out their bytes.
std::string Line(const std::string& text) { return text + "\r\n"; }

// Inside this namespace the function hides the enumerator of the same name, so the enumerator has
// to be written cw::Auto here and in the lambdas below.
void Auto(TChatwire& c) { c.SetChangeAltNick(cw::Auto); }

// Expectations for pmClassic. The text of a message behaves as if the line were split at its head,
// such as "prefix PRIVMSG #room :", and the first non-empty piece taken. With the head twice, "a "
// between the two is the text; with two spaces in front of the head, those spaces are the text; if
// the head is not found, the whole line is; a line that is only the head gives an empty text.
std::vector<Row> ClassificationRows() {
  // clang-format off
  return {
      {"welcome", Line(S + " 001 ann :Welcome"), {"OnRegistered|ann", "OnUnknownNumeric|001"}},
      {"welcome of three words: the nick without CR", Line(S + " 001 ann"), {"OnRegistered|ann", "OnUnknownNumeric|001"}},
      {"welcome without OnRegistered", Line(S + " 001 ann :Welcome"), {"OnUnknownNumeric|001"}, "",
       [](TChatwire& c) { c.OnRegistered = nullptr; }},
      {"353", Line(S + " 353 ann = #room :ann bob"), {"On353|srv.n|#room|ann bob\r"}},
      {"366", Line(S + " 366 ann #room :End of list"), {"On366|#room"}},
      {"332", Line(S + " 332 ann #room :the topic"), {"On332|#room|the topic\r"}},
      {"433 manual", Line(S + " 433 * ann :in use"), {"On433|ann"}},
      {"433 auto tries AltNickName", Line(S + " 433 * ann :in use"), {}, "NICK bob\r\n", Auto},
      {"433 auto for AltNickName is reported", Line(S + " 433 * bob :in use"), {"On433|bob"}, "", Auto},
      {"433 auto without handler", Line(S + " 433 * ann :in use"), {}, "",
       [](TChatwire& c) {
         // The automatic path also depends on the handler: with On433 attached this same line
         // sends NICK bob, and without it nothing is sent and nothing is reported.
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
         // The version reply must not depend on the application listening. Both events the line
         // could reach are detached, and the answer still goes out.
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
      // A tag block is cut off before the rules look at the line; the
      // events stay those of the line without it.
      {"tagged channel message", Line(T + " " + P + " PRIVMSG #room :hello all"),
       {"OnChannelMsg|" + L + "|ann|#room|hello all\r"}},
      {"tagged welcome", Line(T + " " + S + " 001 ann :Welcome"), {"OnRegistered|ann", "OnUnknownNumeric|001"}},
      {"tagged ping", Line(T + " PING :srv.n"), {"OnPing|PING? PONG!"}, "PONG srv.n\r\n"},
      {"tagged version request", Line(T + " " + P + " PRIVMSG bob :\x01VERSION\x01"), {"OnRawData"}, Version},
      {"tagged join behind two spaces", Line(T + "  " + P + " JOIN :#room"), {"OnJoinMsg|" + L + "|ann|#room\r"}},
      {"empty tag block", Line("@ " + P + " QUIT :bye"), {"OnQuitMsg|" + L + "|ann|bye\r"}},
      {"tagged part keeps the classic head rule", Line(T + " " + P + " PART #room"),
       {"OnPartMsg|" + L + "|ann|" + P + " PART #room\r"}},
      {"tagged notice stays raw", Line(T + " " + P + " NOTICE bob :hi"), {"OnRawData"}},
      {"tagged kick stays raw", Line(T + " " + P + " KICK #room bob :out"), {"OnRawData"}},
      {"tagged join from a host without dot stays raw", Line(T + " " + Q + " JOIN :#room"), {"OnRawData"}},
      {"tagged 353", Line(T + " " + S + " 353 ann = #room :ann bob"), {"On353|srv.n|#room|ann bob\r"}},
      {"nothing but a tag block", Line(T), {"OnRawData"}},
      {"classic CTCP ACTION stays a message", Line(P + " PRIVMSG #room :\x01" "ACTION waves\x01"),
       {"OnChannelMsg|" + L + "|ann|#room|\x01" "ACTION waves\x01\r"}},
  };
  // clang-format on
}

// The default Prepare of the pmRfc rows. It has to run per row, since Reset puts the component
// back to pmClassic each time.
void Rfc(TChatwire& c) { c.SetParseMode(pmRfc); }

// ParseMode pmRfc: the same lines and the ones the classic rules leave raw.
// R is a user whose host has no dot, as on a server without DNS names.
std::vector<Row> RfcRows() {
  // The classic rules would leave this sender's JOIN raw for want of a dot, so rows with R show
  // that pmRfc recognises a user by the shape of the prefix instead. A bare nick such as ":ann" is
  // still not enough for a JOIN, though it is for a MODE.
  const std::string R = ":ann!u@localhost";
  const std::string RL = "ann!u@localhost";
  // clang-format off
  std::vector<Row> rows = {
      {"join", Line(P + " JOIN :#room"), {"OnJoinMsg|" + L + "|ann|#room"}},
      {"join without colon", Line(R + " JOIN #room"), {"OnJoinMsg|" + RL + "|ann|#room"}},
      {"join from a host without dot", Line(Q + " JOIN :#room"), {"OnJoinMsg|ann!u@pc|ann|#room"}},
      {"join from a cloak", Line(":ann!u@user/ann JOIN #room"), {"OnJoinMsg|ann!u@user/ann|ann|#room"}},
      {"join from an IPv6 host", Line(":ann!u@2001:db8::1 JOIN #room"), {"OnJoinMsg|ann!u@2001:db8::1|ann|#room"}},
      {"join from nick@host", Line(":ann@host JOIN #room"), {"OnJoinMsg|ann@host|ann|#room"}},
      {"extended join", Line(R + " JOIN #room acct :Real Name"), {"OnJoinMsg|" + RL + "|ann|#room"}},
      {"join from a bare nick", Line(":ann JOIN #room"), {"OnRawData"}},
      {"join from a server", Line(S + " JOIN #room"), {"OnRawData"}},
      {"join without channel", Line(R + " JOIN"), {"OnRawData"}},
      {"part", Line(R + " PART #room"), {"OnPartMsg|" + RL + "|ann|#room"}},
      {"part with reason", Line(R + " PART #room :bye now"), {"OnPartMsg|" + RL + "|ann|#room"}},
      {"part with empty reason", Line(R + " PART #room :"), {"OnPartMsg|" + RL + "|ann|#room"}},
      {"quit", Line(R + " QUIT :gone home"), {"OnQuitMsg|" + RL + "|ann|gone home"}},
      {"quit without message", Line(R + " QUIT"), {"OnQuitMsg|" + RL + "|ann|"}},
      {"nick", Line(R + " NICK :anna"), {"OnNickChange|" + RL + "|ann|anna"}},
      {"nick without colon", Line(R + " nick anna"), {"OnNickChange|" + RL + "|ann|anna"}},
      {"channel message", Line(R + " PRIVMSG #room :hello all"), {"OnChannelMsg|" + RL + "|ann|#room|hello all"}},
      {"+channel", Line(R + " PRIVMSG +room :hi"), {"OnChannelMsg|" + RL + "|ann|+room|hi"}},
      {"doubled spaces", Line(R + "  PRIVMSG  #room  :hi"), {"OnChannelMsg|" + RL + "|ann|#room|hi"}},
      {"private message", Line(R + " PRIVMSG bob :hi there"), {"OnPrivateMsg|" + RL + "|ann|bob|hi there"}},
      {"private message of one word", Line(R + " PRIVMSG bob hi"), {"OnPrivateMsg|" + RL + "|ann|bob|hi"}},
      {"privmsg without text", Line(R + " PRIVMSG #room"), {"OnRawData"}},
      {"privmsg from a server", Line(S + " PRIVMSG ann :hi"), {"OnRawData"}},
      {"bare LF", R + " PRIVMSG #room :hi\n", {"OnChannelMsg|" + RL + "|ann|#room|hi"}},
      {"version request", Line(R + " PRIVMSG bob :\x01VERSION\x01"), {"OnRawData"}, Version},
      {"version request to a channel, any case", Line(R + " PRIVMSG #room :\x01version\x01"), {"OnRawData"}, Version},
      {"version request from a nick with colon: no reply", Line("::ann!u@h PRIVMSG bob :\x01VERSION\x01"),
       {"OnRawData"}},
      {"action", Line(R + " PRIVMSG #room :\x01" "ACTION waves\x01"), {"OnCtcp|" + RL + "|ann|#room|ACTION|waves"}},
      {"ctcp ping is not answered", Line(R + " PRIVMSG bob :\x01PING 12345\x01"), {"OnCtcp|" + RL + "|ann|bob|PING|12345"}},
      {"ctcp time", Line(R + " PRIVMSG bob :\x01TIME\x01"), {"OnCtcp|" + RL + "|ann|bob|TIME|"}},
      {"ctcp without closing byte", Line(R + " PRIVMSG bob :\x01" "ACTION x y"), {"OnCtcp|" + RL + "|ann|bob|ACTION|x y"}},
      {"empty ctcp is a message", Line(R + " PRIVMSG bob :\x01\x01"), {"OnPrivateMsg|" + RL + "|ann|bob|\x01\x01"}},
      {"ctcp without handler", Line(R + " PRIVMSG bob :\x01TIME\x01"), {}, "", [](TChatwire& c) {
         // A row with its own Prepare is skipped by the loop at the end of this function, so it
         // must choose pmRfc itself.
         c.SetParseMode(pmRfc);
         // A CTCP without a handler is dropped: it falls back neither to OnPrivateMsg nor to
         // OnRawData, both of which are attached here.
         c.OnCtcp = nullptr;
       }},
      {"notice", Line(R + " NOTICE bob :hi"), {"OnNotice|" + RL + "|ann|bob|hi"}},
      {"server notice", Line(S + " NOTICE ann :*** Looking up"), {"OnNotice|srv.n|srv.n|ann|*** Looking up"}},
      {"notice without prefix", Line("NOTICE AUTH :looking up"), {"OnNotice|||AUTH|looking up"}},
      {"ctcp reply is a notice", Line(R + " NOTICE ann :\x01VERSION x\x01"), {"OnNotice|" + RL + "|ann|ann|\x01VERSION x\x01"}},
      {"notice without text", Line(R + " NOTICE bob"), {"OnRawData"}},
      {"kick", Line(R + " KICK #room bob :flooding"), {"OnKick|" + RL + "|ann|#room|bob|flooding"}},
      {"kick without reason", Line(R + " KICK #room bob"), {"OnKick|" + RL + "|ann|#room|bob|"}},
      {"kick by a server", Line(S + " KICK #room bob :x"), {"OnKick|srv.n|srv.n|#room|bob|x"}},
      {"kick without victim", Line(R + " KICK #room"), {"OnRawData"}},
      {"mode", Line(R + " MODE #room +o bob"), {"OnMode|" + RL + "|#room|+o bob"}},
      {"mode with trailing and spaces", Line(R + " MODE #room +ov  bob :carl"), {"OnMode|" + RL + "|#room|+ov bob carl"}},
      {"user mode from a bare nick", Line(":ann MODE ann :+i"), {"OnMode|ann|ann|+i"}},
      {"mode without modes", Line(R + " MODE #room"), {"OnRawData"}},
      {"topic", Line(R + " TOPIC #room :a new topic"), {"OnTopic|" + RL + "|ann|#room|a new topic"}},
      {"topic cleared", Line(R + " TOPIC #room :"), {"OnTopic|" + RL + "|ann|#room|"}},
      {"welcome", Line(S + " 001 ann :Welcome"), {"OnRegistered|ann", "OnUnknownNumeric|001"}},
      {"welcome of three words", Line(S + " 001 ann"), {"OnRegistered|ann", "OnUnknownNumeric|001"}},
      {"353", Line(S + " 353 ann = #room :ann bob"), {"On353|srv.n|#room|ann bob"}},
      {"353 without the channel type", Line(S + " 353 ann #room :ann bob"), {"On353|srv.n|#room|ann bob"}},
      {"short 353", Line(S + " 353 ann ="), {"OnRawData"}},
      {"366", Line(S + " 366 ann #room :End of list"), {"On366|#room"}},
      {"332", Line(S + " 332 ann #room :the topic"), {"On332|#room|the topic"}},
      {"short 332", Line(S + " 332 ann #room"), {"OnRawData"}},
      {"433 manual", Line(S + " 433 * ann :in use"), {"On433|ann"}},
      {"433 auto tries AltNickName", Line(S + " 433 * ann :in use"), {}, "NICK bob\r\n", [](TChatwire& c) {
         // Also set by hand, because this Prepare replaces the default one. Without it the row
         // would silently test the classic rules a second time.
         c.SetParseMode(pmRfc);
         c.SetChangeAltNick(cw::Auto);
       }},
      {"numeric of two words", Line(S + " 376"), {"OnUnknownNumeric|376"}},
      {"signed command is no numeric", Line(S + " -12 x"), {"OnRawData"}},
      {"ping with a prefix", Line(S + " PING :x"), {"OnPing|PING? PONG!"}, "PONG x\r\n"},
      {"ping without colon", Line("PING srv.n"), {"OnPing|PING? PONG!"}, "PONG srv.n\r\n"},
      {"ping token with a space", Line("PING :a b"), {"OnPing|PING? PONG!"}, "PONG :a b\r\n"},
      {"ping without token", Line("PING :"), {"OnPing|none"}},
      {"ping token cut at CR", "PING :abc\rJOIN #x\r\n", {"OnPing|PING? PONG!"}, "PONG abc\r\n"},
      {"error", Line("ERROR :closing"), {"OnRawData"}},
      {"invite", Line(R + " INVITE ann #room"), {"OnRawData"}},
      {"lone CR", "\r\n", {"OnRawData"}},
      {"tagged channel message", Line(T + " " + R + " PRIVMSG #room :hi"), {"OnChannelMsg|" + RL + "|ann|#room|hi"}},
      {"tagged kick", Line(T + " " + R + " KICK #room bob :out"), {"OnKick|" + RL + "|ann|#room|bob|out"}},
      {"tagged ping", Line(T + " PING :srv.n"), {"OnPing|PING? PONG!"}, "PONG srv.n\r\n"},
      {"nothing but a tag block", Line(T), {"OnRawData"}},
  };
  // clang-format on
  for (Row& row : rows)
    if (!row.Prepare) row.Prepare = Rfc;
  // By now no row has an empty Prepare. A new row that brings its own must call
  // SetParseMode(pmRfc) in it.
  return rows;
}

// Makes line ends and control bytes readable in failure output. Comparisons pass both sides
// through it, so a missing CR appears as a missing "\r" instead of disturbing the terminal.
std::string Visible(const std::string& s) {
  std::string r;
  // Unsigned, so that bytes from 128 up are not negative and do not fall under the c < 32 test.
  // They are copied unchanged.
  for (unsigned char c : s) {
    // CR and LF are tested first because both are also below 32 and would otherwise get the
    // numeric form.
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

// Gives each row the same starting point, since all rows of a table share one connection and one
// component. It must run before Prepare, whose changes it would undo.
void Reset(TChatwire& irc, EventRecorder& events) {
  // Needed because an earlier row may have set handlers to nullptr. Without this, later rows would
  // miss events for no reason of their own.
  events.AttachAll();
  events.Clear();
  irc.SetChangeAltNick(Manual);
  irc.SetParseMode(pmClassic);
  irc.SetPingReply(cw::Auto);
  // The 433 rows count on these two names: a refusal of ann makes the automatic path try bob, and
  // a refusal of bob has nothing left to try and is reported. Rows with an empty Sent also rely on
  // these setters putting nothing on the wire.
  irc.SetNickName("ann");
  irc.SetAltNickName("bob");
}

// Expects a client that is already open. The ASSERT inside leaves only this function, so a failed
// Feed skips the remaining rows and the caller carries on.
void ExpectRows(ConnectedClient& c, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // All rows fail on the same source lines, so the trace is what tells which row and which bytes
    // were at work.
    SCOPED_TRACE(row.Name + ": " + Visible(row.Wire));
    Reset(c.Irc, c.Events);
    if (row.Prepare) row.Prepare(c.Irc);
    ASSERT_TRUE(c.Feed(row.Wire));
    // Order counts too: a welcome must give OnRegistered before OnUnknownNumeric.
    EXPECT_EQ(c.Events.Texts(), row.Expected);
    // Wire must therefore be non-empty and end in a single LF. RawData keeps everything else in
    // both modes, including the CR and any tag block: "PING :abc\rJOIN #x\r\n" is reported as
    // "PING :abc\rJOIN #x\r", although only abc is answered.
    const std::string line = row.Wire.substr(0, row.Wire.size() - 1);  // as cut: without the LF
    for (const auto& r : c.Events.Records) EXPECT_EQ(r.RawData, line) << r.Text;
    EXPECT_EQ(Visible(c.SentBeforeSync()), Visible(row.Sent));
    // The nickname-in-use path leaves both properties as configured.
    EXPECT_EQ(c.Irc.NickName(), "ann");
    EXPECT_EQ(c.Irc.AltNickName(), "bob");
  }
  EXPECT_EQ(c.Events.WrongSender, 0);
}

TEST(ChatwireParse, ClassificationTable) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  ExpectRows(c, ClassificationRows());
}

// No mode is set here, as each row brings pmRfc in its Prepare.
TEST(ChatwireParse, RfcClassificationTable) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  ExpectRows(c, RfcRows());
}

// The tag block is LineTags while the line's event runs, in both modes, and
// its values come unescaped; between lines and on untagged lines it is empty.
TEST(ChatwireParse, TagsOfTheLineBeingHandled) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  for (const TParseMode mode : {pmClassic, pmRfc}) {
    SCOPED_TRACE(mode == pmRfc ? "pmRfc" : "pmClassic");
    // Set directly, because this test does not use Reset. Both modes must give identical results
    // below.
    c.Irc.SetParseMode(mode);
    std::vector<std::string> seen;
    // LineTags and TagValue are read inside the handler, the only time they belong to the line.
    // The handler replaces the recorder's and holds a reference to seen, which lives for one pass,
    // so every pass installs a new handler before it feeds a message.
    c.Irc.OnChannelMsg = [&](TObject*, const String&, const String&, const String&, const String& msg,
                             const String& raw) {
      seen.push_back(msg + "|" + c.Irc.LineTags() + "|" + c.Irc.TagValue("time") + "|" + c.Irc.TagValue("msgid") + "|" +
                     c.Irc.TagValue("+draft/x") + "|" + c.Irc.TagValue("nope") + "|" + raw);
    };
    const std::string tagged = T + ";+draft/x=semi\\:colon\\\\ " + P + " PRIVMSG #room :one";
    const std::string plain = P + " PRIVMSG #room :two";
    // Both lines arrive in one Feed, the tagged one first, so tags left over from it would show in
    // the second. They end in a bare LF, which leaves no CR on the values and lets one expectation
    // serve both modes.
    ASSERT_TRUE(c.Feed(tagged + "\n" + plain + "\n"));
    EXPECT_EQ(c.SentBeforeSync(), "");
    ASSERT_EQ(seen.size(), 2u);
    // The fields are message, LineTags without the @, time, msgid, +draft/x, nope and the raw
    // line. The key nope does not occur, so its value is empty and two bars meet in front of the
    // raw line, which still has its @.
    EXPECT_EQ(seen[0],
              "one|" + T.substr(1) + ";+draft/x=semi\\:colon\\\\|2026-12-22T08:00:00.000Z|a b|semi;colon\\||" + tagged);
    // Six bars in a row: LineTags and all four tag values are empty between the message and the
    // raw line.
    EXPECT_EQ(seen[1], "two||||||" + plain);
    EXPECT_EQ(c.Irc.LineTags(), "");  // after the line
    EXPECT_EQ(c.Irc.TagValue("time"), "");
    // The ping of a tagged line: answered, RawData and LineTags as received.
    c.Events.Clear();
    ASSERT_TRUE(c.Feed("@a=1 PING :srv.n\r\n"));
    ASSERT_EQ(c.Events.Records.size(), 1u);
    EXPECT_EQ(c.Events.Records[0].RawData, "@a=1 PING :srv.n\r");
    EXPECT_EQ(c.Events.Records[0].Tags, "a=1");
    EXPECT_EQ(c.SentBeforeSync(), "PONG srv.n\r\n");
  }
}

// No automatic line may carry CR, LF or NUL from the server onto the wire
// (some servers end a line at a bare CR): a ping token is cut in front of
// the first of them, a version request whose sender holds one gets no
// reply, and the automatic 433 path refuses such an AltNickName.
TEST(ChatwireParse, AutomaticRepliesCarryNoLineBreak) {
  // Built by length, because a NUL inside a string literal would end the text when it is converted
  // to std::string, and the bytes behind it would never be sent.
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
  // These rows need no Prepare and run in classic mode, as Reset leaves it. In "PING ::a
  // b\r\rQUIT" the leading colons are dropped and the token ends at the first CR, giving "PONG a
  // b"; pmRfc writes a token with a space as "PONG :a b". In the last row the CR stands behind the
  // host and not in the nick, so the reply to ann is still sent.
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
  // The refusal is thrown while a received line is being handled and arrives here, not at the
  // caller of Feed.
  Application->OnException = [&](TObject*, const std::exception& e) { caught.push_back(e.what()); };
  Reset(c.Irc, c.Events);
  // Must follow Reset, which sets Manual. In that mode the line would only be reported and the
  // name never tried.
  c.Irc.SetChangeAltNick(cw::Auto);
  // The property accepts the CR; the check comes when the name is about to be sent.
  c.Irc.SetAltNickName("bo\rb");
  ASSERT_TRUE(c.Feed(Line(S + " 433 * ann :in use")));
  // Application outlives this test and the handler refers to the local caught, so it is detached
  // before that goes away.
  Application->OnException = nullptr;
  // Exactly one exception is expected, and its text names ChangeNick although the application
  // never called it.
  EXPECT_EQ(caught, std::vector<std::string>{"ChangeNick: argument holds CR, LF or NUL"});
  EXPECT_EQ(c.SentBeforeSync(), "");
  // A refused attempt changes neither name, just as a successful automatic one does not.
  EXPECT_EQ(c.Irc.NickName(), "ann");
  EXPECT_EQ(c.Irc.AltNickName(), "bo\rb");
}

// A handler of On433 may change the nickname itself, as the demo does.
TEST(ChatwireParse, HandlerMayCallCommandsFromInsideAnEvent) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  // Sends a command while the received line is still being handled. This replaces the recorder's
  // handler, so the event itself is not recorded, and the NICK line below is the proof that it
  // ran.
  c.Irc.On433 = [&](TObject*, const String& nick, const String&) { c.Irc.ChangeNick(nick + "_"); };
  ASSERT_TRUE(c.Feed(Line(S + " 433 * ann :in use")));
  EXPECT_EQ(c.SentBeforeSync(), "NICK ann_\r\n");
  // Unlike the automatic path, which leaves both properties alone, a ChangeNick by the application
  // is reflected in them: after the refusal of ann they read ann_ and ann.
  EXPECT_EQ(c.Irc.NickName(), "ann_");
  EXPECT_EQ(c.Irc.AltNickName(), "ann");
}

// Two components that both answer version requests: the request is one
// PRIVMSG, the answer one NOTICE, and a NOTICE is never answered.
TEST(ChatwireParse, VersionReplyIsNotItselfARequest) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.Feed(Line(P + " PRIVMSG bob :\x01VERSION\x01")));
  // Taken before the next Feed, because the same component then plays the other side and its own
  // output is checked again.
  const std::string reply = c.SentBeforeSync();
  ASSERT_EQ(reply, Version);
  // The reply, as the other side's client would receive it.
  c.Events.Clear();
  // The reply already ends in CR LF, so Line is not used. The prefix has a dot and would pass as a
  // user in classic mode, so the line stays raw because it is a NOTICE and not because of its
  // sender.
  ASSERT_TRUE(c.Feed(":bob!u.n@host " + reply));
  EXPECT_EQ(c.Events.Texts(), std::vector<std::string>{"OnRawData"});
  // An answer here would itself be answered by the other side, and two components would keep each
  // other busy without end.
  EXPECT_EQ(c.SentBeforeSync(), "");
}

// Signs, leading spaces and the hex prefixes $, x and 0x are accepted; trailing spaces, a sign or
// prefix without digits and the empty text are not. This is why the classic table reports -12 and
// x1F as numerics. Being numeric is not sufficient there, as the four-digit command 1234 stays
// raw.
TEST(ChatwireParse, IsNumericFollowsStrToInt) {
  struct Case {
    const char* Text;
    bool Numeric;
  };
  // The last entries mark the range of a signed 32-bit integer: 2147483647 and -2147483648 still
  // fit, 2147483648 is one too many.
  const Case cases[] = {{"001", true},         {"433", true},        {"-12", true},         {"+12", true},
                        {"$1f", true},         {"x1F", true},        {"0x1", true},         {"  7", true},
                        {"1a2", false},        {"", false},          {"-", false},          {"0x", false},
                        {"+-1", false},        {"12 ", false},       {"4294967296", false}, {"2147483647", true},
                        {"-2147483648", true}, {"2147483648", false}};
  // EXPECT rather than ASSERT, so one wrong case does not hide the others; the text is printed
  // because every case fails on this same line.
  for (const Case& c : cases) EXPECT_EQ(IsNumeric(c.Text), c.Numeric) << c.Text;
}

}  // namespace
}  // namespace cw::test
