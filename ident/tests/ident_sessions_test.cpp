// Tident with many query connections at once, queries in pieces, the bounds
// on sessions, and OwnConnectionsOnly: real loopback connections, bytes in,
// bytes out.
#include <ident/ident.h>

#include "rawclient.h"

#include <classes/Application.h>
#include <classes/Design.h>
#include <testsupport/dualstack.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cw {

// The component's declared test hook: the bounds in effect, and what it
// holds.
struct IdentProbe {
  static void SetBounds(Tident& ident, size_t maxSessions, uint64_t idleMs) {
    ident.FMaxSessions = maxSessions;
    ident.FIdleMs = idleMs;
  }
  static void UseSocketTable(Tident& ident, int table) { ident.FSocketTable = table; }
  static size_t OpenSessions(const Tident& ident) { return ident.FOpenSessions; }
  static size_t HeldBytes(const Tident& ident) { return ident.HeldBytes(); }
};

namespace {

using namespace std::string_literals;
using test::RawClient;
using test::RunFor;
using test::RunUntil;
using Reports = std::vector<std::string>;

const std::string kUser = " : USERID : UNIX : MyIdentName\r\n";
const std::string kNoUser = " : ERROR : NO-USER\r\n";
const std::string kTrueUser = "(statement true user) If strscan(pchar(ports),"s + '"' + "," + '"' + ") = nil then ";

// A responder on 127.0.0.1 and a free port; every event is logged with the
// ClientIP and ClientText it saw.
class SessionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Ident = std::make_unique<Tident>(nullptr);
    Port = test::FreePort();
    Ident->SetListenAddr("127.0.0.1");
    Ident->SetListenPort(std::to_string(Port));
    Ident->SetPorts("6667");
    Ident->OnDebug = [this](TObject*) { Log.push_back(Ident->DebugStr()); };
    Ident->OnClientConnect = [this](TObject*, uint16_t) { Connects.push_back(Ident->ClientIP()); };
    Ident->OnClientData = [this](TObject*, uint16_t) {
      Texts.push_back(Ident->ClientText());
      DataIPs.push_back(Ident->ClientIP());
    };
    Ident->StartListening();
    Log.clear();
  }

  // Connects from `from` and runs the loop until the responder has taken
  // the connection.
  void Connect(RawClient& c, const char* from = nullptr) {
    const size_t before = Connects.size();
    ASSERT_TRUE(c.Connect(Port, from));
    ASSERT_TRUE(RunUntil([&] { return Connects.size() > before; }));
  }

  // Sends a piece and runs the loop until the responder has read it (it
  // is then held, or handled).
  void SendPiece(RawClient& c, const std::string& piece) {
    const size_t texts = Texts.size(), held = IdentProbe::HeldBytes(*Ident);
    c.Send(piece);
    ASSERT_TRUE(RunUntil([&] { return Texts.size() > texts || IdentProbe::HeldBytes(*Ident) > held; }))
        << "the responder did not read " << ::testing::PrintToString(piece);
  }

  std::unique_ptr<Tident> Ident;
  int Port = 0;
  Reports Log;
  std::vector<std::string> Connects, Texts, DataIPs;
};

// With the responder paused (the loop not running), eight clients connect
// and send their queries; once it runs again, each gets its own answer.
TEST_F(SessionsTest, QueriesQueuedWhileThePeerWasPausedAreAllAnswered) {
  std::vector<RawClient> clients(8);
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].Connect(Port));
    clients[i].Send(std::to_string(1000 + i) + " , 6667\r\n");
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string want = std::to_string(1000 + i) + " , 6667" + kUser;
    EXPECT_TRUE(clients[i].WaitForBytes(want.size())) << "client " << i << " got no answer";
    EXPECT_EQ(clients[i].Received(), want) << "client " << i;
    EXPECT_FALSE(clients[i].PeerClosed()) << "client " << i;
  }
  EXPECT_EQ(Texts.size(), 8u);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), kTrueUser), 8);
}

// ClientIP and ClientText describe the connection whose query is handled,
// also when queries of older connections arrive after newer connections.
TEST_F(SessionsTest, EventsSeeTheClientIPOfTheConnectionBeingHandled) {
  RawClient a, b, c;
  Connect(a, "127.0.0.2");
  Connect(b, "127.0.0.3");
  Connect(c, "127.0.0.4");
  EXPECT_EQ(Connects, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  std::vector<std::string> reportIPs;
  Ident->OnDebug = [&](TObject*) { reportIPs.push_back(Ident->ClientIP()); };
  for (auto [client, query] :
       {std::pair{&a, "2 , 6667\r\n"}, {&c, "4 , 6667\r\n"}, {&b, "3 , 1\r\n"}, {&a, "5 , 6667\r\n"}}) {
    const size_t before = Texts.size();
    client->Send(query);
    ASSERT_TRUE(RunUntil([&] { return Texts.size() > before; }));
    EXPECT_EQ(Texts.back(), query);
    EXPECT_EQ(Ident->ClientText(), query);
  }
  EXPECT_EQ(DataIPs, (std::vector<std::string>{"127.0.0.2", "127.0.0.4", "127.0.0.3", "127.0.0.2"}));
  // Every report of a query carries its connection's address too.
  ASSERT_FALSE(reportIPs.empty());
  EXPECT_EQ(reportIPs.back(), "127.0.0.2");
  EXPECT_TRUE(a.WaitForBytes(("2 , 6667" + kUser + "5 , 6667" + kUser).size()));
  EXPECT_EQ(a.Received(), "2 , 6667" + kUser + "5 , 6667" + kUser);
  EXPECT_TRUE(b.WaitForBytes(1));
  EXPECT_EQ(b.Received(), "3 , 1" + kNoUser);
}

// A query that arrives in pieces: a first piece of port characters without
// line end waits for the rest and the joined query is handled once; any
// other block is handled as it comes, as always.
struct PiecesCase {
  const char* Name;
  std::vector<std::string> Pieces;  // each read by the responder before the next is sent
  bool CloseAfter;                  // the client closes after the last piece
  std::vector<std::string> Texts;   // the texts handled (OnClientData)
  std::string Sent;                 // every byte sent back
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.Name; }

class PiecesTable : public SessionsTest, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(PiecesTable, HandlesEachQueryOnceItIsWhole) {
  const PiecesCase& c = GetParam();
  RawClient client;
  Connect(client);
  for (const std::string& piece : c.Pieces) SendPiece(client, piece);
  if (c.CloseAfter) {
    client.Close();
    EXPECT_TRUE(RunUntil([&] { return IdentProbe::OpenSessions(*Ident) == 0; }));
  } else {
    RunUntil([&] {
      client.Drain();
      return client.Received().size() >= c.Sent.size();
    });
    RunFor(std::chrono::milliseconds(20));
    client.Drain();
    EXPECT_EQ(client.Received(), c.Sent);
  }
  EXPECT_EQ(Texts, c.Texts);
  EXPECT_EQ(IdentProbe::HeldBytes(*Ident), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pieces, PiecesTable,
    ::testing::Values(
        PiecesCase{"SplitAfterTheComma", {"1234 , ", "6667\r\n"}, false, {"1234 , 6667\r\n"}, "1234 , 6667" + kUser},
        PiecesCase{"SplitBeforeTheComma", {"1234", " , 6667\r\n"}, false, {"1234 , 6667\r\n"}, "1234 , 6667" + kUser},
        PiecesCase{"ThreePieces", {"12", "34 ,", " 6667\r\n"}, false, {"1234 , 6667\r\n"}, "1234 , 6667" + kUser},
        // Already an answerable pair: answered at once, as always; the
        // rest is a block of its own.
        PiecesCase{"SplitBetweenCRAndLF", {"1234 , 6667\r", "\n"}, false, {"1234 , 6667\r", "\n"},
                   "1234 , 6667" + kUser},
        PiecesCase{"BareLineEndInTwo", {"\r", "\n"}, false, {"\r\n"}, kUser},
        PiecesCase{"PairWithoutLineEnd", {"1234 , 6667", "\r\n"}, false, {"1234 , 6667", "\r\n"},
                   "1234 , 6667" + kUser + kUser},
        PiecesCase{"ShortPairWithoutLineEnd", {"1234 , 66", "67\r\n"}, false, {"1234 , 66", "67\r\n"},
                   "1234 , 66" + kNoUser},
        // Not port characters: handled at once, as always.
        PiecesCase{"Words", {"hello", " world\r\n"}, false, {"hello", " world\r\n"}, ""},
        // The client closes with a piece held: it is handled as the last query.
        PiecesCase{"PieceHeldAtClose", {"4321 , "}, true, {"4321 , "}, ""},
        // At most 512 bytes are held: then they are handled as one text.
        PiecesCase{"MoreThan512WithoutLineEnd",
                   {std::string(300, '1'), std::string(300, '2')},
                   true,
                   {std::string(300, '1') + std::string(212, '2'), std::string(88, '2')},
                   ""}),
    [](const ::testing::TestParamInfo<PiecesCase>& info) { return std::string(info.param.Name); });
// clang-format on

// Over the bound the session idle the longest is closed, after its arrived
// query is answered; the new connection and the active ones are served.
TEST_F(SessionsTest, OverTheBoundTheIdlestSessionGivesWay) {
  Ident->OnDebug = nullptr;
  std::vector<RawClient> clients(Tident::kMaxSessions);
  for (auto& c : clients) ASSERT_TRUE(c.Connect(Port));
  ASSERT_TRUE(RunUntil([&] { return Connects.size() == clients.size(); }));
  // Client 0 asks, so clients 1 and 2 are the idlest. Client 1's query
  // arrives together with the connection that needs a place: whichever the
  // responder sees first, the query is answered and one of the two idlest
  // gives way.
  clients[0].Send("10 , 6667\r\n");
  ASSERT_TRUE(clients[0].WaitForBytes(1));
  clients[1].Send("11 , 6667\r\n");
  RawClient extra;
  ASSERT_TRUE(extra.Connect(Port));
  ASSERT_TRUE(RunUntil([&] { return Connects.size() == clients.size() + 1; }));
  EXPECT_TRUE(clients[1].WaitForBytes(("11 , 6667" + kUser).size()));
  EXPECT_EQ(clients[1].Received(), "11 , 6667" + kUser);
  EXPECT_EQ(IdentProbe::OpenSessions(*Ident), Tident::kMaxSessions);
  extra.Send("12 , 6667\r\n");
  EXPECT_TRUE(extra.WaitForBytes(1));
  EXPECT_EQ(extra.Received(), "12 , 6667" + kUser);
  // One gave way; a moment longer would show a second one.
  RunUntil([&] {
    return std::any_of(clients.begin(), clients.end(), [](RawClient& c) { return c.Drain(), c.PeerClosed(); });
  });
  RunFor(std::chrono::milliseconds(50));
  std::vector<size_t> closed;
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i].Drain();
    if (clients[i].PeerClosed()) closed.push_back(i);
  }
  ASSERT_EQ(closed.size(), 1u) << ::testing::PrintToString(closed);
  EXPECT_TRUE(closed[0] == 1 || closed[0] == 2) << closed[0];
}

// Idle peers may hold at most a quarter of the descriptors the process may
// open: past that the idlest gives way, so that they never exhaust the
// descriptors and a new query is still accepted and answered.
TEST_F(SessionsTest, IdlePeersTakeAtMostAQuarterOfTheDescriptors) {
  Ident->OnDebug = nullptr;
  size_t open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = open + 60;  // room for 60 more descriptors
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  const size_t share = lowered.rlim_cur / 4;

  // 40 idle peers (their 40 descriptors are this process's too): without
  // the share their sessions would take 40 more, past the limit.
  std::vector<RawClient> idle(40);
  for (auto& c : idle) ASSERT_TRUE(c.Connect(Port));
  ASSERT_TRUE(RunUntil([&] { return Connects.size() == idle.size(); }));
  EXPECT_LE(IdentProbe::OpenSessions(*Ident), share);
  RawClient asking;
  Connect(asking);
  asking.Send("7 , 6667\r\n");
  EXPECT_TRUE(asking.WaitForBytes(1));
  EXPECT_EQ(asking.Received(), "7 , 6667" + kUser);
}

// A session with nothing received for the idle time is closed (a held
// piece handled first); one that keeps asking stays. The idle time is 15
// times the asking interval, so a loaded machine that holds this thread
// back for a second does not make the busy session look idle.
TEST_F(SessionsTest, IdleSessionsAreClosedAndActiveOnesStay) {
  IdentProbe::SetBounds(*Ident, Tident::kMaxSessions, 1500);
  RawClient silent, holding, busy;
  Connect(silent);
  Connect(holding);
  Connect(busy);
  SendPiece(holding, "77 ,");
  const auto start = std::chrono::steady_clock::now();
  int asked = 0;
  ASSERT_TRUE(RunUntil([&] {
    // busy asks every 100 ms
    if (std::chrono::steady_clock::now() - start > asked * std::chrono::milliseconds(100)) {
      busy.Send("1 , 6667\r\n");
      ++asked;
    }
    silent.Drain();
    holding.Drain();
    return silent.PeerClosed() && holding.PeerClosed();
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  // The held piece, handled at the close.
  EXPECT_NE(std::find(Texts.begin(), Texts.end(), "77 ,"), Texts.end()) << ::testing::PrintToString(Texts);
  busy.Drain();
  EXPECT_FALSE(busy.PeerClosed());
  EXPECT_EQ(IdentProbe::OpenSessions(*Ident), 1u);
  busy.Send("2 , 6667\r\n");
  EXPECT_TRUE(busy.WaitForBytes(busy.Received().size() + ("2 , 6667" + kUser).size()));
  EXPECT_TRUE(busy.Received().ends_with("2 , 6667" + kUser));
}

TEST_F(SessionsTest, StartListeningAndDestroyEndEverySession) {
  std::vector<RawClient> clients(5);
  for (auto& c : clients) Connect(c);
  Ident->StartListening();
  for (auto& c : clients) EXPECT_TRUE(c.WaitForClose());
  EXPECT_EQ(IdentProbe::OpenSessions(*Ident), 0u);
  for (auto& c : clients) Connect(c);
  Ident.reset();
  for (auto& c : clients) EXPECT_TRUE(c.WaitForClose());
}

// ---------------------------------------------------------------------------
// OwnConnectionsOnly.

// A TCP connection from this process to a server that another program
// runs (ngircd): LocalPort is ours, ServerPort is the server's.
struct ConnectionToServer {
  int Fd = -1, LocalPort = 0, ServerPort = 0;
  explicit ConnectionToServer(int serverPort) : ServerPort(serverPort) {
    Fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = test::LoopbackAddress(serverPort);
    if (connect(Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&local), &len);
    LocalPort = ntohs(local.sin_port);
  }
  ~ConnectionToServer() {
    if (Fd >= 0) close(Fd);
  }
};

struct OwnCase {
  const char* Name;
  const char* From;  // the querying host
  // The query, with L for our local port, S for the server's port and T
  // for the port after it.
  std::string Query;
  bool UserId;
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.Name; }

std::string Fill(std::string text, int local, int server) {
  for (size_t at; (at = text.find('L')) != std::string::npos;) text.replace(at, 1, std::to_string(local));
  for (size_t at; (at = text.find('S')) != std::string::npos;) text.replace(at, 1, std::to_string(server));
  for (size_t at; (at = text.find('T')) != std::string::npos;) text.replace(at, 1, std::to_string(server + 1));
  return text;
}

class OwnConnectionsTable : public SessionsTest, public ::testing::WithParamInterface<OwnCase> {};

TEST_P(OwnConnectionsTable, UserIdOnlyForAnEstablishedConnectionOfOurs) {
  if (!test::HaveProgram("ngircd")) GTEST_SKIP() << "SKIPPED: ngircd is not installed";
  const OwnCase& c = GetParam();
  test::Ngircd server;
  ASSERT_TRUE(server.Started()) << server.Log();
  ConnectionToServer conn(server.Port());
  ASSERT_GT(conn.LocalPort, 0);
  // Ports holds both ports, so that Ports alone would answer every row.
  Ident->SetPorts(std::to_string(conn.LocalPort) + "," + std::to_string(server.Port()) + "," +
                  std::to_string(server.Port() + 1));
  Ident->SetOwnConnectionsOnly(true);
  const std::string query = Fill(c.Query, conn.LocalPort, server.Port());
  const std::string echo = query.substr(0, query.find_last_not_of("\r\n") + 1);
  // The netlink table, then /proc/net/tcp*: the same answers.
  for (int table : {1, 2}) {
    SCOPED_TRACE(table == 1 ? "netlink" : "/proc/net/tcp");
    IdentProbe::UseSocketTable(*Ident, table);
    Log.clear();
    RawClient client;
    Connect(client, c.From);
    client.Send(query);
    ASSERT_TRUE(client.WaitForBytes(1));
    RunFor(std::chrono::milliseconds(20));
    client.Drain();
    EXPECT_EQ(client.Received(), echo + (c.UserId ? kUser : kNoUser));
    const bool refusedReport =
        std::find(Log.begin(), Log.end(), "Not a connection of this program: " + echo) != Log.end();
    EXPECT_EQ(refusedReport, !c.UserId && echo.find(',') != std::string::npos) << ::testing::PrintToString(Log);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, OwnConnectionsTable,
                         ::testing::Values(OwnCase{"OurConnection", nullptr, "L , S\r\n", true},
                                           OwnCase{"OurConnectionOtherSpelling", nullptr, "L,S\r\n", true},
                                           // The same ports the other way round: the server's
                                           // end, which another program holds.
                                           OwnCase{"TheServersEnd", nullptr, "S , L\r\n", false},
                                           OwnCase{"OtherRemotePort", nullptr, "L , T\r\n", false},
                                           // Asked by another host than the one connected to.
                                           OwnCase{"AskedByAnotherHost", "127.0.0.2", "L , S\r\n", false},
                                           OwnCase{"FirstPortNotANumber", nullptr, "x , S\r\n", false},
                                           OwnCase{"FirstPortOutOfRange", nullptr, "70000 , S\r\n", false},
                                           OwnCase{"BareLineEnd", nullptr, "\r\n", false}),
                         [](const ::testing::TestParamInfo<OwnCase>& info) { return std::string(info.param.Name); });

// Both families on a "::" responder: a connection of ours over ::1 is ours
// when asked over ::1, not when asked over 127.0.0.1 (another address than
// the one it runs on); an IPv4 connection of ours the other way round.
TEST_F(SessionsTest, OwnConnectionsOnlyKnowsIpv6ConnectionsToo) {
  if (!test::HaveProgram("ngircd")) GTEST_SKIP() << "SKIPPED: ngircd is not installed";
  if (!test::HaveIpv6Loopback()) GTEST_SKIP() << "SKIPPED: no ::1 on this machine";
  test::NgircdSetup on6;
  on6.Listen = "::1";
  test::Ngircd server6({}, on6), server4;
  ASSERT_TRUE(server6.Started()) << server6.Log();
  ASSERT_TRUE(server4.Started()) << server4.Log();
  const int conn6 = test::ConnectTo("::1", server6.Port());
  ASSERT_GE(conn6, 0);
  sockaddr_in6 local6{};
  socklen_t len = sizeof local6;
  ASSERT_EQ(getsockname(conn6, reinterpret_cast<sockaddr*>(&local6), &len), 0);
  ConnectionToServer conn4(server4.Port());
  ASSERT_GT(conn4.LocalPort, 0);
  const std::string l6 = std::to_string(ntohs(local6.sin6_port)), s6 = std::to_string(server6.Port());
  const std::string l4 = std::to_string(conn4.LocalPort), s4 = std::to_string(server4.Port());
  Ident->SetListenAddr("::");
  Ident->SetPorts(s6 + "," + s4 + "," + l6);
  Ident->SetOwnConnectionsOnly(true);
  Ident->StartListening();
  struct Row {
    const char* From;
    std::string Pair;
    bool UserId;
  };
  // clang-format off
  const Row rows[] = {
      {"::1",       l6 + " , " + s6, true},
      {"::1",       s6 + " , " + l6, false},  // the server's end
      {"127.0.0.1", l6 + " , " + s6, false},  // asked over the other family
      {"127.0.0.1", l4 + " , " + s4, true},
      {"::1",       l4 + " , " + s4, false},
  };
  // clang-format on
  for (int table : {1, 2}) {
    IdentProbe::UseSocketTable(*Ident, table);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(table == 1 ? "netlink, " : "/proc/net/tcp, ") + row.From + ": " + row.Pair);
      const int fd = test::ConnectTo(row.From, Port);
      ASSERT_GE(fd, 0);
      const std::string query = row.Pair + "\r\n";
      ASSERT_EQ(send(fd, query.data(), query.size(), MSG_NOSIGNAL), static_cast<ssize_t>(query.size()));
      std::string reply;
      EXPECT_TRUE(RunUntil([&] {
        char buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) reply.append(buf, static_cast<size_t>(n));
        return reply.find("\r\n") != std::string::npos;
      }));
      EXPECT_EQ(reply, row.Pair + (row.UserId ? kUser : kNoUser));
      close(fd);
    }
  }
  close(conn6);
}

TEST_F(SessionsTest, OwnConnectionsOnlyRefusesAConnectionThatHasEnded) {
  if (!test::HaveProgram("ngircd")) GTEST_SKIP() << "SKIPPED: ngircd is not installed";
  test::Ngircd server;
  ASSERT_TRUE(server.Started()) << server.Log();
  Ident->SetPorts(std::to_string(server.Port()));
  Ident->SetOwnConnectionsOnly(true);
  auto conn = std::make_unique<ConnectionToServer>(server.Port());
  const std::string query = std::to_string(conn->LocalPort) + " , " + std::to_string(server.Port()) + "\r\n";
  RawClient client;
  Connect(client);
  client.Send(query);
  ASSERT_TRUE(client.WaitForBytes(1));
  EXPECT_NE(client.Take().find("USERID"), std::string::npos);
  conn.reset();  // closed: TIME_WAIT, no longer established
  client.Send(query);
  ASSERT_TRUE(client.WaitForBytes(1));
  EXPECT_NE(client.Take().find("NO-USER"), std::string::npos);
}

TEST_F(SessionsTest, WithoutOwnConnectionsOnlyPortsAloneDecides) {
  Ident->SetPorts("6667");
  RawClient client;
  Connect(client, "127.0.0.2");
  for (const std::string& query : {"1 , 6667\r\n"s, "6667 , 6667\r\n"s, "\r\n"s}) {
    client.Send(query);
    ASSERT_TRUE(client.WaitForBytes(1)) << query;
    RunFor(std::chrono::milliseconds(10));
    client.Drain();
    EXPECT_EQ(client.Take(), query.substr(0, query.size() - 2) + kUser);
  }
}

TEST(OwnConnectionsOnlyProperty, DefaultFalseAndStoredInADesign) {
  Tident fresh(nullptr);
  EXPECT_FALSE(fresh.OwnConnectionsOnly());

  TComponent form(nullptr);
  auto* ident = new Tident(&form);
  ident->SetName("ident1");
  ident->SetOwnConnectionsOnly(true);
  const String design = WriteDesign(form);
  EXPECT_NE(design.find("\"OwnConnectionsOnly\": true"), String::npos) << design;
  TComponent restored(nullptr);
  ReadDesign(restored, design);
  auto* copy = dynamic_cast<Tident*>(restored.FindComponent("ident1"));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->OwnConnectionsOnly());

  // A design written before the property existed reads as False.
  String old = design;
  const size_t at = old.find("\"OwnConnectionsOnly\"");
  const size_t comma = old.rfind(',', at);
  ASSERT_NE(comma, String::npos) << design;
  old.erase(comma, old.find("true", at) + 4 - comma);
  TComponent older(nullptr);
  ReadDesign(older, old);
  auto* oldCopy = dynamic_cast<Tident*>(older.FindComponent("ident1"));
  ASSERT_NE(oldCopy, nullptr);
  EXPECT_FALSE(oldCopy->OwnConnectionsOnly());
}

}  // namespace
}  // namespace cw
