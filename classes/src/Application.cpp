#include <classes/Application.h>

#include <cstdio>
#include <uv.h>

namespace cw {

namespace {

// Passed to OnException for a thrown value that is not a std::exception.
class EUnknown : public Exception {
public:
  EUnknown() : Exception("Unknown exception") {}
};

}  // namespace

TApplication::TApplication(TComponent* AOwner)
    : TComponent(AOwner), FLoop(new uv_loop_t), FTurnGuard(new uv_prepare_t) {
  uv_loop_init(FLoop);
  uv_prepare_init(FLoop, FTurnGuard);
  FTurnGuard->data = this;
  // The guard only watches turns; it must not keep the loop alive.
  uv_unref(reinterpret_cast<uv_handle_t*>(FTurnGuard));
}

TApplication::~TApplication() {
  // Components that outlive the application (statics destroyed after it)
  // see a null Application and no longer touch the loop.
  if (Application == this) Application = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(FTurnGuard),
           [](uv_handle_t* h) { delete reinterpret_cast<uv_prepare_t*>(h); });
  // Let handles that are already closing finish, then release the loop. A
  // loop that still carries live handles is left to the process's end
  // rather than freed under them.
  for (int i = 0; i < 4 && uv_loop_close(FLoop) != 0; ++i) uv_run(FLoop, UV_RUN_NOWAIT);
  if (uv_loop_close(FLoop) == 0) delete FLoop;
}

// A turn in UV_RUN_ONCE mode runs the timers that are due at its start
// and then still waits in poll for I/O or the next timer (libuv before
// 1.45). A timer that was started with the loop's cached time (stale after
// any time spent outside the loop) is due at once, so its callback ran and
// the turn then slept on: a Terminate() from it went unseen, and with a
// listening socket alive the wait never ended. So: when something is due
// already, the turn does not wait at all; otherwise the guard, which runs
// after the timers and before the poll, stops the turn once the loop's
// time has reached the first timer, i.e. once a timer has been handled.
int TApplication::WaitingTurn() {
  uv_update_time(FLoop);
  const int wait = uv_backend_timeout(FLoop);
  if (wait == 0) return uv_run(FLoop, UV_RUN_NOWAIT);  // due now, or nothing alive
  // A turn run from inside another one's callback must leave the outer
  // turn's guard as it found it.
  const bool outerGuarded = uv_is_active(reinterpret_cast<uv_handle_t*>(FTurnGuard));
  const uint64_t outerDueAt = FTurnDueAt;
  const auto check = [](uv_prepare_t* guard) {
    const auto* app = static_cast<const TApplication*>(guard->data);
    if (uv_now(guard->loop) >= app->FTurnDueAt) uv_stop(guard->loop);
  };
  if (wait > 0) {
    FTurnDueAt = uv_now(FLoop) + static_cast<uint64_t>(wait);
    uv_prepare_start(FTurnGuard, check);
  } else {
    uv_prepare_stop(FTurnGuard);  // no timer: only I/O can end the wait
  }
  const int alive = uv_run(FLoop, UV_RUN_ONCE);
  FTurnDueAt = outerDueAt;
  if (outerGuarded)
    uv_prepare_start(FTurnGuard, check);
  else
    uv_prepare_stop(FTurnGuard);
  return alive;
}

void TApplication::Run() {
  while (!FTerminated) {
    if (WaitingTurn() == 0 && !FTerminated) {
      // Nothing is alive: nothing can ever notify again.
      break;
    }
  }
  FTerminated = false;
}

void TApplication::ProcessMessages() {
  uv_run(FLoop, UV_RUN_NOWAIT);
  if (WakeHook) WakeHook();
}

void TApplication::HandleMessage() {
  WaitingTurn();
  if (WakeHook) WakeHook();
}

void TApplication::HandleException(TObject* Sender) noexcept {
  if (!std::current_exception()) return;  // not inside a catch block
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      if (OnException)
        OnException(Sender, e);
      else
        ShowException(e);
    } catch (...) {
      const EUnknown unknown;
      if (OnException)
        OnException(Sender, unknown);
      else
        ShowException(unknown);
    }
  } catch (const std::exception& e) {
    // The error handler itself failed: the last resort is standard error.
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown exception\n");
  }
}

void TApplication::ShowException(const std::exception& E) {
  const Exception* ours = dynamic_cast<const Exception*>(&E);
  const String message = ours ? ours->Message() : String(E.what());
  if (ShowHook) {
    ShowHook(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }
}

namespace {
TApplication* CreateApplication() {
  static TApplication app(nullptr);
  return &app;
}
}  // namespace

TApplication* Application = CreateApplication();

}  // namespace cw
