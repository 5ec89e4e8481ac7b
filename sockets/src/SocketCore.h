// Pieces shared by the client socket and TWSocket, each written once:
//   Liveness        the re-check after every call into user code
//   Watch, Timer    readiness watches and one-shot timers on the loop
//   SendQueue       send-or-queue, the bytes the kernel has not taken yet,
//                   and the process-wide bound on them (ReserveSend)
//   ProbeReadable   the close probe: data, a spurious wakeup, the peer's
//                   close or a failure
//   CloseGracefully closing with the queue still being delivered (also
//                   through a TLS session)
// and the address and error texts. The boundary that every libuv callback
// into a notification goes through is TApplication::Protect.
#pragma once

#include <classes/Application.h>
#include <classes/SysUtils.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <uv.h>

namespace cw::sockcore {

// The re-check after every call into user code: a handler may close,
// reopen or delete the socket it was called for. A notification takes a
// Turn before it calls out and asks the Turn afterwards, never the socket.
class Liveness {
public:
  class Turn {
  public:
    // The socket still exists (it may have been closed or reopened).
    bool Alive() const noexcept { return *FAlive; }
    // The socket still exists and carries the same connection as when the
    // turn began.
    bool Valid() const noexcept { return *FAlive && FOwner->FGeneration == FGeneration; }

  private:
    friend class Liveness;
    explicit Turn(const Liveness& owner) : FAlive(owner.FAlive), FOwner(&owner), FGeneration(owner.FGeneration) {}
    std::shared_ptr<bool> FAlive;
    const Liveness* FOwner;  // read only while *FAlive
    uint64_t FGeneration;
  };

  Liveness() = default;
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;
  ~Liveness() { End(); }

  Turn Begin() const { return Turn(*this); }
  // A connection began or ended: turns begun before are no longer Valid.
  void NextGeneration() noexcept { ++FGeneration; }
  // The socket is being destroyed: no turn is Alive any more.
  void End() noexcept { *FAlive = false; }
  // False once the socket is destroyed (for TApplication::Protect).
  const std::shared_ptr<bool>& AliveFlag() const noexcept { return FAlive; }

private:
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  uint64_t FGeneration = 0;  // counts the connections' starts and ends
};

// A level-triggered readiness watch on one descriptor. The watches of the
// application's loop share one epoll set of their own, which the loop
// watches as one descriptor: a watch costs one epoll_ctl per change of
// its events (none to create it), and every turn of the loop hands each
// ready descriptor one notification, in the kernel's round-robin order.
// The owner detaches with Release(); a watch released while notifications
// of its batch are under way is freed after the batch, so a notification
// that is already under way never reaches a deleted owner.
class Watch {
public:
  using Handler = void (*)(void* owner, int status, int events);

  // A new watch on the application's loop, watching nothing yet; null when
  // the application is gone (the process is ending) or the set cannot be
  // made.
  static Watch* Create(int fd, void* owner, Handler handler);

  // Watches the given UV_READABLE / UV_WRITABLE events (0 stops); returns
  // 0 or a negated errno value. The handler gets (owner, 0, events), or
  // (owner, UV_EBADF, 0) once for an error condition of the descriptor,
  // which also stops the watch (as libuv's poll handles do).
  int Set(int events) noexcept;
  int Events() const noexcept { return FEvents; }
  // Stops the watch for good. The descriptor may be closed right after.
  void Release() noexcept;

private:
  friend class PollSet;
  Watch() = default;

  int FFd = -1;
  void* FOwner = nullptr;
  Handler FHandler = nullptr;
  int FEvents = 0;
  bool FInSet = false;  // the descriptor is in the epoll set
};

// A one-shot timer on the application's loop, detached like Watch.
class Timer {
public:
  using Handler = void (*)(void* owner);

  // A new stopped timer; null when the application is gone.
  static Timer* Create(void* owner, Handler handler);

  // Calls the handler once after ms milliseconds (restarts a running timer).
  void Start(uint64_t ms) noexcept;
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

// A call in the next turn of the application's loop, after that turn's
// I/O: where the result of a name lookup would arrive. Detached like Watch.
class AfterIo {
public:
  using Handler = void (*)(void* owner);

  // A new pending call; null when the application is gone.
  static AfterIo* Create(void* owner, Handler handler);
  // Cancels the call if it has not come yet; no call reaches the owner
  // afterwards.
  void Release() noexcept;

private:
  AfterIo() = default;
  static void OnCheck(uv_check_t* handle);
  static void OnClosed(uv_handle_t* handle);

  uv_idle_t FIdle{};    // keeps the turn from waiting for I/O that may never come
  uv_check_t FCheck{};  // runs the call after the I/O
  void* FOwner = nullptr;
  Handler FHandler = nullptr;
  int FClosed = 0;
  bool FStarted = false;  // the check has seen a turn begin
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
  // Offers data to the connection: sent at once when nothing is queued
  // ahead of it, and what the kernel does not take is queued. Bytes that
  // would pass this connection's limit are refused whole: nothing is sent,
  // ENOBUFS. When the process has no room (ReserveSend) for what the kernel
  // did not take, the send fails with ENOBUFS too, after the kernel may
  // have taken a part. Otherwise 0, or the errno of a failed send (also
  // after a part). sent receives the count the kernel took. The caller
  // watches for writability while the queue is not empty.
  int SendOrQueue(int fd, const char* data, size_t size, size_t limit, size_t& sent);
  // Hands the kernel as much as it takes. Returns 0 (also when the kernel
  // is full), or the errno of a failed send.
  int Flush(int fd);
  // The same through another sender (TLS): writer offers bytes, sets the
  // count taken and returns 0 or an errno value, as SendSome does.
  using Writer = int (*)(void* context, const char* data, size_t size, size_t& sent);
  int SendOrQueue(Writer writer, void* context, const char* data, size_t size, size_t limit, size_t& sent);
  int Flush(Writer writer, void* context);
  // Empties the queue; keeps a small buffer for reuse.
  void Clear() noexcept;
  // Empties the queue and frees its memory.
  void Release() noexcept;

private:
  // Room was made with ReserveSend.
  void Append(const char* data, size_t size);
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

// What a closed connection's queue is written through when it is not the
// descriptor itself (a TLS session, owned by the close from then on).
class StreamWriter {
public:
  virtual ~StreamWriter() = default;
  // As a SendQueue::Writer.
  virtual int Write(const char* data, size_t size, size_t& sent) = 0;
  // Ends the stream in order once everything is written (close_notify):
  // 0 when done, EAGAIN while the descriptor cannot take it yet, another
  // errno value when it cannot be ended in order.
  virtual int End() = 0;
};

// The same through writer: the queue is delivered through it in the
// background, then the stream is ended, then the descriptor is closed,
// within the same few seconds.
void CloseGracefully(int fd, SendQueue&& rest, std::unique_ptr<StreamWriter> writer);
// Closes at once, discarding anything still queued.
void CloseNow(int fd) noexcept;
// Closes at once with a reset: the peer learns that the stream was cut
// instead of taking what arrived for all of it.
void Abort(int fd) noexcept;

// What a connection reported readable holds: bytes to read, nothing after
// all (the wakeup was spurious), the end of the peer's stream, or a
// failure (error receives its errno).
enum class Readable { Data, Nothing, PeerClosed, Failed };
Readable ProbeReadable(int fd, int& error) noexcept;

// Sets a descriptor non-blocking and close-on-exec; returns 0 or errno.
int MakeNonBlocking(int fd) noexcept;
// The errno behind a failed readiness notification: libuv reports any
// error condition of the socket as UV_EBADF, the socket itself knows which.
int SocketError(int fd, int status) noexcept;
// Bytes waiting to be read (FIONREAD), 0 on failure.
int Available(int fd) noexcept;

// A numeric IPv4 or IPv6 address: addr receives it with the port, len its
// size. False for any other text (addr then holds nothing).
bool ParseLiteral(const String& text, uint16_t port, sockaddr_storage& addr, socklen_t& len) noexcept;

// An address as text: dotted decimal for IPv4, the usual text form for
// IPv6; empty for any other family.
String AddressText(const sockaddr_storage& a);

// The system's message for an errno value.
String SysErrorMessage(int code);
// "Windows socket error: <message> (<code>), on API '<api>'".
String SocketErrorText(const String& message, int code, const char* api);

}  // namespace cw::sockcore
