#include <classes/Timer.h>

#include <classes/Application.h>

#include <uv.h>

namespace cw {

// The libuv timer lives apart from the component: closing it finishes in a
// later turn of the loop, after the component may be gone.
struct TTimer::Handle {
  uv_timer_t timer;
  TTimer* owner = nullptr;
};

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {
  if (!Application) return;
  FHandle = new Handle;
  FHandle->owner = this;
  uv_timer_init(Application->Loop(), &FHandle->timer);
  FHandle->timer.data = FHandle;
  Update();
}

TTimer::~TTimer() {
  *FAlive = false;
  if (!FHandle) return;
  FHandle->owner = nullptr;
  if (Application) {
    uv_timer_stop(&FHandle->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&FHandle->timer),
             [](uv_handle_t* h) { delete static_cast<Handle*>(h->data); });
  }
  // Without the application the loop is gone with it; the handle is left.
}

void TTimer::SetInterval(int32_t v) {
  if (v < 0) throw EArgumentError("Interval: " + IntToStr(v) + " is negative");
  FInterval = v;
  Update();
}

void TTimer::SetEnabled(bool v) {
  FEnabled = v;
  Update();
}

// (Re)starts the count from now, or stops the timer. The loop's cached time
// is brought up to date first: it may be stale after time spent outside
// the loop, and the timer would come early.
void TTimer::Update() {
  if (!FHandle || !Application) return;
  uv_timer_stop(&FHandle->timer);
  if (!FEnabled || FInterval <= 0) return;
  uv_loop_t* loop = Application->Loop();
  uv_update_time(loop);
  const auto ms = static_cast<uint64_t>(FInterval);
  uv_timer_start(
      &FHandle->timer, [](uv_timer_t* t) { Fired(static_cast<Handle*>(t->data)); }, ms, ms);
  // A GUI that carries the loop re-arms its wait for the new due time.
  if (Application->WakeHook) Application->WakeHook();
}

void TTimer::Fired(Handle* h) {
  TTimer* self = h->owner;
  if (!self || self->FInHandler || !self->OnTimer) return;
  const std::shared_ptr<bool> alive = self->FAlive;
  TApplication::Protect(self, alive, [&] {
    self->FInHandler = true;
    struct Reset {
      TTimer* t;
      const std::shared_ptr<bool>& alive;
      ~Reset() {
        if (*alive) t->FInHandler = false;
      }
    } reset{self, alive};
    TNotifyEvent handler = self->OnTimer;  // the handler may replace itself
    handler(self);
  });
}

const TClassInfo& TTimer::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TTimer>("TTimer", &TComponent::StaticClassInfo())
                                     .Property("Enabled", &TTimer::Enabled, &TTimer::SetEnabled)
                                     .Property("Interval", &TTimer::Interval, &TTimer::SetInterval)
                                     .Event("OnTimer", &TTimer::OnTimer)
                                     .Build();
  return info;
}

namespace {
const bool registered = (RegisterClass(TTimer::StaticClassInfo()), true);
}  // namespace

}  // namespace cw
