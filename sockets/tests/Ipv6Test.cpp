// The socket layer over IPv6: a client to ::1, a name with several
// addresses tried in order, and a "::" listener taking both families.
#include <sockets/ScktComp.h>
#include <sockets/WSocket.h>

#include <classes/Application.h>
#include <testsupport/dualstack.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace cw {
namespace {

using namespace cw::test;

#define REQUIRE_IPV6() \
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no ::1 on this machine"

class Ipv6Test : public ::testing::Test {
protected:
  void SetUp() override {
    Application->OnException = [this](TObject*, const std::exception& e) { errors.push_back(e.what()); };
  }
  void TearDown() override {
    SetLookupOverride(nullptr);
    Application->OnException = nullptr;
    RunFor(std::chrono::milliseconds(5));
  }
  void Wire(TClientSocket& s) {
    s.OnConnecting = [this](TObject*, TCustomWinSocket*) { events.push_back("connecting"); };
    s.OnConnect = [this](TObject*, TCustomWinSocket*) { events.push_back("connect"); };
    s.OnError = [this](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
      events.push_back("error " + std::to_string(kind) + " " + std::to_string(code));
    };
  }
  std::vector<std::string> events, errors;
};

// Accepts one connection on listener fd (non-blocking) while the loop runs.
int AcceptOne(int listener) {
  int peer = -1;
  RunUntil([&] { return (peer = accept(listener, nullptr, nullptr)) >= 0; });
  return peer;
}

TEST_F(Ipv6Test, ClientConnectsToAnIpv6LiteralAndReportsItsAddresses) {
  REQUIRE_IPV6();
  int port = 0;
  const int listener = ListenOn("::1", port);
  ASSERT_GE(listener, 0);
  TClientSocket s(nullptr);
  Wire(s);
  s.SetHost("::1");
  s.SetPort(port);
  s.SetActive(true);
  const int peer = AcceptOne(listener);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(RunUntil([&] { return s.Socket()->Connected(); })) << testing::PrintToString(events);
  EXPECT_EQ(s.Socket()->RemoteAddress(), "::1");
  EXPECT_EQ(s.Socket()->LocalAddress(), "::1");
  EXPECT_EQ(s.Socket()->RemotePort(), port);
  EXPECT_GT(s.Socket()->LocalPort(), 0);
  s.Socket()->SendText("PING x\r\n");
  char buf[16] = {};
  ASSERT_TRUE(RunUntil([&] { return recv(peer, buf, sizeof buf, MSG_DONTWAIT) == 8; }));
  EXPECT_EQ(std::string(buf), "PING x\r\n");
  close(peer);
  close(listener);
}

// The addresses of a name are tried in order: a refused one moves on to the
// next; only when every one fails is the failure (the last one) reported.
// OnConnecting fires once, as for a single address.
TEST_F(Ipv6Test, AddressesAreTriedInOrderAndOnlyTheLastFailureIsReported) {
  REQUIRE_IPV6();
  int port = 0;
  const int listener = ListenOn("127.0.0.1", port);  // nothing on [::1]:port
  ASSERT_GE(listener, 0);
  SetLookupOverride([](const String& host) {
    return host == "dual.test" ? std::vector<String>{"::1", "127.0.0.1"} : std::vector<String>{"::1"};
  });
  {
    TClientSocket s(nullptr);
    Wire(s);
    s.SetHost("dual.test");
    s.SetPort(port);
    s.SetActive(true);
    const int peer = AcceptOne(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(RunUntil([&] { return s.Socket()->Connected(); }));
    EXPECT_EQ(s.Socket()->RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(events, (std::vector<std::string>{"connecting", "connect"}));
    EXPECT_TRUE(errors.empty());
    close(peer);
  }
  close(listener);
  events.clear();
  {
    TClientSocket s(nullptr);
    Wire(s);
    s.SetHost("only6.test");
    s.SetPort(port);
    s.SetActive(true);
    ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"connecting", "error 3 111"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"Asynchronous socket error 111"}));
    EXPECT_FALSE(s.Active());
  }
}

// "::" accepts both families; the peer's address is given as text, an IPv4
// peer in dotted decimal (also through the old sockaddr_in form).
TEST_F(Ipv6Test, ListenerOnAnyIpv6AddressAcceptsBothFamilies) {
  REQUIRE_IPV6();
  const int port = FreePort();
  TWSocket listener(nullptr);
  listener.SetAddr("::");
  listener.SetPort(std::to_string(port));
  std::vector<std::string> peers;
  int v4ok = -1;
  listener.OnSessionAvailable = [&](TObject*, uint16_t) {
    TWSocket conn(nullptr);
    conn.Dup(listener.Accept());
    peers.push_back(conn.GetPeerAddr());
    sockaddr_in a{};
    v4ok = conn.GetPeerName(a, sizeof a);
  };
  listener.Listen();
  struct Case {
    const char* connect;
    const char* peer;
    int v4ok;
  };
  for (const Case c : {Case{"::1", "::1", -1}, Case{"127.0.0.1", "127.0.0.1", 0}}) {
    SCOPED_TRACE(c.connect);
    peers.clear();
    const int fd = ConnectTo(c.connect, port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RunUntil([&] { return !peers.empty(); }));
    EXPECT_EQ(peers[0], c.peer);
    EXPECT_EQ(v4ok, c.v4ok);
    close(fd);
  }
}

}  // namespace
}  // namespace cw
