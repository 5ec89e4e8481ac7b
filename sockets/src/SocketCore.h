// Pieces shared by the client socket and TWSocket: readiness watches on the
// application's loop, the queue of bytes the kernel has not taken yet,
// closing with that queue still being delivered, and error texts.
#pragma once

#include <classes/Application.h>
#include <classes/SysUtils.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <uv.h>

namespace cw::sockcore {

// A level-triggered readiness watch on one descriptor. The owner detaches
// with Release(); libuv frees the watch in its close callback, so a
// notification that is already under way never reaches a deleted owner.
class Watch {
public:
  using Handler = void (*)(void* owner, int status, int events);

  // A new watch on the application's loop, watching nothing yet; null when
  // the application is gone (the process is ending).
  static Watch* Create(int fd, void* owner, Handler handler);

  // Watches the given UV_READABLE / UV_WRITABLE events (0 stops); returns
  // 0 or a libuv error code.
  int Set(int events) noexcept;
  int Events() const noexcept { return FEvents; }
  // Stops the watch for good. The descriptor may be closed right after.
  void Release() noexcept;

private:
  Watch() = default;
  static void OnPoll(uv_poll_t* handle, int status, int events);
  static void OnClosed(uv_handle_t* handle);

  uv_poll_t FPoll{};
  void* FOwner = nullptr;
  Handler FHandler = nullptr;
  int FEvents = 0;
};

// A one-shot timer on the application's loop, detached like Watch.
class Timer {
public:
  using Handler = void (*)(void* owner);

  // A new stopped timer; null when the application is gone.
  static Timer* Create(void* owner, Handler handler);

  // Calls the handler once after ms milliseconds (restarts a running timer).
  void Start(uint64_t ms) noexcept;
  void Stop() noexcept;
  // Stops the timer for good; no call reaches the owner afterwards.
  void Release() noexcept;

private:
  Timer() = default;
  static void OnTimer(uv_timer_t* handle);
  static void OnClosed(uv_handle_t* handle);

  uv_timer_t FTimer{};
  void* FOwner = nullptr;
  Handler FHandler = nullptr;
};

// Bytes handed to a connection that the kernel has not taken yet, in order.
// Every queue of the process, open or lingering after its close, counts
// into one figure (QueuedSendBytes), which ReserveSend keeps under
// ProcessSendQueueLimit. Queues live on the application's loop thread.
class SendQueue {
public:
  SendQueue() = default;
  SendQueue(SendQueue&& other) noexcept;
  SendQueue& operator=(SendQueue&&) = delete;
  ~SendQueue() { Release(); }

  size_t Size() const noexcept { return FData.size() - FHead; }
  bool Empty() const noexcept { return Size() == 0; }
  // Callers make room with ReserveSend first.
  void Append(const char* data, size_t size);
  // Hands the kernel as much as it takes. Returns 0 (also when the kernel
  // is full), or the errno of a failed send.
  int Flush(int fd);
  // Empties the queue; keeps a small buffer for reuse.
  void Clear() noexcept;
  // Empties the queue and frees its memory.
  void Release() noexcept;

private:
  void Consumed(size_t bytes) noexcept;

  std::string FData;
  size_t FHead = 0;  // bytes of FData already sent
};

// Makes room for bytes more queued bytes in the process. True when they
// fit under ProcessSendQueueLimit, after dropping (oldest first) as many
// lingering queues of closed connections as that takes; false when the
// open connections' queues alone leave no room.
bool ReserveSend(size_t bytes) noexcept;

// Offers data to the kernel without waiting. sent receives the count it
// took; returns 0 (all taken, or the kernel is full) or the errno of a
// failure.
int SendSome(int fd, const char* data, size_t size, size_t& sent) noexcept;

// Closes a connection without losing what was handed to it: queued bytes
// are still delivered in the background (for at most a few seconds) before
// the descriptor is closed. Unread input is discarded first, so that the
// close ends with an orderly FIN rather than a reset that could destroy
// bytes still on their way to the peer.
void CloseGracefully(int fd, SendQueue&& rest);
// Closes at once, discarding anything still queued.
void CloseNow(int fd) noexcept;

// Sets a descriptor non-blocking and close-on-exec; returns 0 or errno.
int MakeNonBlocking(int fd) noexcept;
// The errno behind a failed readiness notification: libuv reports any
// error condition of the socket as UV_EBADF, the socket itself knows which.
int SocketError(int fd, int status) noexcept;
// Bytes waiting to be read (FIONREAD), 0 on failure.
int Available(int fd) noexcept;

// The system's message for an errno value.
String SysErrorMessage(int code);
// "Windows socket error: <message> (<code>), on API '<api>'".
String SocketErrorText(const String& message, int code, const char* api);

// Runs f, handing an escaping exception to the application's handler with
// the given sender (null when the sender died inside f). The boundary that
// every libuv callback into a notification goes through.
template <class F>
void Guarded(const std::shared_ptr<bool>& alive, TObject* sender, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    if (Application) Application->HandleException(*alive ? sender : nullptr);
  }
}

}  // namespace cw::sockcore
