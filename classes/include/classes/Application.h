// The application object: owns the libuv loop that carries every socket
// notification, and is where an exception escaping a notification lands.
#pragma once

#include <classes/Classes.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

struct uv_loop_s;

namespace cw {

class TApplication;
// The one application object, created on first use of the runtime.
extern TApplication* Application;

using TExceptionEvent = std::function<void(TObject* Sender, const std::exception& E)>;

class TApplication : public TComponent {
public:
  explicit TApplication(TComponent* AOwner);
  ~TApplication() override;

  uv_loop_s* Loop() const noexcept { return FLoop; }

  // Runs the loop until Terminate(), or until nothing is left that could
  // ever notify. A Terminate() that came before Run() makes it return at
  // once; the flag is cleared when Run() returns, so the loop can run again.
  void Run();
  void Terminate() noexcept;
  bool Terminated() const noexcept { return FTerminated; }
  // Handles whatever is pending, without waiting.
  void ProcessMessages();
  // Waits until at least one notification has been handled (or nothing is
  // left that could produce one), then returns.
  void HandleMessage();

  // Called inside a catch block at a notification boundary: passes the
  // current exception to OnException when assigned, else to ShowException.
  // Never throws; outside a catch block it does nothing. An exception that
  // is not a std::exception is reported as "Unknown exception".
  void HandleException(TObject* Sender) noexcept;
  // Shows an error: standard error when headless; a GUI installs ShowHook.
  void ShowException(const std::exception& E);

  TExceptionEvent OnException;
  // Set by a GUI layer to show errors in a message box instead.
  std::function<void(const String& message)> ShowHook;
  // Called after every loop step that GUI code starts (lets a GUI toolkit
  // re-arm its watch of the loop); set by the GUI layer.
  std::function<void()> WakeHook;

  // Runs f, handing any exception it throws to HandleException: every
  // callback that libuv makes into our code goes through this.
  template <class F>
  void Protect(TObject* Sender, F&& f) noexcept {
    Shield(this, Sender, nullptr, f);
  }
  // The same for a Sender that f may destroy: the exception is reported
  // with a null Sender once *senderAlive is false (the flag is held here,
  // by value, since its owner may be gone). Goes to the application
  // object; what f throws is dropped when there is none any more (libuv's
  // last callbacks while the application is being destroyed).
  template <class F>
  static void Protect(TObject* Sender, const std::shared_ptr<bool> senderAlive, F&& f) noexcept {
    Shield(Application, Sender, senderAlive.get(), f);
  }

private:
  template <class F>
  static void Shield(TApplication* app, TObject* Sender, const bool* senderAlive, F& f) noexcept {
    try {
      f();
    } catch (...) {
      if (app) app->HandleException(senderAlive && !*senderAlive ? nullptr : Sender);
    }
  }

  uv_loop_s* FLoop = nullptr;
  bool FTerminated = false;
  bool FRunning = false;  // inside Run()

  // One turn that waits only while nothing is due; returns whether anything
  // is left that could notify.
  int WaitingTurn();
};

}  // namespace cw
