// Reaching a server, registering, leaving it again, and how socket failures
// reach the application.
#include "irc_fixture.h"

#include <unistd.h>

#include <memory>

namespace cw::test {
namespace {

// Drives a TChatwire against a scripted server on the loopback address and compares the exact
// bytes sent and the events fired. Most tests follow one path: Connect on the component, Accept on
// the server, a wait for some text or for the end of the stream, then Take, whose whole text is
// compared. Connection failures take another path: OnError sees the code first, and a code left
// non-zero ends up in Application->OnException, where LoopErrors collects it.
std::string HostName() {
  char name[256] = {};
  // gethostname need not terminate a name it cuts short, so the last byte of the zeroed buffer is
  // kept out of its reach.
  gethostname(name, sizeof name - 1);
  return name;
}

void Aim(TChatwire& irc, const ScriptedServer& server) {
  irc.SetIrcAddr("127.0.0.1");
  irc.SetIrcPort(server.PortText());
}

// Catches what the loop would show to the user.
struct LoopErrors {
  std::vector<std::string> Messages;
  LoopErrors() {
    Application->OnException = [this](TObject*, const std::exception& e) { Messages.push_back(e.what()); };
  }
  // The handler captures this, so it must be gone before the object is. It is cleared, not
  // restored to an earlier one, so two LoopErrors must not overlap.
  ~LoopErrors() { Application->OnException = nullptr; }
};

TEST(ChatwireConnection, RegistersWithNickThenUserThenFiresOnConnected) {
  struct Case {
    const char* Nick;
    const char* User;
    const char* Real;
  };
  for (const Case& k : {Case{"nick", "user", "full name"}, Case{"", "", ""}}) {
    ScriptedServer server;
    TChatwire irc(nullptr);
    Aim(irc, server);
    irc.SetNickName(k.Nick);
    irc.SetUserName(k.User);
    irc.SetRealName(k.Real);
    // Held, never sent.
    irc.SetEmailAddr("me@example.org");
    irc.SetIrcGroup("#group");
    irc.SetIrcPassword("secret");
    irc.SetTag(42);
    int connected = 0;
    TObject* sender = nullptr;
    irc.OnConnected = [&](TObject* s, TCustomWinSocket*) {
      ++connected;
      sender = s;
      irc.JoinChannel("#x");  // lands behind the registration
    };
    irc.Connect();
    ASSERT_TRUE(server.Accept());
    // JOIN is sent last and TCP keeps the order, so once it is here, NICK and USER are complete
    // too and Take can be compared as a whole.
    ASSERT_TRUE(server.WaitFor("JOIN #x\r\n"));
    EXPECT_EQ(server.Take(), std::string("NICK ") + k.Nick + "\r\nUSER " + k.User + " 127.0.0.1 " + HostName() + " :" +
                                 k.Real + "\r\nJOIN #x\r\n");
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(sender, &irc);
  }
}

TEST(ChatwireConnection, PortMustBeAnInteger) {
  ScriptedServer server;
  TChatwire irc(nullptr);
  irc.SetIrcAddr("127.0.0.1");
  for (const char* port : {"", "66x7", "port"}) {
    irc.SetIrcPort(port);
    try {
      irc.Connect();
      ADD_FAILURE() << "no error for port '" << port << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + port + "' is not a valid integer value");
    }
  }
  // The port is valid from here on, which leaves the empty address as the only reason to refuse.
  irc.SetIrcAddr("");
  irc.SetIrcPort(server.PortText());
  try {
    irc.Connect();
    ADD_FAILURE() << "no error for an empty address";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "No address specified");
  }
  // Gives a stray connection attempt time to reach the listening server before the check that none
  // did.
  RunFor(50ms);
  EXPECT_FALSE(server.Pending());
}

TEST(ChatwireConnection, ConnectWhileConnectedQuitsAndRegistersAgain) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Irc.Connect();
  // The old connection is read to its end before the new one is accepted, so the QUIT and the new
  // registration cannot mix.
  ASSERT_TRUE(c.Server.WaitForEof());
  EXPECT_EQ(c.Server.Take(), "QUIT :TChatwire 1.3 by K.Wrenfold\r\n");
  ASSERT_TRUE(c.Server.Accept());
  ASSERT_TRUE(c.Server.WaitFor("USER "));
  // "NICK ann\r\n" is exactly 10 characters; the USER line behind it may still be incomplete, so
  // only the start is compared.
  EXPECT_EQ(c.Server.Received().substr(0, 10), "NICK ann\r\n");
}

TEST(ChatwireConnection, DisconnectSendsQuitOnlyWhenConnected) {
  ConnectedClient c;
  // Not connected: nothing happens.
  EXPECT_NO_THROW(c.Irc.Disconnect());
  ASSERT_TRUE(c.Open());
  c.Irc.SetQuitMessage("bye");
  c.Irc.Disconnect();
  ASSERT_TRUE(c.Server.WaitForEof());
  EXPECT_EQ(c.Server.Take(), "QUIT :bye\r\n");
  EXPECT_NO_THROW(c.Irc.Disconnect());
  EXPECT_NO_THROW(c.Irc.SendRawCommand("LOST"));
  EXPECT_TRUE(c.Events.Records.empty());
}

TEST(ChatwireConnection, DestructionSendsQuitWhenConnected) {
  // An empty quit message selects the default text; "bye" replaces it.
  for (const std::string quit : {"", "bye"}) {
    ScriptedServer server;
    auto irc = std::make_unique<TChatwire>(nullptr);
    Aim(*irc, server);
    irc->SetQuitMessage(quit);
    irc->Connect();
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.WaitFor("USER "));
    ASSERT_TRUE(RunUntil([&] { return server.Received().ends_with("\r\n"); }));  // the whole USER line
    // Drops the registration lines, so that the Take after destruction holds the QUIT alone.
    server.Take();
    irc.reset();
    ASSERT_TRUE(server.WaitForEof());
    EXPECT_EQ(server.Take(), "QUIT :" + (quit.empty() ? std::string("TChatwire 1.3 by K.Wrenfold") : quit) + "\r\n");
  }
  // Never connected: nothing at all.
  ScriptedServer server;
  { TChatwire idle(nullptr); }
  RunFor(20ms);
  EXPECT_FALSE(server.Pending());
}

TEST(ChatwireConnection, DestroyedWithItsOwner) {
  ScriptedServer server;
  auto owner = std::make_unique<TComponent>(nullptr);
  // The owner deletes the component, so the test must not delete it as well.
  auto* irc = new TChatwire(owner.get());
  Aim(*irc, server);
  irc->Connect();
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.WaitFor("USER "));
  server.Take();
  owner.reset();
  ASSERT_TRUE(server.WaitForEof());
  EXPECT_EQ(server.Take(), "QUIT :TChatwire 1.3 by K.Wrenfold\r\n");
}

TEST(ChatwireConnection, AfterTheServerClosesNothingIsSent) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Server.CloseClient();
  RunFor(50ms);
  EXPECT_TRUE(c.Events.Records.empty());
  EXPECT_NO_THROW(c.Irc.Disconnect());
  EXPECT_NO_THROW(c.Irc.SendChannelMsg("#room", "hi"));
  EXPECT_FALSE(c.Server.Pending());
}

TEST(ChatwireConnection, DisconnectWhileOpeningLetsTheAttemptGoOn) {
  ScriptedServer server;
  TChatwire irc(nullptr);
  Aim(irc, server);
  int connected = 0;
  irc.OnConnected = [&](TObject*, TCustomWinSocket*) { ++connected; };
  irc.Connect();
  // Connect has returned before the connection is established, so this Disconnect finds nothing
  // connected: the attempt carries on and OnConnected still fires.
  irc.Disconnect();
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(RunUntil([&] { return connected == 1; }));
}

TEST(ChatwireConnection, OnDataSentMarksReadinessNotEachLine) {
  ConnectedClient c;
  int sent = 0;
  TObject* sender = nullptr;
  // Set before Open, because the one event expected comes with the connection itself. The five
  // lines sent later add none, so OnDataSent cannot be used to count lines.
  c.Irc.OnDataSent = [&](TObject* s, TCustomWinSocket*) {
    ++sent;
    sender = s;
  };
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(RunUntil([&] { return sent == 1; }));
  for (int i = 0; i < 5; ++i) c.Irc.SendRawCommand("PING :x");
  ASSERT_TRUE(c.Sync());
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(sender, &c.Irc);
}

TEST(ChatwireConnection, ErrorCodeClearedByTheHandlerRaisesNothing) {
  LoopErrors errors;
  TChatwire irc(nullptr);
  irc.SetIrcAddr("127.0.0.1");
  irc.SetIrcPort(std::to_string(FreePort()));  // nothing listens there
  std::vector<TErrorEvent> kinds;
  TObject* sender = nullptr;
  TCustomWinSocket* socket = nullptr;
  irc.OnError = [&](TObject* s, TCustomWinSocket* sock, TErrorEvent kind, int& code) {
    kinds.push_back(kind);
    sender = s;
    socket = sock;
    EXPECT_EQ(code, ECONNREFUSED);
    // The code is passed by reference; setting it to 0 marks the error as handled and keeps the
    // exception from being raised.
    code = 0;
  };
  int connected = 0;
  irc.OnConnected = [&](TObject*, TCustomWinSocket*) { ++connected; };
  irc.Connect();
  ASSERT_TRUE(RunUntil([&] { return !kinds.empty(); }));
  // Leaves time for a second event or a late exception, which the checks below would then catch.
  RunFor(20ms);
  EXPECT_EQ(kinds, std::vector<TErrorEvent>{eeConnect});
  EXPECT_EQ(sender, &irc);
  EXPECT_NE(socket, nullptr);
  EXPECT_EQ(connected, 0);
  EXPECT_TRUE(errors.Messages.empty());
}

TEST(ChatwireConnection, ErrorCodeLeftSetRaisesInTheLoop) {
  // On Linux, where ECONNREFUSED is 111, this reads "Asynchronous socket error 111".
  const std::string expected = "Asynchronous socket error " + std::to_string(ECONNREFUSED);
  for (const bool withHandler : {true, false}) {
    SCOPED_TRACE(withHandler ? "handler leaves the code" : "no handler");
    LoopErrors errors;
    TChatwire irc(nullptr);
    irc.SetIrcAddr("127.0.0.1");
    irc.SetIrcPort(std::to_string(FreePort()));
    int fired = 0;
    // This handler only counts and leaves the code alone, so the exception must come just as it
    // does with no handler.
    if (withHandler) irc.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent, int&) { ++fired; };
    irc.Connect();
    ASSERT_TRUE(RunUntil([&] { return !errors.Messages.empty(); }));
    EXPECT_EQ(errors.Messages, std::vector<std::string>{expected});
    EXPECT_EQ(fired, withHandler ? 1 : 0);
  }
}

// Each component has its own word list: destroying one leaves the other
// parsing as before.
TEST(ChatwireConnection, TwoComponentsLiveSideBySide) {
  // Held by pointer so that it can be destroyed while the second is still connected.
  auto first = std::make_unique<ConnectedClient>();
  ConnectedClient second;
  ASSERT_TRUE(first->Open());
  ASSERT_TRUE(second.Open());
  ASSERT_TRUE(first->Feed(":a!u.n@h PRIVMSG #r :one\r\n"));
  first.reset();
  ASSERT_TRUE(second.Feed(":b!u.n@h PRIVMSG #r :two words\r\n"));
  // The text keeps its "\r": only the "\n" is taken off a received line. The prefix "b!u.n@h" is
  // reported whole, then its nick "b".
  EXPECT_EQ(second.Events.Texts(), std::vector<std::string>{"OnChannelMsg|b!u.n@h|b|#r|two words\r"});
}

}  // namespace
}  // namespace cw::test
