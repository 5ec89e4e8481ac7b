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

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner), FLoop(new uv_loop_t) { uv_loop_init(FLoop); }

TApplication::~TApplication() {
  // Components that outlive the application (statics destroyed after it)
  // see a null Application and no longer touch the loop.
  if (Application == this) Application = nullptr;
  // Let handles that are already closing finish, then release the loop. A
  // loop that still carries live handles is left to the process's end
  // rather than freed under them.
  for (int i = 0; i < 4 && uv_loop_close(FLoop) != 0; ++i) uv_run(FLoop, UV_RUN_NOWAIT);
  if (uv_loop_close(FLoop) == 0) delete FLoop;
}

// A turn in UV_RUN_ONCE mode runs the timers that are due at its start and
// then still waits in poll for I/O or the next timer (libuv before 1.45). A
// timer started with the loop's cached time (stale after any time spent
// outside the loop) is due at once: its callback ran, and the turn then
// slept on. So the loop's time is brought up to date first, and a turn with
// something due already does not wait at all.
int TApplication::WaitingTurn() {
  uv_update_time(FLoop);
  return uv_run(FLoop, uv_backend_timeout(FLoop) == 0 ? UV_RUN_NOWAIT : UV_RUN_ONCE);
}

void TApplication::Terminate() noexcept {
  FTerminated = true;
  // Ends the turn that is running, so it does not go on to wait. Only
  // inside Run(): a stop request left behind would swallow the next turn.
  if (FRunning) uv_stop(FLoop);
}

void TApplication::Run() {
  FRunning = true;
  while (!FTerminated) {
    if (WaitingTurn() == 0 && !FTerminated) {
      // Nothing is alive: nothing can ever notify again.
      break;
    }
  }
  FRunning = false;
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
