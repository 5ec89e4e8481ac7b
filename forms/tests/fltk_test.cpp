// The FLTK realisation in a real X server (Xvfb): widgets where the model
// says, texts in step both ways, the libuv loop carried by FLTK's loop,
// errors shown in a message box after the notification, and cheap appends.
#include <gtest/gtest.h>

#include "xtest.h"

#include <forms/FltkForms.h>
#include <forms/Forms.h>
#include <forms/StdCtrls.h>

#include <classes/Application.h>
#include <classes/Timer.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/Fl_Window.H>
#include <sys/resource.h>
#include <uv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace cw {
namespace {

using namespace std::chrono_literals;

// One X server for the whole program; FLTK keeps one display connection.
class XEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    if (!test::HaveXTools(&Missing)) return;
    Server = std::make_unique<test::Xvfb>();
    if (!Server->Started()) Missing = Server->Problem();
  }
  void TearDown() override {
    CloseDisplay();
    Server.reset();
  }
  std::unique_ptr<test::Xvfb> Server;
  std::string Missing;
};

XEnvironment* gX = static_cast<XEnvironment*>(::testing::AddGlobalTestEnvironment(new XEnvironment));

#define REQUIRE_X()                                                               \
  do {                                                                            \
    if (!gX->Missing.empty()) GTEST_SKIP() << "no X test tools: " << gX->Missing; \
  } while (0)

// Handles events until pred holds; the bound is the shared generous one.
bool Events(const std::function<bool()>& pred,
            double seconds = std::chrono::duration<double>(test::kWaitBound).count()) {
  return HandleEventsUntil(pred, seconds);
}
void Settle(double seconds = 0.2) {
  HandleEventsUntil([] { return false; }, seconds);
}

// A small form: a top-aligned memo, an edit, a button, a bold label.
struct Fixture {
  Fixture() {
    form = std::make_unique<TForm>(nullptr);
    form->SetLeft(20);
    form->SetTop(30);
    form->SetClientWidth(320);
    form->SetClientHeight(200);
    form->SetCaption("forms test");
    memo = new TMemo(form.get());
    memo->SetBounds(0, 0, 320, 100);
    memo->SetAlign(alTop);
    memo->SetTabOrder(2);
    memo->Lines()->Add("Memo1");
    edit = new TEdit(form.get());
    edit->SetBounds(10, 110, 150, 21);
    edit->SetTabOrder(0);
    edit->SetText("Messages here");
    button = new TButton(form.get());
    button->SetBounds(170, 110, 90, 25);
    button->SetTabOrder(1);
    button->SetCaption("Mail @ home");
    label = new TLabel(form.get());
    label->SetBounds(10, 150, 100, 13);
    label->SetCaption("Channel:");
    label->Font().Style().SetfsBold(true);
  }
  void Show() {
    RealizeForm(*form);
    form->Show();
    ASSERT_TRUE(Events([&] { return FormWindowId(*form) != 0 && FormWidget(*form)->visible(); }));
    Settle();
  }
  Fl_Input* Input() const { return static_cast<Fl_Input*>(ControlWidget(*edit)); }
  Fl_Text_Editor* Editor() const { return static_cast<Fl_Text_Editor*>(ControlWidget(*memo)); }
  String MemoWidgetText() const {
    char* t = Editor()->buffer()->text();
    String s(t);
    std::free(t);
    return s;
  }
  unsigned long Win() const { return FormWindowId(*form); }

  std::unique_ptr<TForm> form;
  TMemo* memo;
  TEdit* edit;
  TButton* button;
  TLabel* label;
};

void ExpectWidgetAt(const Fl_Widget* w, int x, int y, int width, int height) {
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->x(), x);
  EXPECT_EQ(w->y(), y);
  EXPECT_EQ(w->w(), width);
  EXPECT_EQ(w->h(), height);
}

TEST(FltkForms, WidgetsShowTheStoredLayoutAndFollowTheModel) {
  REQUIRE_X();
  Fixture f;
  f.Show();
  Fl_Window* win = FormWidget(*f.form);
  EXPECT_EQ(win->w(), 320);
  EXPECT_EQ(win->h(), 200);
  EXPECT_STREQ(win->label(), "forms test");
  ExpectWidgetAt(f.Editor(), 0, 0, 320, 100);
  ExpectWidgetAt(f.Input(), 10, 110, 150, 21);
  ExpectWidgetAt(ControlWidget(*f.button), 170, 110, 90, 25);
  ExpectWidgetAt(ControlWidget(*f.label), 10, 150, 100, 13);

  // "@" would start a symbol in an FLTK label.
  EXPECT_STREQ(ControlWidget(*f.button)->label(), "Mail @@ home");
  EXPECT_EQ(ControlWidget(*f.label)->labelfont(), FL_HELVETICA_BOLD);
  EXPECT_EQ(f.Input()->textfont(), FL_HELVETICA);

  // Focus moves in tab order: the window's children are in that order.
  const int editAt = win->find(f.Input());
  const int buttonAt = win->find(ControlWidget(*f.button));
  const int memoAt = win->find(f.Editor());
  EXPECT_LT(editAt, buttonAt);
  EXPECT_LT(buttonAt, memoAt);
  f.edit->SetTabOrder(5);
  EXPECT_GT(win->find(f.Input()), win->find(f.Editor()));

  // Model changes reach the widgets; the aligned memo spans a wider form.
  f.edit->SetText("typed by code");
  EXPECT_STREQ(f.Input()->value(), "typed by code");
  f.button->SetBounds(180, 120, 80, 25);
  ExpectWidgetAt(ControlWidget(*f.button), 180, 120, 80, 25);
  f.form->SetClientWidth(400);
  Events([&] { return win->w() == 400 && f.Editor()->w() == 400; });
  EXPECT_EQ(win->w(), 400);
  ExpectWidgetAt(f.Editor(), 0, 0, 400, 100);
  EXPECT_EQ(f.memo->Width(), 400);
  ExpectWidgetAt(f.Input(), 10, 110, 150, 21);

  // Keep a picture of the realised form next to the test program.
  EXPECT_TRUE(test::Screenshot(f.Win(), "forms_fltk_test.png"));
}

TEST(FltkForms, WhatTheUserTypesReachesTheModels) {
  REQUIRE_X();
  Fixture f;
  int changes = 0;
  f.edit->OnChange = [&](TObject*) { ++changes; };
  f.Show();

  ASSERT_TRUE(test::ClickAt(f.Win(), 150, 120));  // right part of the edit
  ASSERT_TRUE(test::PressKey("End"));
  ASSERT_TRUE(test::TypeText("!?"));
  EXPECT_TRUE(Events([&] { return f.edit->Text() == "Messages here!?"; }));
  EXPECT_EQ(changes, 2);

  // Lines added by code are in the widget after one pass of the loop.
  // The CR that ends an IRC value is kept (and drawn invisibly).
  f.memo->Lines()->Add("CONNECTED!\r");
  f.memo->Lines()->Add("Raw> :srv 001 me :hi");
  Settle(0.1);
  EXPECT_EQ(f.MemoWidgetText(), "Memo1\nCONNECTED!\r\nRaw> :srv 001 me :hi");

  // Typing into the memo: the model reads it back when next used, and a
  // later log line goes behind what was typed.
  ASSERT_TRUE(test::ClickAt(f.Win(), 300, 90));
  ASSERT_TRUE(test::PressKey("ctrl+End"));
  ASSERT_TRUE(test::TypeText("xyz"));
  ASSERT_TRUE(Events([&] { return f.MemoWidgetText().ends_with("hixyz"); }));
  ASSERT_TRUE(test::PressKey("BackSpace"));
  EXPECT_TRUE(Events([&] { return f.MemoWidgetText().ends_with("hixy"); }));
  Settle(0.1);
  f.memo->Lines()->Add("after");
  EXPECT_EQ(f.memo->Lines()->Count(), 4);
  EXPECT_EQ((*f.memo->Lines())[1], "CONNECTED!\r");
  EXPECT_EQ((*f.memo->Lines())[2], "Raw> :srv 001 me :hixy");
  EXPECT_EQ((*f.memo->Lines())[3], "after");
  Settle(0.1);
  EXPECT_EQ(f.MemoWidgetText(), "Memo1\nCONNECTED!\r\nRaw> :srv 001 me :hixy\nafter");

  // A read-only memo refuses typing but still takes log lines.
  f.memo->SetReadOnly(true);
  ASSERT_TRUE(test::ClickAt(f.Win(), 300, 90));
  ASSERT_TRUE(test::TypeText("zz"));
  Settle();
  EXPECT_EQ(f.MemoWidgetText().find("zz"), String::npos);
  EXPECT_EQ(f.memo->Lines()->Count(), 4);
}

TEST(FltkForms, EscapeDoesNotCloseTheWindow) {
  REQUIRE_X();
  Fixture f;
  f.Show();
  ASSERT_TRUE(test::ClickAt(f.Win(), 150, 120));
  ASSERT_TRUE(test::PressKey("Escape"));
  Settle(0.3);
  EXPECT_TRUE(FormWidget(*f.form)->shown());
  EXPECT_TRUE(f.form->Visible());
  f.form->Close();
  EXPECT_FALSE(FormWidget(*f.form)->shown());
}

// CPU time this process has used, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(FltkForms, FltkCarriesTheLibuvLoopWithoutSpinning) {
  REQUIRE_X();
  InstallFltkLoop();
  Fixture f;
  f.Show();

  // A timer started from a click (GUI code) fires: the click schedules a
  // loop step, since FLTK watches only the loop's descriptor otherwise.
  uv_timer_t timer;
  uv_timer_init(Application->Loop(), &timer);
  bool fired = false;
  timer.data = &fired;
  f.button->OnClick = [&](TObject*) {
    uv_timer_start(
        &timer, [](uv_timer_t* t) { *static_cast<bool*>(t->data) = true; }, 20, 0);
  };
  ControlWidget(*f.button)->do_callback();
  EXPECT_TRUE(Events([&] { return fired; }));

  // Idle with a live handle (a listening socket) and without: no spinning.
  uv_tcp_t listener;
  uv_tcp_init(Application->Loop(), &listener);
  sockaddr_in addr{};
  uv_ip4_addr("127.0.0.1", 0, &addr);
  ASSERT_EQ(uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&addr), 0), 0);
  ASSERT_EQ(uv_listen(reinterpret_cast<uv_stream_t*>(&listener), 1, [](uv_stream_t*, int) {}), 0);
  double before = CpuSeconds();
  Settle(0.5);
  EXPECT_LT(CpuSeconds() - before, 0.15) << "an idle window with a listening socket spins";

  uv_close(reinterpret_cast<uv_handle_t*>(&listener), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
  Application->ProcessMessages();  // the handles live on this stack: finish closing now
  before = CpuSeconds();
  Settle(0.5);
  EXPECT_LT(CpuSeconds() - before, 0.15) << "an idle window with an empty loop spins";
  UninstallFltkLoop();
}

// TTimer under FLTK's loop: enabled from FLTK code that is no widget
// callback (so nothing else wakes the loop), it fires at its interval;
// between ticks and once deleted the window does not spin.
TEST(FltkForms, TimerFiresUnderFltkAndIdlesBetweenTicks) {
  REQUIRE_X();
  InstallFltkLoop();
  Fixture f;
  f.Show();
  auto timer = std::make_unique<TTimer>(nullptr);
  timer->SetEnabled(false);
  timer->SetInterval(50);
  int fired = 0;
  timer->OnTimer = [&](TObject*) { ++fired; };
  Fl::add_timeout(
      0.0, [](void* t) { static_cast<TTimer*>(t)->SetEnabled(true); }, timer.get());
  EXPECT_TRUE(Events([&] { return fired >= 3; }, 5));

  timer->SetInterval(400);
  double before = CpuSeconds();
  Settle(1.0);
  EXPECT_LT(CpuSeconds() - before, 0.15) << "a window with a slow timer spins";
  const int seen = fired;
  timer.reset();
  Settle(0.6);
  EXPECT_EQ(fired, seen);
  UninstallFltkLoop();
}

// Polls for FLTK's modal message box; notes its text and closes it.
struct AlertWatcher {
  String Text;
  bool InsideLibuv = false;
  bool SeenInsideLibuv = false;
  static void Poll(void* p) {
    auto* self = static_cast<AlertWatcher*>(p);
    if (Fl_Window* modal = Fl::modal()) {
      self->SeenInsideLibuv = self->InsideLibuv;
      for (int i = 0; i < modal->children(); ++i) {
        const char* l = modal->child(i)->label();
        if (l && String(l).find("valid") != String::npos) self->Text = l;
      }
      modal->hide();
      return;
    }
    Fl::repeat_timeout(0.02, Poll, p);
  }
};

TEST(FltkForms, ErrorsAreShownInAMessageBoxAndTheProgramGoesOn) {
  REQUIRE_X();
  InstallFltkLoop();
  Fixture f;
  f.Show();

  // From a click.
  f.button->OnClick = [](TObject*) { throw EConvertError("'abc' is not a valid integer value"); };
  AlertWatcher w;
  Fl::add_timeout(0.02, AlertWatcher::Poll, &w);
  ControlWidget(*f.button)->do_callback();
  EXPECT_TRUE(Events([&] { return !w.Text.empty(); }));
  EXPECT_EQ(w.Text, "'abc' is not a valid integer value");

  // From inside a libuv callback: the box opens only after it returned.
  struct Ctx {
    AlertWatcher* w;
  } ctx{&w};
  uv_timer_t timer;
  uv_timer_init(Application->Loop(), &timer);
  timer.data = &ctx;
  w = AlertWatcher{};
  uv_timer_start(
      &timer,
      [](uv_timer_t* t) {
        auto* c = static_cast<Ctx*>(t->data);
        c->w->InsideLibuv = true;
        Application->Protect(Application, [] { throw ESocketError("'x' is not a valid port"); });
        c->w->InsideLibuv = false;
      },
      10, 0);
  WakeLoop();
  Fl::add_timeout(0.02, AlertWatcher::Poll, &w);
  EXPECT_TRUE(Events([&] { return !w.Text.empty(); }));
  EXPECT_EQ(w.Text, "'x' is not a valid port");
  EXPECT_FALSE(w.SeenInsideLibuv);

  // The program goes on: the loop still runs.
  bool fired = false;
  timer.data = &fired;
  uv_timer_start(
      &timer, [](uv_timer_t* t) { *static_cast<bool*>(t->data) = true; }, 10, 0);
  WakeLoop();
  EXPECT_TRUE(Events([&] { return fired; }));
  uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
  Application->ProcessMessages();
  UninstallFltkLoop();
}

TEST(FltkForms, AppendingToALongMemoKeepsEveryLine) {
  REQUIRE_X();
  Fixture f;
  f.Show();
  const String line = "Raw> :irc.example.net 372 Tattle1 :- a line of the message of the day, long enough to wrap";
  const auto fill = [&](int count) {
    while (f.memo->Lines()->Count() < count) f.memo->Lines()->Add(line);
    Fl::check();
  };
  // Milliseconds per line when each line is shown (and scrolled to) by a
  // pass of the loop of its own; the best of a few batches, against noise.
  const auto perLine = [&] {
    double best = 1e9;
    for (int batch = 0; batch < 5; ++batch) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < 20; ++i) {
        f.memo->Lines()->Add(line);
        Fl::check();
      }
      best =
          std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 20);
    }
    return best;
  };

  fill(1000);
  const double small = perLine();
  const auto t0 = std::chrono::steady_clock::now();
  fill(20000);
  const double fillMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double large = perLine();
  std::printf("memo: %.3f ms per appended line at 1000 lines, %.3f ms at 20000 (filling to 20000: %.0f ms)\n", small,
              large, fillMs);
  // The figures are printed, not asserted: timings on a shared machine are
  // noise. What must hold is that every line arrived in the buffer.

  const int count = f.memo->Lines()->Count();
  EXPECT_EQ(count, 20100);
  EXPECT_EQ(f.Editor()->buffer()->length(), static_cast<int>(5 + (count - 1) * (line.size() + 1)));
}

}  // namespace
}  // namespace cw
