// TApplication: running and stopping the loop, handling what is pending,
// waiting for one notification, and where escaping exceptions end up.
#include <classes/Application.h>
#include <sockets/WSocket.h>

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <uv.h>

namespace cw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-shot libuv timer on the application's loop that runs f.
class Timer {
public:
  Timer(uint64_t ms, std::function<void()> f) : FHandle(new Handle) {
    FHandle->f = std::move(f);
    uv_timer_init(Application->Loop(), &FHandle->timer);
    FHandle->timer.data = FHandle;
    uv_timer_start(
        &FHandle->timer,
        [](uv_timer_t* t) {
          auto* h = static_cast<Handle*>(t->data);
          Application->Protect(nullptr, [h] { h->f(); });
        },
        ms, 0);
  }
  ~Timer() {
    uv_close(reinterpret_cast<uv_handle_t*>(&FHandle->timer),
             [](uv_handle_t* t) { delete static_cast<Handle*>(t->data); });
  }

private:
  struct Handle {
    uv_timer_t timer;
    std::function<void()> f;
  };
  Handle* FHandle;
};

// Keeps the loop alive (a listening socket), so that Run() must be stopped.
class LiveLoop {
public:
  LiveLoop() {
    FSocket.SetAddr("127.0.0.1");
    FSocket.SetPort(std::to_string(cw::test::FreePort()));
    FSocket.Listen();
  }

private:
  TWSocket FSocket{nullptr};
};

class ApplicationTest : public ::testing::Test {
protected:
  void TearDown() override {
    Application->OnException = nullptr;
    Application->ProcessMessages();  // finish closing the test's handles
  }
};

TEST_F(ApplicationTest, RunReturnsAfterTerminate) {
  LiveLoop live;
  bool fired = false;
  Timer t(20, [&] {
    fired = true;
    Application->Terminate();
  });
  const auto start = Clock::now();
  Application->Run();
  EXPECT_TRUE(fired);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(Application->Terminated());  // cleared: the loop can run again

  // A Terminate() that comes before Run() is not lost.
  Application->Terminate();
  const auto again = Clock::now();
  Application->Run();
  EXPECT_LT(Clock::now() - again, 10s);
}

// Time spent outside the loop leaves its cached time behind, so a timer
// started then is due at the very start of the next turn. That turn must
// not go on to wait for I/O after running it: with a listening socket
// alive, only the far watchdog timer would end such a wait. The bounds lie
// far from both ends (a due timer at once, the watchdog at 20 s).
TEST_F(ApplicationTest, ATimerDueAtTheStartOfATurnEndsTheWait) {
  LiveLoop live;
  Timer watchdog(20000, [] {});
  std::this_thread::sleep_for(60ms);  // the loop's time is now 60 ms old
  bool fired = false;
  {
    Timer t(20, [&] {
      fired = true;
      Application->Terminate();
    });
    const auto start = Clock::now();
    Application->Run();
    EXPECT_TRUE(fired);
    EXPECT_LT(Clock::now() - start, 10s);
  }

  std::this_thread::sleep_for(60ms);
  fired = false;
  Timer t(20, [&] { fired = true; });
  const auto start = Clock::now();
  Application->HandleMessage();
  EXPECT_TRUE(fired);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(ApplicationTest, RunReturnsWhenNothingCanNotifyAnyMore) {
  bool fired = false;
  Timer* t = new Timer(5, [&] { fired = true; });
  Timer closer(10, [&] {
    delete t;  // the last handles close: nothing is left alive
  });
  Application->Run();
  EXPECT_TRUE(fired);
}

// The timer is a second away, so a pass that does not wait is far from it
// even on a loaded machine; the loop's time is brought up to date first, so
// that the timer is due a second after start (less the clock's grain).
TEST_F(ApplicationTest, ProcessMessagesDoesNotWaitAndHandleMessageDoes) {
  LiveLoop live;
  int fired = 0;
  const auto start = Clock::now();
  uv_update_time(Application->Loop());
  Timer t(1000, [&] { ++fired; });
  Application->ProcessMessages();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(fired, 0);
  while (fired == 0 && Clock::now() - start < 20s) Application->HandleMessage();
  EXPECT_EQ(fired, 1);
  EXPECT_GE(Clock::now() - start, 900ms);
}

TEST_F(ApplicationTest, WakeHookFollowsEveryLoopStep) {
  int wakes = 0;
  Application->WakeHook = [&] { ++wakes; };
  Application->ProcessMessages();
  Timer t(1, [] {});
  Application->HandleMessage();
  Application->WakeHook = nullptr;
  EXPECT_EQ(wakes, 2);
}

TEST_F(ApplicationTest, ExceptionsFromNotificationsReachOnException) {
  TComponent sender(nullptr);
  std::vector<std::pair<TObject*, std::string>> seen;
  Application->OnException = [&](TObject* s, const std::exception& e) { seen.emplace_back(s, e.what()); };
  Application->Protect(&sender, [] { throw ESocketError("Asynchronous socket error 111"); });
  Application->Protect(&sender, [] { throw std::runtime_error("plain"); });
  Application->Protect(nullptr, [] { throw 42; });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(static_cast<TObject*>(&sender), std::string("Asynchronous socket error 111")));
  EXPECT_EQ(seen[1].second, "plain");
  EXPECT_EQ(seen[2].second, "Unknown exception");

  // Through the loop: a throwing timer callback does not end the loop.
  seen.clear();
  bool after = false;
  Timer bad(1, [] { throw EConvertError("'abc' is not a valid integer value"); });
  Timer good(5, [&] { after = true; });
  ASSERT_TRUE(cw::test::RunUntil([&] { return after; }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, "'abc' is not a valid integer value");
}

TEST_F(ApplicationTest, WithoutOnExceptionTheErrorIsShownOnStandardError) {
  ::testing::internal::CaptureStderr();
  Application->Protect(nullptr, [] { throw ESocketError("No address specified"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "No address specified\n");

  std::string shown;
  Application->ShowHook = [&](const String& m) { shown = m; };
  Application->ShowException(EConvertError("'x' is not a valid integer value"));
  Application->ShowHook = nullptr;
  EXPECT_EQ(shown, "'x' is not a valid integer value");
}

TEST_F(ApplicationTest, AFailingErrorHandlerDoesNotEscape) {
  Application->OnException = [](TObject*, const std::exception&) { throw std::runtime_error("handler broke"); };
  ::testing::internal::CaptureStderr();
  Application->Protect(nullptr, [] { throw ESocketError("first"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "handler broke\n");
  Application->HandleException(nullptr);  // outside a catch block: nothing happens
}

}  // namespace
}  // namespace cw
