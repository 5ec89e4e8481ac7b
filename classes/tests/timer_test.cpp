// TTimer on the application's loop: fires at its interval and not before,
// stops when disabled, with its owner, or when it deletes itself in its
// handler, leaves the loop idle when stopped, and is stored in designs.
#include <classes/Application.h>
#include <classes/Design.h>
#include <classes/Timer.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace cw::test {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps the measured time right even if the system time is set while a test runs.
double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(Timer, FiresEveryIntervalAndNeverEarly) {
  TTimer timer(nullptr);
  EXPECT_EQ(timer.Interval(), 1000);
  EXPECT_TRUE(timer.Enabled());
  int fired = 0;
  TObject* sender = nullptr;
  timer.OnTimer = [&](TObject* s) {
    ++fired;
    sender = s;
  };
  timer.SetInterval(50);
  const auto start = Clock::now();
  ASSERT_TRUE(RunUntil([&] { return fired >= 4; }, 5000ms)) << fired;
  // Four intervals of 50 ms have passed at least; never more calls than
  // intervals passed.
  const double took = SecondsSince(start);
  // Four intervals of 0.05 s make 0.2 s; the factor 0.95 allows for timer rounding, so 0.19 s
  // still passes.
  EXPECT_GE(took, 0.2 * 0.95);
  // The cast drops the fraction: after 0.23 s the quotient 4.6 becomes 4, and the added 1 permits
  // five calls at most.
  EXPECT_LE(fired, static_cast<int>(took / 0.05) + 1);
  EXPECT_EQ(sender, &timer);
}

TEST(Timer, StopsWhenDisabledOrAtIntervalZeroAndTheLoopIdles) {
  const struct {
    const char* name;
    bool enabled;
    int32_t interval;
  } cases[] = {{"disabled", false, 20}, {"interval 0", true, 0}};
  for (const auto& c : cases) {
    TTimer timer(nullptr);
    int fired = 0;
    timer.OnTimer = [&](TObject*) { ++fired; };
    // A new timer is already enabled at 1000 ms, so both values are set before the loop runs. The
    // 200 ms that follow would hold ten intervals of 20 ms.
    timer.SetInterval(c.interval);
    timer.SetEnabled(c.enabled);
    RunFor(200ms);
    EXPECT_EQ(fired, 0) << c.name;
    // Nothing of the timer keeps the loop alive: Run returns at once.
    const auto start = Clock::now();
    Application->Run();
    EXPECT_LT(SecondsSince(start), 1.0) << c.name;
  }
  TTimer timer(nullptr);
  EXPECT_THROW(timer.SetInterval(-1), EArgumentError);
  // The rejected value must leave the interval as it was, here the default.
  EXPECT_EQ(timer.Interval(), 1000);
}

TEST(Timer, EnablingAgainOrANewIntervalStartsTheCountAfresh) {
  TTimer timer(nullptr);
  int fired = 0;
  timer.OnTimer = [&](TObject*) { ++fired; };
  timer.SetInterval(1000);
  // Restarted every 100 ms, a 1000 ms timer never comes due.
  for (int i = 0; i < 6; ++i) {
    RunFor(100ms);
    timer.SetEnabled(false);
    timer.SetEnabled(true);
  }
  EXPECT_EQ(fired, 0);
  ASSERT_TRUE(RunUntil([&] { return fired == 1; }, 3000ms));
}

TEST(Timer, StopsWithItsOwnerAndWhenItDeletesItself) {
  int fired = 0;
  auto* owner = new TComponent(nullptr);
  auto* timer = new TTimer(owner);
  timer->SetInterval(10);
  timer->OnTimer = [&](TObject*) { ++fired; };
  ASSERT_TRUE(RunUntil([&] { return fired > 0; }));
  delete owner;
  // The timer is gone with its owner, so its pointer must not be used any more. The counter lives
  // in the test and can still be compared.
  const int seen = fired;
  RunFor(100ms);
  EXPECT_EQ(fired, seen);

  auto* self = new TTimer(nullptr);
  self->SetInterval(10);
  int calls = 0;
  // Deleting the sender also destroys the function object that is running, so nothing captured may
  // be touched after the delete; that is why the count goes first.
  self->OnTimer = [&](TObject* s) {
    ++calls;
    delete s;
  };
  ASSERT_TRUE(RunUntil([&] { return calls > 0; }));
  RunFor(100ms);
  EXPECT_EQ(calls, 1);
}

TEST(Timer, AHandlerThatRunsTheLoopIsNotEnteredAgainAndErrorsGoToTheApplication) {
  TTimer timer(nullptr);
  timer.SetInterval(5);
  int depth = 0, deepest = 0, calls = 0;
  std::vector<std::string> errors;
  Application->OnException = [&](TObject*, const std::exception& e) { errors.push_back(e.what()); };
  timer.OnTimer = [&](TObject*) {
    ++calls;
    ++depth;
    deepest = std::max(deepest, depth);
    // The first call runs the loop for 50 ms, ten intervals long. If the timer entered its handler
    // again in that time, depth would reach 2 and deepest would keep it.
    if (calls == 1) RunFor(50ms);
    --depth;
    // Thrown after depth is lowered, so the error does not upset the count for the third call.
    if (calls == 2) throw EConvertError("from the handler");
  };
  ASSERT_TRUE(RunUntil([&] { return calls >= 3; }));
  // The handler refers to the local error list, so it is taken off before that list goes out of
  // scope.
  Application->OnException = nullptr;
  EXPECT_EQ(deepest, 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "from the handler");
}

// The smallest form a design can fill: one field for the reader to set and one handler for it to
// bind by name.
class TTimerForm : public TComponent {
  CW_CLASSINFO()
public:
  using TComponent::TComponent;
  TTimer* Timer1 = nullptr;
  int Ticks = 0;
  void Timer1Timer(TObject*) { ++Ticks; }
};

const TClassInfo& TTimerForm::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TTimerForm>("TTimerForm", &TComponent::StaticClassInfo())
                                     .Field("Timer1", &TTimerForm::Timer1)
                                     .Method("Timer1Timer", &TTimerForm::Timer1Timer)
                                     .Build();
  return info;
}
// The comma expression registers the class while the program's statics are set up and yields a
// value to initialize with, so the class is known before a test reads a design.
const bool formRegistered = (RegisterClass(TTimerForm::StaticClassInfo()), true);

TEST(Timer, ADesignStoresAndRestoresItsValuesAndHandler) {
  TTimerForm form(nullptr);
  form.SetName("Form1");
  auto* t = new TTimer(&form);
  t->SetName("Timer1");
  const auto fresh = nlohmann::json::parse(WriteDesign(form))["components"][0];
  EXPECT_EQ(fresh["class"], "TTimer");
  // Values that equal the defaults are written too. The comparison is between parsed objects, so
  // the order of the keys does not matter.
  EXPECT_EQ(fresh["properties"], nlohmann::json::parse(R"({"Enabled": true, "Interval": 1000, "Tag": 0})"));

  TTimerForm read(nullptr);
  ReadDesign(read, R"({"name": "Form1", "class": "TTimerForm", "components": [
    {"name": "Timer1", "class": "TTimer", "properties": {"Enabled": false, "Interval": 20},
     "events": {"OnTimer": "Timer1Timer"}}]})");
  ASSERT_NE(read.Timer1, nullptr);
  EXPECT_FALSE(read.Timer1->Enabled());
  EXPECT_EQ(read.Timer1->Interval(), 20);
  // Five intervals of 20 ms pass; the stored Enabled value must hold the timer back although its
  // handler is bound.
  RunFor(100ms);
  EXPECT_EQ(read.Ticks, 0);
  read.Timer1->SetEnabled(true);
  EXPECT_TRUE(RunUntil([&] { return read.Ticks >= 2; }));
  EXPECT_NE(WriteDesign(read).find("\"OnTimer\": \"Timer1Timer\""), std::string::npos) << WriteDesign(read);
}

}  // namespace
}  // namespace cw::test
