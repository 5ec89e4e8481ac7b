// TWSocket as the ident responder uses it: a listener that announces each
// connection, a query socket that takes the accepted handle over, and the
// notification rules for received data and the peer's close.
#include <sockets/ScktComp.h>
#include <sockets/WSocket.h>

#include "RawPeer.h"

#include <classes/Application.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>
#include <valgrind/valgrind.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace cw {
namespace {

using namespace cw::test;

// A listener and a query socket wired like the responder: each incoming
// connection is accepted and taken over by the query socket.
class WSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    Application->OnException = [this](TObject*, const std::exception& e) { appErrors.push_back(e.what()); };
    port = FreePort();
    listener.SetAddr("127.0.0.1");
    listener.SetPort(std::to_string(port));
    listener.SetProto("tcp");
    listener.OnSessionAvailable = [this](TObject* sender, uint16_t error) {
      EXPECT_EQ(sender, &listener);
      EXPECT_EQ(error, 0);
      ++sessions;
      query.Dup(listener.Accept());
    };
    query.OnDataAvailable = [this](TObject*, uint16_t) {
      ++notifications;
      char buf[512];
      const int n = query.Receive(buf, sizeof buf);
      if (n > 0) received.append(buf, static_cast<size_t>(n));
      if (n == 0) ++closeNotifications;
    };
  }
  void TearDown() override {
    Application->OnException = nullptr;
    RunFor(std::chrono::milliseconds(5));
  }

  TWSocket listener{nullptr};
  TWSocket query{nullptr};
  int port = 0;
  int sessions = 0;
  int notifications = 0;
  int closeNotifications = 0;
  std::string received;
  std::vector<std::string> appErrors;
};

TEST_F(WSocketTest, AcceptsTakesOverAndAnswers) {
  listener.Listen();
  EXPECT_EQ(listener.State(), wsListening);
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsConnected; }));
  EXPECT_EQ(sessions, 1);

  sockaddr_in peer{};
  ASSERT_EQ(query.GetPeerName(peer, sizeof peer), 0);
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(ntohs(peer.sin_port), client.LocalPort());
  const auto* b = reinterpret_cast<const uint8_t*>(&peer.sin_addr);
  EXPECT_EQ(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]),
            "127.0.0.1");

  client.Send("1234 , 6667\r\n");
  ASSERT_TRUE(RunUntil([&] { return received == "1234 , 6667\r\n"; }));
  const std::string reply = "1234 , 6667\r\n : USERID : UNIX : MyIdentName\r\n";
  EXPECT_EQ(query.SendStr(reply), static_cast<int>(reply.size()));
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    client.Read(got);
    return got == reply;
  }));
  EXPECT_EQ(listener.State(), wsListening);  // still listening after the accept
  EXPECT_TRUE(appErrors.empty());
}

TEST_F(WSocketTest, NotifiesWhileBytesRemainAndOnceWhenThePeerCloses) {
  listener.Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsConnected; }));
  const std::string data = Pattern(2000);
  client.Send(data);
  ASSERT_TRUE(WaitUntil([&] { return client.Unsent() == 0; }));
  client.Close();  // the data and the close arrive together
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsClosed; }));
  EXPECT_EQ(received, data);
  EXPECT_EQ(notifications, 4 + 1);  // 512 + 512 + 512 + 464, then the close
  EXPECT_EQ(closeNotifications, 1);
  EXPECT_EQ(query.Receive(nullptr, 0), -1);  // closed
  EXPECT_EQ(listener.State(), wsListening);
}

TEST_F(WSocketTest, AHandlerThatNeverReadsDoesNotStarveTheLoop) {
  query.OnDataAvailable = [this](TObject*, uint16_t) { ++notifications; };
  listener.Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsConnected; }));
  client.Send("x");
  ASSERT_TRUE(RunUntil([&] { return notifications > 0; }));
  notifications = 0;
  Application->ProcessMessages();
  EXPECT_GT(notifications, 0);   // still told: the byte is unread
  EXPECT_LE(notifications, 16);  // but a bounded number of times per turn
  // Other sockets are still served meanwhile.
  RawConn second = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return sessions == 2; }));
}

TEST_F(WSocketTest, TakingOverANewHandleClosesTheOldConnection) {
  listener.Listen();
  RawConn first = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return sessions == 1; }));
  RawConn second = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return sessions == 2; }));
  std::string ignored;
  ASSERT_TRUE(RunUntil([&] {
    first.Read(ignored);
    return first.Eof();
  }));
  second.Send("7 , 8\r\n");
  ASSERT_TRUE(RunUntil([&] { return received == "7 , 8\r\n"; }));
  EXPECT_EQ(query.State(), wsConnected);
}

TEST_F(WSocketTest, ListenFailuresAreRaisedToTheCaller) {
  RawServer busy;  // holds a listening port on 127.0.0.1
  struct Case {
    std::string addr, port, proto, expected;
  };
  const Case cases[] = {
      {"127.0.0.1", std::to_string(busy.Port()), "tcp", strerror(EADDRINUSE)},
      {"127.0.0.1", "not-a-port-name", "tcp", "invalid port 'not-a-port-name'"},
      {"127.0.0.1", "65536", "tcp", "invalid port '65536'"},
      {"127.0.0.1", "", "tcp", "invalid port ''"},
      {"300.1.2.3", "0", "tcp", "cannot resolve address '300.1.2.3'"},
      // A label over 63 bytes fails in the resolver without any traffic.
      {std::string(64, 'x') + ".invalid", "0", "tcp", "cannot resolve address 'xxx"},
      {"127.0.0.1", "0", "udp", "protocol 'udp' is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + ":" + c.port + "/" + c.proto);
    TWSocket s(nullptr);
    s.SetAddr(c.addr);
    s.SetPort(c.port);
    s.SetProto(c.proto);
    try {
      s.Listen();
      ADD_FAILURE() << "no error";
    } catch (const ESocketError& e) {
      EXPECT_NE(e.Message().find(c.expected), std::string::npos) << e.Message();
    }
    EXPECT_EQ(s.State(), wsClosed);
  }
}

TEST_F(WSocketTest, ListenerCanBeReopenedWhileAnAcceptedConnectionLives) {
  listener.Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsConnected; }));
  // The responder closes and rebinds after every query.
  listener.Close();
  EXPECT_FALSE(PortOpen(port));
  listener.Listen();
  RawConn next = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return sessions == 2; }));
}

TEST_F(WSocketTest, PropertiesChangeOnlyWhileClosedAndCloseIsHarmless) {
  query.Close();
  query.Close();
  listener.Listen();
  EXPECT_THROW(listener.SetPort("1"), ESocketError);
  EXPECT_THROW(listener.SetAddr("0.0.0.0"), ESocketError);
  EXPECT_THROW(listener.SetProto("tcp"), ESocketError);
  EXPECT_THROW(listener.Listen(), ESocketError);
  listener.Close();
  listener.Close();
  listener.SetPort("1");
  EXPECT_EQ(listener.Port(), "1");
}

TEST_F(WSocketTest, ClosedOrEmptySocketsRefuseQuietly) {
  char buf[16];
  sockaddr_in peer{};
  EXPECT_EQ(query.Receive(buf, sizeof buf), -1);
  EXPECT_EQ(query.SendStr("x"), -1);
  EXPECT_EQ(query.GetPeerName(peer, sizeof peer), -1);
  EXPECT_THROW(query.Accept(), ESocketError);

  listener.Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsConnected; }));
  EXPECT_EQ(query.Receive(buf, sizeof buf), -1);  // nothing waiting
  EXPECT_EQ(query.GetPeerName(peer, 8), -1);      // record too small
  EXPECT_THROW(listener.Accept(), ESocketError);  // nothing waiting
}

TEST_F(WSocketTest, DupRejectsInvalidHandles) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int h : {-1, fds[0], 100000}) {
    SCOPED_TRACE(h);
    EXPECT_THROW(query.Dup(h), ESocketError);
    EXPECT_EQ(query.State(), wsClosed);
  }
  close(fds[0]);
  close(fds[1]);
}

TEST_F(WSocketTest, AnErrorInSessionAvailableAbortsTheListener) {
  listener.OnSessionAvailable = [](TObject*, uint16_t) { throw ESocketError("handler failed"); };
  listener.Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return listener.State() == wsClosed; }));
  EXPECT_FALSE(PortOpen(port));
  EXPECT_TRUE(appErrors.empty());  // answered by the socket itself
}

TEST_F(WSocketTest, AnErrorInDataAvailableIsDroppedAndClosesNothing) {
  int calls = 0;
  query.OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[512];
    if (query.Receive(buf, sizeof buf) <= 0) return;
    ++calls;
    throw EConvertError("'x' is not a valid integer value");
  };
  listener.Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsConnected; }));
  client.Send("x , y\r\n");
  ASSERT_TRUE(RunUntil([&] { return calls == 1; }));
  RunFor(std::chrono::milliseconds(10));
  EXPECT_EQ(query.State(), wsConnected);
  EXPECT_EQ(listener.State(), wsListening);
  EXPECT_TRUE(appErrors.empty());
  client.Send("again");
  ASSERT_TRUE(RunUntil([&] { return calls == 2; }));
}

TEST_F(WSocketTest, UnacceptedConnectionIsDroppedNotAnnouncedAgain) {
  listener.OnSessionAvailable = [&](TObject*, uint16_t) { ++sessions; };
  listener.Listen();
  RawConn client = RawConn::Connect(port);
  std::string ignored;
  ASSERT_TRUE(RunUntil([&] {
    client.Read(ignored);
    return client.Eof();
  }));
  RunFor(std::chrono::milliseconds(20));
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(listener.State(), wsListening);
}

TEST_F(WSocketTest, LargeReplyArrivesWholeAndInOrder) {
  listener.Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsConnected; }));
  // Far more than the kernel's buffers hold for a peer that is not reading
  // (about 4 MiB on Linux), so part of it is always queued.
  const std::string data = Pattern(12u << 20);
  EXPECT_EQ(query.SendStr(data), static_cast<int>(data.size()));
  EXPECT_EQ(query.SendStr("END"), 3);
  EXPECT_EQ(query.SendStr(std::string(SendQueueLimit, 'x')), -1);  // past the bound: refused whole
  std::string got;
  ASSERT_TRUE(RunUntil(
      [&] {
        client.Read(got, 32 * 1024);
        return got.size() >= data.size() + 3;
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
  EXPECT_EQ(got.substr(data.size()), "END");
}

// A per-connection bound below the default: a peer that never reads gets
// what the kernel takes plus at most the bound, every accepted byte still
// arrives in order, and a refused send arrives not at all.
TEST_F(WSocketTest, SetSendLimitBoundsTheQueueOfOneConnection) {
  EXPECT_EQ(query.SendLimit(), SendQueueLimit);
  query.SetSendLimit(4096);
  EXPECT_EQ(query.SendLimit(), 4096u);
  query.SetSendLimit(0);
  EXPECT_EQ(query.SendLimit(), SendQueueLimit);  // 0: the default again

  const size_t limit = 64 * 1024;
  query.SetSendLimit(limit);
  listener.Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsConnected; }));
  EXPECT_EQ(query.SendLimit(), limit);  // kept across Dup

  // Without a turn of the loop nothing leaves the queue, so once the kernel
  // is full the queue grows up to the bound and the next send is refused.
  const std::string chunk = Pattern(1024);
  size_t accepted = 0;
  int rc = 0;
  for (int i = 0; i < 32 * 1024 && rc >= 0; ++i) {
    rc = query.SendStr(chunk);
    if (rc > 0) accepted += static_cast<size_t>(rc);
  }
  ASSERT_EQ(rc, -1) << "never refused";
  // The default bound alone would have taken 16 MiB beyond the kernel.
  EXPECT_LT(accepted, SendQueueLimit);
  EXPECT_EQ(query.SendStr("x"), -1);
  EXPECT_EQ(query.State(), wsConnected);  // a refused send closes nothing

  std::string got;
  ASSERT_TRUE(RunUntil(
      [&] {
        client.Read(got);
        return got.size() >= accepted;
      },
      std::chrono::seconds(20)));
  RunFor(std::chrono::milliseconds(20));
  client.Read(got);
  ASSERT_EQ(got.size(), accepted);
  for (size_t off = 0; off < got.size(); off += chunk.size())
    ASSERT_EQ(got.compare(off, chunk.size(), chunk), 0) << "at " << off;
  // Drained: the connection takes sends again.
  EXPECT_EQ(query.SendStr("END"), 3);
  ASSERT_TRUE(RunUntil([&] {
    client.Read(got);
    return got.size() == accepted + 3;
  }));
}

// Lowers the process's descriptor limit to just above the descriptors
// open now and fills what is left, so that the next accept fails with
// EMFILE; Release() (or the end of the scope) frees them and restores the
// limit.
class DescriptorsExhausted {
public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &FOld);
    const int probe = dup(0);  // the lowest free descriptor
    close(probe);
    rlimit low = FOld;
    low.rlim_cur = static_cast<rlim_t>(probe + 8);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    for (int i = 0; i < 64; ++i) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        FFull = errno == EMFILE;
        break;
      }
      FFillers.push_back(fd);
    }
  }
  ~DescriptorsExhausted() { Release(); }
  bool Full() const { return FFull; }
  void Release() {
    for (int fd : FFillers) close(fd);
    FFillers.clear();
    setrlimit(RLIMIT_NOFILE, &FOld);
  }

private:
  rlimit FOld{};
  std::vector<int> FFillers;
  bool FFull = false;
};

// Out of descriptors, a waiting connection cannot be accepted: the listener
// stays open, announces nothing, and takes the connection once
// descriptors are free again.
TEST_F(WSocketTest, RunningOutOfDescriptorsPausesAcceptingAndListeningGoesOn) {
  // The kernel leaves a connection it cannot give a descriptor in its
  // queue; valgrind's own descriptor limit closes the accepted one instead.
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "SKIPPED: valgrind drops connections accepted past its descriptor limit";
  listener.Listen();
  std::vector<RawConn> idle;  // earlier clients that stay connected
  for (int i = 0; i < 4; ++i) {
    idle.push_back(RawConn::Connect(port));
    ASSERT_TRUE(RunUntil([&] { return sessions == i + 1; }));
  }
  // The last client's socket is made while descriptors are still free;
  // connecting needs none.
  RawConn last(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(last.Valid());
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.Full());
    const sockaddr_in a = LoopbackAddress(port);
    ASSERT_EQ(connect(last.Fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // Loopback completes the connection at once: the listener is readable
    // on the next turns, and every accept fails.
    for (int i = 0; i < 20; ++i) Application->ProcessMessages();
    EXPECT_EQ(listener.State(), wsListening);
    EXPECT_EQ(sessions, 4);  // nothing announced
  }
  ASSERT_TRUE(RunUntil([&] { return sessions == 5; }));
  SetNonBlocking(last.Fd());
  last.Send("113 , 6667\r\n");
  ASSERT_TRUE(RunUntil([&] { return received == "113 , 6667\r\n"; }));
  const std::string reply = "113 , 6667 : USERID : UNIX : MyIdentName\r\n";
  EXPECT_EQ(query.SendStr(reply), static_cast<int>(reply.size()));
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    last.Read(got);
    return got == reply;
  }));
  EXPECT_EQ(listener.State(), wsListening);
  EXPECT_TRUE(appErrors.empty());
}

TEST_F(WSocketTest, DeletingTheSocketsInsideTheirNotificationsIsSafe) {
  auto* l = new TWSocket(nullptr);
  auto* q = new TWSocket(nullptr);
  l->SetAddr("127.0.0.1");
  l->SetPort(std::to_string(port));
  l->OnSessionAvailable = [&](TObject*, uint16_t) {
    q->Dup(l->Accept());
    delete l;
    l = nullptr;
  };
  q->OnDataAvailable = [&](TObject*, uint16_t) {
    delete q;
    q = nullptr;
  };
  l->Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return l == nullptr; }));
  client.Send("x");
  ASSERT_TRUE(RunUntil([&] { return q == nullptr; }));
  RunFor(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace cw
