// Testbed through its form model, without a display: the stored design,
// every handler's log lines, the buttons' effects on a server stand-in, the
// converters, the nick-in-use handling, and "Connect" with its failure.
#include "demo_fixture.h"

#include <classes/SysUtils.h>
#include <classes/TypInfo.h>

#include <gtest/gtest.h>

#include <vector>

namespace cw::test {
namespace {

// The value of a published property by path ("Font.Style.fsBold"), as text.
String ValueOf(TObject& object, const TClassInfo& info, const String& path) {
  // Each call resolves one part of the path and hands the rest on. "Font.Style.fsBold" looks up
  // "Font" here, then "Style.fsBold" in the font's class. Without a dot, npos makes substr take
  // the whole path.
  const size_t dot = path.find('.');
  const TPropInfo* p = info.FindProperty(path.substr(0, dot));
  if (!p) return "<no property " + path + ">";
  switch (p->Kind) {
    case TTypeKind::Integer: return IntToStr(p->GetOrd(object));
    case TTypeKind::Boolean: return p->GetOrd(object) ? "true" : "false";
    // The ordinal indexes the list of names, so alTop is compared by name; at() throws for an
    // ordinal without a name instead of reading past the end.
    case TTypeKind::Enumeration: return p->EnumNames.at(static_cast<size_t>(p->GetOrd(object)));
    case TTypeKind::String: return p->GetStr(object);
    case TTypeKind::StringList: {
      // The lines are joined with a bar, so "a" and "b" give "a|b". A list of one line, such as
      // the memo's, reads as that line alone.
      String joined;
      for (const String& s : *p->GetList(object)) joined += (joined.empty() ? "" : "|") + s;
      return joined;
    }
    case TTypeKind::Object:
      // The object's own class description serves the next step. A path that ends at an object
      // goes on with an empty name.
      return ValueOf(*p->GetObject(object), *p->ObjectClass, dot == String::npos ? "" : path.substr(dot + 1));
    // This tells whether a handler is set, not which one; the name of the method comes from
    // EventBinding.
    case TTypeKind::Method: return p->IsAssigned(object) ? "<bound>" : "<unbound>";
  }
  return "";
}

// Starts from the class the component reports for itself, so properties of the derived class are
// found through a TComponent reference.
String ValueOf(TComponent& c, const String& path) { return ValueOf(c, c.ClassInfo(), path); }

// Returns a copy, so a result can be compared after the memo has received more lines.
std::vector<String> MemoLines(TForm1& form) {
  const TStringList& l = form.Memo1->Lines()->List();
  return {l.begin(), l.end()};
}

TEST(Design, TheStoredDesignHoldsEveryValueOfTheWindow) {
  auto form = MakeForm();
  // clang-format off
  const struct {
    const char* component;  // "" for the form
    const char* path;
    // The text as ValueOf gives it: decimal numbers, "true" or "false", the names of enumeration
    // values.
    String expected;
  } rows[] = {
      {"", "Left", "180"}, {"", "Top", "121"}, {"", "ClientWidth", "540"}, {"", "ClientHeight", "347"},
      {"", "Caption", "Testbed"}, {"", "AutoScroll", "false"}, {"", "Color", IntToStr(clBtnFace)},
      {"", "Font.Name", "MS Sans Serif"}, {"", "Font.Height", "-11"}, {"", "Font.Style.fsBold", "false"},
      {"", "PixelsPerInch", "96"},
      // Controls: position, size, text, tab order.
      {"Memo1", "Left", "0"}, {"Memo1", "Top", "0"}, {"Memo1", "Width", "540"}, {"Memo1", "Height", "193"},
      {"Memo1", "Align", "alTop"}, {"Memo1", "Lines", "Memo1"}, {"Memo1", "TabOrder", "12"},
      {"Memo1", "ReadOnly", "false"}, {"Memo1", "WordWrap", "true"}, {"Memo1", "ScrollBars", "ssNone"},
      {"Label1", "Left", "8"}, {"Label1", "Top", "200"}, {"Label1", "Width", "113"}, {"Label1", "Height", "13"},
      {"Label1", "Caption", "Channel/Nickname:"}, {"Label1", "ParentFont", "false"},
      {"Label1", "Font.Style.fsBold", "true"}, {"Label1", "Font.Height", "-11"},
      {"sendto", "Left", "128"}, {"sendto", "Top", "200"}, {"sendto", "Width", "185"}, {"sendto", "Height", "21"},
      {"sendto", "Text", "#mychannel"}, {"sendto", "TabOrder", "10"},
      {"Edit1", "Left", "0"}, {"Edit1", "Top", "224"}, {"Edit1", "Width", "529"}, {"Edit1", "Height", "21"},
      {"Edit1", "Text", "Messages here"}, {"Edit1", "TabOrder", "0"},
      {"Edit2", "Left", "288"}, {"Edit2", "Top", "288"}, {"Edit2", "Width", "129"}, {"Edit2", "Height", "21"},
      {"Edit2", "Text", ""}, {"Edit2", "TabOrder", "5"},
      {"Edit3", "Left", "288"}, {"Edit3", "Top", "320"}, {"Edit3", "Width", "129"}, {"Edit3", "Height", "21"},
      {"Edit3", "Text", ""}, {"Edit3", "TabOrder", "8"},
      // Buttons: position, size, caption, tab order, click handler.
      {"Button7", "Left", "0"}, {"Button7", "Top", "248"}, {"Button7", "Width", "97"}, {"Button7", "Height", "25"},
      {"Button7", "Caption", "Send Private Msg"}, {"Button7", "TabOrder", "9"},
      {"Button8", "Left", "104"}, {"Button8", "Top", "248"}, {"Button8", "Width", "105"}, {"Button8", "Height", "25"},
      {"Button8", "Caption", "Send Channel Msg"}, {"Button8", "TabOrder", "11"},
      {"Button1", "Left", "0"}, {"Button1", "Top", "280"}, {"Button1", "Width", "75"}, {"Button1", "Height", "25"},
      {"Button1", "Caption", "Join"}, {"Button1", "TabOrder", "1"},
      {"Button2", "Left", "80"}, {"Button2", "Top", "280"}, {"Button2", "Width", "75"}, {"Button2", "Height", "25"},
      {"Button2", "Caption", "Part"}, {"Button2", "TabOrder", "2"},
      {"Button4", "Left", "160"}, {"Button4", "Top", "280"}, {"Button4", "Width", "89"}, {"Button4", "Height", "25"},
      {"Button4", "Caption", "RawCommand"}, {"Button4", "TabOrder", "4"},
      {"Button5", "Left", "424"}, {"Button5", "Top", "288"}, {"Button5", "Width", "113"}, {"Button5", "Height", "25"},
      {"Button5", "Caption", "LONGIP to DottedIP"}, {"Button5", "TabOrder", "6"},
      {"Button3", "Left", "0"}, {"Button3", "Top", "320"}, {"Button3", "Width", "75"}, {"Button3", "Height", "25"},
      {"Button3", "Caption", "Connect"}, {"Button3", "TabOrder", "3"},
      {"Button6", "Left", "424"}, {"Button6", "Top", "320"}, {"Button6", "Width", "113"}, {"Button6", "Height", "25"},
      {"Button6", "Caption", " DOTTEDIP to LongIP"}, {"Button6", "TabOrder", "7"},
      // The components' stored values.
      // The responder listens where the demo's server is (127.0.0.1) and
      // answers only for connections of this program.
      {"ident1", "ListenPort", "113"}, {"ident1", "ListenAddr", "127.0.0.1"}, {"ident1", "System", "UNIX"},
      {"ident1", "UserID", "TChatwire"}, {"ident1", "Ports", "6667"}, {"ident1", "KeepListening", "false"},
      {"ident1", "OwnConnectionsOnly", "true"},
      {"irc1", "Tag", "0"}, {"irc1", "UserName", "Username"}, {"irc1", "RealName", "Real Name"},
      {"irc1", "EmailAddr", "user@example.com"}, {"irc1", "NickName", "Tattle1"},
      {"irc1", "AltNickName", "Tattle2"}, {"irc1", "IrcAddr", "localhost"}, {"irc1", "IrcPort", "6667"},
      {"irc1", "PingReply", "Auto"}, {"irc1", "ChangeAltNick", "Manual"},
      // The demo does not flood its server: 8 lines at once, then one per 2 s.
      {"irc1", "SendBurst", "8"}, {"irc1", "SendInterval", "2000"},
      // The others keep their values after construction.
      {"irc1", "IrcGroup", ""}, {"irc1", "QuitMessage", ""}, {"irc1", "PingTimeout", "0"},
      {"irc1", "AutoReconnect", "false"}, {"irc1", "ReconnectDelayMax", "60"},
  };
  // clang-format on
  for (const auto& r : rows) {
    // An empty component name has the terminating zero as its first character, which selects the
    // form itself.
    TComponent* c = *r.component ? form->FindComponent(r.component) : form.get();
    // Ends the test at a missing component, because the next line dereferences the pointer.
    ASSERT_NE(c, nullptr) << r.component;
    EXPECT_EQ(ValueOf(*c, r.path), r.expected) << r.component << "." << r.path;
  }
  EXPECT_EQ(form->Name(), "Form1");
  // The qualified call reads the Tag that TComponent declares, whatever a derived class may
  // declare under the same name.
  EXPECT_EQ(form->irc1->TComponent::Tag(), 0);
}

TEST(Design, FieldsMethodsAndEventBindingsAreThoseOfTheWindow) {
  auto form = MakeForm();
  const TClassInfo& info = TForm1::StaticClassInfo();
  std::vector<String> fields, methods;
  for (const TFieldInfo& f : info.Fields) fields.push_back(f.Name);
  for (const TMethodInfo& m : info.Methods) methods.push_back(m.Name);
  // Comparing vectors also compares the order, so moving a Field call in TForm1::StaticClassInfo
  // fails here just as leaving one out does.
  EXPECT_EQ(fields,
            (std::vector<String>{"Edit1", "Button1", "Button2", "ident1", "Button3", "Button4", "irc1", "Edit2",
                                 "Button5", "Button6", "Edit3", "Button7", "Label1", "sendto", "Button8", "Memo1"}));
  // The same holds for the Method calls: names and order must both agree.
  EXPECT_EQ(methods, (std::vector<String>{"Button3Click", "Button1Click", "Button2Click", "irc1RawData", "Button4Click",
                                          "irc1Ping", "irc1PrivateMsg", "irc1ChannelMsg", "irc1JoinMsg", "irc1QuitMsg",
                                          "irc1Connected", "irc1PartMsg", "irc1433", "irc1332", "Button5Click",
                                          "Button6Click", "Button7Click", "Button8Click", "irc1NickChange"}));
  // Every field holds the component of its name.
  for (const String& name : fields) {
    TComponent* c = form->FindComponent(name);
    ASSERT_NE(c, nullptr) << name;
  }
  // The lookup above goes by name alone. These two checks compare the pointers that the reader
  // stored in the form's fields with the components it created.
  EXPECT_EQ(form->Memo1, form->FindComponent("Memo1"));
  EXPECT_EQ(form->irc1, form->FindComponent("irc1"));

  // clang-format off
  const struct {
    const char* component;
    const char* event;
    const char* method;  // "" for unbound
  } bindings[] = {
      {"Button3", "OnClick", "Button3Click"}, {"Button1", "OnClick", "Button1Click"},
      {"Button2", "OnClick", "Button2Click"}, {"Button4", "OnClick", "Button4Click"},
      {"Button7", "OnClick", "Button7Click"}, {"Button8", "OnClick", "Button8Click"},
      {"Button5", "OnClick", "Button5Click"}, {"Button6", "OnClick", "Button6Click"},
      {"irc1", "OnConnected", "irc1Connected"}, {"irc1", "OnPing", "irc1Ping"},
      {"irc1", "OnRawData", "irc1RawData"}, {"irc1", "OnChannelMsg", "irc1ChannelMsg"},
      {"irc1", "OnPrivateMsg", "irc1PrivateMsg"}, {"irc1", "OnNickChange", "irc1NickChange"},
      {"irc1", "OnJoinMsg", "irc1JoinMsg"}, {"irc1", "OnPartMsg", "irc1PartMsg"},
      {"irc1", "OnQuitMsg", "irc1QuitMsg"}, {"irc1", "On332", "irc1332"}, {"irc1", "On433", "irc1433"},
      {"irc1", "OnDataAvailable", ""}, {"irc1", "OnDataSent", ""}, {"irc1", "OnError", ""},
      {"irc1", "On353", ""}, {"irc1", "On366", ""}, {"irc1", "OnUnknownNumeric", ""},
      {"ident1", "OnClientConnect", ""}, {"ident1", "OnClientData", ""}, {"ident1", "OnDebug", ""},
      {"sendto", "OnChange", ""}, {"Edit1", "OnChange", ""},
  };
  // clang-format on
  for (const auto& b : bindings) {
    TComponent* c = form->FindComponent(b.component);
    ASSERT_NE(c, nullptr) << b.component;
    // The binding is checked from two sides: the method name kept with the component, and whether
    // the event really holds something to call. A name recorded without a handler would pass the
    // first check and fail the second.
    EXPECT_EQ(c->EventBinding(b.event), b.method) << b.component << "." << b.event;
    EXPECT_EQ(ValueOf(*c, b.event), *b.method ? "<bound>" : "<unbound>") << b.component << "." << b.event;
  }
}

TEST(Handlers, EachClientEventAppendsItsLinesBelowMemo1) {
  // Declared before the table because several of its functions refer to it when they run.
  const String from = "bob!u@host.net";
  const struct {
    const char* name;
    // Calls the event on the client directly, so the form's handler runs without a connection. The
    // arguments stand for what the client would have taken from a server line.
    std::function<void(TChatwire&)> fire;
    std::vector<String> lines;
  } cases[] = {
      {"connected", [](TChatwire& c) { c.OnConnected(&c, nullptr); }, {"CONNECTED!"}},
      {"raw, trailing bytes up to 32 stripped",
       [](TChatwire& c) { c.OnRawData(&c, ":srv NOTICE * :hi \t\x01\r"); },
       {"Raw> :srv NOTICE * :hi"}},
      {"raw, inner blanks kept", [](TChatwire& c) { c.OnRawData(&c, "a  b\r"); }, {"Raw> a  b"}},
      {"ping", [](TChatwire& c) { c.OnPing(&c, "PING? PONG!", "PING :srv\r"); }, {"PING? PONG!"}},
      {"channel message",
       [&](TChatwire& c) { c.OnChannelMsg(&c, from, "bob", "#test", "hi", ":" + from + " PRIVMSG #test :hi"); },
       {"[#test]  <bob> hi"}},
      {"private message: formatted line, then the stripped raw line",
       [&](TChatwire& c) {
         // The trailing carriage return shows where trimming happens: the formatted line keeps it,
         // while the raw line passes through TrimRight and loses it.
         c.OnPrivateMsg(&c, from, "bob", "Tattle1", "hi there\r", ":" + from + " PRIVMSG Tattle1 :hi there\r");
       },
       {"[Tattle1]  <bob> hi there\r", "Raw> :bob!u@host.net PRIVMSG Tattle1 :hi there"}},
      {"join",
       [&](TChatwire& c) { c.OnJoinMsg(&c, from, "bob", "#room\r", "raw"); },
       {"[JOIN] bob!u@host.net: #room\r"}},
      {"part",
       [&](TChatwire& c) { c.OnPartMsg(&c, from, "bob", "#room\r", "raw"); },
       {"[PART] bob!u@host.net: #room\r"}},
      {"quit",
       [&](TChatwire& c) { c.OnQuitMsg(&c, from, "bob", "gone home\r", "raw"); },
       {"[QUIT] bob!u@host.net: gone home\r"}},
      {"nick change",
       [&](TChatwire& c) { c.OnNickChange(&c, from, "bob", "bobby\r", "raw"); },
       {"[OLD NICK Long version] bob!u@host.net [OLD NICK Short version] bob [NEW NICK] bobby\r"}},
      {"topic", [](TChatwire& c) { c.On332(&c, "#room", "the topic\r", "raw"); }, {"[TOPIC] #room: the topic\r"}},
      {"nick in use logs nothing", [](TChatwire& c) { c.On433(&c, "Tattle1", "raw"); }, {}},
  };
  for (const auto& tc : cases) {
    // A new form for each case, so the log lines of one case do not show up in the next, and the
    // count of refused nicknames starts empty.
    auto form = MakeForm();
    tc.fire(*form->irc1);
    // The memo starts with the line from its stored design, and the handlers append below it.
    std::vector<String> expected{"Memo1"};
    expected.insert(expected.end(), tc.lines.begin(), tc.lines.end());
    EXPECT_EQ(MemoLines(*form), expected) << tc.name;
  }
}

TEST(Handlers, TwoNickInUseRepliesInARowLeaveBothNicksAsBefore) {
  FakeIrcServer server;
  // The server listens on a port found at run time, so the address and port are put into a copy of
  // the design before the form is made.
  auto form = MakeForm(DesignWith({{"irc1", "IrcAddr", "127.0.0.1"}, {"irc1", "IrcPort", server.PortText()}}));
  // Connects the client directly instead of through Button3, so the ident responder with its
  // stored port 113 is not involved.
  form->irc1->Connect();
  ASSERT_TRUE(server.WaitConnected());
  // The registration sends the stored nickname first; the refusal below answers this line.
  ASSERT_TRUE(server.WaitReceived("NICK Tattle1\r\n"));

  server.Send(":srv.test 433 * Tattle1 :Nickname already in use\r\n");
  ASSERT_TRUE(server.WaitReceived("NICK Tattle2\r\n"));
  // The handler asked for the alternative nick, and ChangeNick put the refused one in its place,
  // so the two names have changed sides.
  EXPECT_EQ(form->irc1->NickName(), "Tattle2");
  EXPECT_EQ(form->irc1->AltNickName(), "Tattle1");

  // Each name now has one refusal, which is below the limit of two, so the handler changes back to
  // Tattle1.
  server.Send(":srv.test 433 * Tattle2 :Nickname already in use\r\n");
  ASSERT_TRUE(
      RunUntil([&] { return server.Received().rfind("NICK Tattle1\r\n") > server.Received().find("NICK Tattle2"); }));
  EXPECT_EQ(form->irc1->NickName(), "Tattle1");
  EXPECT_EQ(form->irc1->AltNickName(), "Tattle2");
  // A change of nickname adds no log line as long as the handler still has a try left.
  EXPECT_EQ(MemoLines(*form), (std::vector<String>{"Memo1", "CONNECTED!"}));
}

// Both nicknames taken: each is tried twice (four NICK lines, the first
// one the registration's), then the handler stops and says why, instead
// of sending NICK lines for as long as the server answers them.
TEST(Handlers, NickInUseGivesUpAfterEachNickWasRefusedTwice) {
  FakeIrcServer server;
  auto form = MakeForm(DesignWith({{"irc1", "IrcAddr", "127.0.0.1"}, {"irc1", "IrcPort", server.PortText()}}));
  form->irc1->Connect();
  ASSERT_TRUE(server.WaitConnected());
  // The name refused last comes first in the message. The refusals run Tattle1, Tattle2, Tattle1,
  // Tattle2; at the third, Tattle2 still has a count of 1, so the handler stops at the fourth.
  const String gaveUp = "Nicknames Tattle2 and Tattle1 were each refused twice: no more tries";
  size_t answered = 0;  // NICK lines answered with 433
  // Reads the nicknames anew from everything received so far, in the order they were sent.
  const auto nickLines = [&] {
    std::vector<std::string> nicks;
    const std::string& r = server.Received();
    // Five is the length of "NICK " with its blank. For "NICK Tattle1" at position 0 the line end
    // is at 12, and 12 - 0 - 5 leaves the 7 characters of the name.
    for (size_t p = r.find("NICK "); p != std::string::npos; p = r.find("NICK ", p + 5))
      nicks.push_back(r.substr(p + 5, r.find("\r\n", p) - p - 5));
    return nicks;
  };
  // back() needs at least one element, so an empty memo gives an empty string instead.
  const auto lastLine = [&] { return form->Memo1->Lines()->Count() ? MemoLines(*form).back() : String(); };
  ASSERT_TRUE(RunUntil(
      [&] {
        const std::vector<std::string> nicks = nickLines();
        // The counter lives outside the polled function, so each NICK line gets one refusal
        // however often the condition is tried. The bound of 20 ends the exchange if the client
        // does not give up.
        for (; answered < nicks.size() && answered < 20; ++answered)
          server.Send(":srv.test 433 * " + nicks[answered] + " :Nickname already in use\r\n");
        // The wait ends on the handler's own message, not on a number of NICK lines, so a client
        // that merely paused would not pass.
        return lastLine() == gaveUp;
      },
      10000ms))
      << server.Received();
  RunFor(500ms);  // a fifth NICK would be out by now
  // The exact list shows both sides of the limit: each name had its second try, and none had a
  // third.
  EXPECT_EQ(nickLines(), (std::vector<std::string>{"Tattle1", "Tattle2", "Tattle1", "Tattle2"}));
  EXPECT_EQ(MemoLines(*form), (std::vector<String>{"Memo1", "CONNECTED!", gaveUp}));
}

TEST(Buttons, EachSendsOneLineMadeFromTheEditFields) {
  FakeIrcServer server;
  auto form = MakeForm(DesignWith({{"irc1", "IrcAddr", "127.0.0.1"}, {"irc1", "IrcPort", server.PortText()}}));
  form->irc1->Connect();
  ASSERT_TRUE(server.WaitConnected());
  // The registration must have arrived in full, or its remaining bytes would count as the first
  // button's line.
  ASSERT_TRUE(server.WaitReceived(" :Real Name\r\n"));  // NICK and USER are out
  // Values that differ from the stored ones show that the buttons read the fields at the moment of
  // the click.
  form->sendto->SetText("#chan");
  form->Edit1->SetText("hello there");

  const struct {
    TButton* button;
    // Button4 sends Edit1 as it stands and ignores the target. Button7 and Button8 give the same
    // line here because both address the text in sendto.
    const char* line;
  } cases[] = {
      {form->Button1, "JOIN #chan\r\n"},
      {form->Button2, "PART #chan\r\n"},
      {form->Button4, "hello there\r\n"},
      {form->Button7, "PRIVMSG #chan :hello there\r\n"},
      {form->Button8, "PRIVMSG #chan :hello there\r\n"},
  };
  for (const auto& c : cases) {
    // Marks the end of what has arrived before the click, so the text behind it belongs to this
    // button.
    const size_t before = server.Received().size();
    c.button->Click();
    EXPECT_TRUE(RunUntil([&] { return server.Received().size() > before; })) << c.button->Caption();
    // Compares all the new text, not just a part of it, so a second line arriving with the first
    // would fail.
    EXPECT_EQ(server.Received().substr(before), c.line) << c.button->Caption();
  }
  // None of them touched an edit field.
  EXPECT_EQ(form->sendto->Text(), "#chan");
  EXPECT_EQ(form->Edit1->Text(), "hello there");
  EXPECT_EQ(form->Edit3->Text(), "");
}

TEST(Buttons, ConvertersWriteEdit3OrReportTheConversionError) {
  const struct {
    // A pointer to a member names the button without needing a form, so the table can be written
    // before the loop creates one form per case.
    TButton* TForm1::*button;
    const char* input;
    const char* output;  // null: the conversion fails and Edit3 keeps its text
  } cases[] = {
      {&TForm1::Button5, "3232235777", "192.168.1.1"},
      {&TForm1::Button5, "4294967295", "255.255.255.255"},
      {&TForm1::Button5, "-1", "255.255.255.255"},
      {&TForm1::Button5, "4294967296", "0.0.0.0"},
      {&TForm1::Button5, "0", "0.0.0.0"},
      {&TForm1::Button5, "  2130706433", "127.0.0.1"},
      {&TForm1::Button5, "$C0A80101", "192.168.1.1"},
      {&TForm1::Button5, "0x7F000001", "127.0.0.1"},
      {&TForm1::Button5, "abc", nullptr},
      {&TForm1::Button5, "", nullptr},
      {&TForm1::Button5, "12 ", nullptr},
      {&TForm1::Button5, "1.2.3.4", nullptr},
      {&TForm1::Button6, "192.168.1.1", "3232235777"},
      {&TForm1::Button6, "255.255.255.255", "4294967295"},
      {&TForm1::Button6, "128.0.0.1", "2147483649"},
      {&TForm1::Button6, "0.0.0.0", "0"},
  };
  for (const auto& c : cases) {
    auto form = MakeForm();
    form->Edit2->SetText(c.input);
    // A known text in the result field shows whether a failed conversion left it alone.
    form->Edit3->SetText("unchanged");
    // Set up before the click and destroyed before the form, so the application's handler does not
    // outlast the list it fills.
    CaughtErrors errors;
    // Goes through Protect, so a conversion error arrives in the list instead of leaving the test
    // as an exception.
    Click(form.get()->*c.button);
    if (c.output) {
      EXPECT_EQ(form->Edit3->Text(), c.output) << c.input;
      EXPECT_TRUE(errors.Messages.empty()) << c.input;
    } else {
      // The handler converts before it assigns, so an error must leave the earlier result
      // standing.
      EXPECT_EQ(form->Edit3->Text(), "unchanged") << c.input;
      // Appended piece by piece: GCC 12 reports a false -Wrestrict overlap
      // for "'" + std::string(...) at -O2.
      std::string expected = "'";
      // The message quotes the input unchanged: "12 " keeps its blank between the quotes, and an
      // empty input gives two quotes side by side.
      expected.append(c.input).append("' is not a valid integer value");
      EXPECT_EQ(errors.Messages, std::vector<std::string>{expected}) << c.input;
    }
    EXPECT_EQ(form->Edit2->Text(), c.input);
  }
  // A malformed dotted address shows whatever the conversion gives, in
  // decimal and never negative.
  auto form = MakeForm();
  form->Edit2->SetText("300.1.1.1");
  form->Button6->Click();
  // The expected text comes from the same conversion, so this fixes how the number is shown and
  // not which number a malformed address yields.
  EXPECT_EQ(form->Edit3->Text(), UIntToStr(form->irc1->DottedIPToLongIP("300.1.1.1")));
  EXPECT_NE(form->Edit3->Text().front(), '-');
}

TEST(Connect, TheResponderListensBeforeTheClientConnects) {
  FakeIrcServer server;
  // A free port replaces the stored 113, so the test needs no special rights to listen.
  const int identPort = FreePort();
  auto form = MakeForm(DesignWith({{"irc1", "IrcAddr", "127.0.0.1"},
                                   {"irc1", "IrcPort", server.PortText()},
                                   {"ident1", "ListenAddr", "127.0.0.1"},
                                   {"ident1", "ListenPort", std::to_string(identPort)},
                                   {"ident1", "Ports", server.PortText()}}));
  CaughtErrors errors;
  // Clicks the real Connect button, whose handler starts the responder and then the client. The
  // loop has not run yet when the click returns.
  Click(form->Button3);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  ASSERT_TRUE(errors.Messages.empty()) << errors.Messages.front();
  // Listening when the click returns; the client's connection follows.
  EXPECT_TRUE(PortOpen(identPort));
  // Waiting runs the application's loop, which lets the client's connection go through.
  ASSERT_TRUE(server.WaitConnected());
  ASSERT_TRUE(server.WaitReceived("NICK Tattle1\r\n"));
  // The server sends nothing in this test, so the memo holds its stored line and the one from the
  // connect event.
  EXPECT_TRUE(RunUntil([&] { return form->Memo1->Lines()->Count() == 2; }));
  EXPECT_EQ(MemoLines(*form), (std::vector<String>{"Memo1", "CONNECTED!"}));
}

TEST(Connect, ATakenIdentPortStopsTheClientAndReportsTheError) {
  FakeIrcServer server;
  // Holds the port with a listening socket until the test ends, so the responder's attempt to
  // listen on it must fail.
  TakenPort taken;
  auto form = MakeForm(DesignWith({{"irc1", "IrcAddr", "127.0.0.1"},
                                   {"irc1", "IrcPort", server.PortText()},
                                   {"ident1", "ListenAddr", "127.0.0.1"},
                                   {"ident1", "ListenPort", std::to_string(taken.Port())}}));
  CaughtErrors errors;
  // StartListening raises inside the handler, so the call to Connect after it is not reached, and
  // Protect passes the error to the list.
  Click(form->Button3);
  ASSERT_EQ(errors.Messages.size(), 1u);
  // The wording is left open; it is enough that the user gets a text.
  EXPECT_FALSE(errors.Messages[0].empty());
  // Gives a connection started by mistake time to arrive. Connected would then accept it, so the
  // next check does not miss one that is still waiting.
  RunFor(300ms);
  EXPECT_FALSE(server.Connected()) << "the client connected although the responder could not listen";
  EXPECT_EQ(MemoLines(*form), std::vector<String>{"Memo1"});
}

// The purpose of the responder: the server asks port 113 who the user is
// and takes the answer. Needs port 113 (root or the capability).
TEST(Connect, TheServerLearnsTheUserNameFromTheResponderOnPort113) {
  // The three conditions depend on the machine and not on the code under test, so the test is
  // skipped rather than failed when one is not met.
  if (!CanBindLowPorts()) GTEST_SKIP() << "this process may not listen on port 113";
  if (PortOpen(113)) GTEST_SKIP() << "something already listens on port 113";
  if (!HaveProgram("ngircd")) GTEST_SKIP() << "ngircd is not installed";
  NgircdOptions options;
  options.Ident = true;
  Ngircd server(options);
  ASSERT_TRUE(server.Started()) << ReadFile(server.Log());
  // The start-up probe of the port is a connection too, with an ident
  // lookup of its own: it must be over before the responder (which answers
  // one query, as stored) listens, or it would take that one answer.
  ASSERT_TRUE(RunUntil([&] { return ReadFile(server.Log()).find(" closed (in:") != String::npos; }))
      << ReadFile(server.Log());
  // ListenPort keeps its stored value of 113, the port the server asks. Ports must name the
  // server's real port, because the ident query refers to that connection.
  auto form = MakeForm(DesignWith({{"irc1", "IrcAddr", "127.0.0.1"},
                                   {"irc1", "IrcPort", std::to_string(server.Port())},
                                   {"ident1", "ListenAddr", "127.0.0.1"},
                                   {"ident1", "Ports", std::to_string(server.Port())}}));
  String identLog;
  // Collects what the responder reports; the text is printed only if the last check fails.
  form->ident1->OnDebug = [&](TObject*) { identLog += form->ident1->DebugStr() + "\n"; };
  CaughtErrors errors;
  Click(form->Button3);
  ASSERT_TRUE(errors.Messages.empty()) << errors.Messages.front();
  // A real server sends lines of its own, which are logged as raw data, so the number of lines is
  // a minimum here and not an exact count.
  ASSERT_TRUE(RunUntil([&] { return form->Memo1->Lines()->Count() >= 2; }));
  // Join until the server has registered us; its echo shows the user name.
  bool joined = false;
  // A join sent before the registration is complete has no effect, so the click is repeated. Each
  // pass waits up to one second for the echo, and the whole loop ends after kWaitBound.
  for (const auto until = std::chrono::steady_clock::now() + kWaitBound;
       !joined && std::chrono::steady_clock::now() < until;) {
    // The target is the stored text of sendto, #mychannel, which the search below looks for.
    form->Button1->Click();
    joined = RunUntil(
        [&] {
          // Both words must be in the same line; the raw echo and the line from the join handler
          // each satisfy this.
          for (const String& l : MemoLines(*form))
            if (l.find("JOIN") != String::npos && l.find("#mychannel") != String::npos) return true;
          return false;
        },
        1s);
  }
  ASSERT_TRUE(joined) << form->Memo1->Lines()->Text();
  // TChatwire is the UserID stored for ident1, while irc1 registers with the user name Username.
  // Finding TChatwire in the echo therefore shows that the server took the name from the ident
  // answer.
  EXPECT_NE(form->Memo1->Lines()->Text().find("Tattle1!TChatwire@"), String::npos)
      << form->Memo1->Lines()->Text() << "ident:\n"
      << identLog << "server:\n"
      << ReadFile(server.Log());
}

}  // namespace
}  // namespace cw::test
