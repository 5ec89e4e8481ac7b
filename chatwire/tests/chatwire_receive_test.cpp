// From socket text to lines: cutting at LF across reads, the bound on an
// unterminated run, pings, and what happens when handlers throw or run
// the loop themselves.
#include "irc_fixture.h"

#include <functional>
#include <malloc.h>
#include <memory>

namespace cw::test {
namespace {

const std::string P = ":ann!u.n@host";
const std::string L = "ann!u.n@host";
// A user prefix of 65 bytes: longer than the blocks the receive path scans.
const std::string LongP = ":" + std::string(20, 'n') + "!" + std::string(20, 'u') + "@" + std::string(20, 'h') + ".d";

struct Row {
  std::string Name;
  std::string Wire;
  std::vector<std::string> Expected;
  std::vector<std::string> Raw;  // RawData of each expected event
  std::string Sent = "";
  std::function<void(TChatwire&)> Prepare = nullptr;
};

TEST(ChatwireReceive, ReceiveTable) {
  // clang-format off
  const std::vector<Row> rows = {
      {"ping", "PING :srv.n\r\n", {"OnPing|PING? PONG!"}, {"PING :srv.n\r"}, "PONG srv.n\r\n"},
      {"ping without handler", "PING :srv.n\r\n", {}, {}, "PONG srv.n\r\n",
       [](TChatwire& c) { c.OnPing = nullptr; }},
      {"ping, manual", "PING :srv.n\r\n", {"OnPing|none"}, {"PING :srv.n\r"}, "",
       [](TChatwire& c) { c.SetPingReply(Manual); }},
      {"ping token up to the next colon", "PING :a:b\r\n", {"OnPing|PING? PONG!"}, {"PING :a:b\r"}, "PONG a\r\n"},
      {"ping token behind a run of colons, trimmed", "PING :::a b \t \r\n", {"OnPing|PING? PONG!"},
       {"PING :::a b \t \r"}, "PONG a b\r\n"},
      {"ping without a token sends nothing", "PING :\r\n", {"OnPing|none"}, {"PING :\r"}, ""},
      {"ping of colons only", "PING ::: \r\n", {"OnPing|none"}, {"PING ::: \r"}, ""},
      {"ping without colon is not a ping", "PING 12345\r\n", {"OnRawData"}, {"PING 12345\r"}},
      {"lower-case ping is not a ping", "ping :srv.n\r\n", {"OnRawData"}, {"ping :srv.n\r"}},
      {"ping behind a prefix is not a ping", ":srv.n PING :x\r\n", {"OnRawData"}, {":srv.n PING :x\r"}},
      {"two lines in one read", P + " JOIN :#a\r\n" + P + " PART :#a\r\n",
       {"OnJoinMsg|" + L + "|ann|#a\r", "OnPartMsg|" + L + "|ann|#a\r"},
       {P + " JOIN :#a\r", P + " PART :#a\r"}},
      {"CR LF CR LF", "\r\n\r\n", {"OnRawData", "OnRawData"}, {"\r", "\r"}},
      {"LF LF", "\n\n", {}, {}},
      {"leading and doubled spaces", "  " + P + "   PRIVMSG  #room  :hi  \r\n",
       {"OnChannelMsg|" + L + "|ann|#room|  " + P + "   PRIVMSG  #room  :hi  \r"},
       {"  " + P + "   PRIVMSG  #room  :hi  \r"}},
      {"line of 16383 bytes and CR is whole", std::string(16383, 'x') + "\r\n", {"OnRawData"},
       {std::string(16383, 'x') + "\r"}},
      {"run of 16385 bytes before LF is cut at 16384", std::string(16385, 'y') + "\n", {"OnRawData", "OnRawData"},
       {std::string(16384, 'y'), "y"}},
      {"lines around a cut run whose LF comes well behind the cut",
       P + " JOIN :#a\r\n" + std::string(16488, 'z') + "\n" + P + " JOIN :#a\r\n",
       {"OnJoinMsg|" + L + "|ann|#a\r", "OnRawData", "OnRawData", "OnJoinMsg|" + L + "|ann|#a\r"},
       {P + " JOIN :#a\r", std::string(16384, 'z'), std::string(104, 'z'), P + " JOIN :#a\r"}},
      {"prefix longer than 64 bytes, head twice", LongP + " PRIVMSG #room :one " + LongP + " PRIVMSG #room :two\r\n",
       {"OnChannelMsg|" + LongP.substr(1) + "|" + std::string(20, 'n') + "|#room|one "},
       {LongP + " PRIVMSG #room :one " + LongP + " PRIVMSG #room :two\r"}},
  };
  // clang-format on
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    c.Events.AttachAll();
    c.Events.Clear();
    c.Irc.SetPingReply(Auto);
    if (row.Prepare) row.Prepare(c.Irc);
    ASSERT_TRUE(c.Feed(row.Wire));
    EXPECT_EQ(c.Events.Texts(), row.Expected);
    std::vector<std::string> raw;
    for (const auto& r : c.Events.Records) raw.push_back(r.RawData);
    EXPECT_EQ(raw, row.Raw);
    EXPECT_EQ(c.SentBeforeSync(), row.Sent);
  }
  EXPECT_EQ(c.Events.WrongSender, 0);
}

// Runs the loop until the component has read something more.
bool WaitForRead(ConnectedClient& c) {
  const int before = c.Events.DataAvailable;
  return RunUntil([&] { return c.Events.DataAvailable > before; });
}

TEST(ChatwireReceive, LineSplitAcrossReadsIsOneTypedEvent) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Server.Send(P + " PRIVMSG #room :hel");
  ASSERT_TRUE(WaitForRead(c));
  EXPECT_TRUE(c.Events.Records.empty());
  c.Server.Send("lo\r");
  ASSERT_TRUE(WaitForRead(c));
  EXPECT_TRUE(c.Events.Records.empty());
  ASSERT_TRUE(c.Feed("\n"));
  ASSERT_EQ(c.Events.Texts(), std::vector<std::string>{"OnChannelMsg|" + L + "|ann|#room|hello\r"});
  EXPECT_EQ(c.Events.Records[0].RawData, P + " PRIVMSG #room :hello\r");
}

TEST(ChatwireReceive, OnDataAvailableComesFirst) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Events.RecordDataAvailable = true;
  c.Server.Send(P + " JOIN :#a\r\n");
  ASSERT_TRUE(RunUntil([&] { return c.Events.Records.size() >= 2; }));
  EXPECT_EQ(c.Events.Records[0].Text, "OnDataAvailable");
  EXPECT_EQ(c.Events.Records[1].Text, "OnJoinMsg|" + L + "|ann|#a\r");
}

// 20 000 bytes without LF: the first 16 KiB are handled as a line as soon as
// the run passes that size; the rest is held and handled as the last line
// when the server closes.
TEST(ChatwireReceive, LongRunWithoutLfIsBoundedAndNothingIsLost) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Server.Send(std::string(20000, 'x'));
  ASSERT_TRUE(RunUntil([&] { return !c.Events.Records.empty(); }));
  RunFor(50ms);
  ASSERT_EQ(c.Events.Records.size(), 1u);
  EXPECT_EQ(c.Events.Records[0].Text, "OnRawData");
  EXPECT_EQ(c.Events.Records[0].RawData, std::string(ChatwireMaxLine, 'x'));
  c.Server.CloseClient();
  ASSERT_TRUE(RunUntil([&] { return c.Events.Records.size() == 2; }));
  EXPECT_EQ(c.Events.Records[1].RawData, std::string(20000 - ChatwireMaxLine, 'x'));
}

TEST(ChatwireReceive, HeldLineIsTheLastLineWhenTheServerCloses) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Server.Send("ERROR :Closing link\r\n" + P + " QUIT :bye");
  c.Server.CloseClient();
  ASSERT_TRUE(RunUntil([&] { return c.Events.Records.size() == 2; }));
  EXPECT_EQ(c.Events.Texts(), (std::vector<std::string>{"OnRawData", "OnQuitMsg|" + L + "|ann|bye"}));
  // A new connection starts with nothing held.
  c.Events.Clear();
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.Feed("PING :x\r\n"));
  EXPECT_EQ(c.Events.Texts(), std::vector<std::string>{"OnPing|PING? PONG!"});
}

TEST(ChatwireReceive, HeldLineIsTheLastLineWhenWeDisconnect) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Server.Send(P + " PRIVMSG #room :cut sho");
  ASSERT_TRUE(WaitForRead(c));
  c.Irc.Disconnect();
  EXPECT_EQ(c.Events.Texts(), std::vector<std::string>{"OnChannelMsg|" + L + "|ann|#room|cut sho"});
  ASSERT_TRUE(c.Server.WaitForEof());
  EXPECT_EQ(c.Server.Take(), "QUIT :TChatwire 1.3 by K.Wrenfold\r\n");
}

// Every way a connection ends hands a held partial line on as its last line,
// once, and before OnError reports the end (a reset reaches only OnError
// otherwise).
TEST(ChatwireReceive, HeldLineIsTheLastLineWheneverTheConnectionEnds) {
  struct Row {
    const char* Name;
    std::function<void(ConnectedClient&)> End;
    std::vector<std::string> After;  // events behind the held line's
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"server closes", [](ConnectedClient& c) { c.Server.CloseClient(); }, {}},
      {"server resets", [](ConnectedClient& c) { c.Server.ResetClient(); },
       {"OnError|" + std::to_string(eeReceive) + "|" + std::to_string(ECONNRESET)}},
      {"we disconnect", [](ConnectedClient& c) { c.Irc.Disconnect(); }, {}},
      {"we connect again", [](ConnectedClient& c) { c.Irc.Connect(); }, {}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    ConnectedClient c;
    ASSERT_TRUE(c.Open());
    c.Irc.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
      c.Events.Records.push_back({"OnError|" + std::to_string(kind) + "|" + std::to_string(code), ""});
      code = 0;
    };
    c.Server.Send(P + " PRIVMSG #room :partial li");
    ASSERT_TRUE(WaitForRead(c));
    ASSERT_TRUE(c.Events.Records.empty());
    row.End(c);
    std::vector<std::string> want = {"OnChannelMsg|" + L + "|ann|#room|partial li"};
    want.insert(want.end(), row.After.begin(), row.After.end());
    ASSERT_TRUE(RunUntil([&] { return c.Events.Records.size() >= want.size(); }));
    RunFor(50ms);
    EXPECT_EQ(c.Events.Texts(), want);
    EXPECT_EQ(c.Events.Records[0].RawData, P + " PRIVMSG #room :partial li");
  }
}

// A reset that arrives before the client has read what came ahead of it:
// those bytes are still in the kernel; they are handled, the partial line
// last, before OnError (only OnError fired before).
TEST(ChatwireReceive, BytesAheadOfAResetAreHandledBeforeOnError) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Irc.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
    c.Events.Records.push_back({"OnError|" + std::to_string(kind) + "|" + std::to_string(code), ""});
    code = 0;
  };
  c.Server.Send(P + " JOIN :#a\r\n" + P + " PRIVMSG #room :partial li");
  c.Server.ResetClient();
  ASSERT_TRUE(RunUntil([&] { return c.Events.Records.size() >= 3; }));
  RunFor(50ms);
  EXPECT_EQ(c.Events.Texts(),
            (std::vector<std::string>{"OnJoinMsg|" + L + "|ann|#a\r", "OnChannelMsg|" + L + "|ann|#room|partial li",
                                      "OnError|" + std::to_string(eeReceive) + "|" + std::to_string(ECONNRESET)}));
}

// A handler that ends the connection: the rest of its read still comes
// first, and the held part is the last line; also when the handler throws
// after ending it (the read's further lines are then lost, its held part
// is not).
TEST(ChatwireReceive, EndInsideAHandlerComesBehindItsRead) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "handler throws" : "handler returns");
    ConnectedClient c;
    ASSERT_TRUE(c.Open());
    std::vector<std::string> caught;
    Application->OnException = [&](TObject*, const std::exception& e) { caught.push_back(e.what()); };
    std::vector<std::string> order;
    c.Irc.OnChannelMsg = [&](TObject*, const String&, const String&, const String&, const String& msg, const String&) {
      order.push_back(msg);
      if (msg == "one\r") {
        c.Irc.Disconnect();
        if (throws) throw Exception("handler failed");
      }
    };
    c.Server.Send(P + " PRIVMSG #a :one\r\n" + P + " PRIVMSG #a :two\r\n" + P + " PRIVMSG #a :par");
    ASSERT_TRUE(RunUntil([&] { return order.size() == (throws ? 2u : 3u); }));
    RunFor(50ms);
    Application->OnException = nullptr;
    if (throws) {
      EXPECT_EQ(order, (std::vector<std::string>{"one\r", "par"}));
      EXPECT_EQ(caught, std::vector<std::string>{"handler failed"});
    } else {
      EXPECT_EQ(order, (std::vector<std::string>{"one\r", "two\r", "par"}));
      EXPECT_TRUE(caught.empty());
    }
  }
}

// An exception from a handler ends the handling of that read (its further
// lines are lost) and reaches the application's handler; the next read is
// handled as usual.
TEST(ChatwireReceive, ThrowingHandlerLosesOnlyTheRestOfItsRead) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  std::vector<std::string> caught;
  Application->OnException = [&](TObject*, const std::exception& e) { caught.push_back(e.what()); };
  c.Irc.OnJoinMsg = [](TObject*, const String&, const String&, const String&, const String&) {
    throw Exception("handler failed");
  };
  c.Server.Send(P + " JOIN :#a\r\n" + P + " PART :#a\r\n" + P + " PRIVMSG #a :par");
  ASSERT_TRUE(RunUntil([&] { return !caught.empty(); }));
  Application->OnException = nullptr;
  EXPECT_EQ(caught, std::vector<std::string>{"handler failed"});
  // The held part of the last line was kept: the line arrives whole.
  ASSERT_TRUE(c.Feed("t\r\n"));
  EXPECT_EQ(c.Events.Texts(), std::vector<std::string>{"OnChannelMsg|" + L + "|ann|#a|part\r"});
}

// A handler that runs the loop lets a second read notification in; it is
// handled after the first one, so neither's lines or words are disturbed.
TEST(ChatwireReceive, ReadInsideAHandlerIsQueued) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  std::vector<std::string> order;
  c.Irc.OnChannelMsg = [&](TObject*, const String&, const String&, const String&, const String& msg,
                           const String& raw) {
    order.push_back("begin " + msg);
    if (msg == "one\r") {
      c.Server.Send(P + " PRIVMSG #a :two\r\n");
      RunFor(100ms);
    }
    order.push_back("end " + msg + (raw == P + " PRIVMSG #a :" + msg ? "" : " (line changed)"));
  };
  c.Server.Send(P + " PRIVMSG #a :one\r\n");
  ASSERT_TRUE(RunUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"begin one\r", "end one\r", "begin two\r", "end two\r"}));
}

// Components on one loop whose servers have both sent a lot: the loop
// takes turns between them (a read notification takes a bounded part of
// what is waiting), and each still gets every line, whole and in order.
TEST(ChatwireReceive, BusyConnectionsTakeTurns) {
  ConnectedClient a, b;
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  std::string lines;
  for (int i = 0; i < 8000; ++i) lines += ":srv.n NOTICE ann :line " + std::to_string(100000 + i) + " of the flood\r\n";
  std::vector<char> order;  // which component handled each line
  std::vector<std::string> got[2];
  int index = 0;
  for (ConnectedClient* c : {&a, &b}) {
    c->Irc.OnRawData = [&order, &got, index](TObject*, const String& raw) {
      order.push_back(static_cast<char>('a' + index));
      got[index].push_back(raw);
    };
    ++index;
  }
  // Both kernels hold much more than one read takes before the loop runs.
  const size_t sentA = a.Server.SendWhatFits(lines);
  const size_t sentB = b.Server.SendWhatFits(lines);
  ASSERT_GT(std::min(sentA, sentB), 256u * 1024u) << "the kernel took too little for the test to mean anything";
  a.Server.Send(lines.substr(sentA));
  b.Server.Send(lines.substr(sentB));
  ASSERT_TRUE(RunUntil([&] { return got[0].size() == 8000 && got[1].size() == 8000; }));
  // Whichever came first, the other had its lines long before the first was done.
  const char first = order.front();
  const size_t firstsLast = std::string(order.begin(), order.end()).rfind(first);
  const size_t othersFirst = std::string(order.begin(), order.end()).find(first == 'a' ? 'b' : 'a');
  EXPECT_LT(othersFirst, order.size() / 4);
  EXPECT_LT(othersFirst, firstsLast);
  for (const auto& g : got)
    for (size_t i = 0; i < g.size(); ++i)
      ASSERT_EQ(g[i], ":srv.n NOTICE ann :line " + std::to_string(100000 + i) + " of the flood\r") << i;
}

// A handler that runs the loop while the rest of its read is still to be
// cut: another component's read that comes in meanwhile leaves that rest
// as it was.
TEST(ChatwireReceive, OtherComponentsReadInsideAHandlerLeaveTheRestOfTheRead) {
  ConnectedClient a, b;
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  std::vector<std::string> gotA, gotB;
  b.Irc.OnRawData = [&](TObject*, const String& raw) { gotB.push_back(raw); };
  a.Irc.OnRawData = [&](TObject*, const String& raw) {
    gotA.push_back(raw);
    if (gotA.size() == 1) {
      b.Server.Send(":srv.n NOTICE ann :BBBB BBBB\r\n:srv.n NOTICE ann :CCCC CCCC\r\n");
      RunUntil([&] { return gotB.size() == 2; });
    }
  };
  a.Server.Send(":srv.n NOTICE ann :one\r\n:srv.n NOTICE ann :xxxx xxxx\r\n:srv.n NOTICE ann :yyyy yyyy\r\n");
  ASSERT_TRUE(RunUntil([&] { return gotA.size() == 3; }));
  EXPECT_EQ(gotA, (std::vector<std::string>{":srv.n NOTICE ann :one\r", ":srv.n NOTICE ann :xxxx xxxx\r",
                                            ":srv.n NOTICE ann :yyyy yyyy\r"}));
  EXPECT_EQ(gotB, (std::vector<std::string>{":srv.n NOTICE ann :BBBB BBBB\r", ":srv.n NOTICE ann :CCCC CCCC\r"}));
}

// Registered, idle connections hold little memory: no receive buffer of
// their own (the loop's is shared), and after a long line cut across two
// reads no storage of its size.
TEST(ChatwireReceive, IdleConnectionsHoldLittleMemory) {
  constexpr int kCount = 16;
  std::vector<std::unique_ptr<ConnectedClient>> clients;
  for (int i = 0; i < kCount; ++i) {
    clients.push_back(std::make_unique<ConnectedClient>());
    ASSERT_TRUE(clients.back()->Open());
  }
  int lines = 0;
  for (auto& c : clients) c->Irc.OnRawData = [&](TObject*, const String&) { ++lines; };
  // Feed waits for the answer to its sentinel: what was sent before is taken.
  auto feed = [](ConnectedClient& c, const std::string& bytes) {
    const bool ok = c.Feed(bytes);
    c.SentBeforeSync();
    return ok;
  };
  // One read first: the loop's receive buffer exists from then on.
  ASSERT_TRUE(feed(*clients[0], ":srv.n 001 ann :Welcome\r\n"));
  const size_t before = mallinfo2().uordblks;
  const std::string longLine = ":srv.n NOTICE ann :" + std::string(12000, 'x');
  for (auto& c : clients) {
    ASSERT_TRUE(feed(*c, ":srv.n 001 ann :Welcome\r\n"));
    const int reads = c->Events.DataAvailable;
    c->Server.Send(longLine.substr(0, 6000));
    ASSERT_TRUE(RunUntil([&] { return c->Events.DataAvailable > reads; }));
    ASSERT_TRUE(feed(*c, longLine.substr(6000) + "\r\n"));
  }
  const size_t after = mallinfo2().uordblks;
  EXPECT_EQ(lines, kCount);
  // A receive buffer per connection would be 64 KiB, storage kept from the
  // long line 12 KiB more; the test's recorder and server keep about 2 KiB.
  EXPECT_LT(after > before ? (after - before) / kCount : 0, 4096u);
}

}  // namespace
}  // namespace cw::test
