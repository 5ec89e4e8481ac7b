// TTimer: a component that calls OnTimer every Interval milliseconds while
// Enabled, on the application's loop like every other notification.
#pragma once

#include <classes/Classes.h>
#include <classes/TypInfo.h>

#include <cstdint>
#include <memory>

namespace cw {

class TTimer : public TComponent {
  CW_CLASSINFO()
public:
  explicit TTimer(TComponent* AOwner);
  // Stops the timer; it never fires after this.
  ~TTimer() override;

  // Milliseconds between two OnTimer calls; 0 stops the timer. Setting it
  // starts the count afresh. A negative value raises EArgumentError.
  int32_t Interval() const noexcept { return FInterval; }
  void SetInterval(int32_t v);
  // Whether the timer runs; enabling starts the count afresh.
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v);

  // Fired with the timer as Sender. While a handler runs (and runs the
  // loop, say), the timer does not fire again inside it. An exception goes
  // to the application's handler; the timer keeps running.
  TNotifyEvent OnTimer;

private:
  struct Handle;
  void Update();
  static void Fired(Handle* h);

  int32_t FInterval = 1000;
  bool FEnabled = true;
  bool FInHandler = false;
  Handle* FHandle = nullptr;  // freed by libuv's close callback
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

}  // namespace cw
