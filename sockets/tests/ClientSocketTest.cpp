// TClientSocket against raw loopback peers: connecting, reading, writing,
// the failure paths and their error texts, and deletion from inside a
// notification.
#include <sockets/ScktComp.h>

#include "RawPeer.h"

#include <classes/Application.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace cw {
namespace {

using namespace cw::test;

// Collects what reaches the application's error handler.
class ClientSocketTest : public ::testing::Test {
protected:
  // The two vectors grow together, so errors[i] and errorSenders[i] describe the same exception.
  // With this handler set, an exception that a notification lets escape becomes a test value
  // instead of text on standard error.
  void SetUp() override {
    Application->OnException = [this](TObject* sender, const std::exception& e) {
      errors.push_back(e.what());
      errorSenders.push_back(sender);
    };
  }
  void TearDown() override {
    // The handler captures the fixture, so it is taken away before the fixture dies. Clearing it
    // ahead of the loop run also means that nothing raised in those last milliseconds is added to
    // errors.
    Application->OnException = nullptr;
    // Let closing handles finish so each test starts on a quiet loop.
    RunFor(std::chrono::milliseconds(5));
  }

  // A client socket aimed at the server, with every notification logged.
  void Wire(TClientSocket& s) {
    // OnError is deliberately not among these handlers: a failure in a test that sets none goes on
    // to errors. Tests that need their own version of a handler assign it after Wire and so
    // replace the one set here.
    s.OnLookup = [this](TObject*, TCustomWinSocket*) { events.push_back("lookup"); };
    s.OnConnecting = [this](TObject*, TCustomWinSocket*) { events.push_back("connecting"); };
    s.OnConnect = [this](TObject*, TCustomWinSocket*) { events.push_back("connect"); };
    s.OnWrite = [this](TObject*, TCustomWinSocket*) { events.push_back("write"); };
    s.OnDisconnect = [this](TObject*, TCustomWinSocket*) { events.push_back("disconnect"); };
    // Reads go into received rather than events, so the stage sequences the tests compare do not
    // depend on how the data was split up.
    s.OnRead = [this](TObject*, TCustomWinSocket* c) { received += c->ReceiveText(); };
  }

  // Notifications in the order they came. "write" is logged once after connecting and again when a
  // send queue has drained, so tests count it as well as look for it.
  std::vector<std::string> events;
  std::vector<std::string> errors;
  std::vector<TObject*> errorSenders;
  std::string received;
};

// Connects s to server and returns the server's end of the connection.
RawConn ConnectTo(TClientSocket& s, RawServer& server, const std::string& host = "127.0.0.1") {
  s.SetHost(host);
  s.SetPort(server.Port());
  s.SetActive(true);
  RawConn peer;
  // Client and server share this thread, so the accept is tried between turns of the loop until it
  // yields a connection; the Valid() guard keeps a later try from replacing it. The result of the
  // wait is not passed on: after a timeout peer may be invalid, which is why callers check Valid()
  // or the state they need.
  RunUntil([&] {
    if (!peer.Valid()) peer = server.Accept();
    return peer.Valid() && s.Socket()->Connected();
  });
  return peer;
}

TEST_F(ClientSocketTest, ConnectsByNameOrAddressAndReportsTheStages) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    events.clear();
    RawServer server;
    TClientSocket s(nullptr);
    Wire(s);
    TObject* sender = nullptr;
    TCustomWinSocket* socket = nullptr;
    // This replaces the handler from Wire, so it has to log "connect" itself; without that, events
    // would stop at three entries and the wait for four would time out.
    s.OnConnect = [&](TObject* snd, TCustomWinSocket* c) {
      events.push_back("connect");
      sender = snd;
      socket = c;
    };
    s.SetHost(host);
    s.SetPort(server.Port());
    s.SetActive(true);
    EXPECT_TRUE(s.Active());
    EXPECT_FALSE(s.Socket()->Connected());  // opening returns at once
    // The connect starts from the loop, for an address literal too.
    EXPECT_EQ(events, (std::vector<std::string>{"lookup"}));
    ASSERT_TRUE(RunUntil([&] { return events.size() >= 4; }));
    EXPECT_EQ(events, (std::vector<std::string>{"lookup", "connecting", "connect", "write"}));
    EXPECT_EQ(sender, &s);
    EXPECT_EQ(socket, s.Socket());
    EXPECT_TRUE(s.Socket()->Connected());

    char host_name[256] = {};
    // One byte is held back so that the zero-filled buffer still ends in a zero when the host name
    // is cut to fit.
    gethostname(host_name, sizeof host_name - 1);
    EXPECT_EQ(s.Socket()->LocalAddress(), "127.0.0.1");
    EXPECT_EQ(s.Socket()->LocalHost(), host_name);
    EXPECT_EQ(s.Socket()->RemotePort(), server.Port());
    RawConn peer = server.Accept();
    ASSERT_TRUE(peer.Valid());
    // The expected port is taken from the other end: what the accepted connection sees as its peer
    // is the client's local address. The port arrives in network byte order, hence ntohs.
    EXPECT_EQ(s.Socket()->LocalPort(), [&] {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      getpeername(peer.Fd(), reinterpret_cast<sockaddr*>(&a), &len);
      return static_cast<int>(ntohs(a.sin_port));
    }());
    EXPECT_TRUE(errors.empty());
  }
}

TEST_F(ClientSocketTest, AddressesAreEmptyWithoutConnection) {
  TClientSocket s(nullptr);
  EXPECT_FALSE(s.Active());
  EXPECT_FALSE(s.Socket()->Connected());
  EXPECT_EQ(s.Socket()->LocalAddress(), "");
  EXPECT_EQ(s.Socket()->LocalHost(), "");
  EXPECT_EQ(s.Socket()->SendText("lost"), 0);  // not connected: nothing sent, nothing raised
  EXPECT_EQ(s.Socket()->ReceiveText(), "");
  s.SetActive(false);  // closing a closed socket is harmless
}

TEST_F(ClientSocketTest, ReadsEverythingWaitingAtOnceAndSends) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  int reads = 0;
  // Counts the notifications as well as the bytes. Two lines of 9 bytes and 100000 more make
  // 100018 bytes waiting, and one ReceiveText call has to return them all for reads to stay at 1.
  s.OnRead = [&](TObject*, TCustomWinSocket* c) {
    ++reads;
    received += c->ReceiveText();
  };
  RawConn peer = ConnectTo(s, server);
  ASSERT_TRUE(peer.Valid());
  // Three separate writes before the loop runs again arrive as one text.
  peer.Send("PING :a\r\n");
  peer.Send("PING :b\r\n");
  peer.Send(std::string(100000, 'x'));
  ASSERT_TRUE(WaitUntil([&] { return s.Socket()->ReceiveLength() == 18 + 100000; }));  // all in, loop not run
  ASSERT_TRUE(RunUntil([&] { return received.size() == 18 + 100000; }));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(received.substr(0, 18), "PING :a\r\nPING :b\r\n");

  EXPECT_EQ(s.Socket()->SendText("NICK me\r\n"), 9);
  std::string got;
  // Read appends to got, so a text that arrives in pieces still adds up to the 9 bytes waited for.
  ASSERT_TRUE(RunUntil([&] {
    peer.Read(got);
    return got.size() >= 9;
  }));
  EXPECT_EQ(got, "NICK me\r\n");
}

TEST_F(ClientSocketTest, ReadHandlerThatLeavesDataIsToldAgainAfterItReads) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  int reads = 0;
  // While this is false the handler returns without reading, which leaves the three bytes of "one"
  // in the socket.
  bool consume = false;
  s.OnRead = [&](TObject*, TCustomWinSocket* c) {
    ++reads;
    if (consume) received += c->ReceiveText();
  };
  RawConn peer = ConnectTo(s, server);
  peer.Send("one");
  ASSERT_TRUE(RunUntil([&] { return reads == 1; }));
  RunFor(std::chrono::milliseconds(30));
  EXPECT_EQ(reads, 1);  // not re-announced on every turn of the loop
  // Switched on before the read by hand below, so that the next notification consumes its data.
  // "one" is returned straight to the check and never added to received, which is why the final
  // wait expects "two" alone. That read, made outside any handler, is what lets notifications come
  // again.
  consume = true;
  EXPECT_EQ(s.Socket()->ReceiveLength(), 3);
  EXPECT_EQ(s.Socket()->ReceiveText(), "one");
  peer.Send("two");
  ASSERT_TRUE(RunUntil([&] { return received == "two"; }));
}

TEST_F(ClientSocketTest, RefusedConnectReportsKindConnectAndRaisesOnlyAKeptCode) {
  // Pairs what the handler does with the code and the number of exceptions expected: set to zero,
  // the failure ends there (0 raised); left as it is, it is raised as well (1 raised).
  struct Case {
    bool clear;
    size_t raised;
  };
  for (const Case c : {Case{true, 0}, Case{false, 1}}) {
    SCOPED_TRACE(c.clear ? "cleared" : "kept");
    errors.clear();
    events.clear();
    TClientSocket s(nullptr);
    Wire(s);
    std::vector<std::pair<TErrorEvent, int>> failures;
    // The code is passed by reference, and its value when the handler returns decides whether an
    // exception follows. It is recorded before it may be cleared.
    s.OnError = [&](TObject* sender, TCustomWinSocket*, TErrorEvent kind, int& code) {
      EXPECT_EQ(sender, &s);
      failures.emplace_back(kind, code);
      if (c.clear) code = 0;
    };
    s.SetHost("127.0.0.1");
    s.SetPort(FreePort());  // nothing listens there
    s.SetActive(true);
    ASSERT_TRUE(RunUntil([&] { return !failures.empty(); }));
    // A few more turns after the first report, so that a second report, or an exception raised
    // after the handler returned, is there to be counted.
    RunFor(std::chrono::milliseconds(10));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, eeConnect);
    EXPECT_EQ(failures[0].second, ECONNREFUSED);
    EXPECT_FALSE(s.Active());
    EXPECT_EQ(std::count(events.begin(), events.end(), "connect"), 0);
    ASSERT_EQ(errors.size(), c.raised);
    if (c.raised) {
      EXPECT_EQ(errors[0], "Asynchronous socket error " + std::to_string(ECONNREFUSED));
      EXPECT_EQ(errorSenders[0], &s);
    }
  }
}

// With no OnError there is nobody to clear the code, so the failure has to surface as an exception
// in the application's handler. SetActive itself returns normally, because the refusal is only
// known later, in the loop.
TEST_F(ClientSocketTest, RefusedConnectWithoutHandlerRaisesInTheLoop) {
  TClientSocket s(nullptr);
  s.SetHost("127.0.0.1");
  s.SetPort(FreePort());
  s.SetActive(true);
  ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], "Asynchronous socket error " + std::to_string(ECONNREFUSED));
}

TEST_F(ClientSocketTest, FailedLookupClosesAndRaisesWithoutOnError) {
  TClientSocket s(nullptr);
  Wire(s);
  bool onError = false;
  s.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent, int&) { onError = true; };
  // A label longer than 63 bytes cannot be put into a DNS query: the
  // resolver fails on this machine without sending anything.
  s.SetHost(std::string(64, 'x') + ".invalid");
  s.SetPort(6667);
  s.SetActive(true);
  ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
  EXPECT_FALSE(onError);
  EXPECT_FALSE(s.Active());
  // rfind with position 0 can match at the start only, so this is a test for a prefix. The text
  // between prefix and suffix comes from the resolver and differs between systems; it is therefore
  // not compared.
  EXPECT_EQ(errors[0].rfind("Windows socket error: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(" ("), std::string::npos);
  // 24 is the length of the expected ending, counted from the closing bracket to the last quote.
  EXPECT_EQ(errors[0].substr(errors[0].size() - 24), "), on API 'ASync Lookup'") << errors[0];
  EXPECT_EQ(errorSenders[0], &s);
  EXPECT_EQ(events, std::vector<std::string>{"lookup"});
}

// Both mistakes are found before any lookup starts, so the exception comes straight out of
// SetActive and the loop is never run. The socket must stay inactive afterwards, ready for
// corrected settings.
TEST_F(ClientSocketTest, OpeningRejectsAnEmptyHostAndABadPort) {
  TClientSocket s(nullptr);
  try {
    s.SetActive(true);
    // FAIL returns from the test rather than throwing, so the catch below cannot swallow it.
    FAIL() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "No address specified");
  }
  EXPECT_FALSE(s.Active());
  s.SetHost("127.0.0.1");
  // Ports are 16-bit numbers, so 65535 is the highest; 70000 must be refused, not cut down to
  // 4464.
  s.SetPort(70000);
  EXPECT_THROW(s.SetActive(true), ESocketError);
  EXPECT_FALSE(s.Active());
}

TEST_F(ClientSocketTest, LargeSendArrivesWholeAndInOrderAtASlowReader) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  RawConn peer = ConnectTo(s, server);
  // The "write" that follows connecting has to be logged before the big send. Otherwise the counts
  // below (1 right after the send, 2 once the queue is empty) could not tell it from the one that
  // reports the drained queue.
  ASSERT_TRUE(RunUntil([&] { return events.size() == 4; }));  // ..., connect, write
  // Far more than the kernel's buffers hold for a peer that is not reading
  // (about 4 MiB on Linux), so part of it is always queued.
  const std::string data = Pattern(12u << 20);
  // The return value counts the bytes accepted, whether the kernel took them or they were queued:
  // all 12582912 here, although PendingSend shows that some have not left yet.
  EXPECT_EQ(s.Socket()->SendText(data), static_cast<int>(data.size()));
  EXPECT_GT(s.Socket()->PendingSend(), 0u);  // the kernel did not take it all
  EXPECT_EQ(std::count(events.begin(), events.end(), "write"), 1);
  // More text behind the queued bytes keeps its place.
  EXPECT_EQ(s.Socket()->SendText("END"), 3);
  std::string got;
  // At 32 KiB a pass, 12 MiB take at least 384 passes, with the client's queue being flushed by
  // the loop in between; hence the longer time limit.
  ASSERT_TRUE(RunUntil(
      [&] {
        peer.Read(got, 32 * 1024);  // a slow reader: a little per turn
        return got.size() >= data.size() + 3;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(got.size(), data.size() + 3);
  // Compared as a truth value so that a mismatch does not print two texts of 12 MiB.
  EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
  EXPECT_EQ(got.substr(data.size()), "END");
  // The peer can hold the last byte before the client's loop has reported the empty queue, so the
  // second "write" is waited for rather than checked at once.
  ASSERT_TRUE(RunUntil([&] { return std::count(events.begin(), events.end(), "write") == 2; }));
  EXPECT_EQ(s.Socket()->PendingSend(), 0u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ClientSocketTest, SendPastTheBoundTakesTheFailurePath) {
  struct Case {
    bool clear;
    size_t firstPiece;  // sent before the one that crosses the bound
  };
  // The first two cases start with an empty queue: a single piece of SendQueueLimit + 1 bytes is
  // refused as a whole, whatever the kernel might have taken of it. The third fills part of the
  // queue first; if 8 MiB were pending, the crossing piece would be the limit less 8 MiB plus one
  // byte.
  for (const Case c : {Case{false, 0}, Case{true, 0}, Case{false, 12u << 20}}) {
    SCOPED_TRACE(std::string(c.clear ? "cleared" : "kept") + " after " + std::to_string(c.firstPiece));
    RawServer server;
    TClientSocket s(nullptr);
    std::vector<std::pair<TErrorEvent, int>> failures;
    bool openDuringError = false;
    s.OnError = [&](TObject*, TCustomWinSocket* sock, TErrorEvent kind, int& code) {
      failures.emplace_back(kind, code);
      // Sampled inside the handler, because the connection is closed after it returns. Together
      // with the checks below this fixes the order: report the error, then close.
      openDuringError = sock->Connected();
      if (c.clear) code = 0;
    };
    RawConn peer = ConnectTo(s, server);  // never reads
    ASSERT_TRUE(s.Socket()->Connected());
    if (c.firstPiece) {
      ASSERT_EQ(s.Socket()->SendText(std::string(c.firstPiece, 'a')), static_cast<int>(c.firstPiece));
    }
    // One byte more than the queue has room for.
    const std::string crossing(SendQueueLimit - s.Socket()->PendingSend() + 1, 'b');
    // The send is made outside any notification, so a kept code is thrown to the caller of
    // SendText. A cleared one makes the call return 0, yet the connection is closed in both cases.
    if (c.clear) {
      EXPECT_EQ(s.Socket()->SendText(crossing), 0);
    } else {
      try {
        s.Socket()->SendText(crossing);
        FAIL() << "no error";
      } catch (const ESocketError& e) {
        EXPECT_EQ(e.Message(), "Windows socket error: " + std::string(strerror(ENOBUFS)) + " (" +
                                   std::to_string(ENOBUFS) + "), on API 'send'");
      }
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, eeSend);
    EXPECT_EQ(failures[0].second, ENOBUFS);
    EXPECT_TRUE(openDuringError);
    EXPECT_FALSE(s.Socket()->Connected());
    EXPECT_EQ(s.Socket()->SendText("after"), 0);  // closed: dropped quietly
  }
}

TEST_F(ClientSocketTest, PeerCloseEndsTheConnectionQuietly) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  bool onError = false;
  s.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent, int&) { onError = true; };
  RawConn peer = ConnectTo(s, server);
  peer.Send("ERROR :bye\r\n");
  peer.Close();  // text and close together: the text is still delivered
  // Waiting for the end of the connection, not for the text, makes the next check meaningful: by
  // the time the socket counts as closed, the bytes sent ahead of the close must have been
  // delivered.
  ASSERT_TRUE(RunUntil([&] { return !s.Socket()->Connected(); }));
  EXPECT_EQ(received, "ERROR :bye\r\n");
  EXPECT_EQ(events.back(), "disconnect");
  EXPECT_FALSE(s.Active());
  EXPECT_FALSE(onError);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(s.Socket()->SendText("QUIT\r\n"), 0);
}

TEST_F(ClientSocketTest, PeerResetIsAReceiveFailure) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  std::vector<TErrorEvent> kinds;
  // The code is checked but not cleared, so the reset is reported twice: here as eeReceive and
  // afterwards as an exception. An orderly close by the peer does neither.
  s.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
    kinds.push_back(kind);
    EXPECT_EQ(code, ECONNRESET);
  };
  RawConn peer = ConnectTo(s, server);
  peer.Reset();
  ASSERT_TRUE(RunUntil([&] { return !s.Socket()->Connected(); }));
  EXPECT_EQ(kinds, std::vector<TErrorEvent>{eeReceive});
  // The exception may arrive after Connected() has turned false, so it gets a wait of its own.
  ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], "Asynchronous socket error " + std::to_string(ECONNRESET));
}

TEST_F(ClientSocketTest, CloseEndsAConnectionButNotAnAttemptInProgress) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  s.SetHost("127.0.0.1");
  s.SetPort(server.Port());
  s.SetActive(true);
  s.SetActive(false);  // still looking up: the attempt goes on
  EXPECT_TRUE(s.Active());
  ASSERT_TRUE(RunUntil([&] { return s.Socket()->Connected(); }));
  RawConn peer = server.Accept();
  ASSERT_TRUE(peer.Valid());
  s.SetActive(false);
  EXPECT_FALSE(s.Socket()->Connected());
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(events.back(), "disconnect");
  // The peer reads and discards until it sees the end of the stream, which shows that the client
  // really closed its descriptor and did not merely change its own state.
  ASSERT_TRUE(RunUntil([&] {
    std::string ignored;
    peer.Read(ignored);
    return peer.Eof();
  }));
}

TEST_F(ClientSocketTest, ReopeningAConnectedSocketStartsAFreshConnection) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  RawConn first = ConnectTo(s, server);
  // Cleared so that the sequence compared at the end begins with what reopening causes. The test
  // never closes first, so the "disconnect" there comes from the client's side.
  events.clear();
  s.SetActive(true);
  // The old connection ends within the call to SetActive, before the loop has run; the new one
  // then passes through each stage again from the lookup.
  EXPECT_FALSE(s.Socket()->Connected());
  RawConn second;
  ASSERT_TRUE(RunUntil([&] {
    if (!second.Valid()) second = server.Accept();
    return second.Valid() && s.Socket()->Connected();
  }));
  EXPECT_EQ(events, (std::vector<std::string>{"disconnect", "lookup", "connecting", "connect", "write"}));
}

TEST_F(ClientSocketTest, HandlerExceptionReachesTheApplicationAndTheSocketGoesOn) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  // The data is taken before the throw, so no byte is left to cause another notification. "b" is
  // sent after the first error has been seen; sent together, the two could arrive in one read and
  // raise once.
  s.OnRead = [&](TObject*, TCustomWinSocket* c) {
    received += c->ReceiveText();
    throw EConvertError("'x' is not a valid integer value");
  };
  RawConn peer = ConnectTo(s, server);
  peer.Send("a");
  ASSERT_TRUE(RunUntil([&] { return errors.size() == 1; }));
  EXPECT_EQ(errors[0], "'x' is not a valid integer value");
  EXPECT_EQ(errorSenders[0], &s);
  peer.Send("b");
  ASSERT_TRUE(RunUntil([&] { return errors.size() == 2; }));
  EXPECT_EQ(received, "ab");
  EXPECT_TRUE(s.Socket()->Connected());
}

TEST_F(ClientSocketTest, SendFailureInsideANotificationRaisesInTheLoop) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  s.OnRead = [&](TObject*, TCustomWinSocket* c) {
    c->ReceiveText();
    // One byte over the bound, from inside a notification and with no OnError set. The exception
    // leaves the handler and ends up in the application's handler, while the loop, and the wait
    // below, go on.
    c->SendText(std::string(SendQueueLimit + 1, 'z'));
  };
  RawConn peer = ConnectTo(s, server);
  peer.Send("go");
  ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
  EXPECT_NE(errors[0].find("on API 'send'"), std::string::npos) << errors[0];
  EXPECT_FALSE(s.Socket()->Connected());
}

// A handler may let the loop run (as a modal dialog would) before it reads;
// the nested turn may deliver the data first, and nothing breaks.
TEST_F(ClientSocketTest, LoopRunInsideAReadNotification) {
  RawServer server;
  TClientSocket s(nullptr);
  Wire(s);
  int depth = 0, maxDepth = 0;
  // Just the outermost call runs the loop, so calls nest two deep at most. If the inner one has
  // taken "abc", the outer ReceiveText finds nothing and adds nothing, and received holds the text
  // once.
  s.OnRead = [&](TObject*, TCustomWinSocket* c) {
    maxDepth = std::max(maxDepth, ++depth);
    if (depth == 1) Application->ProcessMessages();
    received += c->ReceiveText();
    --depth;
  };
  RawConn peer = ConnectTo(s, server);
  peer.Send("abc");
  ASSERT_TRUE(RunUntil([&] { return received == "abc"; }));
  peer.Close();
  ASSERT_TRUE(RunUntil([&] { return !s.Socket()->Connected(); }));
  EXPECT_LE(maxDepth, 2);
  EXPECT_TRUE(errors.empty());
}

// Deleting the socket, or the component that owns it, from inside each
// kind of notification must not touch freed memory (ASan checks this).
TEST_F(ClientSocketTest, DeletingTheSocketInsideItsNotificationIsSafe) {
  enum Where { InConnect, InWrite, InRead, InError, InDisconnect, OwnerInRead };
  for (Where where : {InConnect, InWrite, InRead, InError, InDisconnect, OwnerInRead}) {
    SCOPED_TRACE(where);
    errors.clear();
    RawServer server;
    auto* owner = new TComponent(nullptr);
    auto* s = new TClientSocket(owner);
    bool deleted = false;
    // A local of the test, not part of the socket: setting deleted after the delete therefore
    // touches nothing that went with it. The handlers below keep to the same rule and do nothing
    // after calling kill.
    auto kill = [&] {
      if (where == OwnerInRead)
        delete owner;
      else
        delete s;
      deleted = true;
    };
    s->OnConnect = [&](TObject*, TCustomWinSocket*) {
      if (where == InConnect) kill();
    };
    s->OnWrite = [&](TObject*, TCustomWinSocket* c) {
      if (where == InWrite) {
        c->SendText("x");  // touches the connection first
        kill();
      }
    };
    s->OnRead = [&](TObject*, TCustomWinSocket* c) {
      c->ReceiveText();
      if (where == InRead || where == OwnerInRead) kill();
    };
    s->OnDisconnect = [&](TObject*, TCustomWinSocket*) {
      if (where == InDisconnect) kill();
    };
    s->OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent, int&) {
      if (where == InError) kill();  // the code stays set: raised with no sender
    };
    s->SetHost("127.0.0.1");
    // The error case needs a refused connection, so it aims at a port without a listener; the
    // others connect to the server.
    s->SetPort(where == InError ? FreePort() : server.Port());
    s->SetActive(true);
    RawConn peer;
    // Each pass also supplies what the chosen notification depends on: data for the two read
    // cases, a close by the peer for the disconnect case. Data may be sent more than once before
    // the socket is gone, which does no harm.
    ASSERT_TRUE(RunUntil([&] {
      if (!peer.Valid()) peer = server.Accept();
      if (peer.Valid() && (where == InRead || where == OwnerInRead)) peer.Send("data");
      if (peer.Valid() && where == InDisconnect) peer.Close();
      return deleted;
    }));
    // More turns after the deletion, so that a notification still on its way to the dead socket
    // would show up here.
    RunFor(std::chrono::milliseconds(10));
    if (where == InError) {
      ASSERT_EQ(errors.size(), 1u);
      // The failure is still raised, but the object that would be its sender has been deleted, so
      // the handler is given null instead of a dangling pointer.
      EXPECT_EQ(errorSenders[0], nullptr);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // Deleting the socket alone leaves its owner alive. The owner must have forgotten the socket
    // by then, or this would delete it a second time.
    if (where != OwnerInRead) delete owner;
  }
}

TEST_F(ClientSocketTest, DestroyingDuringLookupOrConnectLeavesNothingBehind) {
  RawServer server;
  // Stage 0 destroys the socket right after SetActive, before the loop has run and the connect has
  // begun; stage 1 waits for OnConnecting and destroys it with the connect under way.
  for (int stage = 0; stage < 2; ++stage) {
    SCOPED_TRACE(stage);
    bool reached = false;
    {
      TClientSocket s(nullptr);
      s.OnConnecting = [&](TObject*, TCustomWinSocket*) { reached = true; };
      s.OnConnect = [&](TObject*, TCustomWinSocket*) { ADD_FAILURE() << "connected after destruction"; };
      s.SetHost("127.0.0.1");
      s.SetPort(server.Port());
      s.SetActive(true);
      if (stage == 1) {
        ASSERT_TRUE(RunUntil([&] { return reached; }));
      }
    }
    // Gives the abandoned lookup or connect time to finish; a late notification would hit the
    // ADD_FAILURE in OnConnect.
    RunFor(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(ClientSocketTest, DestructionDeliversWhatIsStillQueued) {
  RawServer server;
  RawConn peer;
  const std::string data = Pattern(6u << 20);
  {
    TClientSocket s(nullptr);
    // The peer is declared outside the block and so outlives the client.
    peer = ConnectTo(s, server);
    s.Socket()->SendText(data);
    s.Socket()->SendText("QUIT :bye\r\n");
    // Without bytes still queued at this point the destructor would have nothing left to deliver,
    // and the test would show nothing.
    ASSERT_GT(s.Socket()->PendingSend(), 0u);
  }
  std::string got;
  // The socket object is gone, yet the loop has to keep running: it drives the rest of the queue
  // to the peer. The end of the stream must come after the last of the 11 bytes of "QUIT :bye" and
  // its line end.
  ASSERT_TRUE(RunUntil(
      [&] {
        peer.Read(got);
        return peer.Eof();
      },
      std::chrono::seconds(20)));
  ASSERT_EQ(got.size(), data.size() + 11);
  EXPECT_EQ(got.substr(data.size()), "QUIT :bye\r\n");
}

// Sockets that are ready in the same turn: a read handler that deletes
// another of them, whose own notification of that turn is still to come,
// or closes and reopens it. The other hears nothing more of its old
// connection, and nothing touches a deleted socket (the sanitizer run
// would see it).
TEST_F(ClientSocketTest, ReadHandlerThatEndsAnotherReadySocket) {
  enum Fate { Deleted, Closed, Reopened };
  for (const Fate fate : {Deleted, Closed, Reopened}) {
    SCOPED_TRACE(fate);
    RawServer server;
    constexpr int kCount = 4;
    std::vector<std::unique_ptr<TClientSocket>> sockets;
    std::vector<RawConn> peers;
    for (int i = 0; i < kCount; ++i) {
      sockets.push_back(std::make_unique<TClientSocket>(nullptr));
      peers.push_back(ConnectTo(*sockets.back(), server));
      ASSERT_TRUE(peers.back().Valid());
    }
    std::vector<int> reads(kCount, 0);
    int first = -1;
    for (int i = 0; i < kCount; ++i) {
      // i is captured by value because the loop variable is gone when the handler runs. The count
      // goes up before the early return, so a notification that should not have come is still
      // recorded.
      sockets[static_cast<size_t>(i)]->OnRead = [&, i](TObject*, TCustomWinSocket* c) {
        ++reads[static_cast<size_t>(i)];
        c->ReceiveText();
        if (first >= 0) return;
        first = i;
        // Every other socket is ready in this turn too: end them all.
        for (int j = 0; j < kCount; ++j) {
          if (j == i) continue;
          auto& other = sockets[static_cast<size_t>(j)];
          // Leaves a null pointer in the vector, so these entries may not be used again; the last
          // loop below runs for reopened sockets alone.
          if (fate == Deleted) other.reset();
          if (fate == Closed) other->SetActive(false);
          if (fate == Reopened) other->SetActive(true);
        }
      };
    }
    // The peers all send before the loop runs, so that the four sockets can become ready in the
    // same turn. Which one is told first is left open; first records it.
    for (RawConn& p : peers) p.Send("data for everyone\n");
    ASSERT_TRUE(RunUntil([&] { return first >= 0; }));
    RunFor(std::chrono::milliseconds(20));
    for (int j = 0; j < kCount; ++j) {
      if (j != first) {
        EXPECT_EQ(reads[static_cast<size_t>(j)], 0) << j;
      }
    }
    EXPECT_TRUE(errors.empty());
    if (fate == Reopened) {
      // The reopened sockets connect afresh.
      for (int j = 0; j < kCount; ++j) {
        if (j == first) continue;
        RawConn again;
        // Connections are accepted in the order they arrive, so again need not belong to socket j.
        // Three sockets were reopened and three connections are taken, one a round, which is
        // enough to see that each got through.
        ASSERT_TRUE(RunUntil([&] {
          if (!again.Valid()) again = server.Accept();
          return again.Valid() && sockets[static_cast<size_t>(j)]->Socket()->Connected();
        }));
      }
    }
  }
}

}  // namespace
}  // namespace cw
