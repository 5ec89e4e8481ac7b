// The control models without any display: values, notifications to a
// peer, fonts that follow the form, and loading a form from a design.
#include <forms/Forms.h>
#include <forms/StdCtrls.h>

#include <classes/Design.h>

#include <gtest/gtest.h>

#include <vector>

namespace cw {
namespace {

// Records what a control tells its peer; Pull hands back a "widget text".
class FakePeer : public TControlPeer {
public:
  FakePeer(std::vector<TControlChange>& log, TMemo* memo = nullptr) : FLog(log), FMemo(memo) {}
  void Changed(TControlChange what) override { FLog.push_back(what); }
  void Pull() override {
    ++Pulls;
    if (FMemo) FMemo->SetLinesFromPeer(WidgetText);
  }
  String WidgetText;
  int Pulls = 0;

private:
  std::vector<TControlChange>& FLog;
  TMemo* FMemo;
};

std::vector<String> Items(const TMemo& memo) {
  const TStringList& l = memo.Lines()->List();
  return {l.begin(), l.end()};
}

TEST(Memo, LinesAddAndReplaceTellThePeerWhatChanged) {
  TMemo memo(nullptr);
  std::vector<TControlChange> log;
  memo.SetPeer(std::make_unique<FakePeer>(log));

  EXPECT_EQ(memo.Lines()->Add("Memo1"), 0);
  EXPECT_EQ(memo.Lines()->Add("CONNECTED!"), 1);
  EXPECT_EQ(memo.Lines()->Text(), "Memo1\nCONNECTED!\n");
  memo.Lines()->SetText("a\nb\nc\n");
  EXPECT_EQ(memo.Lines()->Count(), 3);
  memo.Lines()->Clear();
  EXPECT_EQ(memo.Lines()->Count(), 0);

  const std::vector<TControlChange> expected{TControlChange::LinesAdded, TControlChange::LinesAdded,
                                             TControlChange::LinesReset, TControlChange::LinesReset};
  EXPECT_EQ(log, expected);
}

TEST(Memo, UserEditsAreReadBackOnceBeforeTheNextUse) {
  TMemo memo(nullptr);
  std::vector<TControlChange> log;
  auto owned = std::make_unique<FakePeer>(log, &memo);
  FakePeer* peer = owned.get();
  memo.SetPeer(std::move(owned));
  memo.Lines()->Add("Memo1");

  // Without an edit the model is not read back.
  EXPECT_EQ(memo.Lines()->Count(), 1);
  EXPECT_EQ(peer->Pulls, 0);

  peer->WidgetText = "Memo1 typed\nmore";
  memo.MarkEditedByUser();
  memo.Lines()->Add("log line");  // appends behind what the user typed
  EXPECT_EQ(peer->Pulls, 1);
  EXPECT_EQ(Items(memo), (std::vector<String>{"Memo1 typed", "more", "log line"}));
  EXPECT_EQ(peer->Pulls, 1);
}

TEST(Memo, WidgetTextToLines) {
  // The widget shows the lines joined by LF, with none after the last.
  // clang-format off
  const struct {
    const char* text;
    std::vector<String> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\n", {"one", ""}},
      {"\n", {"", ""}},
      {"a\r\nb", {"a\r", "b"}},  // bytes stay as they are
  };
  // clang-format on
  for (const auto& c : cases) {
    TMemo memo(nullptr);
    memo.SetLinesFromPeer(c.text);
    EXPECT_EQ(Items(memo), c.lines) << "text: " << c.text;
  }
}

TEST(Edit, OnChangeFiresForRealChangesOnly) {
  TEdit edit(nullptr);
  std::vector<TControlChange> log;
  edit.SetPeer(std::make_unique<FakePeer>(log));
  int changes = 0;
  edit.OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, &edit);
    ++changes;
  };

  edit.SetText("#mychannel");
  edit.SetText("#mychannel");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(log, std::vector<TControlChange>{TControlChange::Text});

  // What the user typed is already in the widget: no notification back.
  edit.SetTextFromPeer("#other");
  EXPECT_EQ(edit.Text(), "#other");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(log.size(), 1u);
}

TEST(Button, ClickFiresOnClickWithTheButtonAsSender) {
  TButton button(nullptr);
  button.Click();  // nothing assigned: nothing happens
  TObject* seen = nullptr;
  button.OnClick = [&](TObject* sender) { seen = sender; };
  button.Click();
  EXPECT_EQ(seen, &button);
}

TEST(Font, ControlsFollowTheFormFontUntilTheyHaveTheirOwn) {
  TForm form(nullptr);
  auto* plain = new TEdit(&form);
  auto* bold = new TLabel(&form);
  bold->Font().Style().SetfsBold(true);
  EXPECT_TRUE(plain->ParentFont());
  EXPECT_FALSE(bold->ParentFont());

  form.Font().SetHeight(-13);
  form.Font().SetName("DejaVu Sans");
  EXPECT_EQ(plain->EffectiveFont().Height(), -13);
  EXPECT_EQ(plain->Font().Name(), "DejaVu Sans");
  EXPECT_EQ(bold->EffectiveFont().Height(), -11);
  EXPECT_TRUE(bold->EffectiveFont().Style().fsBold());

  // Back to the form's font: the own font becomes the form's again.
  bold->SetParentFont(true);
  EXPECT_EQ(bold->Font().Height(), -13);
  EXPECT_FALSE(bold->Font().Style().fsBold());
}

// A form class of its own, as an application declares one.
class TTestForm : public TForm {
  CW_CLASSINFO()
public:
  using TForm::TForm;
  TMemo* Log = nullptr;
  TEdit* Target = nullptr;
  TButton* Go = nullptr;
  TLabel* Title = nullptr;
  int Clicks = 0;
  void GoClick(TObject*) { ++Clicks; }
  void Load(const String& json) { LoadDesign(json); }
};

const TClassInfo& TTestForm::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TTestForm>("TTestForm", &TForm::StaticClassInfo())
                                     .Field("Log", &TTestForm::Log)
                                     .Field("Target", &TTestForm::Target)
                                     .Field("Go", &TTestForm::Go)
                                     .Field("Title", &TTestForm::Title)
                                     .Method("GoClick", &TTestForm::GoClick)
                                     .Build();
  return info;
}

const char* const kDesign = R"({
  "name": "TestForm", "class": "TTestForm",
  "properties": {"Left": 10, "Top": 20, "ClientWidth": 300, "ClientHeight": 200, "Caption": "A @ test",
                 "Color": 16777215, "Font": {"Height": -12, "Name": "DejaVu Sans"}},
  "components": [
    {"name": "Log", "class": "TMemo",
     "properties": {"Left": 0, "Top": 0, "Width": 300, "Height": 100, "Align": "alTop", "TabOrder": 2,
                    "Lines": ["first", "second"], "WordWrap": true, "ScrollBars": "ssVertical"}},
    {"name": "Target", "class": "TEdit",
     "properties": {"Left": 5, "Top": 110, "Width": 120, "Height": 21, "TabOrder": 0, "Text": "#room"}},
    {"name": "Go", "class": "TButton",
     "properties": {"Left": 130, "Top": 110, "Width": 75, "Height": 25, "TabOrder": 1, "Caption": "Go"},
     "events": {"OnClick": "GoClick"}},
    {"name": "Title", "class": "TLabel",
     "properties": {"Left": 5, "Top": 140, "Width": 80, "Height": 13, "Caption": "Bold:",
                    "Font": {"Style": {"fsBold": true}}, "ParentFont": false}}
  ]})";

TEST(Design, AFormAndItsControlsLoadAndWriteBack) {
  TTestForm form(nullptr);
  form.Load(kDesign);
  ASSERT_NE(form.Log, nullptr);
  ASSERT_NE(form.Target, nullptr);
  ASSERT_NE(form.Go, nullptr);
  ASSERT_NE(form.Title, nullptr);

  EXPECT_EQ(form.Name(), "TestForm");
  EXPECT_EQ(form.Caption(), "A @ test");
  EXPECT_EQ(form.ClientWidth(), 300);
  EXPECT_EQ(form.Color(), clWhite);
  EXPECT_EQ(form.Log->Align(), alTop);
  EXPECT_EQ(form.Log->ScrollBars(), ssVertical);
  EXPECT_EQ(Items(*form.Log), (std::vector<String>{"first", "second"}));
  EXPECT_EQ(form.Target->Text(), "#room");
  EXPECT_EQ(form.Target->TabOrder(), 0);
  EXPECT_EQ(form.Go->Caption(), "Go");
  // The form's font was read after its controls were made: they follow it.
  EXPECT_EQ(form.Target->EffectiveFont().Height(), -12);
  EXPECT_EQ(form.Target->EffectiveFont().Name(), "DejaVu Sans");
  // The label's own font: the form's default font, in bold.
  EXPECT_FALSE(form.Title->ParentFont());
  EXPECT_TRUE(form.Title->EffectiveFont().Style().fsBold());
  EXPECT_EQ(form.Title->EffectiveFont().Height(), -11);

  form.Go->Click();
  EXPECT_EQ(form.Clicks, 1);

  // What is written reads back into the same form, unchanged.
  const String written = WriteDesign(form);
  TTestForm again(nullptr);
  again.Load(written);
  EXPECT_EQ(WriteDesign(again), written);
  again.Go->Click();
  EXPECT_EQ(again.Clicks, 1);
  EXPECT_TRUE(again.Title->EffectiveFont().Style().fsBold());
}

}  // namespace
}  // namespace cw
