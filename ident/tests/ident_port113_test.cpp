// Tident on port 113 of 127.0.0.1 against ngircd, which always asks there:
// many users registering at once, and OwnConnectionsOnly telling our
// connections from those of another program (ii). Runs only where this
// process may bind port 113, one such program at a time (CTest resource
// lock "port113").
#include <ident/ident.h>

#include "rawclient.h"

#include <classes/Application.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace cw {
namespace {

using test::RawClient;
using test::RunUntil;

// Whether port 113 of 127.0.0.1 can be bound now (allowed and free).
bool Port113Free() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = test::LoopbackAddress(113);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

#define SKIP_UNLESS_PORT_113_AND_NGIRCD()                                                              \
  do {                                                                                                 \
    if (!test::CanBindLowPorts()) GTEST_SKIP() << "SKIPPED: this process may not bind port 113";       \
    if (!Port113Free()) GTEST_SKIP() << "SKIPPED: port 113 of 127.0.0.1 is in use by another program"; \
    if (!test::HaveProgram("ngircd")) GTEST_SKIP() << "SKIPPED: ngircd is not installed";              \
  } while (0)

// The responder on 127.0.0.1:113 giving "myid" for the server's port, and
// ngircd with ident lookups.
class Port113Test : public ::testing::Test {
protected:
  void Start() {
    Server = std::make_unique<test::Ngircd>(test::NgircdOptions{.Ident = true});
    ASSERT_TRUE(Server->Started()) << Server->Log();
    Ident = std::make_unique<Tident>(nullptr);
    Ident->SetListenAddr("127.0.0.1");
    Ident->SetListenPort("113");
    Ident->SetUserID("myid");
    Ident->SetPorts(std::to_string(Server->Port()));
    Ident->OnDebug = [this](TObject*) { Log.push_back(Ident->DebugStr()); };
    Ident->StartListening();
  }

  // The line of a reply that holds marker, once it has arrived whole.
  static std::string Line(const RawClient& c, const std::string& marker) {
    const size_t at = c.Received().find(marker);
    if (at == std::string::npos) return "";
    const size_t end = c.Received().find("\r\n", at);
    return end == std::string::npos ? "" : c.Received().substr(at, end - at);
  }

  std::unique_ptr<test::Ngircd> Server;
  std::unique_ptr<Tident> Ident;
  std::vector<std::string> Log;
};

// Fifty users register at the same moment; ngircd asks about each of them
// at once, and every one is shown with the user ID (the responder that
// served one connection at a time left 4 to 32 of them with "~").
TEST_F(Port113Test, FiftyUsersAtOnceAllGetTheUserId) {
  SKIP_UNLESS_PORT_113_AND_NGIRCD();
  Start();
  std::vector<RawClient> users(50);
  for (size_t i = 0; i < users.size(); ++i) ASSERT_TRUE(users[i].Connect(Server->Port())) << i;
  for (size_t i = 0; i < users.size(); ++i)
    users[i].Send("NICK user" + std::to_string(i) + "\r\nUSER tuser 0 * :Ident test\r\n");
  // ngircd welcomes a user once its ident lookup is done.
  const bool welcomed = RunUntil(
      [&] {
        for (auto& u : users) {
          u.Drain();
          if (Line(u, " 001 ").empty()) return false;
        }
        return true;
      },
      3 * test::kWaitBound);  // fifty lookups on a loaded machine
  size_t withUserId = 0;
  for (size_t i = 0; i < users.size(); ++i) {
    const std::string welcome = Line(users[i], " 001 ");
    const std::string mask = "user" + std::to_string(i) + "!myid@";
    if (welcome.find(mask) != std::string::npos)
      ++withUserId;
    else
      ADD_FAILURE() << "user " << i << ": " << welcome;
  }
  EXPECT_TRUE(welcomed);
  EXPECT_EQ(withUserId, users.size());
  for (auto& u : users) u.Send("QUIT\r\n");
}

// With OwnConnectionsOnly, ii (another program) connecting to the same
// server gets no user ID from us and is shown with "~"; our own connection
// is shown with ours.
TEST_F(Port113Test, OwnConnectionsOnlyAnswersForOursAndNotForAnotherProgram) {
  SKIP_UNLESS_PORT_113_AND_NGIRCD();
  if (!test::HaveProgram("ii")) GTEST_SKIP() << "SKIPPED: ii is not installed";
  Start();
  Ident->SetOwnConnectionsOnly(true);

  test::TempDir dir;
  test::Process ii({"ii", "-s", "127.0.0.1", "-p", std::to_string(Server->Port()), "-n", "other", "-i", dir.Path()},
                   dir.File("ii.log"), dir.File("ii.log"));
  RawClient ours;
  ASSERT_TRUE(ours.Connect(Server->Port()));
  ours.Send("NICK tester\r\nUSER tuser 0 * :Ident test\r\n");
  ASSERT_TRUE(RunUntil([&] {
    ours.Drain();
    return !Line(ours, " 001 ").empty();
  })) << ours.Received();
  EXPECT_NE(Line(ours, " 001 ").find("tester!myid@"), std::string::npos) << Line(ours, " 001 ");

  // ii's registration, seen through WHOIS once the server knows the nick.
  std::string whois;
  for (int i = 0; i < 100 && whois.empty(); ++i) {
    ours.Send("WHOIS other\r\n");
    RunUntil(
        [&] {
          ours.Drain();
          return !Line(ours, " 311 tester other ").empty() || !Line(ours, " 401 tester other").empty();
        },
        test::kWaitBound);
    whois = Line(ours, " 311 tester other ");
    if (whois.empty()) {
      ours.Take();
      test::RunFor(std::chrono::milliseconds(100));
    }
  }
  ASSERT_FALSE(whois.empty()) << "ii did not register:\n" << test::ReadFile(dir.File("ii.log"));
  EXPECT_EQ(whois.rfind(" 311 tester other ~", 0), 0u) << whois;
  bool refused = false;
  for (const std::string& l : Log) refused = refused || l.rfind("Not a connection of this program: ", 0) == 0;
  EXPECT_TRUE(refused) << ::testing::PrintToString(Log);
  ours.Send("QUIT\r\n");
}

}  // namespace
}  // namespace cw
