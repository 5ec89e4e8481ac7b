// Stored designs: a component with a property of every kind round-trips,
// the writing rule holds, and bad designs are refused with clear messages
// without leaving anything half-built behind.
#include <classes/Design.h>
#include <classes/TypInfo.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace cw {
namespace {

using namespace std::string_literals;
using Json = nlohmann::ordered_json;

// The enumerators run 0, 1, 2, and the name list passed to Enum in TWidget::StaticClassInfo
// carries no values, so a name belongs to a value by position alone. Change both lists together:
// swapping two names there would write Blue under another shade's name.
enum class TShade { Red, Green, Blue };

// A nested object property (like a font).
class TPen : public TObject {
  // The macro is what declares StaticClassInfo, which is defined further down; a class that uses
  // it must also supply that definition.
  CW_CLASSINFO()
public:
  const String& Style() const { return FStyle; }
  void SetStyle(const String& v) { FStyle = v; }
  int32_t Width() const { return FWidth; }
  void SetWidth(int32_t v) { FWidth = v; }

private:
  String FStyle;
  // This default shows up in designs: integers are always written, so an untouched pen still
  // produces {"Width":1}, while its empty Style is left out.
  int32_t FWidth = 1;
};

using TTextEvent = std::function<void(TObject* Sender, const String& Text)>;

class TWidget : public TComponent {
  CW_CLASSINFO()
public:
  // The list is created with the widget, so Lines() has an object to return from the start, even
  // for a widget that no design has touched.
  explicit TWidget(TComponent* owner) : TComponent(owner), FLines(std::make_unique<TStringList>()) {}

  int32_t Count() const { return FCount; }
  void SetCount(int32_t v) { FCount = v; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  TShade Shade() const { return FShade; }
  void SetShade(TShade v) { FShade = v; }
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v) { FCaption = v; }
  TStringList* Lines() const { return FLines.get(); }
  // The pointer v is not adopted. It goes to Assign on the widget's own list, so Lines() returns
  // the same address before and after, and FLines stays the only list the widget owns.
  void SetLines(const TStringList* v) { FLines->Assign(v); }
  // Hands out the member itself, and there is no setter. A nested property such as Pen.Width is
  // therefore changed in place on this widget's pen.
  TPen& Pen() { return FPen; }
  const String& Password() const { return FPassword; }
  void SetPassword(const String& v) { FPassword = v; }

  // The two events differ in signature on purpose: this one passes only a Sender, OnText adds a
  // string. That is how the bad design binding WidgetText to OnChange comes to be refused as
  // incompatible.
  TNotifyEvent OnChange;
  TTextEvent OnText;

private:
  int32_t FCount = 0;
  // True rather than false, so a test can tell a default that was kept from a Boolean that was
  // merely zeroed when the design does not mention Enabled.
  bool FEnabled = true;
  TShade FShade = TShade::Red;
  String FCaption;
  std::unique_ptr<TStringList> FLines;
  TPen FPen;
  // Lives in memory only. Its property is registered as not stored, so a widget read back from a
  // design has an empty password.
  String FPassword;
};

// Another component class, for a field of the wrong class.
class TGadget : public TComponent {
  CW_CLASSINFO()
public:
  using TComponent::TComponent;
};

// The form: published fields for its parts and published handlers.
class TTestForm : public TComponent {
  CW_CLASSINFO()
public:
  using TComponent::TComponent;

  // Reading a design points these at the component of the same name, compared without case, so
  // "widget1" fills Widget1. They do not own anything: the form owns the widgets as components,
  // and after a failed read both fields must be null again.
  TWidget* Widget1 = nullptr;
  TWidget* Widget2 = nullptr;
  // A log of handler runs in call order, so a test can see which method ran, with which Sender and
  // on which form.
  std::vector<String> Calls;

  // The cast is unchecked, here and in WidgetText: Sender must really be a TComponent. The tests
  // keep to this by passing the widget whose event they fire.
  void WidgetChange(TObject* Sender) { Calls.push_back("change " + static_cast<TComponent*>(Sender)->Name()); }
  void WidgetText(TObject* Sender, const String& Text) {
    Calls.push_back("text " + static_cast<TComponent*>(Sender)->Name() + " " + Text);
  }
};

const TClassInfo& TPen::StaticClassInfo() {
  // Built once, on the first call, and shared by every later one. Being a local static, it can be
  // used by the registration below and by TWidget's own class info without depending on the order
  // in which globals are initialised.
  static const TClassInfo info = TClassBuilder<TPen>("TPen", &TObject::StaticClassInfo())
                                     .Property("Style", &TPen::Style, &TPen::SetStyle)
                                     .Property("Width", &TPen::Width, &TPen::SetWidth)
                                     .Build();
  return info;
}

const TClassInfo& TWidget::StaticClassInfo() {
  // The order of these calls is the order in which properties are written, after the inherited
  // Tag, and WritingRuleForDefaults compares it literally. NotStored() names no property: it
  // applies to the one registered just before it, so it has to stay directly behind Password.
  static const TClassInfo info = TClassBuilder<TWidget>("TWidget", &TComponent::StaticClassInfo())
                                     .Property("Count", &TWidget::Count, &TWidget::SetCount)
                                     .Property("Enabled", &TWidget::Enabled, &TWidget::SetEnabled)
                                     .Enum("Shade", &TWidget::Shade, &TWidget::SetShade, {"Red", "Green", "Blue"})
                                     .Property("Caption", &TWidget::Caption, &TWidget::SetCaption)
                                     .List("Lines", &TWidget::Lines, &TWidget::SetLines)
                                     .Object("Pen", &TWidget::Pen, TPen::StaticClassInfo())
                                     .Property("Password", &TWidget::Password, &TWidget::SetPassword)
                                     .NotStored()
                                     .Event("OnChange", &TWidget::OnChange)
                                     .Event("OnText", &TWidget::OnText)
                                     .Build();
  return info;
}

const TClassInfo& TGadget::StaticClassInfo() {
  // No members of its own; the parent link still gives it what TComponent publishes.
  static const TClassInfo info = TClassBuilder<TGadget>("TGadget", &TComponent::StaticClassInfo()).Build();
  return info;
}

const TClassInfo& TTestForm::StaticClassInfo() {
  // Designs refer to these strings, not to the C++ identifiers. Field lets the reader check the
  // class of a component before storing it, and Method lets it compare a handler's signature with
  // the event's.
  static const TClassInfo info = TClassBuilder<TTestForm>("TTestForm", &TComponent::StaticClassInfo())
                                     .Field("Widget1", &TTestForm::Widget1)
                                     .Field("Widget2", &TTestForm::Widget2)
                                     .Method("WidgetChange", &TTestForm::WidgetChange)
                                     .Method("WidgetText", &TTestForm::WidgetText)
                                     .Build();
  return info;
}

// The lambda runs while globals are initialised, before any test, so that designs can name these
// classes. The bool only gives it a place to run. TPen is absent because no design creates one by
// class name; it is reached through its widget.
const bool registered = [] {
  RegisterClass(TWidget::StaticClassInfo());
  RegisterClass(TGadget::StaticClassInfo());
  RegisterClass(TTestForm::StaticClassInfo());
  return true;
}();

// Every byte value once, 0x00 and 0xFF included.
String AllBytes() {
  String s;
  // The counter is an int because a char could not reach 256 and the loop would not end. Position
  // equals byte value: s[0x41] is 'A', and the NUL at s[0] counts towards the length of 256.
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

TEST(Design, WritingRuleForDefaults) {
  TTestForm form(nullptr);
  form.SetName("Form1");
  // Created with the form as owner, which deletes it; a delete here as well would free it twice.
  auto* w = new TWidget(&form);
  w->SetName("Widget1");
  w->SetPassword("hunter2");
  // The handler is set but no method name is recorded, so the writer has nothing to put down for
  // it and the "events" key is missing altogether.
  w->OnChange = [](TObject*) {};  // assigned in code, not bound by name

  // The ordered JSON type keeps keys as they stand in the text. The default nlohmann type sorts
  // them, which would put Count before Tag and make the comparison of the dump below meaningless
  // as a check of order.
  const Json design = Json::parse(WriteDesign(form));
  EXPECT_EQ(design["name"], "Form1");
  EXPECT_EQ(design["class"], "TTestForm");
  // This must stop the test on a wrong size, since the next line indexes a const array, and
  // nlohmann does not check that access.
  ASSERT_EQ(design["components"].size(), 1u);
  const Json& widget = design["components"][0];
  EXPECT_EQ(widget["name"], "Widget1");
  EXPECT_EQ(widget["class"], "TWidget");
  // Ordinals, Booleans and enumerations always, in declaration order; the
  // empty string and list are left out, and the secret never appears.
  EXPECT_EQ(widget["properties"].dump(), R"({"Tag":0,"Count":0,"Enabled":true,"Shade":"Red","Pen":{"Width":1}})");
  EXPECT_FALSE(widget.contains("events"));
  // Searches the whole text, not just the properties object, so the password may not turn up under
  // any other key either.
  EXPECT_EQ(WriteDesign(form).find("hunter2"), String::npos);
}

TEST(Design, RoundTripOfEveryKind) {
  const String bytes = AllBytes();
  String text;
  {
    // This form is destroyed at the end of the block, before anything is read. Whatever the second
    // half finds can only have come from the text.
    TTestForm form(nullptr);
    form.SetName("Form1");
    form.SetTag(-5);
    auto* w = new TWidget(&form);
    w->SetName("Widget1");
    w->SetTag(7);
    // The lowest 32-bit value, -2147483648. It is computed because 2147483648 does not fit an int,
    // so the plain literal would have a wider type.
    w->SetCount(-2147483647 - 1);
    w->SetEnabled(false);
    w->SetShade(TShade::Blue);
    // JSON text must be valid UTF-8, so raw bytes above 127 cannot go in as they are. Each byte
    // travels as the code point of the same number, for example 0xE9 as U+00E9, which is also why
    // the reader refuses anything above U+00FF.
    w->SetCaption(bytes);
    w->Lines()->Add("first");
    // An empty item between two others must survive as an item: the count read back has to be 3,
    // with "" at index 1.
    w->Lines()->Add("");
    // Line breaks and a NUL inside one item would split or shorten it if the list were stored as
    // joined text.
    w->Lines()->Add("\0\xff\r\n"s);
    w->Pen().SetStyle("dash");
    w->Pen().SetWidth(3);
    w->SetPassword("hunter2");
    // Bound by name, as a design or a designer would.
    w->OnText = [&form](TObject* s, const String& t) { form.WidgetText(s, t); };
    // Records the name only; the line above sets the handler itself. An event is written when it
    // has both: a handler without a name is skipped in the test above, and a name without a
    // handler is skipped for Widget2 below.
    w->SetEventBinding("OnText", "WidgetText");
    auto* w2 = new TWidget(&form);
    w2->SetName("Widget2");
    // A binding whose handler was cleared since is not written.
    w2->SetEventBinding("OnChange", "WidgetChange");
    text = WriteDesign(form);
  }
  EXPECT_EQ(text.find("hunter2"), String::npos);

  // With no owner given, the root belongs to the caller, hence the unique_ptr. Deleting it takes
  // its widgets along.
  std::unique_ptr<TComponent> root(CreateFromDesign(text, nullptr));
  auto* form = dynamic_cast<TTestForm*>(root.get());
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->Name(), "Form1");
  EXPECT_EQ(form->Tag(), -5);
  ASSERT_EQ(form->ComponentCount(), 2);
  TWidget* w = form->Widget1;
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w, form->Components(0));
  EXPECT_EQ(w->Owner(), form);
  EXPECT_EQ(w->Tag(), 7);
  EXPECT_EQ(w->Count(), -2147483647 - 1);
  EXPECT_FALSE(w->Enabled());
  EXPECT_EQ(w->Shade(), TShade::Blue);
  EXPECT_EQ(w->Caption(), bytes);
  ASSERT_EQ(w->Lines()->Count(), 3);
  EXPECT_EQ((*w->Lines())[1], "");
  EXPECT_EQ((*w->Lines())[2], "\0\xff\r\n"s);
  EXPECT_EQ(w->Pen().Style(), "dash");
  EXPECT_EQ(w->Pen().Width(), 3);
  EXPECT_EQ(w->Password(), "") << "the secret was not stored";

  // The events call the form's published methods with the widget as Sender.
  EXPECT_FALSE(w->OnChange);
  ASSERT_TRUE(w->OnText);
  // The first form no longer exists, so this call has to reach the new form's WidgetText, and the
  // entry must appear in that form's Calls.
  w->OnText(w, "hi");
  EXPECT_EQ(form->Calls, (std::vector<String>{"text Widget1 hi"}));
  EXPECT_EQ(w->EventBinding("OnText"), "WidgetText");
  ASSERT_NE(form->Widget2, nullptr);
  EXPECT_FALSE(form->Widget2->OnChange);
  EXPECT_EQ(form->Widget2->EventBinding("OnChange"), "");

  // Writing what was read gives the same design again.
  EXPECT_EQ(WriteDesign(*form), text);
}

TEST(Design, ReadsIntoAnExistingRootAndBindsByName) {
  TTestForm form(nullptr);
  // Names in this design deliberately differ in case from the declared ones. The component keeps
  // the spelling of the design, as "change widget1" shows below, while the binding is recorded as
  // WidgetChange, the declared spelling.
  ReadDesign(form, R"({"name": "Main", "class": "TTestForm",
    "components": [
      {"name": "widget1", "class": "twidget", "properties": {"caption": "\u00e9\u0000\u00ff", "shade": "green"},
       "events": {"onchange": "widgetchange", "OnText": "WidgetText"}}]})");
  EXPECT_EQ(form.Name(), "Main");
  ASSERT_NE(form.Widget1, nullptr);
  EXPECT_EQ(form.Widget1->Caption(), "\xe9\0\xff"s);
  EXPECT_EQ(form.Widget1->Shade(), TShade::Green);
  EXPECT_EQ(form.Widget1->Count(), 0) << "defaults stay where the design is silent";
  EXPECT_TRUE(form.Widget1->Enabled());
  form.Widget1->OnChange(form.Widget1);
  form.Widget1->OnText(form.Widget1, "x");
  EXPECT_EQ(form.Calls, (std::vector<String>{"change widget1", "text widget1 x"}));
  // Bindings are recorded under the declared names.
  EXPECT_EQ(form.Widget1->EventBinding("OnChange"), "WidgetChange");
}

// One refused component. Because it is inserted second, messages that cannot use its name call it
// components[1]. Every entry of Says must occur in the message, in any order. A "\\0" there is a
// backslash and a zero, the printable form in which messages show a NUL byte.
struct BadDesign {
  const char* What;
  String Json;               // the faulty component, read behind a good Widget1
  std::vector<String> Says;  // parts of the message
};

// clang-format off
const BadDesign kBadDesigns[] = {
    {"unknown class", R"({"name": "w2", "class": "TNoSuch"})", {"w2", "class TNoSuch not found"}},
    {"no class", R"({"name": "w2"})", {"w2", "no class"}},
    {"unknown property", R"({"name": "w2", "class": "TWidget", "properties": {"Bogus": 1}})",
     {"w2.Bogus", "unknown property"}},
    {"string for integer", R"({"name": "w2", "class": "TWidget", "properties": {"Count": "3"}})",
     {"w2.Count", "expected an integer, found a string"}},
    {"float for integer", R"({"name": "w2", "class": "TWidget", "properties": {"Count": 1.5}})",
     {"w2.Count", "expected an integer"}},
    {"integer too large", R"({"name": "w2", "class": "TWidget", "properties": {"Count": 2147483648}})",
     {"w2.Count", "2147483648 is outside the Integer range"}},
    {"integer too small", R"({"name": "w2", "class": "TWidget", "properties": {"Tag": -2147483649}})",
     {"w2.Tag", "-2147483649 is outside"}},
    {"huge unsigned", R"({"name": "w2", "class": "TWidget", "properties": {"Tag": 18446744073709551615}})",
     {"w2.Tag", "outside"}},
    {"number for Boolean", R"({"name": "w2", "class": "TWidget", "properties": {"Enabled": 1}})",
     {"w2.Enabled", "expected true or false"}},
    {"unknown enumeration name", R"({"name": "w2", "class": "TWidget", "properties": {"Shade": "Purple"}})",
     {"w2.Shade", "'Purple' is not one of Red, Green, Blue"}},
    {"ordinal for enumeration", R"({"name": "w2", "class": "TWidget", "properties": {"Shade": 1}})",
     {"w2.Shade", "expected a string"}},
    {"code point above U+00FF", R"({"name": "w2", "class": "TWidget", "properties": {"Caption": "a\u0100"}})",
     {"w2.Caption", "U+0100", "8-bit"}},
    {"emoji", R"({"name": "w2", "class": "TWidget", "properties": {"Caption": "\ud83d\ude00"}})",
     {"w2.Caption", "U+01F600"}},
    {"list item of the wrong kind", R"({"name": "w2", "class": "TWidget", "properties": {"Lines": ["a", 1]}})",
     {"w2.Lines[1]", "expected a string"}},
    {"string for list", R"({"name": "w2", "class": "TWidget", "properties": {"Lines": "a"}})",
     {"w2.Lines", "expected an array"}},
    {"nested property", R"({"name": "w2", "class": "TWidget", "properties": {"Pen": {"Width": "wide"}}})",
     {"w2.Pen.Width", "expected an integer"}},
    {"nested unknown", R"({"name": "w2", "class": "TWidget", "properties": {"Pen": {"Colour": 1}}})",
     {"w2.Pen.Colour", "unknown property of TPen"}},
    {"event among properties", R"({"name": "w2", "class": "TWidget", "properties": {"OnChange": "WidgetChange"}})",
     {"w2.OnChange", "is an event"}},
    {"property among events", R"({"name": "w2", "class": "TWidget", "events": {"Count": "WidgetChange"}})",
     {"w2.Count", "not an event"}},
    {"unknown event", R"({"name": "w2", "class": "TWidget", "events": {"OnBlink": "WidgetChange"}})",
     {"w2.OnBlink", "unknown event"}},
    {"unknown method", R"({"name": "w2", "class": "TWidget", "events": {"OnChange": "NoSuchMethod"}})",
     {"w2.OnChange", "method 'NoSuchMethod' not found in TTestForm"}},
    {"incompatible method", R"({"name": "w2", "class": "TWidget", "events": {"OnChange": "WidgetText"}})",
     {"w2.OnChange", "'WidgetText' has an incompatible signature"}},
    {"duplicate name", R"({"name": "WIDGET1", "class": "TWidget"})", {"WIDGET1", "already exists"}},
    {"field of another class", R"({"name": "Widget2", "class": "TGadget"})",
     {"Widget2", "field Widget2 of TTestForm is a TWidget, not a TGadget"}},
    {"unknown key", R"({"name": "w2", "class": "TWidget", "colour": 1})", {"w2", "unknown key 'colour'"}},
    {"nested components", R"({"name": "w2", "class": "TWidget", "components": []})", {"w2", "nested components"}},
    {"not an object", R"(42)", {"components[1]", "expected a component object"}},
    // Numbers beyond a double, wherever they are.
    {"1e400 for an integer", R"({"name": "w2", "class": "TWidget", "properties": {"Count": 1e400}})",
     {"Malformed design", "number overflow", "1e400", "w2.Count"}},
    {"-1e400 in a list", R"({"name": "w2", "class": "TWidget", "properties": {"Lines": ["a", -1e400]}})",
     {"Malformed design", "-1e400", "w2.Lines[1]"}},
    {"1e400 for a name", R"({"name": 1e400, "class": "TWidget"})", {"Malformed design", "components[1].name"}},
    {"1e400 as an unknown key", R"({"name": "w2", "class": "TWidget", "x": 1e400})", {"Malformed design", "w2.x"}},
    // A key given twice in one object, named with its place.
    {"duplicate property", R"({"name": "w2", "class": "TWidget", "properties": {"Count": 1, "count": 2, "Count": 3}})",
     {"Error reading w2: duplicate key 'Count'"}},
    {"duplicate nested property", R"({"name": "w2", "class": "TWidget", "properties": {"Pen": {"Width": 1, "Width": 2}}})",
     {"Error reading w2.Pen: duplicate key 'Width'"}},
    {"duplicate event", R"({"name": "w2", "class": "TWidget",
       "events": {"OnChange": "WidgetChange", "OnChange": "WidgetText"}})",
     {"Error reading w2: duplicate key 'OnChange'"}},
    {"duplicate class", R"({"name": "w2", "class": "TWidget", "class": "TGadget"})",
     {"Error reading w2: duplicate key 'class'"}},
    {"duplicate name, name last", R"({"class": "TWidget", "name": "w2", "name": "w3"})",
     {"Error reading w2: duplicate key 'name'"}},
    {"duplicate before the name", R"({"class": "TWidget", "class": "TWidget", "name": "w2"})",
     {"Error reading design.components[1]: duplicate key 'class'"}},
    // Names match without regard to case: two spellings are one key.
    {"property in two spellings", R"({"name": "w2", "class": "TWidget", "properties": {"Count": 1, "count": 2}})",
     {"Error reading w2: duplicate key 'count' (the same property as 'Count')"}},
    {"event in two spellings", R"({"name": "w2", "class": "TWidget",
       "events": {"OnChange": "WidgetChange", "ONCHANGE": "WidgetText"}})",
     {"Error reading w2: duplicate key 'ONCHANGE' (the same event as 'OnChange')"}},
    {"duplicate key in a list item", R"({"name": "w2", "class": "TWidget", "properties": {"Lines": [{"a": 1, "a": 1}]}})",
     {"Error reading w2.Lines[0]: duplicate key 'a'"}},
    // A NUL byte inside a name (it matched the name before it).
    {"NUL in a component name", R"({"name": "Widget2\u0000x", "class": "TWidget"})",
     {"components[1].name", "component name 'Widget2\\0x' holds a NUL byte"}},
    {"NUL in a property name", R"({"name": "w2", "class": "TWidget", "properties": {"Count\u0000x": 5}})",
     {"w2", "property name 'Count\\0x' holds a NUL byte"}},
    {"NUL in an event name", R"({"name": "w2", "class": "TWidget", "events": {"OnChange\u0000": "WidgetChange"}})",
     {"w2", "event name 'OnChange\\0' holds a NUL byte"}},
    {"NUL in a method name", R"({"name": "w2", "class": "TWidget", "events": {"OnChange": "WidgetChange\u0000"}})",
     {"w2.OnChange", "method name 'WidgetChange\\0' holds a NUL byte"}},
    {"NUL in a class name", R"({"name": "w2", "class": "TWidget\u0000"})",
     {"w2.class", "class name 'TWidget\\0' holds a NUL byte"}},
};
// clang-format on

TEST(Design, BadDesignsAreRefusedAndLeaveNothingBehind) {
  for (const BadDesign& bad : kBadDesigns) {
    SCOPED_TRACE(bad.What);
    // The first component is complete, with a property and a bound event. An error found while
    // reading the second therefore comes when there is already a widget and a filled Widget1 field
    // to undo.
    const String text = R"({"class": "TTestForm", "components": [
        {"name": "Widget1", "class": "TWidget", "properties": {"Count": 1}, "events": {"OnChange": "WidgetChange"}},
        )" + bad.Json + "]}";
    TTestForm form(nullptr);
    try {
      ReadDesign(form, text);
      // ADD_FAILURE records the failure and lets the loop go on, so one run reports all designs
      // that were wrongly accepted. An exception of another type is not caught here and ends the
      // test.
      ADD_FAILURE() << "accepted";
    } catch (const EReadError& e) {
      for (const String& part : bad.Says) EXPECT_NE(e.Message().find(part), String::npos) << e.Message();
    }
    // Zero, not one: the good Widget1 has to go as well, since a read either succeeds completely
    // or adds no components.
    EXPECT_EQ(form.ComponentCount(), 0) << "the components made before the error are gone";
    EXPECT_EQ(form.Widget1, nullptr) << "and the field no longer points at one";
    EXPECT_EQ(form.Widget2, nullptr);
  }
}

TEST(Design, BadDocumentsAndRoots) {
  // Each text is paired with a part of its message. Places are given from the root's name if it is
  // known and from "design" otherwise: the Tag of root F is reported as F.Tag, the second element
  // of a nameless array as design[1].
  const std::pair<String, String> cases[] = {
      {"", "Malformed design"},
      {"{", "Malformed design"},
      {R"({"name": "a",})", "Malformed design"},
      {"{\"name\": \"\xff\"}", "Malformed design"},  // not UTF-8
      {"[]", "expected a component object"},
      {R"({"class": "TWidget"})", "a design of class TWidget cannot be read into TTestForm"},
      {R"({"name": 5})", "name: expected a string"},
      {R"({"components": {}})", "components: expected an array"},
      {R"({"properties": []})", "expected an object of properties"},
      {R"({"events": {"OnChange": "WidgetChange"}})", "unknown event of TTestForm"},
      {"1e400", "Malformed design: number overflow parsing '1e400'"},
      {"-1e400", "Malformed design: number overflow parsing '-1e400'"},
      {"[0, 1e400]", "(in design[1])"},
      {R"({"name": "F", "properties": {"Tag": 1E+400}})", "(in F.Tag)"},
      {R"({"name": "F", "name": "G"})", "Error reading F: duplicate key 'name'"},
      {R"({"name": "F", "components": [], "components": []})", "Error reading F: duplicate key 'components'"},
      {R"({"name": "F\u0000"})", "component name 'F\\0' holds a NUL byte"},
  };
  for (const auto& [text, says] : cases) {
    // A fresh form for each text, so that a name or property set before one error cannot influence
    // the next case.
    TTestForm form(nullptr);
    try {
      ReadDesign(form, text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const EReadError& e) {
      EXPECT_NE(e.Message().find(says), String::npos) << e.Message();
    }
  }
}

TEST(Design, CreateFromDesignLeavesNothingOnError) {
  TComponent owner(nullptr);
  // Both the owner and this pointer refer to the root. The pointer is declared after the owner and
  // so is destroyed first; the other way round, the root would be deleted twice.
  std::unique_ptr<TComponent> made(CreateFromDesign(R"({"name": "F", "class": "TTestForm"})", &owner));
  EXPECT_EQ(made->Owner(), &owner);
  // Deleting the root must also take it off its owner's list, which the count of 0 confirms.
  made.reset();
  EXPECT_EQ(owner.ComponentCount(), 0);

  // The second component fails after the root and Widget1 have been made, so there is something to
  // clean up. The caller gets no pointer when the call throws, and could not delete the root
  // itself.
  const String bad = R"({"name": "F", "class": "TTestForm",
      "components": [{"name": "Widget1", "class": "TWidget"}, {"name": "x", "class": "TNoSuch"}]})";
  EXPECT_THROW(CreateFromDesign(bad, &owner), EReadError);
  EXPECT_EQ(owner.ComponentCount(), 0) << "the half-read root is deleted with its parts";
  try {
    CreateFromDesign(R"({"class": "TUnheardOf"})", &owner);
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_NE(e.Message().find("class TUnheardOf not found"), String::npos) << e.Message();
  }
  // The class is required here because it decides what to create. ReadDesign already has its
  // object, and the texts above that lack a class fail there for other reasons.
  EXPECT_THROW(CreateFromDesign(R"({"name": "F"})", &owner), EReadError);
  EXPECT_THROW(CreateFromDesign(R"({"class": "TTestForm", "properties": {"Tag": 1e400}})", &owner), EReadError);
  // A repeated key is refused even when both values are the same.
  EXPECT_THROW(CreateFromDesign(R"({"class": "TTestForm", "class": "TTestForm"})", &owner), EReadError);
  EXPECT_EQ(owner.ComponentCount(), 0);
}

// Many components, and an object with very many keys, are read in linear
// time (both were quadratic: 80,000 components took 15 s, 100,000 keys in
// one object minutes); the suite's timeout bounds this test.
TEST(Design, ManyComponentsAndKeys) {
  constexpr int n = 80000;
  String text = R"({"class": "TTestForm", "components": [)";
  // Makes w0 to w79999, each with its own number as Count, and a comma before every component but
  // the first.
  for (int i = 0; i < n; ++i)
    text += String(i ? "," : "") + R"({"name": "w)" + std::to_string(i) +
            R"(", "class": "TWidget", "properties": {"Count": )" + std::to_string(i) + "}}";
  // Remembers where the valid part ends, so the same long text can serve twice: first with a
  // faulty tail, then cut back to this length and closed properly.
  const size_t good = text.size();
  // W17 is the same name as w17, since case does not count. It stands last, so the clash comes
  // only after 80,000 components, and removing them all has to be quick too.
  text += R"(, {"name": "W17", "class": "TWidget"}]})";
  {
    TTestForm form(nullptr);
    try {
      ReadDesign(form, text);
      ADD_FAILURE() << "accepted a second w17";
    } catch (const EReadError& e) {
      EXPECT_NE(e.Message().find("a component named W17 already exists"), String::npos) << e.Message();
    }
    EXPECT_EQ(form.ComponentCount(), 0);
  }
  text.resize(good);
  text += "]}";
  TTestForm form(nullptr);
  ReadDesign(form, text);
  ASSERT_EQ(form.ComponentCount(), n);
  // Finding the last one with its own Count shows that values and components were not mixed up on
  // the way. The cast holds because every component in the text is a TWidget.
  EXPECT_EQ(static_cast<TWidget*>(form.FindComponent("w79999"))->Count(), 79999);

  // None of the keys k0 to k99999 is a property of the form, yet the expected error is the second
  // k5 at the very end. Duplicates must therefore be looked for before names are matched to
  // properties; otherwise k0 would be reported as unknown first.
  String keys = R"({"class": "TTestForm", "properties": {)";
  for (int i = 0; i < 100000; ++i) keys += String(i ? "," : "") + "\"k" + std::to_string(i) + "\": 1";
  keys += R"(, "k5": 2}})";
  TTestForm other(nullptr);
  try {
    ReadDesign(other, keys);
    ADD_FAILURE() << "accepted";
  } catch (const EReadError& e) {
    EXPECT_NE(e.Message().find("duplicate key 'k5'"), String::npos) << e.Message();
  }
}

}  // namespace
}  // namespace cw
