// The receive parts without a socket: the line parser and the classifier
// as tables of lines, the line cutter as tables of reads, the block scans
// against a line that ends right before (or starts right behind) a page
// that may not be read, and every part against the splitter's rules
// (TBrkApart, empty pieces dropped) over random lines. This program is
// also built with the scans forced onto their byte-by-byte path.
#include "LineClassifier.h"
#include "LineCutter.h"
#include "LineParser.h"
#include "PendingWork.h"
#include "Scan.h"

#include <splitter/Brkapart.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace cw::irc {
namespace {

using Words = std::vector<std::string>;

// The words in TLineWords are views, so they are copied into strings here and a table row can be
// compared with a plain list. Only the first Count entries are taken; an empty or blank line gives
// an empty list.
Words Split(std::string_view line) {
  TLineWords w;
  SplitWords(line, w);
  Words out;
  for (int i = 0; i < w.Count; ++i) out.emplace_back(w[i]);
  return out;
}

// ---- the parser ----

TEST(LineParser, WordsTable) {
  struct Row {
    const char* Name;
    std::string Line;
    Words Expected;
  };
  // The edge rows are laid out by byte position. With 63 letters in front, "bc" fills bytes 63 and
  // 64, so that word lies on both sides of the 64-byte mark; in the next row the two spaces sit on
  // those same bytes. The row with the NUL passes its length, because a string built from the
  // literal alone would end at the NUL.
  const std::vector<Row> rows = {
      {"usual line", ":a!b@c.d PRIVMSG #x :hi there", {":a!b@c.d", "PRIVMSG", "#x", ":hi", "there"}},
      {"stops at five words", "1 2 3 4 5 6 7", {"1", "2", "3", "4", "5"}},
      {"empty line", "", {}},
      {"only spaces", "     ", {}},
      {"leading, doubled and trailing spaces", "  a   b  c ", {"a", "b", "c"}},
      {"one word", "word", {"word"}},
      {"CR stays in its word", "PING :x\r", {"PING", ":x\r"}},
      {"tab and NUL are no separators", std::string("a\tb c\0d", 7), {"a\tb", std::string("c\0d", 3)}},
      {"word across a block edge", std::string(63, 'a') + "bc d", {std::string(63, 'a') + "bc", "d"}},
      {"space at byte 63 and 64", std::string(63, 'a') + "  b", {std::string(63, 'a'), "b"}},
      {"words behind a long run of spaces", "a" + std::string(200, ' ') + "b c", {"a", "b", "c"}},
      {"fifth word runs to the end", "a b c d " + std::string(100, 'e'), {"a", "b", "c", "d", std::string(100, 'e')}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(Split(row.Line), row.Expected);
  }
}

// Word 0 of a line: its senders and whether it is a user's prefix.
TEST(LineParser, SenderTable) {
  struct Row {
    std::string Word0;
    std::string Long;
    std::string Short;
    bool User;
  };
  const std::vector<Row> rows = {
      {":nick!ident@host.net", "nick!ident@host.net", "nick", true},
      {"nick!ident@host.net", "nick!ident@host.net", "nick", true},
      {":nick!ident@host", "nick!ident@host", "nick", false},  // no "." in it
      {":nick@host.net", "nick@host.net", "nick@host.net", false},
      {":irc.server.net", "irc.server.net", "irc.server.net", false},
      {":!nick!u@h.n", "!nick!u@h.n", "", true},  // item 0 is ":"
      {"!!nick!u@h.n", "!!nick!u@h.n", "nick", true},
      {":a.b@c!d", "a.b@c!d", "a.b@c", true},  // the marks may stand in any order
      {"::x!y@z.w", ":x!y@z.w", ":x", true},   // only one ":" goes
      {":", "", "", false},
      {"!!!", "!!!", "", false},
      {":" + std::string(70, 'n') + "!u@h.n", std::string(70, 'n') + "!u@h.n", std::string(70, 'n'), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Word0);
    EXPECT_EQ(LongSender(row.Word0), row.Long);
    const size_t bang = UserPrefixBang(row.Word0);
    EXPECT_EQ(bang != std::string_view::npos, row.User);
    EXPECT_EQ(ShortSender(row.Word0), row.Short);
    if (row.User) {
      EXPECT_EQ(bang, row.Word0.find('!'));
      EXPECT_EQ(ShortSender(row.Word0, bang), row.Short);
    }
  }
}

TEST(LineParser, TextAfterHeadTable) {
  struct Row {
    const char* Name;
    std::string Line;
    // Index of the last word that belongs to the head. The head is words 0 to Last joined by
    // single spaces, followed by " :".
    int Last;
    std::string Expected;
  };
  const std::string P = ":a!u@h.n";
  // The result is the first non-empty piece of the line when it is cut at each occurrence of the
  // head. That explains the odd rows: text in front of a later head wins, a line made only of
  // heads gives nothing, and a line in which the head never occurs comes back whole. A doubled
  // space in the line is enough to miss the head, since the head is built with single ones.
  const std::vector<Row> rows = {
      {"the rest of the line", P + " PRIVMSG #x :hello all\r", 2, "hello all\r"},
      {"up to a second head", P + " PRIVMSG #x :a " + P + " PRIVMSG #x :b", 2, "a "},
      {"head without colon: whole line", P + " PART #x", 1, P + " PART #x"},
      {"nothing but the head", P + " QUIT :", 1, ""},
      {"nothing but heads", P + " QUIT :" + P + " QUIT :", 1, ""},
      {"head not at the start: text before it", "  " + P + " PRIVMSG #x :hi", 2, "  "},
      {"doubled space: head not found", P + "  PRIVMSG #x :hi", 2, P + "  PRIVMSG #x :hi"},
      {"353 head of five words", ":s.n 353 me = #x :a b c", 4, "a b c"},
      {"colons in the text", P + " PRIVMSG #x :" + std::string(300, ':') + "z", 2, std::string(300, ':') + "z"},
  };
  // One scratch string serves all rows, so whatever an earlier call left in it must not show in a
  // later result.
  String scratch;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TLineWords w;
    SplitWords(row.Line, w);
    // Last has to name a word that exists; the test stops here instead of asking for a head with a
    // missing word.
    ASSERT_GT(w.Count, row.Last);
    EXPECT_EQ(TextAfterHead(w, row.Last, row.Line, scratch), row.Expected);
  }
}

TEST(LineParser, PingTokenTable) {
  // The token is the second non-empty piece of the right-trimmed line cut at ":". "PING :::a b \t
  // \r" is trimmed to "PING :::a b", its pieces are "PING " and "a b", and the token is "a b".
  // Trimming touches only the end, so a CR in the middle stays in the token.
  struct Row {
    std::string Line;
    std::string Token;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"PING :srv.n\r", "srv.n"},  {"PING :a:b", "a"},       {"PING :::a b \t \r", "a b"},
      {"PING :", ""},              {"PING ::: \r", ""},      {"PING x:y", "y"},
      {"PING :abc\rJOIN #x\r", "abc\rJOIN #x"},  // cut for the wire by the reply path
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Line);
    EXPECT_EQ(PingToken(row.Line), row.Token);
  }
  // CR, NUL and LF each end the text, whichever comes first. This is the cut that keeps "JOIN" in
  // the last PING row from following the token as a line of its own.
  EXPECT_EQ(BeforeLineBreak("abc\rJOIN"), "abc");
  EXPECT_EQ(BeforeLineBreak(std::string_view("ab\0c", 4)), "ab");
  EXPECT_EQ(BeforeLineBreak("a\nb"), "a");
  EXPECT_EQ(BeforeLineBreak("plain"), "plain");
}

TEST(LineParser, NumericCommandsFollowStrToInt) {
  // A sign and the hex prefixes "x" and "$" are accepted, so a command can count as numeric
  // without being three digits. "0x" fails because no digit follows the prefix, "1 2" because of
  // the space inside.
  for (const char* yes : {"001", "433", "-12", "+12", "x1F", "$1F"}) EXPECT_TRUE(IsNumericCommand(yes)) << yes;
  for (const char* no : {"ABC", "1 2", "0x", "--1"}) EXPECT_FALSE(IsNumericCommand(no)) << no;
}

// ---- tags and the RFC grammar ----

TEST(LineParser, TagBlockTable) {
  struct Row {
    const char* Name;
    std::string Line;
    std::string Tags;
    std::string Body;
  };
  const std::string P = ":ann!u.n@host PRIVMSG #x :hi\r";
  // An empty block and a missing block both give empty Tags; only the body shows that the "@" was
  // taken off. Spaces behind the block belong to neither part. A line that is nothing but a block
  // gives an empty body, and the CR at its end does not get into the tags.
  const std::vector<Row> rows = {
      {"no tags", P, "", P},
      {"tags", "@time=12:00;msgid=ab " + P, "time=12:00;msgid=ab", P},
      {"spaces behind the block", "@a=1   " + P, "a=1", P},
      {"empty block", "@ " + P, "", P},
      {"nothing but a block", "@a=1;b\r", "a=1;b", ""},
      {"block and spaces only", "@a=1  ", "a=1", ""},
      {"@ not at the start", " @a=1 " + P, "", " @a=1 " + P},
      {"@ inside the body stays", "@a :x@y PRIVMSG #x :@b", "a", ":x@y PRIVMSG #x :@b"},
      {"empty line", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const TTaggedLine t = CutTags(row.Line);
    EXPECT_EQ(t.Tags, row.Tags);
    EXPECT_EQ(t.Body, row.Body);
    // LineBody is the short way to the same body and has to agree with CutTags on each row.
    EXPECT_EQ(LineBody(row.Line), row.Body);
  }
}

TEST(LineParser, TagValueTable) {
  struct Row {
    std::string Tags;
    std::string Key;
    bool Found;
    std::string Value;
  };
  const std::string block = "time=2026-12-22T08:00:00.000Z;flag;empty=;+example.com/x=a\\sb;dup=1;dup=2";
  // Backslashes are doubled for C++, so "a\\sb" is the wire text a\sb and unescapes to "a b". A
  // backslash before any other character is dropped and the character kept; a lone one at the end
  // vanishes, so three in a row give one. Only the first "=" separates key and value, which is why
  // "a=x=y" yields "x=y".
  const std::vector<Row> rows = {
      {block, "time", true, "2026-12-22T08:00:00.000Z"},
      {block, "flag", true, ""},
      {block, "empty", true, ""},
      {block, "+example.com/x", true, "a b"},
      {block, "dup", true, "2"},  // the last occurrence counts
      {block, "missing", false, ""},
      {block, "Time", false, ""},  // keys are case-sensitive
      {block, "", false, ""},
      {block, "tim", false, ""},
      {"", "a", false, ""},
      {";;a=1;", "a", true, "1"},
      {"a=x=y", "a", true, "x=y"},
      // The escapes of IRCv3 message tags: \: \\ \r \n \s.
      {"k=semi\\:colon", "k", true, "semi;colon"},
      {"k=back\\\\slash", "k", true, "back\\slash"},
      {"k=cr\\rlf\\n", "k", true, "cr\rlf\n"},
      {"k=\\s\\s", "k", true, "  "},
      {"k=other\\x\\b", "k", true, "otherxb"},
      {"k=trailing\\", "k", true, "trailing"},
      {"k=\\\\\\", "k", true, "\\"},
      {"k=\\", "k", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Tags + " / " + row.Key);
    std::string_view escaped;
    // Found is checked apart from the value, since a tag without a value and a missing tag both
    // end up as an empty string. FindTag hands out the value still escaped; unescaping is a second
    // step, done only for a tag that was found.
    ASSERT_EQ(FindTag(row.Tags, row.Key, escaped), row.Found);
    String value;
    if (row.Found) UnescapeTagValue(escaped, value);
    EXPECT_EQ(value, row.Value);
  }
}

TEST(LineParser, MessageTable) {
  struct Row {
    const char* Name;
    std::string Line;
    std::string Source;
    std::string Command;
    Words Params;
  };
  // Fourteen parameters, "me" and p1 to p13, are followed by a fifteenth without a leading colon.
  // It has to take the whole rest, with its spaces and its " :", and lose only the CR at the end.
  std::string fifteen = ":s 005 me";
  Words fifteenParams = {"me"};
  for (int i = 1; i <= 13; ++i) {
    fifteen += " p" + std::to_string(i);
    fifteenParams.push_back("p" + std::to_string(i));
  }
  fifteenParams.push_back("last one :here");
  fifteen += " last one :here\r";
  // Only one colon is taken off the trailing parameter, and spaces before the closing CR stay in
  // it: ":: a  b :c \r" becomes ": a  b :c ". Between middle parameters, runs of spaces count as
  // one separator. An empty trailing still counts as a parameter, so "TOPIC #room :" has two.
  const std::vector<Row> rows = {
      {"trailing behind colon", ":ann!u@h PRIVMSG #x :hello all\r", "ann!u@h", "PRIVMSG", {"#x", "hello all"}},
      {"no trailing", ":ann!u@h PART #room\r", "ann!u@h", "PART", {"#room"}},
      {"trailing reason", ":ann!u@h PART #room :bye\r", "ann!u@h", "PART", {"#room", "bye"}},
      {"empty trailing", ":ann!u@h TOPIC #room :\r", "ann!u@h", "TOPIC", {"#room", ""}},
      {"colons and spaces in the trailing", ":a PRIVMSG #x :: a  b :c \r", "a", "PRIVMSG", {"#x", ": a  b :c "}},
      {"no prefix", "PING :srv.n\r", "", "PING", {"srv.n"}},
      {"runs of spaces", "  :a   MODE  #x  +o   bob  \r", "a", "MODE", {"#x", "+o", "bob"}},
      {"trailing CRs", ":a QUIT\r\r", "a", "QUIT", {}},
      {"bare LF line", ":a JOIN #x", "a", "JOIN", {"#x"}},
      {"colon inside a middle", ":a MODE #x +k a:b", "a", "MODE", {"#x", "+k", "a:b"}},
      {"only a prefix", ":srv.n\r", "srv.n", "", {}},
      {"only a colon", ":", "", "", {}},
      {"only CR", "\r", "", "", {}},
      {"empty", "", "", "", {}},
      {"fifteenth runs to the end", fifteen, "s", "005", fifteenParams},
      {"trailing as fifteenth",
       ":s 005 me 1 2 3 4 5 6 7 8 9 10 11 12 13 :x y",
       "s",
       "005",
       {"me", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "x y"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TMessage m;
    ParseMessage(row.Line, m);
    EXPECT_EQ(m.Source, row.Source);
    EXPECT_EQ(m.Command, row.Command);
    Words params;
    for (int i = 0; i < m.Count; ++i) params.emplace_back(m[i]);
    EXPECT_EQ(params, row.Params);
    // Reading at index Count must be allowed even for a full message: the rows with fifteen
    // parameters read m[15] here.
    EXPECT_EQ(m[m.Count], "");  // past the last parameter: empty
  }
}

TEST(LineParser, SourcesAndCtcpTable) {
  struct SourceRow {
    std::string Source;
    bool User;
    std::string Nick;
  };
  // clang-format off
  const std::vector<SourceRow> sources = {
      {"ann!u@host.net", true, "ann"},  {"ann!u@localhost", true, "ann"}, {"ann!u@user/ann", true, "ann"},
      {"ann!u@2001:db8::1", true, "ann"}, {"ann@host", true, "ann"},    {"ann!u", true, "ann"},
      {"irc.server.net", false, "irc.server.net"}, {"ann", false, "ann"}, {"", false, ""},
  };
  // clang-format on
  for (const SourceRow& row : sources) {
    SCOPED_TRACE(row.Source);
    // Either "!" or "@" makes a source a user, and no "." is asked for, unlike UserPrefixBang. The
    // nick ends at the first of the two marks; a source with neither comes back whole.
    EXPECT_EQ(IsUserSource(row.Source), row.User);
    EXPECT_EQ(SourceNick(row.Source), row.Nick);
  }
  struct CtcpRow {
    std::string Text;
    bool Ctcp;
    std::string Tag;
    std::string Args;
  };
  // The literals are split behind "\x01" because a hex escape takes in every hex digit that
  // follows: "\x01ACTION" in one piece would read "AC" as part of the escape. The tag ends at the
  // first space and only that one is dropped, so a doubled space leaves one in Args. Text behind
  // the closing 0x01 is ignored.
  const std::vector<CtcpRow> ctcps = {
      {"\x01"
       "ACTION waves\x01",
       true, "ACTION", "waves"},
      {"\x01"
       "PING 123 456\x01",
       true, "PING", "123 456"},
      {"\x01VERSION\x01", true, "VERSION", ""},
      {"\x01TIME", true, "TIME", ""},  // no closing 0x01
      {"\x01"
       "ACTION  two spaces\x01 behind",
       true, "ACTION", " two spaces"},
      {"\x01\x01", false, "", ""},
      {"\x01 x\x01", false, "", ""},
      {"hello", false, "", ""},
      {"", false, "", ""},
  };
  for (const CtcpRow& row : ctcps) {
    SCOPED_TRACE(row.Text);
    TCtcp c;
    ASSERT_EQ(SplitCtcp(row.Text, c), row.Ctcp);
    // Tag and Args have no expected value when the text is no CTCP, so they are not looked at.
    if (!row.Ctcp) continue;
    EXPECT_EQ(c.Tag, row.Tag);
    EXPECT_EQ(c.Args, row.Args);
  }
}

// ---- the classifier ----

TEST(LineClassifier, KindTable) {
  using K = TLineKind;
  struct Row {
    std::string Line;
    K Kind;
  };
  // The "." sits in the ident here, not in the host. The classic rules want one anywhere in word
  // 0; ":ann!u@host" further down has none and stays Raw.
  const std::string P = ":ann!u.n@host";
  const std::string S = ":srv.n";
  // Most Raw rows are a known command with one part too few: 353 needs its channel, 433 its text,
  // PRIVMSG something behind the target. Numerics go by IsNumericCommand, so "-12" passes, yet the
  // four digits of "1234" do not. A version request is matched by how the text begins, in either
  // case and without a closing 0x01; "VERSIO" falls short and is an ordinary private message.
  const std::vector<Row> rows = {
      {"PING :x\r", K::Ping},
      {"PING 123", K::Raw},
      {"ping :x", K::Raw},
      {S + " PING :x", K::Raw},
      {S + " 001 ann :hi", K::Numeric},
      {S + " 376 ann", K::Numeric},
      {S + " -12 x", K::Numeric},
      {S + " 1234 x y", K::Raw},
      {S + " ABC x y", K::Raw},
      {S + " 376", K::Raw},
      {S + " 353 ann = #x :a b", K::Names},
      {S + " 353 ann =", K::Raw},
      {S + " 366 ann #x :end", K::EndOfNames},
      {S + " 366 ann", K::Raw},
      {S + " 332 ann #x :topic", K::Topic},
      {S + " 332 ann", K::Raw},
      {S + " 433 * ann :in use", K::NickInUse},
      {S + " 433 ann", K::Raw},
      {P + " JOIN :#x", K::Join},
      {P + " join :#x", K::Join},
      {P + " PART #x", K::Part},
      {P + " QUIT :bye", K::Quit},
      {P + " NICK :bob", K::Nick},
      {P + " PRIVMSG #x :hi", K::ChannelMsg},
      {P + " PRIVMSG &x :hi", K::ChannelMsg},
      {P + " PrivMsg bob :hi", K::PrivateMsg},
      {P + " PRIVMSG bob :\x01VERSION\x01", K::VersionRequest},
      {P + " PRIVMSG #x :\x01version", K::VersionRequest},
      {P + " PRIVMSG bob :\x01VERSIO", K::PrivateMsg},
      {P + " PRIVMSG bob", K::Raw},
      {P + " NOTICE bob :hi", K::Raw},
      {P + " JOINS :#x", K::Raw},
      {":ann!u@host JOIN :#x", K::Raw},  // no "." in the prefix
      {S + " JOIN :#x", K::Raw},
      {"ERROR :closing", K::Raw},
      {"\r", K::Raw},
      {"", K::Raw},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Line);
    TLineWords w;
    SplitWords(row.Line, w);
    const TLineClass c = Classify(w, row.Line);
    EXPECT_EQ(static_cast<int>(c.Kind), static_cast<int>(row.Kind));
    // This leans on the order of TLineKind: the kinds from Join to VersionRequest must stay
    // together and must all be ones that need a user prefix. Bang is set for those alone, so a
    // NOTICE from a user, which is Raw here, reports npos.
    const bool user = row.Kind >= K::Join && row.Kind <= K::VersionRequest;
    EXPECT_EQ(c.Bang, user ? row.Line.find('!') : std::string_view::npos);
  }
}

// The RFC rules, on lines that the classic rules read otherwise.
TEST(LineClassifier, RfcKindTable) {
  using K = TLineKind;
  struct Row {
    std::string Line;
    K Kind;
  };
  // There is no "." in this prefix, so the classic rules would turn these lines into Raw; the RFC
  // rules take it for a user.
  const std::string P = ":ann!u@localhost";
  const std::string S = ":srv.n";
  // What counts is the number of parsed parameters, not the shape of the words: "JOIN #x" and
  // "JOIN :#x" are alike, and 332 without a text is Raw. The CTCP tag is compared whole, so
  // "VERSIONS" is a plain Ctcp, and a NOTICE stays a Notice even with a CTCP inside. KICK, MODE
  // and NOTICE are accepted from a server too, JOIN and PRIVMSG are not.
  const std::vector<Row> rows = {
      {"PING :x\r", K::Ping},
      {"PING x", K::Ping},
      {S + " PING :x", K::Ping},
      {"ping :x", K::Ping},
      {S + " 001 ann :hi", K::Numeric},
      {S + " 376", K::Numeric},
      {S + " -12 x", K::Raw},  // a numeric is three digits
      {S + " 1234 x y", K::Raw},
      {S + " 353 ann = #x :a b", K::Names},
      {S + " 353 ann #x :a b", K::Names},
      {S + " 353 ann =", K::Raw},
      {S + " 366 ann #x :end", K::EndOfNames},
      {S + " 366 ann", K::Raw},
      {S + " 332 ann #x :topic", K::Topic},
      {S + " 332 ann #x", K::Raw},
      {S + " 433 * ann :in use", K::NickInUse},
      {S + " 433 *", K::Raw},
      {P + " JOIN :#x", K::Join},
      {P + " JOIN #x", K::Join},
      {":ann@cloak JOIN #x", K::Join},
      {":ann!u@user/ann JOIN #x", K::Join},
      {":ann JOIN #x", K::Raw},
      {S + " JOIN #x", K::Raw},
      {P + " JOIN", K::Raw},
      {P + " part #x", K::Part},
      {P + " PART #x :bye", K::Part},
      {P + " QUIT", K::Quit},
      {P + " NICK bob", K::Nick},
      {P + " PRIVMSG #x :hi", K::ChannelMsg},
      {P + " PRIVMSG +x :hi", K::ChannelMsg},
      {P + " PRIVMSG !12345x :hi", K::ChannelMsg},
      {P + " PRIVMSG bob hi", K::PrivateMsg},
      {P + " PRIVMSG bob", K::Raw},
      {S + " PRIVMSG bob :hi", K::Raw},
      {P + " PRIVMSG bob :\x01VERSION\x01", K::VersionRequest},
      {P + " PRIVMSG #x :\x01version", K::VersionRequest},
      {P + " PRIVMSG bob :\x01VERSIONS\x01", K::Ctcp},
      {P + " PRIVMSG #x :\x01"
           "ACTION waves\x01",
       K::Ctcp},
      {P + " PRIVMSG bob :\x01\x01", K::PrivateMsg},
      {P + " NOTICE bob :hi", K::Notice},
      {S + " NOTICE * :*** Looking up", K::Notice},
      {"NOTICE AUTH :x", K::Notice},
      {P + " NOTICE bob", K::Raw},
      {P + " NOTICE bob :\x01VERSION x\x01", K::Notice},  // a CTCP reply, not a request
      {P + " KICK #x bob :out", K::Kick},
      {S + " KICK #x bob", K::Kick},
      {P + " KICK #x", K::Raw},
      {P + " MODE #x +o bob", K::Mode},
      {":ann MODE ann :+i", K::Mode},
      {P + " MODE #x", K::Raw},
      {P + " TOPIC #x :new", K::TopicChange},
      {P + " TOPIC", K::Raw},
      {P + " INVITE bob #x", K::Raw},
      {"ERROR :closing", K::Raw},
      {"\r", K::Raw},
      {"", K::Raw},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Line);
    TMessage m;
    // ClassifyRfc sees only the parsed message, so a row can also fail because of ParseMessage;
    // MessageTable tells the two apart.
    ParseMessage(row.Line, m);
    EXPECT_EQ(static_cast<int>(ClassifyRfc(m).Kind), static_cast<int>(row.Kind));
  }
}

// ---- the line cutter ----

struct CutResult {
  std::vector<std::string> Lines;
  // What the cutter still keeps after the last read: bytes that no LF has completed yet.
  std::string Held;
};

// The cutter comes from the caller because it keeps its held bytes between calls; a caller can go
// on with Flush afterwards. Lines are copied inside the callback, so nothing here relies on a view
// after the callback returns.
CutResult Cut(const std::vector<std::string>& reads, TLineCutter& cutter) {
  CutResult r;
  for (const std::string& read : reads) cutter.Feed(read, [&](std::string_view line) { r.Lines.emplace_back(line); });
  r.Held = cutter.Held();
  return r;
}

TEST(LineCutter, ReadsTable) {
  constexpr size_t Max = TLineCutter::MaxLine;
  struct Row {
    const char* Name;
    std::vector<std::string> Reads;
    std::vector<std::string> Lines;
    std::string Held;
  };
  // A run of exactly Max bytes is held and not cut, because the next byte may be the LF that makes
  // it a whole line. Only a further byte forces the cut. In the row across reads, Max - 1 bytes
  // are held, the first "z" of "zz\n" fills the bound, the second one forces the cut and then
  // becomes a line of its own.
  const std::vector<Row> rows = {
      {"two lines in one read", {"a\r\nb\r\n"}, {"a\r", "b\r"}, ""},
      {"empty runs are dropped", {"\n\na\n\n"}, {"a"}, ""},
      {"CR alone is a line", {"\r\n\r\n"}, {"\r", "\r"}, ""},
      {"line across three reads", {"he", "ll", "o\nx"}, {"hello"}, "x"},
      {"LF alone completes the held run", {"abc", "\n"}, {"abc"}, ""},
      {"nothing but a partial line", {"partial li"}, {}, "partial li"},
      {"run of exactly the bound is held", {std::string(Max, 'x')}, {}, std::string(Max, 'x')},
      {"one byte past the bound is cut", {std::string(Max + 1, 'y')}, {std::string(Max, 'y')}, "y"},
      {"bound reached across reads", {std::string(Max - 1, 'z'), "zz\n"}, {std::string(Max, 'z'), "z"}, ""},
      {"line of the bound and LF is whole", {std::string(Max, 'w') + "\n"}, {std::string(Max, 'w')}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // Each row gets a new cutter, since held bytes of one row would otherwise join the first line
    // of the next.
    TLineCutter cutter;
    const CutResult r = Cut(row.Reads, cutter);
    EXPECT_EQ(r.Lines, row.Lines);
    EXPECT_EQ(r.Held, row.Held);
  }
}

TEST(LineCutter, FlushHandsOnTheHeldRunOnce) {
  TLineCutter cutter;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  cutter.Feed(":ann!u.n@host PRIVMSG #room :partial li", keep);
  EXPECT_TRUE(lines.empty());
  cutter.Flush(keep);
  // The first Flush empties the held run, so the second must call the handler no more; the list
  // below would show the line twice.
  cutter.Flush(keep);
  EXPECT_EQ(lines, std::vector<std::string>{":ann!u.n@host PRIVMSG #room :partial li"});
  EXPECT_TRUE(cutter.Held().empty());
}

// A handler that throws loses the further lines of its read; the read's
// partial last line stays held, so its rest is not taken for a line.
TEST(LineCutter, ThrowingHandlerKeepsThePartialLastLine) {
  TLineCutter cutter;
  std::vector<std::string> lines;
  auto throwOnA = [&](std::string_view line) {
    if (line == "a") throw std::runtime_error("handler failed");
    lines.emplace_back(line);
  };
  // "a" throws, "b" is lost with it, and "par" must already be held when the exception leaves
  // Feed. The next read then completes it to "part" instead of delivering a stray "t".
  EXPECT_THROW(cutter.Feed("a\nb\npar", throwOnA), std::runtime_error);
  EXPECT_EQ(cutter.Held(), "par");
  cutter.Feed("t\n", throwOnA);
  EXPECT_EQ(lines, std::vector<std::string>{"part"});
  // Thrown while handling a line joined from held bytes.
  cutter.Feed("a", throwOnA);
  // The "a" held from the read before is completed by the leading LF and throws. The held bytes
  // must by then be replaced: "q" is lost and "rest" is held, not "arest".
  EXPECT_THROW(cutter.Feed("\nq\nrest", throwOnA), std::runtime_error);
  EXPECT_EQ(cutter.Held(), "rest");
}

// ---- the queue of pending work ----

// Work queued while the queue runs is run by that same loop, in order, an
// item equal to the last queued one only once; an exception ends neither
// the loop nor the items behind it, and the first one comes out at the end.
TEST(PendingWork, RunsQueuedWorkInOrderOnceAndAfterAFailure) {
  TPendingWork queue;
  std::vector<std::string> ran;
  auto name = [](TWork w) { return w == TWork::Read ? std::string("read") : std::string("end"); };
  // Add returns true when the queue is idle, which tells the caller to start RunAll; false means
  // that a running loop will pick the item up.
  ASSERT_TRUE(queue.Add(TWork::Read));
  EXPECT_THROW(queue.RunAll([&](TWork w) {
    ran.push_back(name(w));
    if (ran.size() == 1) {
      EXPECT_TRUE(queue.Running());
      // The Read that is running does not absorb this one, as only items still waiting are
      // compared. The five calls leave Read, End and Read in the queue: the second Read and the
      // second End equal the item queued just before them, while the last Read follows an End and
      // is kept.
      EXPECT_FALSE(queue.Add(TWork::Read));  // a notification while it runs
      EXPECT_FALSE(queue.Add(TWork::Read));
      EXPECT_FALSE(queue.Add(TWork::End));
      EXPECT_FALSE(queue.Add(TWork::End));
      EXPECT_FALSE(queue.Add(TWork::Read));
      throw std::runtime_error("first");
    }
    // A different type from the first exception, so the runtime_error expected from RunAll proves
    // that the first one came out and this one did not replace it.
    if (ran.size() == 2) throw std::logic_error("second");
  }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::string>{"read", "read", "end", "read"}));
  // The exception must not leave the queue marked as running, or later calls of Add would return
  // false and nobody would start the loop again.
  EXPECT_FALSE(queue.Running());
  ASSERT_TRUE(queue.Add(TWork::End));  // idle again: the caller runs it
  queue.RunAll([&](TWork w) { ran.push_back(name(w)); });
  EXPECT_EQ(ran.back(), "end");
}

// ---- the scans where a line ends right before a page that may not be read ----

// Three pages, the outer two inaccessible: the middle page's first and last
// bytes touch memory whose reading faults.
class GuardedPage {
public:
  GuardedPage() {
    FPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 3 * FPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    FBase = static_cast<char*>(m);
    // Access is taken from the first and the third page only; the middle one stays readable and
    // writable for the texts.
    if (mprotect(FBase, FPage, PROT_NONE) != 0 || mprotect(FBase + 2 * FPage, FPage, PROT_NONE) != 0)
      throw std::runtime_error("mprotect failed");
  }
  ~GuardedPage() { munmap(FBase, 3 * FPage); }
  // The destructor unmaps the pages, so a copy would unmap them a second time.
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  size_t Size() const noexcept { return FPage; }
  // text copied so that it ends at the page's end, or starts at its start.
  std::string_view AtEnd(std::string_view text) {
    // The text may be at most Size() bytes long, or the copy would start in the inaccessible page
    // in front. AtEnd and AtStart write to the same page, so a view holds its text only until the
    // next call of either.
    char* p = FBase + 2 * FPage - text.size();
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }
  std::string_view AtStart(std::string_view text) {
    std::memcpy(FBase + FPage, text.data(), text.size());
    return {FBase + FPage, text.size()};
  }

private:
  size_t FPage = 0;
  // Start of the whole mapping, which is the inaccessible first page; the usable bytes begin at
  // FBase + FPage.
  char* FBase = nullptr;
};

// Everything the parts derive from a line, as text, for comparing the same
// line in two places.
std::string Derived(std::string_view line) {
  std::string out;
  TLineWords w;
  SplitWords(line, w);
  for (int i = 0; i < w.Count; ++i) out.append(w[i]).append("|");
  const TLineClass c = Classify(w, line);
  out += std::to_string(static_cast<int>(c.Kind)) + "|" + std::to_string(c.Bang) + "|";
  String scratch;
  // Starts at 1, so the shortest head tried is two words, as in the random test below.
  for (int last = 1; last < w.Count; ++last) out.append(TextAfterHead(w, last, line, scratch)).append("|");
  if (w.Count > 0) {
    out.append(ShortSender(w[0])).append("|").append(std::to_string(UserPrefixBang(w[0]))).append("|");
  }
  out.append(PingToken(line)).append("|");
  // Positions are written as offsets, since pointers would differ between the two places. Both
  // searches go into the text, but they are not compared with each other here: a scan that is
  // wrong in the same way in both places is caught only by BlockScansMatchAByteLoop.
  for (const char c : {' ', '\n', ':', '!', 'x'}) {
    out += std::to_string(std::find(line.begin(), line.end(), c) - line.begin()) + ",";
    out += std::to_string(scan::Find(line.data(), line.data() + line.size(), c) - line.data()) + ",";
    // Bits works on at most one block, so longer lines leave it out.
    if (line.size() <= scan::Block) out += std::to_string(scan::Bits(line.data(), line.size(), c)) + ",";
  }
  TLineCutter cutter;
  cutter.Feed(line, [&](std::string_view l) { out.append(l).append("/"); });
  out.append(cutter.Held());
  return out;
}

// A line of the given length whose words, heads and marks make every scan
// run up to its last byte.
std::string LineOfLength(size_t n, std::mt19937& rng) {
  static const std::string head = ":nick!user@host.example.net PRIVMSG #room :";
  std::string s = head.substr(0, std::min(n, head.size()));
  static const char alphabet[] = "ab :!@.#\r";
  // The upper bound is inclusive and sizeof counts the closing NUL, hence minus 2: nine
  // characters, sizeof 10, last index 8.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  while (s.size() < n) s.push_back(alphabet[pick(rng)]);
  return s;
}

TEST(LineScans, LinesTouchingAnUnreadablePageAreReadWithinThemselves) {
  GuardedPage page;
  std::mt19937 rng(12);
  for (size_t n = 0; n <= 300; ++n) {
    for (int variant = 0; variant < 3; ++variant) {
      std::string text = LineOfLength(n, rng);
      // Overwrites the first six bytes so that the ping path runs. For lengths below six the text
      // is now too long, and the resize below cuts it back, for example to "PIN" for length 3.
      if (variant == 1) text = "PING :" + text.substr(std::min<size_t>(6, text.size()));
      if (variant == 2) std::replace(text.begin(), text.end(), ' ', 'x');  // one long word
      text.resize(n);
      SCOPED_TRACE("length " + std::to_string(n) + " variant " + std::to_string(variant));
      // The reference comes from ordinary memory. A scan that reads outside its line next to the
      // guard pages faults and ends the program, rather than failing one of the expectations
      // below.
      const std::string want = Derived(text);
      EXPECT_EQ(Derived(page.AtEnd(text)), want);
      EXPECT_EQ(Derived(page.AtStart(text)), want);
    }
  }
  // A line of the whole page, and the cutter's bound-sized run.
  const std::string full = LineOfLength(page.Size(), rng);
  // This line fills the page, so both of its ends touch unreadable memory and AtStart would give
  // the same view.
  EXPECT_EQ(Derived(page.AtEnd(full)), Derived(full));
}

// ---- every part against the splitter's rules over random lines ----

std::vector<std::string> Pieces(const std::string& text, const std::string& sep) {
  // The reference for the random tests: the splitter cuts at each occurrence of the whole
  // separator string, which may be a single character or a complete head. Both strings have to be
  // set before BreakApart fills the list.
  TBrkApart splitter(nullptr);
  splitter.SetBreakString(sep);
  splitter.SetBaseString(text);
  splitter.BreakApart();
  std::vector<std::string> out;
  for (int i = 0; i < splitter.StringList()->Count(); ++i) out.push_back((*splitter.StringList())[i]);
  return out;
}

// Lines of the bytes that matter to the rules, mostly shaped like IRC lines.
std::string RandomLine(std::mt19937& rng) {
  static const char* const prefixes[] = {":ann!u.n@host", ":srv.example.net", "ann!u@h", ":!a!b@c.d", "", "  "};
  static const char* const commands[] = {" PRIVMSG #r :", " PRIVMSG bob :",   " JOIN :", " PART ", " 353 me = #r :",
                                         " 433 * ann :",  "  PRIVMSG  #r  :", " QUIT :", ""};
  // Spaces, ":" and "!" stand here twice to come up more often, which gives many empty pieces.
  // There is no LF, so the result is always a single line for the cutter test.
  static const char alphabet[] = "aZ  ::!!@.#\r\t\x01";
  std::string s;
  if (rng() % 8 == 0) s = "PING ";
  s += prefixes[rng() % std::size(prefixes)];
  s += commands[rng() % std::size(commands)];
  const size_t n = rng() % (rng() % 4 == 0 ? 400 : 80);
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
  // Appended as a character, since a NUL in a literal would end the text. It checks that the parts
  // go by the length and not by a terminator.
  if (rng() % 16 == 0) s.push_back('\0');
  // Repeats a random leading part of the line, from nothing up to all of it, so the same head can
  // occur again further on.
  if (rng() % 4 == 0) s += s.substr(0, rng() % (s.size() + 1));  // a second head, often
  return s;
}

TEST(LineScans, PartsFollowTheSplitterOverRandomLines) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(2024);
  String scratch;
  for (int round = 0; round < 20000; ++round) {
    const std::string line = RandomLine(rng);
    SCOPED_TRACE(line);
    const std::vector<std::string> words = Pieces(line, " ");
    TLineWords w;
    SplitWords(line, w);
    // The splitter has no limit on words, while SplitWords stops at MaxWords; the rest of the line
    // is then left out of the comparison.
    ASSERT_EQ(w.Count, std::min<int>(static_cast<int>(words.size()), MaxWords));
    for (int i = 0; i < w.Count; ++i) ASSERT_EQ(w[i], words[static_cast<size_t>(i)]);
    // A blank line has no word 0, and the checks below index words[0].
    if (w.Count == 0) continue;

    // Short sender: item 0 of word 0 cut at "!", without a leading ":".
    const std::vector<std::string> bangPieces = Pieces(words[0], "!");
    std::string shortSender = bangPieces.empty() ? "" : bangPieces[0];
    if (!shortSender.empty() && shortSender[0] == ':') shortSender.erase(0, 1);
    // The prefix may be no user prefix, so npos is passed here too. "ann!u@h" has no "." and gives
    // npos, yet the result must still be "ann": npos does not mean that there is no "!".
    ASSERT_EQ(ShortSender(w[0], UserPrefixBang(w[0])), shortSender);

    // Text after each head "word0 ... wordLast :".
    for (int last = 1; last < w.Count; ++last) {
      std::string head;
      for (int i = 0; i <= last; ++i) head += (i ? " " : "") + words[static_cast<size_t>(i)];
      head += " :";
      // With the head as separator, item 0 is the text behind it if the line starts with the head,
      // the text before it if it comes later, and the whole line if it does not occur.
      const std::vector<std::string> after = Pieces(line, head);
      ASSERT_EQ(TextAfterHead(w, last, line, scratch), after.empty() ? "" : after[0]) << "last " << last;
    }

    // Ping token: item 1 of the trimmed line cut at ":".
    if (IsPingLine(line)) {
      const std::vector<std::string> colon = Pieces(TrimRight(line), ":");
      ASSERT_EQ(PingToken(line), colon.size() > 1 ? colon[1] : "");
    }
  }
}

TEST(LineScans, CutterFollowsTheSplitterOverRandomReads) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const int lines = static_cast<int>(rng() % 40);
    for (int i = 0; i < lines; ++i) text += RandomLine(rng) + (rng() % 3 ? "\r\n" : "\n");
    if (rng() % 2) text += RandomLine(rng);  // a partial last line
    std::vector<std::string> reads;
    for (size_t at = 0; at < text.size();) {
      // Half of the reads have at most 8 bytes, so lines are often put together from several
      // pieces; the others have up to 700 and can hold several lines. The last n may reach past
      // the end, where substr takes what is left.
      const size_t n = 1 + rng() % (rng() % 2 ? 8 : 700);
      reads.push_back(text.substr(at, n));
      at += n;
    }
    TLineCutter cutter;
    CutResult r = Cut(reads, cutter);
    cutter.Flush([&](std::string_view l) { r.Lines.emplace_back(l); });
    // The splitter knows no length bound, so the two agree only as long as the random lines stay
    // within MaxLine. The Flush above is needed because the splitter also returns a last piece
    // without an LF.
    ASSERT_EQ(r.Lines, Pieces(text, "\n"));
  }
}

TEST(LineScans, BlockScansMatchAByteLoop) {
  std::mt19937 rng(99);
  std::string buffer(200, 'a');
  for (int round = 0; round < 20000; ++round) {
    for (char& c : buffer) c = "a :\n!"[rng() % 5];
    // Start and length are at most 99 each, so the range ends by byte 198 of the 200. The varying
    // start tries the scans at many alignments, and length 0 is among the cases.
    const size_t from = rng() % 100;
    const size_t n = rng() % 100;
    const char* p = buffer.data() + from;
    for (const char c : {' ', ':', '\n'}) {
      // Without a hit both return the end of the range, p + n, even if the byte occurs right
      // behind it.
      ASSERT_EQ(scan::Find(p, p + n, c), std::find(p, p + n, c));
      if (n <= scan::Block) {
        uint64_t want = 0;
        // Bit i stands for p[i], and bits from n on must be zero. The comparison is widened to 64
        // bits before the shift, as a shift in int would not reach the upper positions.
        for (size_t i = 0; i < n; ++i) want |= uint64_t{p[i] == c} << i;
        ASSERT_EQ(scan::Bits(p, n, c), want);
      }
    }
  }
}

}  // namespace
}  // namespace cw::irc
