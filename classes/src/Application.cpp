#include <classes/Application.h>

#include <cstdio>
#include <uv.h>

namespace cw {

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner), FLoop(new uv_loop_t) {
  uv_loop_init(FLoop);
}

TApplication::~TApplication() {
  // Let handles that are closing finish, then release the loop.
  uv_run(FLoop, UV_RUN_NOWAIT);
  if (uv_loop_close(FLoop) == 0) delete FLoop;
  // A loop with live handles is left to the process's end rather than freed
  // under them.
}

void TApplication::Run() {
  FTerminated = false;
  while (!FTerminated) {
    if (uv_run(FLoop, UV_RUN_ONCE) == 0 && !FTerminated) {
      // Nothing is alive: nothing can ever notify again.
      break;
    }
  }
}

void TApplication::ProcessMessages() { uv_run(FLoop, UV_RUN_NOWAIT); }

void TApplication::HandleMessage() { uv_run(FLoop, UV_RUN_ONCE); }

void TApplication::HandleException(TObject* Sender) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      if (OnException)
        OnException(Sender, e);
      else
        ShowException(e);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unknown exception\n");
  }
}

void TApplication::ShowException(const std::exception& E) {
  const Exception* ours = dynamic_cast<const Exception*>(&E);
  const String message = ours ? ours->Message() : String(E.what());
  if (ShowHook)
    ShowHook(message);
  else
    std::fprintf(stderr, "%s\n", message.c_str());
}

namespace {
TApplication* CreateApplication() {
  static TApplication app(nullptr);
  return &app;
}
}  // namespace

TApplication* Application = CreateApplication();

}  // namespace cw
