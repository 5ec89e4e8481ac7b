// TWSocket as the ident responder uses it: a listener that announces each
// connection, a query socket that takes the accepted handle over, and the
// notification rules for received data and the peer's close.
#include <sockets/WSocket.h>
#include <sockets/ScktComp.h>

#include "RawPeer.h"

#include <classes/Application.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unistd.h>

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
  EXPECT_EQ(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                std::to_string(b[3]),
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
  EXPECT_EQ(query.GetPeerName(peer, 8), -1);       // record too small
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
