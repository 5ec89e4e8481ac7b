// Tident against real ident clients on port 113 of 127.0.0.1: the libident
// client library and the IRC server ngircd. Both always query port 113, so
// these tests run only where this process may bind it, one program at a
// time (CTest resource lock "port113").
#include <ident/ident.h>

#include "rawclient.h"

#include <classes/Application.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <ident.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cw {
namespace {

using test::RawClient;
using test::RunUntil;

constexpr int kIdentPort = 113;
// How long libident waits for the responder; the loop runs beyond that.
constexpr int kLibidentSeconds = 30;
const std::string kTrueUser = "(statement true user) If strscan(pchar(ports),\",\") = nil then ";

// Whether port 113 of 127.0.0.1 can be bound now (allowed and free).
bool IdentPortFree() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = test::LoopbackAddress(kIdentPort);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

#define SKIP_UNLESS_IDENT_PORT()                                                                         \
  do {                                                                                                   \
    if (!test::CanBindLowPorts()) GTEST_SKIP() << "SKIPPED: this process may not bind port 113";         \
    if (!IdentPortFree()) GTEST_SKIP() << "SKIPPED: port 113 of 127.0.0.1 is in use by another program"; \
  } while (0)

// A responder on 127.0.0.1:113 that keeps its reports.
class IdentPeerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Ident = std::make_unique<Tident>(nullptr);
    Ident->SetListenAddr("127.0.0.1");
    Ident->SetListenPort(std::to_string(kIdentPort));
    Ident->OnDebug = [this](TObject*) { Log.push_back(Ident->DebugStr()); };
  }
  // Starts ngircd with ident lookups on the given port, with the responder
  // already listening. ngircd looks up every connection, also the probe that
  // tells it is up; that lookup is let through first, because the responder
  // serves one query connection at a time and a later one would replace the
  // lookup of the test's own connection.
  std::unique_ptr<test::Ngircd> StartServer(int port) {
    Ident->StartListening();
    auto server = std::make_unique<test::Ngircd>(test::NgircdOptions{.Ident = true, .Port = port});
    if (server->Started()) {
      RunUntil([&] { return Reported("Keeplistening is true"); });
      test::RunFor(std::chrono::milliseconds(200));  // its close, too
    }
    Log.clear();
    return server;
  }

  bool Reported(const std::string& text) const {
    for (const auto& l : Log)
      if (l == text) return true;
    return false;
  }

  std::unique_ptr<Tident> Ident;
  std::vector<std::string> Log;
};

// A TCP connection made on loopback: Server is the accepted end, as an IRC
// server would hold it; ServerPort is the port it was accepted on.
struct LoopbackPair {
  int Listener = -1, Client = -1, Server = -1;
  int ServerPort = 0;
  LoopbackPair() {
    Listener = test::ListenOnLoopback(ServerPort, 0, 1);
    const sockaddr_in a = test::LoopbackAddress(ServerPort);
    Client = socket(AF_INET, SOCK_STREAM, 0);
    connect(Client, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    Server = accept(Listener, nullptr, nullptr);
  }
  ~LoopbackPair() {
    for (int fd : {Listener, Client, Server})
      if (fd >= 0) close(fd);
  }
};

// ident_lookup blocks, so it runs on its own thread while this one runs the
// responder's loop.
struct Lookup {
  std::string Identifier, OpSys;
  bool Answered = false;  // a USERID reply was parsed
};

Lookup IdentLookup(int fd) {
  std::atomic<bool> done{false};
  Lookup result;
  std::thread t([&] {
    if (IDENT* id = ident_lookup(fd, kLibidentSeconds)) {
      if (id->identifier) {
        result.Answered = true;
        result.Identifier = id->identifier;
        result.OpSys = id->opsys ? id->opsys : "";
      }
      ident_free(id);
    }
    done = true;
  });
  RunUntil([&] { return done.load(); }, std::chrono::seconds(2 * kLibidentSeconds));
  t.join();
  return result;
}

// The low-level calls: a query for (lport, fport) to 127.0.0.1:113 and the
// parsed reply. id_parse gives 1 for a USERID reply, 2 for an ERROR reply
// (with the error text in Identifier).
struct Parsed {
  int Rc = -99, LPort = 0, FPort = 0;
  std::string Identifier, OpSys;
};

Parsed QueryAndParse(int lport, int fport) {
  std::atomic<bool> done{false};
  Parsed p;
  std::thread t([&] {
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{kLibidentSeconds, 0};
    if (ident_t* id = id_open_addr(reinterpret_cast<sockaddr*>(&local), reinterpret_cast<sockaddr*>(&remote), &tv)) {
      if (id_query(id, lport, fport, &tv) >= 0) {
        char *ident = nullptr, *os = nullptr, *charset = nullptr;
        p.Rc = id_parse(id, &tv, &p.LPort, &p.FPort, &ident, &os, &charset);
        if (ident) p.Identifier = ident;
        if (os) p.OpSys = os;
        std::free(ident);
        std::free(os);
        std::free(charset);
      }
      id_close(id);
    }
    done = true;
  });
  RunUntil([&] { return done.load(); }, std::chrono::seconds(2 * kLibidentSeconds));
  t.join();
  return p;
}

TEST_F(IdentPeerTest, LibidentGetsTheUserIdForAPortInPortsAndNoUserOtherwise) {
  SKIP_UNLESS_IDENT_PORT();
  LoopbackPair conn;
  ASSERT_GE(conn.Server, 0);
  Ident->SetUserID("alice");
  Ident->SetPorts("1," + std::to_string(conn.ServerPort));
  Ident->StartListening();

  // What an IRC server does for a user's connection.
  const Lookup yes = IdentLookup(conn.Server);
  EXPECT_TRUE(yes.Answered);
  EXPECT_EQ(yes.Identifier, "alice");
  EXPECT_EQ(yes.OpSys, "UNIX");
  EXPECT_TRUE(Reported("accept was true"));

  // Another port gets the NO-USER line.
  Log.clear();
  const Parsed no = QueryAndParse(4321, conn.ServerPort + 1);
  EXPECT_EQ(no.Rc, 2);
  EXPECT_EQ(no.Identifier, "NO-USER");
  EXPECT_EQ(no.LPort, 4321);
  EXPECT_EQ(no.FPort, conn.ServerPort + 1);
  EXPECT_TRUE(Reported("accept was false"));
}

TEST_F(IdentPeerTest, LibidentLowLevelQueryAndParse) {
  SKIP_UNLESS_IDENT_PORT();
  Ident->SetUserID("bob");
  Ident->SetPorts("6667");
  Ident->StartListening();
  const Parsed p = QueryAndParse(4321, 6667);
  EXPECT_EQ(p.Rc, 1);
  EXPECT_EQ(p.LPort, 4321);
  EXPECT_EQ(p.FPort, 6667);
  EXPECT_EQ(p.Identifier, "bob");
  EXPECT_EQ(p.OpSys, "UNIX");
}

// Registers on ngircd with a raw connection and returns the user's host mask
// from the welcome line and the user field of WHOIS.
struct Registration {
  std::string Welcome, WhoisUser;
};

Registration RegisterOn(test::Ngircd& server) {
  Registration r;
  RawClient irc;
  if (!irc.Connect(server.Port())) return r;
  irc.Send("NICK tester\r\nUSER tuser 0 * :Ident test\r\n");
  auto line = [&](const std::string& marker) -> std::string {
    const size_t at = irc.Received().find(marker);
    if (at == std::string::npos) return "";
    const size_t end = irc.Received().find("\r\n", at);
    return end == std::string::npos ? "" : irc.Received().substr(at, end - at);
  };
  // ngircd waits for the ident reply before it welcomes the user.
  RunUntil([&] {
    irc.Drain();
    return !line(" 001 ").empty();
  });
  r.Welcome = line(" 001 ");
  irc.Send("WHOIS tester\r\n");
  RunUntil([&] {
    irc.Drain();
    return !line(" 311 ").empty();
  });
  r.WhoisUser = line(" 311 ");  // " 311 tester tester <user> <host> * :..."
  irc.Send("QUIT\r\n");
  return r;
}

TEST_F(IdentPeerTest, NgircdSeesOurUserId) {
  SKIP_UNLESS_IDENT_PORT();
  if (!test::HaveProgram("ngircd")) GTEST_SKIP() << "SKIPPED: ngircd is not installed";
  const int port = test::FreePort();
  Ident->SetUserID("myid");
  Ident->SetPorts(std::to_string(port));
  const auto server = StartServer(port);
  ASSERT_TRUE(server->Started()) << server->Log();

  const Registration r = RegisterOn(*server);
  EXPECT_NE(r.Welcome.find("tester!myid@"), std::string::npos) << r.Welcome << ::testing::PrintToString(Log);
  EXPECT_NE(r.WhoisUser.find(" 311 tester tester myid "), std::string::npos) << r.WhoisUser;
  EXPECT_TRUE(Reported("Number converted = " + std::to_string(port)));
  EXPECT_TRUE(Reported(kTrueUser)) << ::testing::PrintToString(Log);
  EXPECT_EQ(Ident->ClientIP(), "127.0.0.1");
}

TEST_F(IdentPeerTest, NgircdMarksTheUserWithoutOurUserId) {
  SKIP_UNLESS_IDENT_PORT();
  if (!test::HaveProgram("ngircd")) GTEST_SKIP() << "SKIPPED: ngircd is not installed";
  const int port = test::FreePort();
  Ident->SetUserID("myid");
  Ident->SetPorts(std::to_string(port + 1));  // not the server's port
  const auto server = StartServer(port);
  ASSERT_TRUE(server->Started()) << server->Log();

  const Registration r = RegisterOn(*server);
  EXPECT_NE(r.WhoisUser.find(" 311 tester tester ~tuser "), std::string::npos) << r.WhoisUser;
  EXPECT_TRUE(Reported("accept was false")) << ::testing::PrintToString(Log);
}

}  // namespace
}  // namespace cw
