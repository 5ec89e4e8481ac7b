// The component as a whole: values after construction, the commands byte
// for byte (and the arguments they refuse), the address conversions, and
// storing and restoring a component with a design.
#include "irc_fixture.h"

#include <classes/Design.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <random>

namespace cw::test {
namespace {

// Pins the state a new component starts in: the string properties are empty, PingReply is Auto,
// ChangeAltNick is Manual, and no event has a handler.
TEST(ChatwireComponent, ValuesAfterConstruction) {
  TChatwire irc(nullptr);
  for (const String* s : {&irc.UserName(), &irc.RealName(), &irc.EmailAddr(), &irc.NickName(), &irc.AltNickName(),
                          &irc.IrcAddr(), &irc.IrcPort(), &irc.IrcGroup(), &irc.IrcPassword(), &irc.QuitMessage()})
    EXPECT_TRUE(s->empty());
  EXPECT_EQ(irc.PingReply(), Auto);
  EXPECT_EQ(irc.ChangeAltNick(), Manual);
  EXPECT_EQ(irc.Tag(), 0);
  EXPECT_EQ(irc.ParseMode(), pmClassic);
  EXPECT_EQ(irc.LineTags(), "");
  EXPECT_EQ(irc.TagValue("time"), "");
  // Walks the class info rather than a list of names, so an event published later is checked here
  // without changing the test.
  for (const TPropInfo* p : irc.ClassInfo().AllProperties()) {
    if (p->Kind == TTypeKind::Method) {
      EXPECT_FALSE(p->IsAssigned(irc)) << p->Name;
    }
  }
  static_assert(sizeof(TManualAuto) == 1);
}

// The names are compared as one ordered list, so inserting, renaming or moving a property fails. A
// new property has to be added to the list at the place where it is published.
TEST(ChatwireComponent, PublishedInDeclarationOrderWithItsOwnTag) {
  TChatwire irc(nullptr);
  std::vector<std::string> names;
  for (const TPropInfo* p : irc.ClassInfo().AllProperties()) names.push_back(p->Name);
  const std::vector<std::string> expected = {
      "UserName", "RealName", "EmailAddr", "NickName", "AltNickName", "IrcAddr", "IrcPort", "IrcGroup", "IrcPassword",
      "PingReply", "ChangeAltNick", "QuitMessage", "Tag", "UseTLS", "TLSVerifyPeer", "TLSCAFile", "TLSCertFile",
      "TLSKeyFile", "OnDataAvailable", "OnDataSent", "OnConnected", "OnError", "OnPing", "OnRawData", "OnChannelMsg",
      "OnPrivateMsg", "OnNickChange", "OnJoinMsg", "OnPartMsg", "OnQuitMsg", "On332", "On353", "On366", "On433",
      "OnUnknownNumeric",
      // Supervision and flood control, published after the parts above.
      "PingTimeout", "AutoReconnect", "ReconnectDelayMax", "SendBurst", "SendInterval", "OnDisconnected",
      "OnReconnecting",
      // The parse mode and its events, after those.
      "ParseMode", "OnRegistered", "OnNotice", "OnKick", "OnMode", "OnTopic", "OnCtcp",
      // Password, capabilities and SASL before registration.
      "SendPassword", "CapRequest", "SaslMechanism", "SaslAccount", "SaslPassword", "OnCapability", "OnSaslResult"};
  EXPECT_EQ(names, expected);
  // The component's Tag is its own; the base's stays a separate value.
  irc.SetTag(7);
  // The cast selects TComponent's own SetTag. The two tags must not share storage, so 5 goes to
  // the base while the component keeps 7.
  static_cast<TComponent&>(irc).SetTag(5);
  EXPECT_EQ(irc.Tag(), 7);
  EXPECT_EQ(static_cast<TComponent&>(irc).Tag(), 5);
  // Access by name must reach the component's Tag (7), not the base's (5), because this is the one
  // a design stores.
  EXPECT_EQ(irc.ClassInfo().FindProperty("Tag")->GetOrd(irc), 7);
  EXPECT_EQ(FindClass("TChatwire"), &TChatwire::StaticClassInfo());
}

// ---- commands ----

TEST(ChatwireComponent, CommandsSendOneLineEach) {
  struct Case {
    std::function<void(TChatwire&)> Call;
    std::string Line;
  };
  // Empty arguments are sent, not dropped: an empty target leaves two spaces in "PRIVMSG  :", and
  // an empty raw command is a bare line end. Tabs, outer spaces and 8-bit bytes must pass through
  // unchanged.
  const std::vector<Case> cases = {
      {[](TChatwire& c) { c.JoinChannel("#room"); }, "JOIN #room\r\n"},
      {[](TChatwire& c) { c.PartChannel("#room"); }, "PART #room\r\n"},
      {[](TChatwire& c) { c.SendChannelMsg("#room", "hello there"); }, "PRIVMSG #room :hello there\r\n"},
      {[](TChatwire& c) { c.SendPrivateMsg("bob", "hello"); }, "PRIVMSG bob :hello\r\n"},
      {[](TChatwire& c) { c.SendPrivateMsg("bob", ""); }, "PRIVMSG bob :\r\n"},
      {[](TChatwire& c) { c.SendChannelMsg("", ""); }, "PRIVMSG  :\r\n"},
      {[](TChatwire& c) { c.SendRawCommand(""); }, "\r\n"},
      {[](TChatwire& c) { c.SendRawCommand("WHOIS bob"); }, "WHOIS bob\r\n"},
      {[](TChatwire& c) { c.SendRawCommand(" keep \t spaces "); }, " keep \t spaces \r\n"},
      {[](TChatwire& c) { c.SendChannelMsg("#r", "8-bit \xe9\xff bytes"); }, "PRIVMSG #r :8-bit \xe9\xff bytes\r\n"},
      {[](TChatwire& c) { c.ChangeNick("new"); }, "NICK new\r\n"},
  };
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  for (const Case& k : cases) {
    k.Call(c.Irc);
    // Syncing after each call separates the commands: what is compared next is the output of this
    // case alone, so an extra line from one command cannot be hidden by the next.
    ASSERT_TRUE(c.Sync());
    EXPECT_EQ(c.SentBeforeSync(), k.Line);
  }
  EXPECT_TRUE(c.Events.Records.empty());  // no command fires an event
}

TEST(ChatwireComponent, ChangeNickMovesTheOldNickToAltNickName) {
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  c.Irc.SetNickName("old");
  c.Irc.SetAltNickName("alt");
  c.Irc.ChangeNick("new");
  EXPECT_EQ(c.Irc.NickName(), "new");
  EXPECT_EQ(c.Irc.AltNickName(), "old");
  // Passing a property itself is fine.
  c.Irc.ChangeNick(c.Irc.AltNickName());
  // AltNickName() returns a reference to the string that ChangeNick overwrites. If the argument
  // were still read after the old nick had been moved there, it would say "new" and both names
  // would end up the same. The expected result is a clean swap.
  EXPECT_EQ(c.Irc.NickName(), "old");
  EXPECT_EQ(c.Irc.AltNickName(), "new");
  ASSERT_TRUE(c.Sync());
  EXPECT_EQ(c.SentBeforeSync(), "NICK new\r\nNICK old\r\n");
}

TEST(ChatwireComponent, ChangeNickWhileNotConnectedChangesPropertiesForTheNextConnect) {
  ScriptedServer server;
  TChatwire irc(nullptr);
  irc.SetNickName("old");
  EXPECT_NO_THROW(irc.ChangeNick("new"));
  EXPECT_EQ(irc.NickName(), "new");
  EXPECT_EQ(irc.AltNickName(), "old");
  irc.SetIrcAddr("127.0.0.1");
  irc.SetIrcPort(server.PortText());
  irc.Connect();
  ASSERT_TRUE(server.Accept());
  // USER is sent after NICK, so once it has arrived the whole NICK line is there to compare.
  ASSERT_TRUE(server.WaitFor("USER "));
  // "NICK new\r\n" is 10 bytes long. Comparing from position 0 also shows that nothing was sent
  // ahead of it.
  EXPECT_EQ(server.Received().substr(0, 10), "NICK new\r\n");
}

// A text relayed from elsewhere ("hi\rQUIT") must not become a second
// command: every argument holding CR, LF or NUL is refused before anything
// is sent or changed.
TEST(ChatwireComponent, CommandsRefuseArgumentsThatBreakTheLine) {
  using Call = std::function<void(TChatwire&, const String&)>;
  // Name is the prefix expected in the exception text. A command with two arguments has two
  // entries under one name, each putting the bad value in a different argument.
  struct Command {
    const char* Name;
    Call Use;
  };
  const std::vector<Command> commands = {
      {"ChangeNick", [](TChatwire& c, const String& a) { c.ChangeNick(a); }},
      {"SendChannelMsg", [](TChatwire& c, const String& a) { c.SendChannelMsg(a, "text"); }},
      {"SendChannelMsg", [](TChatwire& c, const String& a) { c.SendChannelMsg("#room", a); }},
      {"SendPrivateMsg", [](TChatwire& c, const String& a) { c.SendPrivateMsg(a, "text"); }},
      {"SendPrivateMsg", [](TChatwire& c, const String& a) { c.SendPrivateMsg("bob", a); }},
      {"JoinChannel", [](TChatwire& c, const String& a) { c.JoinChannel(a); }},
      {"PartChannel", [](TChatwire& c, const String& a) { c.PartChannel(a); }},
      {"SendRawCommand", [](TChatwire& c, const String& a) { c.SendRawCommand(a); }},
  };
  // The NUL case gives its length, 7 (2 + 1 + 4), because a plain literal would stop at the NUL
  // and become the acceptable "hi". "x\r\n" shows that a line end at the very end is refused too,
  // even by SendRawCommand, which adds its own.
  const std::vector<String> bad = {"hi\rQUIT", "hi\nQUIT", String("hi\0QUIT", 7), "\r", "x\r\n"};
  ConnectedClient c;
  ASSERT_TRUE(c.Open());
  for (const Command& cmd : commands) {
    for (const String& arg : bad) {
      // Both names are set again for each try, so the checks after the catch show whether this
      // very call changed them before it threw.
      c.Irc.SetNickName("ann");
      c.Irc.SetAltNickName("bob");
      try {
        cmd.Use(c.Irc, arg);
        ADD_FAILURE() << cmd.Name << " took a bad argument";
      } catch (const EArgumentError& e) {
        EXPECT_EQ(e.Message(), std::string(cmd.Name) + ": argument holds CR, LF or NUL");
      }
      EXPECT_EQ(c.Irc.NickName(), "ann");
      EXPECT_EQ(c.Irc.AltNickName(), "bob");
    }
  }
  // One sync covers all 40 calls (8 entries with 5 arguments each): a single byte sent by any of
  // them would show up here.
  ASSERT_TRUE(c.Sync());
  EXPECT_EQ(c.SentBeforeSync(), "");
  EXPECT_TRUE(c.Events.Records.empty());
}

// ---- address conversion ----

TEST(ChatwireComponent, LongAndDottedAddresses) {
  TChatwire irc(nullptr);
  // clang-format off
  const std::pair<uint32_t, const char*> toDotted[] = {{3232235777u, "192.168.1.1"}, {2130706433u, "127.0.0.1"},
                                                       {16777343u, "1.0.0.127"},     {0u, "0.0.0.0"},
                                                       {4294967295u, "255.255.255.255"}};
  // clang-format on
  for (const auto& [v, dotted] : toDotted) EXPECT_EQ(irc.LongIPToDottedIP(v), dotted) << v;
  const std::pair<const char*, uint32_t> toLong[] = {
      {"192.168.1.1", 3232235777u}, {"127.0.0.1", 2130706433u}, {"..1.2.3.4.", 16909060u},
      {"1.2.3.4", 16909060u},       {"1.2.3", 16777731u},       {"abc", 4294967295u},
      {"256.1.1.1", 4294967295u},   {"1.2.3.4.5", 4294967295u}, {"255.255.255.255", 4294967295u}};
  for (const auto& [dotted, v] : toLong) EXPECT_EQ(irc.DottedIPToLongIP(dotted), v) << dotted;
  // A null pointer is accepted and counts as empty text.
  EXPECT_EQ(irc.DottedIPToLongIP(static_cast<const char*>(nullptr)), irc.DottedIPToLongIP(""));
  EXPECT_EQ(irc.DottedIPToLongIP(String("10.0.0.1")), 167772161u);
  // The temporary splitters are gone again.
  EXPECT_EQ(irc.ComponentCount(), 3);
}

TEST(ChatwireComponent, DottedUndoesLongForEveryValue) {
  TChatwire irc(nullptr);
  // Values on both sides of the byte boundaries and of the sign bit. The last one equals the
  // result for unreadable text, so it would match even if parsing failed; the others would not.
  for (uint32_t v :
       {0u, 1u, 255u, 256u, 65535u, 16777215u, 16777216u, 2147483647u, 2147483648u, 4294967294u, 4294967295u}) {
    EXPECT_EQ(irc.DottedIPToLongIP(irc.LongIPToDottedIP(v)), v) << v;
  }
  // The seed is fixed, so each run tries the same million values and a failure can be repeated.
  std::mt19937 rng(20240601);
  int wrong = 0;
  for (int i = 0; i < 1000000; ++i) {
    const uint32_t v = static_cast<uint32_t>(rng());
    // The counter goes up only on a mismatch. The first four are reported one by one and the rest
    // are just counted, which keeps a broad failure readable.
    if (irc.DottedIPToLongIP(irc.LongIPToDottedIP(v)) != v && ++wrong < 5) ADD_FAILURE() << "value " << v;
  }
  EXPECT_EQ(wrong, 0);
}

// ---- stored designs ----

// A form that holds a TChatwire and the handlers a design binds to it.
class TIrcForm : public TComponent {
  CW_CLASSINFO()
public:
  explicit TIrcForm(TComponent* AOwner) : TComponent(AOwner) {}
  // ReadDesign fills this through the field registered below, matching the component's name. The
  // component belongs to its owner, the form, so it is not deleted here.
  TChatwire* irc1 = nullptr;
  std::vector<std::string> Log;
  // The handlers only write down what they receive, so a test can tell that a restored event
  // reaches the right method with its arguments in order. Their signatures have to match the
  // events they are bound to.
  void irc1RawData(TObject*, const String& raw) { Log.push_back("raw " + raw); }
  void irc1ChannelMsg(TObject*, const String&, const String& sf, const String& chan, const String& msg, const String&) {
    Log.push_back(sf + " " + chan + " " + msg);
  }
  void irc1Kick(TObject*, const String&, const String& sf, const String& chan, const String& victim,
                const String& reason, const String&) {
    Log.push_back("kick " + sf + " " + chan + " " + victim + " " + reason);
  }
};

const TClassInfo& TIrcForm::StaticClassInfo() {
  // Built on first use, so the registration below can call it during static initialization. The
  // strings are the names by which designs and FindMethod reach these members.
  static const TClassInfo info = TClassBuilder<TIrcForm>("TIrcForm", &TComponent::StaticClassInfo())
                                     .Field("irc1", &TIrcForm::irc1)
                                     .Method("irc1RawData", &TIrcForm::irc1RawData)
                                     .Method("irc1ChannelMsg", &TIrcForm::irc1ChannelMsg)
                                     .Method("irc1Kick", &TIrcForm::irc1Kick)
                                     .Build();
  return info;
}
// The comma expression makes the RegisterClass call part of an initializer, so it runs without any
// test asking for it.
const bool formRegistered = (RegisterClass(TIrcForm::StaticClassInfo()), true);

TEST(ChatwireComponent, FreshComponentStoresItsOrdinalsAndNoPassword) {
  TIrcForm form(nullptr);
  form.SetName("Form1");
  // The form owns the component and frees it, so there is no delete.
  auto* irc = new TChatwire(&form);
  irc->SetName("irc1");
  const std::string design = WriteDesign(form);
  const auto props = nlohmann::json::parse(design)["components"][0]["properties"];
  // The properties added later (supervision, TLS, parse mode, negotiation)
  // are written only when set away from their defaults.
  EXPECT_EQ(props, nlohmann::json::parse(R"({"PingReply": "Auto", "ChangeAltNick": "Manual", "Tag": 0})")) << design;
}

TEST(ChatwireComponent, DesignRoundTrip) {
  TIrcForm form(nullptr);
  form.SetName("Form1");
  auto* irc = new TChatwire(&form);
  irc->SetName("irc1");
  irc->SetUserName("user");
  // The byte \xe9 is not valid UTF-8 by itself, yet it must come back unchanged from a design,
  // which is JSON text.
  irc->SetRealName("Real \xe9 Name");
  irc->SetEmailAddr("me@example.org");
  irc->SetNickName("ann");
  irc->SetAltNickName("ann_");
  irc->SetIrcAddr("127.0.0.1");
  irc->SetIrcPort("6667");
  irc->SetIrcGroup("#group");
  irc->SetIrcPassword("s3cret-pass");
  irc->SetPingReply(Manual);
  irc->SetChangeAltNick(Auto);
  irc->SetQuitMessage("bye");
  irc->SetTag(-12);
  irc->SetParseMode(pmRfc);
  // The base's tag is set to 99 to show that it is not stored: the copy must come back with -12 in
  // its own Tag and 0 in the base's.
  static_cast<TComponent*>(irc)->SetTag(99);
  // Bind events the way a design reader does, so the writer keeps them.
  for (const char* ev : {"OnRawData", "OnChannelMsg", "OnKick"}) {
    // ev + 2 skips the "On", so "OnKick" becomes "irc1Kick", a method registered for TIrcForm. An
    // event added to this loop needs a handler named that way.
    const String method = String("irc1") + (ev + 2);
    irc->ClassInfo().FindProperty(ev)->SetMethod(*irc, form.ClassInfo().FindMethod(method)->Bind(form));
    irc->SetEventBinding(ev, method);
  }
  const std::string design = WriteDesign(form);
  // Searches the whole text rather than one key, so the password is caught wherever it might be
  // written.
  EXPECT_EQ(design.find("s3cret"), std::string::npos) << "the password reached the design: " << design;
  const auto stored = nlohmann::json::parse(design)["components"][0];
  EXPECT_EQ(stored["properties"]["ParseMode"], "pmRfc") << design;

  TIrcForm copy(nullptr);
  ReadDesign(copy, design);
  ASSERT_NE(copy.irc1, nullptr);
  TChatwire& r = *copy.irc1;
  EXPECT_EQ(r.UserName(), "user");
  EXPECT_EQ(r.RealName(), "Real \xe9 Name");
  EXPECT_EQ(r.EmailAddr(), "me@example.org");
  EXPECT_EQ(r.NickName(), "ann");
  EXPECT_EQ(r.AltNickName(), "ann_");
  EXPECT_EQ(r.IrcAddr(), "127.0.0.1");
  EXPECT_EQ(r.IrcPort(), "6667");
  EXPECT_EQ(r.IrcGroup(), "#group");
  EXPECT_EQ(r.IrcPassword(), "");  // set in code, never stored
  EXPECT_EQ(r.PingReply(), Manual);
  EXPECT_EQ(r.ChangeAltNick(), Auto);
  EXPECT_EQ(r.QuitMessage(), "bye");
  EXPECT_EQ(r.Tag(), -12);
  EXPECT_EQ(r.ParseMode(), pmRfc);
  EXPECT_EQ(static_cast<TComponent&>(r).Tag(), 0);
  // These are asserted, not just expected, because the events are called directly below.
  ASSERT_TRUE(r.OnRawData);
  ASSERT_TRUE(r.OnChannelMsg);
  ASSERT_TRUE(r.OnKick);
  EXPECT_FALSE(r.OnPrivateMsg);
  EXPECT_FALSE(r.OnNotice);
  r.OnRawData(&r, "line");
  r.OnChannelMsg(&r, "a!b@c.d", "a", "#r", "hi", "raw");
  r.OnKick(&r, "a!b@c", "a", "#r", "bob", "out", "raw");
  // The lines are in the copy's log, so the events were bound to the new form's methods and not to
  // those of the form that was written.
  EXPECT_EQ(copy.Log, (std::vector<std::string>{"raw line", "a #r hi", "kick a #r bob out"}));
  // Written again, the restored form gives the same design.
  EXPECT_EQ(WriteDesign(copy), design);
}

}  // namespace
}  // namespace cw::test
