// Tident over real loopback connections: bytes in, bytes out, and the
// reports in the order they are made.
#include <ident/ident.h>

#include "rawclient.h"

#include <classes/Application.h>
#include <classes/Design.h>
#include <classes/TypInfo.h>
#include <testsupport/dualstack.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cw {
namespace {

using namespace std::string_literals;
using test::RawClient;
using test::RunFor;
using test::RunUntil;
using Reports = std::vector<std::string>;

// The two verdict texts, assembled from their parts.
const std::string kTrueUser = "(statement true user) If strscan(pchar(ports),"s + '"' + "," + '"' + ") = nil then ";
const std::string kFalseNoUser =
    "(statement false No-user) If strscan(pchar(ports),"s + '"' + "," + '"' + ") <> nil then ";
const std::string kKeepTrue = "Keeplistening is true";
const std::string kUser = " : USERID : UNIX : MyIdentName\r\n";
const std::string kNoUser = " : ERROR : NO-USER\r\n";

// A responder on 127.0.0.1 and a free port that records every report, and
// counts the blocks it has handled.
class IdentTest : public ::testing::Test {
protected:
  void SetUp() override {
    FIdent = std::make_unique<Tident>(nullptr);
    Port = test::FreePort();
    FIdent->SetListenAddr("127.0.0.1");
    FIdent->SetListenPort(std::to_string(Port));
    FIdent->OnDebug = [this](TObject* Sender) {
      EXPECT_EQ(Sender, FIdent.get());
      Log.push_back(FIdent->DebugStr());
    };
    FIdent->OnClientData = [this](TObject* Sender, uint16_t) {
      EXPECT_EQ(Sender, FIdent.get());
      Texts.push_back(FIdent->ClientText());
      if (OnData) OnData();
    };
  }

  Tident& Ident() { return *FIdent; }

  // Connects c and runs the loop until the responder has accepted it; the
  // reports so far are then cleared.
  void Connect(RawClient& c) {
    ASSERT_TRUE(c.Connect(Port));
    ASSERT_TRUE(RunUntil([&] { return !Log.empty() && Log.back().rfind("Client IP = ", 0) == 0; }));
    Log.clear();
  }

  // Sends bytes and runs the loop until `blocks` more blocks are handled.
  void Send(RawClient& c, std::string_view bytes, size_t blocks = 1) {
    const size_t target = Texts.size() + blocks;
    c.Send(bytes);
    ASSERT_TRUE(RunUntil([&] { return Texts.size() >= target; })) << "the responder got no data";
  }

  // What came back, once `size` bytes have arrived (and a moment longer, so
  // that anything sent beyond them shows too).
  static std::string Reply(RawClient& c, size_t size) {
    if (size) c.WaitForBytes(size);
    RunFor(std::chrono::milliseconds(20));
    c.Drain();
    return c.Take();
  }

  // Whether a new connection to port is accepted by the kernel.
  static bool Accepting(int port) {
    RawClient probe;
    return probe.Connect(port);
  }

  std::unique_ptr<Tident> FIdent;
  int Port = 0;
  Reports Log;
  std::vector<std::string> Texts;
  std::function<void()> OnData;
};

// ---------------------------------------------------------------------------
// One query on a fresh connection, decided and reported.

struct QueryCase {
  const char* Name;
  std::string Ports;
  std::string Received;
  std::string Sent;  // every byte the responder sends back
  Reports Log;       // every report after the connection was accepted
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.Name; }

class QueryTable : public IdentTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTable, AnswersAndReports) {
  const QueryCase& c = GetParam();
  Ident().SetPorts(c.Ports);
  Ident().StartListening();
  RawClient client;
  Connect(client);
  Send(client, c.Received);
  EXPECT_EQ(Reply(client, c.Sent.size()), c.Sent);
  EXPECT_EQ(Log, c.Log);
  // ClientText is the text as received, up to a zero byte.
  EXPECT_EQ(Ident().ClientText(), c.Received.substr(0, c.Received.find('\0')));
}

std::string CaseName(const ::testing::TestParamInfo<QueryCase>& info) { return info.param.Name; }

// The worked examples, with the replies as one line each ending in CR LF
// and the query split at a comma with any blanks around it.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, QueryTable,
    ::testing::Values(
        QueryCase{"SinglePortEqual", "6667", "4321 , 6667\r\n", "4321 , 6667" + kUser,
                  {"4321 /\\ 6667\r\n", "Number converted = 6667", kTrueUser, kKeepTrue}},
        QueryCase{"SinglePortOther",
                  "6667",
                  "4321 , 7000\r\n",
                  "4321 , 7000" + kNoUser,
                  {"4321 /\\ 7000\r\n", "Number converted = 7000", kFalseNoUser, "Tmplist.Count = 1",
                   "TmpList[0] = 6667", "accept was false", kKeepTrue}},
        QueryCase{"ListFound",
                  "6667,7000",
                  "4321 , 7000\r\n",
                  "4321 , 7000" + kUser,
                  {"4321 /\\ 7000\r\n", "Number converted = 7000", "Tmplist.Count = 2", "TmpList[0] = 6667",
                   "TmpList[1] = 7000", "accept was true", kKeepTrue}},
        QueryCase{"PortsEmpty",
                  "",
                  "4321 , 6667\r\n",
                  "4321 , 6667" + kNoUser,
                  {"ERROR: Ports are not Set! Sent Data = 4321 , 6667" + kNoUser, kKeepTrue}},
        QueryCase{"BareLineEnd",
                  "6667",
                  "\r\n",
                  kUser,
                  {"INFO: Client Only Sent #13 + #10 Characters! Response: " + kUser, kKeepTrue}},
        QueryCase{"NoComma",
                  "6667",
                  "hello world\r\n",
                  "",
                  {"ERROR: Client Did not Contain a comma! Aborted procedure.", kKeepTrue}},
        QueryCase{"CommaBlankAfter", "6667", "4321, 6667\r\n", "4321, 6667" + kUser,
                  {"4321 /\\ 6667\r\n", "Number converted = 6667", kTrueUser, kKeepTrue}}),
    CaseName);
// clang-format on

// The three spellings real ident clients send, and the other line ends
// and blanks around the comma.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Spellings, QueryTable,
    ::testing::Values(
        QueryCase{"BlanksBothSides", "113", "6193 , 113\r\n", "6193 , 113" + kUser,
                  {"6193 /\\ 113\r\n", "Number converted = 113", kTrueUser, kKeepTrue}},
        QueryCase{"BlankAfterOnly", "113", "6193, 113\r\n", "6193, 113" + kUser,
                  {"6193 /\\ 113\r\n", "Number converted = 113", kTrueUser, kKeepTrue}},
        QueryCase{"NoBlanks", "113", "6193,113\r\n", "6193,113" + kUser,
                  {"6193 /\\ 113\r\n", "Number converted = 113", kTrueUser, kKeepTrue}},
        QueryCase{"TwoBlanksEachSide", "6667", "1234  ,  6667\r\n", "1234  ,  6667" + kUser,
                  {"1234 /\\ 6667\r\n", "Number converted = 6667", kTrueUser, kKeepTrue}},
        QueryCase{"Tabs", "6667", "1234\t,\t6667\r\n", "1234\t,\t6667" + kUser,
                  {"1234 /\\ 6667\r\n", "Number converted = 6667", kTrueUser, kKeepTrue}},
        QueryCase{"LineFeedOnly", "6667", "1234 , 6667\n", "1234 , 6667" + kUser,
                  {"1234 /\\ 6667\n", "Number converted = 6667", kTrueUser, kKeepTrue}},
        QueryCase{"BlanksBeforeLineEnd", "6667", "1234 , 6667  \r\n", "1234 , 6667" + kUser,
                  {"1234 /\\ 6667  \r\n", "Number converted = 6667", kTrueUser, kKeepTrue}},
        QueryCase{"NoLineEnd", "6667", "1234 , 6667", "1234 , 6667" + kUser,
                  {"1234 /\\ 6667", "Number converted = 6667", kTrueUser, kKeepTrue}}),
    CaseName);
// clang-format on

// The cases of one query, and the edge cases around them.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryTable,
    ::testing::Values(
        // Ports empty: every text gets NO-USER, even without a comma.
        QueryCase{"PortsEmptyNoComma",
                  "",
                  "hello\r\n",
                  "hello" + kNoUser,
                  {"ERROR: Ports are not Set! Sent Data = hello" + kNoUser, kKeepTrue}},
        QueryCase{"PortsEmptyBareLineEnd",
                  "",
                  "\r\n",
                  kNoUser,
                  {"ERROR: Ports are not Set! Sent Data = " + kNoUser, kKeepTrue}},
        // A comma without two pieces around it: no reply, no report, no
        // after-query step.
        // (A first piece without line end, "4321 , ", now waits for the
        // rest: see the pieces table of ident_sessions_test.)
        QueryCase{"CommaFirst", "6667", ",6667\r\n", "", {}},
        // The list: found at its first entry (later entries not reported),
        // not found, empty entries dropped, blanks in front of an entry.
        QueryCase{"ListFoundFirst",
                  "6667,7000,7001",
                  "1 , 6667\r\n",
                  "1 , 6667" + kUser,
                  {"1 /\\ 6667\r\n", "Number converted = 6667", "Tmplist.Count = 3", "TmpList[0] = 6667",
                   "accept was true", kKeepTrue}},
        QueryCase{"ListNotFound",
                  "6667,7000",
                  "1 , 22\r\n",
                  "1 , 22" + kNoUser,
                  {"1 /\\ 22\r\n", "Number converted = 22", "Tmplist.Count = 2", "TmpList[0] = 6667",
                   "TmpList[1] = 7000", "accept was false", kKeepTrue}},
        QueryCase{"ListEmptyEntries",
                  "6667,,7000,",
                  "1 , 7000\r\n",
                  "1 , 7000" + kUser,
                  {"1 /\\ 7000\r\n", "Number converted = 7000", "Tmplist.Count = 2", "TmpList[0] = 6667",
                   "TmpList[1] = 7000", "accept was true", kKeepTrue}},
        QueryCase{"ListLeadingBlank",
                  "6667, 7000",
                  "1 , 7000\r\n",
                  "1 , 7000" + kUser,
                  {"1 /\\ 7000\r\n", "Number converted = 7000", "Tmplist.Count = 2", "TmpList[0] = 6667",
                   "TmpList[1] =  7000", "accept was true", kKeepTrue}},
        QueryCase{"PortsOnlyCommas",
                  ",,,",
                  "1 , 6667\r\n",
                  "1 , 6667" + kNoUser,
                  {"1 /\\ 6667\r\n", "Number converted = 6667", "Tmplist.Count = 0", "accept was false", kKeepTrue}},
        // Numbers: negative, leading zeros, a third port ignored.
        QueryCase{"NegativePort", "-5", "1 , -5\r\n", "1 , -5" + kUser,
                  {"1 /\\ -5\r\n", "Number converted = -5", kTrueUser, kKeepTrue}},
        QueryCase{"LeadingZeros", "7", "1 , 007\r\n", "1 , 007" + kUser,
                  {"1 /\\ 007\r\n", "Number converted = 7", kTrueUser, kKeepTrue}},
        QueryCase{"ThirdPortIgnored", "2", "1 , 2 , 3\r\n", "1 , 2 , 3" + kUser,
                  {"1 /\\ 2", "Number converted = 2", kTrueUser, kKeepTrue}},
        // Conversions that fail end the handling: the reports made so far,
        // no reply, no after-query step.
        QueryCase{"SecondPortNotANumber", "6667", "4321 , abc\r\n", "", {"4321 /\\ abc\r\n"}},
        QueryCase{"SecondPortEmpty", "6667", "4321 , \r\n", "", {"4321 /\\ \r\n"}},
        QueryCase{"SecondPortTooLarge", "6667", "1 , 99999999999\r\n", "", {"1 /\\ 99999999999\r\n"}},
        QueryCase{"PortsNotANumber", "ircd", "1 , 6667\r\n", "", {"1 /\\ 6667\r\n", "Number converted = 6667"}},
        QueryCase{"PortsEntryTrailingBlank",
                  "6667 ,7000",
                  "1 , 7000\r\n",
                  "",
                  {"1 /\\ 7000\r\n", "Number converted = 7000", "Tmplist.Count = 2", "TmpList[0] = 6667 "}},
        // A zero byte ends the text; what follows it is ignored.
        QueryCase{"ZeroByteEndsText",
                  "6667",
                  "1 , 66\0"
                  "67\r\n"s,
                  "1 , 66" + kNoUser,
                  {"1 /\\ 66", "Number converted = 66", kFalseNoUser, "Tmplist.Count = 1", "TmpList[0] = 6667",
                   "accept was false", kKeepTrue}},
        QueryCase{"ZeroByteAfterLineEnd", "6667", "1 , 6667\r\n\0junk , 1\r\n"s, "1 , 6667" + kUser,
                  {"1 /\\ 6667\r\n", "Number converted = 6667", kTrueUser, kKeepTrue}}),
    CaseName);
// clang-format on

// ---------------------------------------------------------------------------
// Query handling beyond one block.

TEST_F(IdentTest, OnClientDataMayRewriteTheTextAndTheAnswer) {
  Ident().SetPorts("6667");
  Ident().StartListening();
  RawClient client;
  Connect(client);

  // A new text changes both the decision and the echo; new System and
  // UserID go into the reply.
  OnData = [&] {
    Ident().SetClientText("9 , 6667\r\n");
    Ident().SetSystem("OTHER");
    Ident().SetUserID("carol");
  };
  Send(client, "1 , 7000\r\n");
  EXPECT_EQ(Reply(client, 1), "9 , 6667 : USERID : OTHER : carol\r\n");
  EXPECT_EQ(Texts.back(), "1 , 7000\r\n");  // the handler saw the text as received

  // Emptying Ports turns the query into a NO-USER one.
  Log.clear();
  OnData = [&] { Ident().SetPorts(""); };
  Send(client, "1 , 6667\r\n");
  EXPECT_EQ(Reply(client, 1), "1 , 6667" + kNoUser);
  EXPECT_EQ(Log, (Reports{"ERROR: Ports are not Set! Sent Data = 1 , 6667" + kNoUser, kKeepTrue}));
}

TEST_F(IdentTest, MoreThan512BytesAreHandledAsSeparateBlocks) {
  Ident().SetPorts("6667");
  Ident().StartListening();
  RawClient client;
  Connect(client);
  const std::string first = "1 , 6667" + std::string(502, ' ') + "\r\n";
  ASSERT_EQ(first.size(), 512u);
  Send(client, first + "2 , 6667\r\n", 2);
  EXPECT_EQ(Texts, (std::vector<std::string>{first, "2 , 6667\r\n"}));
  EXPECT_EQ(Reply(client, 1), "1 , 6667" + kUser + "2 , 6667" + kUser);
}

TEST_F(IdentTest, PeerClosingFiresNothing) {
  Ident().SetPorts("6667");
  Ident().StartListening();
  RawClient client;
  Connect(client);
  client.Close();
  RunFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(Texts.empty());
  EXPECT_TRUE(Log.empty());
  // The listener goes on: the next connection is served.
  RawClient next;
  Connect(next);
  Send(next, "1 , 6667\r\n");
  EXPECT_EQ(Reply(next, 1), "1 , 6667" + kUser);
}

TEST_F(IdentTest, FailedConversionKeepsConnectionAndListener) {
  Ident().SetPorts("6667");
  Ident().StartListening();
  RawClient client;
  Connect(client);
  Send(client, "1 , abc\r\n");
  EXPECT_EQ(Reply(client, 0), "");
  EXPECT_FALSE(client.PeerClosed());
  // The same connection is still served...
  Send(client, "1 , 6667\r\n");
  EXPECT_EQ(Reply(client, 1), "1 , 6667" + kUser);
  // ...and so is a new one after another failure.
  Send(client, "1 , 6667 , x\r\n");
  Send(client, "1 , \r\n");
  EXPECT_EQ(Reply(client, 0), "1 , 6667 , x" + kUser);
  RawClient next;
  Connect(next);
  Send(next, "5 , 6667\r\n");
  EXPECT_EQ(Reply(next, 1), "5 , 6667" + kUser);
}

// oidentd as a reference: for each spelling of a query both answer with the
// same line once the blanks are left out.
std::string WithoutBlanks(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\t'; });
  return s;
}

std::string AskOnce(int port, const std::string& query) {
  RawClient c;
  if (!c.Connect(port)) return "(refused)";
  c.Send(query);
  // A loaded machine may keep the reference server waiting for seconds.
  RunUntil([&] {
    c.Drain();
    return c.Received().find('\n') != std::string::npos || c.PeerClosed();
  });
  return c.Take();
}

TEST_F(IdentTest, AnswersTheSpellingsLikeOidentd) {
  if (!test::HaveProgram("oidentd")) GTEST_SKIP() << "SKIPPED: oidentd is not installed";
  // One oidentd that gives a user ID for any pair, one that looks the
  // (non-existent) connection up and finds no user.
  const int userPort = test::FreePort(), noUserPort = test::FreePort();
  auto start = [](int port, std::vector<std::string> extra) {
    std::vector<std::string> argv{"oidentd", "-i", "-S", "-q", "-a", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::Process(argv);
  };
  test::Process withUser = start(userPort, {"-R", "MyIdentName"});
  test::Process noUser = start(noUserPort, {});
  ASSERT_TRUE(test::WaitForPort(userPort) && test::WaitForPort(noUserPort)) << "oidentd did not start";

  Ident().SetPorts("6667");
  Ident().StartListening();
  for (const std::string pair : {"1234 , 6667", "1234, 6667", "1234,6667"}) {
    SCOPED_TRACE(pair);
    const std::string ours = AskOnce(Port, pair + "\r\n");
    EXPECT_EQ(WithoutBlanks(ours), WithoutBlanks(AskOnce(userPort, pair + "\r\n")));
    EXPECT_EQ(ours, pair + kUser);
  }
  Ident().SetPorts("7000");
  for (const std::string pair : {"1234 , 6667", "1234, 6667", "1234,6667"}) {
    SCOPED_TRACE(pair);
    const std::string ours = AskOnce(Port, pair + "\r\n");
    EXPECT_EQ(WithoutBlanks(ours), WithoutBlanks(AskOnce(noUserPort, pair + "\r\n")));
    EXPECT_EQ(ours, pair + kNoUser);
  }
}

// ---------------------------------------------------------------------------
// The component: construction, listening, accepting, the after-query step.

TEST(TidentCreate, DefaultsAndNothingOpen) {
  Tident ident(nullptr);
  EXPECT_EQ(ident.ListenPort(), "113");
  EXPECT_EQ(ident.ListenAddr(), "0.0.0.0");
  EXPECT_EQ(ident.System(), "UNIX");
  EXPECT_EQ(ident.UserID(), "MyIdentName");
  EXPECT_TRUE(ident.KeepListening());
  EXPECT_EQ(ident.ClientIP(), "");
  EXPECT_EQ(ident.ClientText(), "");
  EXPECT_EQ(ident.Ports(), "");
  EXPECT_EQ(ident.DebugStr(), "");
  EXPECT_FALSE(ident.OnClientConnect);
  EXPECT_FALSE(ident.OnClientData);
  EXPECT_FALSE(ident.OnDebug);
  // Its splitter and two sockets are owned parts.
  EXPECT_EQ(ident.ComponentCount(), 3);
}

TEST(TidentCreate, PublishedPropertiesInOrderAndByName) {
  const TClassInfo& info = Tident::StaticClassInfo();
  std::vector<std::string> names;
  for (const TPropInfo& p : info.Properties) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ListenPort", "ListenAddr", "System", "UserID", "ClientIP", "ClientText",
                                             "Ports", "KeepListening", "OwnConnectionsOnly", "DebugStr",
                                             "OnClientConnect", "OnClientData", "OnDebug"}));
  EXPECT_EQ(info.FindProperty("KeepListening")->Kind, TTypeKind::Boolean);
  EXPECT_EQ(info.FindProperty("OwnConnectionsOnly")->Kind, TTypeKind::Boolean);
  EXPECT_EQ(info.FindProperty("OnDebug")->Kind, TTypeKind::Method);

  // A design constructs it by class name, with its defaults; the metadata
  // reads and writes the fields.
  TComponent owner(nullptr);
  TComponent* made = CreateComponent("Tident", &owner);
  auto* ident = dynamic_cast<Tident*>(made);
  ASSERT_NE(ident, nullptr);
  EXPECT_EQ(&made->ClassInfo(), &info);
  EXPECT_EQ(info.FindProperty("ListenPort")->GetStr(*ident), "113");
  EXPECT_EQ(info.FindProperty("KeepListening")->GetOrd(*ident), 1);
  info.FindProperty("Ports")->SetStr(*ident, "6667,7000");
  info.FindProperty("KeepListening")->SetOrd(*ident, 0);
  EXPECT_EQ(ident->Ports(), "6667,7000");
  EXPECT_FALSE(ident->KeepListening());
  EXPECT_FALSE(info.FindProperty("OnClientData")->IsAssigned(*ident));
  info.FindProperty("OnClientData")->SetMethod(*ident, std::any(TIDDataAvailable([](TObject*, uint16_t) {})));
  EXPECT_TRUE(info.FindProperty("OnClientData")->IsAssigned(*ident));
  // The owner frees it.
}

TEST(TidentCreate, StoredDesignRestoresThePublishedValues) {
  TComponent form(nullptr);
  auto* ident = new Tident(&form);
  ident->SetName("ident1");
  ident->SetListenPort("1113");
  ident->SetListenAddr("127.0.0.1");
  ident->SetUserID("dave");
  ident->SetPorts("6667,7000");
  ident->SetKeepListening(false);
  const String design = WriteDesign(form);

  TComponent restored(nullptr);
  ReadDesign(restored, design);
  auto* copy = dynamic_cast<Tident*>(restored.FindComponent("ident1"));
  ASSERT_NE(copy, nullptr) << design;
  EXPECT_EQ(copy->ListenPort(), "1113");
  EXPECT_EQ(copy->ListenAddr(), "127.0.0.1");
  EXPECT_EQ(copy->System(), "UNIX");
  EXPECT_EQ(copy->UserID(), "dave");
  EXPECT_EQ(copy->Ports(), "6667,7000");
  EXPECT_FALSE(copy->KeepListening());
  EXPECT_EQ(copy->ComponentCount(), 3);  // its own parts, not stored ones
}

TEST_F(IdentTest, StartListeningReportsFirstAndRaisesWhenThePortIsTaken) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = test::LoopbackAddress(Port);
  ASSERT_EQ(bind(blocker, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 4), 0);

  EXPECT_THROW(Ident().StartListening(), ESocketError);
  EXPECT_EQ(Log, (Reports{"WatchPort is now listening."}));

  // Once the port is free, the next start works.
  close(blocker);
  Ident().StartListening();
  RawClient client;
  Connect(client);
  EXPECT_EQ(Ident().ClientIP(), "127.0.0.1");
}

TEST_F(IdentTest, StartListeningTwiceIsLikeOnce) {
  Ident().SetPorts("6667");
  Ident().StartListening();
  Ident().StartListening();
  EXPECT_EQ(Log, (Reports{"WatchPort is now listening.", "WatchPort is now listening."}));
  RawClient client;
  Connect(client);
  Send(client, "1 , 6667\r\n");
  EXPECT_EQ(Reply(client, 1), "1 , 6667" + kUser);
}

TEST_F(IdentTest, StartListeningEndsAnOpenQueryConnection) {
  Ident().StartListening();
  RawClient client;
  Connect(client);
  Ident().StartListening();
  EXPECT_TRUE(client.WaitForClose());
  RawClient next;
  Connect(next);
}

TEST_F(IdentTest, ClientIPIsSetBeforeOnClientConnect) {
  Ident().OnClientConnect = [this](TObject* Sender, uint16_t) {
    EXPECT_EQ(Sender, &Ident());
    Log.push_back("OnClientConnect " + Ident().ClientIP());
  };
  Ident().StartListening();
  Log.clear();
  RawClient client;
  // Any address of the loopback range; 127.0.0.5 shows the peer's own.
  ASSERT_TRUE(client.Connect(Port, "127.0.0.5"));
  ASSERT_TRUE(RunUntil([&] { return Log.size() >= 3; }));
  EXPECT_EQ(Log, (Reports{"Client connected to Ident", "OnClientConnect 127.0.0.5", "Client IP = 127.0.0.5"}));
  EXPECT_EQ(Ident().ClientIP(), "127.0.0.5");
}

// Every accepted connection is served: a second one no longer ends the
// first, and each gets the answer to its own query.
TEST_F(IdentTest, ASecondConnectionLeavesTheFirstServed) {
  Ident().SetPorts("6667");
  Ident().StartListening();
  RawClient first, second;
  Connect(first);
  Connect(second);
  Send(second, "2 , 6667\r\n");
  EXPECT_EQ(Reply(second, 1), "2 , 6667" + kUser);
  Send(first, "1 , 6667\r\n");
  EXPECT_EQ(Reply(first, 1), "1 , 6667" + kUser);
  EXPECT_FALSE(first.PeerClosed());
}

TEST_F(IdentTest, KeepListeningFalseClosesTheListenerAfterAQuery) {
  Ident().SetPorts("6667");
  Ident().SetKeepListening(false);
  Ident().StartListening();
  RawClient client;
  Connect(client);
  Send(client, "hello\r\n");  // no reply, but a handled query all the same
  EXPECT_EQ(Log.back(), "Keeplistening is false");
  EXPECT_FALSE(Accepting(Port));
  // The query connection stays open and is still served.
  Send(client, "1 , 6667\r\n");
  EXPECT_EQ(Reply(client, 1), "1 , 6667" + kUser);
  EXPECT_EQ(Log.back(), "Keeplistening is false");
  // Until StartListening is called again.
  Ident().StartListening();
  EXPECT_TRUE(client.WaitForClose());
  RawClient next;
  Connect(next);
}

TEST_F(IdentTest, KeepListeningTrueRebindsWithTheCurrentPort) {
  Ident().SetPorts("6667");
  Ident().StartListening();
  RawClient client;
  Connect(client);
  const int newPort = test::FreePort();
  Ident().SetListenPort(std::to_string(newPort));
  EXPECT_FALSE(Accepting(newPort));  // not before the next listen
  Send(client, "1 , 6667\r\n");
  EXPECT_EQ(Reply(client, 1), "1 , 6667" + kUser);
  EXPECT_EQ(Log.back(), kKeepTrue);
  EXPECT_FALSE(Accepting(Port));
  EXPECT_FALSE(client.PeerClosed());  // the query connection is untouched
  Port = newPort;
  RawClient next;
  Connect(next);
}

TEST_F(IdentTest, DebugStrHoldsTheLatestTextWithoutOnDebug) {
  Ident().OnDebug = nullptr;
  Ident().SetPorts("6667");
  Ident().StartListening();
  EXPECT_EQ(Ident().DebugStr(), "WatchPort is now listening.");
  RawClient client;
  ASSERT_TRUE(client.Connect(Port));
  ASSERT_TRUE(RunUntil([&] { return Ident().DebugStr() == "Client IP = 127.0.0.1"; }));
  Send(client, "1 , 6667\r\n");
  EXPECT_EQ(Ident().DebugStr(), kKeepTrue);
  Send(client, "1 , x\r\n");
  EXPECT_EQ(Ident().DebugStr(), "1 /\\ x\r\n");
}

TEST_F(IdentTest, DestroyClosesBothSockets) {
  Ident().StartListening();
  RawClient client;
  Connect(client);
  FIdent.reset();
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_FALSE(Accepting(Port));
}

TEST_F(IdentTest, AnErrorInOnClientConnectAbortsTheListener) {
  Ident().OnClientConnect = [](TObject*, uint16_t) { throw Exception("refused by handler"); };
  auto savedHandler = Application->OnException;
  Application->OnException = [](TObject*, const std::exception&) {};
  Ident().StartListening();
  Log.clear();
  RawClient client;
  ASSERT_TRUE(client.Connect(Port));
  ASSERT_TRUE(RunUntil([&] { return !Log.empty(); }));
  RunFor(std::chrono::milliseconds(30));
  EXPECT_EQ(Log, (Reports{"Client connected to Ident"}));  // no "Client IP = "
  EXPECT_EQ(Ident().ClientIP(), "127.0.0.1");              // set before the handler ran
  EXPECT_FALSE(Accepting(Port));
  Application->OnException = savedHandler;

  Ident().OnClientConnect = nullptr;
  Ident().StartListening();
  RawClient next;
  Connect(next);
}

// ListenAddr "::" answers over IPv6 and IPv4 alike; ClientIP holds the
// peer's address as text (dotted decimal for the IPv4 peer).
TEST_F(IdentTest, ListensOnAnyIpv6AddressAndAnswersBothFamilies) {
  if (!test::HaveIpv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  Ident().SetListenAddr("::");
  Ident().SetPorts("6667");
  Ident().SetKeepListening(true);
  Ident().StartListening();
  for (const char* from : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    Log.clear();
    const int fd = test::ConnectTo(from, Port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RunUntil([&] { return std::find(Log.begin(), Log.end(), "Client IP = "s + from) != Log.end(); }))
        << testing::PrintToString(Log);
    EXPECT_EQ(Ident().ClientIP(), from);
    const std::string q = "4321 , 6667\r\n";
    ASSERT_EQ(send(fd, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    std::string reply;
    ASSERT_TRUE(RunUntil([&] {
      char buf[256];
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) reply.append(buf, static_cast<size_t>(n));
      return reply.find("\r\n") != std::string::npos;
    }));
    EXPECT_EQ(reply, "4321 , 6667" + kUser);
    close(fd);
  }
}

}  // namespace
}  // namespace cw
