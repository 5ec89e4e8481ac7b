#include "SocketCore.h"

#include <sockets/ScktComp.h>  // the queue bounds

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace cw::sockcore {

// --- Watch -------------------------------------------------------------

namespace {
// libuv's UV_READABLE / UV_WRITABLE as epoll events.
constexpr uint32_t EpollEvents(int events) noexcept {
  return ((events & UV_READABLE) ? EPOLLIN : 0u) | ((events & UV_WRITABLE) ? EPOLLOUT : 0u);
}
}  // namespace

// The epoll set of the application's loop. libuv's own poll handles would
// cost two epoll_ctl calls for every change of a descriptor's events (it
// removes and adds it again) and two more to create one; here a change is
// one MOD, and the loop's epoll sees the whole set as one descriptor.
class PollSet {
public:
  // The set of the application's loop, made at the first watch; null when
  // the application is gone or the set cannot be made.
  static PollSet* Get() {
    Holder& h = TheHolder();
    if (h.Set || !Application || h.Ended) return h.Set;
    auto* set = new PollSet;
    if (!set->Open(Application->Loop())) {
      delete set;
      return nullptr;
    }
    h.Set = set;
    return set;
  }

  // The live set, without making one.
  static PollSet* Current() noexcept { return TheHolder().Set; }

  int Change(Watch& w, int events) noexcept {
    if (events == 0) {
      if (w.FInSet) ::epoll_ctl(FEp, EPOLL_CTL_DEL, w.FFd, nullptr);
      w.FInSet = false;
      Active(w, 0);
      return 0;
    }
    epoll_event ev{};
    ev.events = EpollEvents(events);
    ev.data.ptr = &w;
    if (::epoll_ctl(FEp, w.FInSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.FFd, &ev) != 0) return -errno;
    w.FInSet = true;
    Active(w, events);
    return 0;
  }

  void Added() noexcept { ++FWatches; }

  // The watch is done: out of the set, and freed once no batch that may
  // hold it is running.
  void Retire(Watch* w) noexcept {
    Change(*w, 0);
    --FWatches;
    if (FDepth > 0) {
      try {
        FRetired.push_back(w);
        return;
      } catch (...) {
        // No room to defer: leaking the small watch is safer than freeing it.
        return;
      }
    }
    delete w;
  }

private:
  // Freed with the statics of the library, before the application (made
  // earlier) ends its loop: the set leaves the loop then, unless watches
  // of statics that outlive it still use it.
  struct Holder {
    PollSet* Set = nullptr;
    bool Ended = false;
    ~Holder() {
      Ended = true;
      if (Set && Set->FWatches == 0 && Application) {
        Set->Close();
        Set = nullptr;
      }
    }
  };
  static Holder& TheHolder() noexcept {
    static Holder h;
    return h;
  }

  bool Open(uv_loop_t* loop) {
    FEp = ::epoll_create1(EPOLL_CLOEXEC);
    if (FEp < 0) return false;
    FPoll = new uv_poll_t{};
    if (uv_poll_init(loop, FPoll, FEp) != 0) {
      delete FPoll;
      FPoll = nullptr;
      ::close(FEp);
      return false;
    }
    FPoll->data = this;
    uv_poll_start(FPoll, UV_READABLE, &PollSet::OnReady);
    // Only watches that watch something keep the loop alive, as their own
    // poll handles did.
    uv_unref(reinterpret_cast<uv_handle_t*>(FPoll));
    return true;
  }

  void Close() noexcept {
    uv_close(reinterpret_cast<uv_handle_t*>(FPoll), [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
    ::close(FEp);
    delete this;
  }

  void Active(Watch& w, int events) noexcept {
    const bool was = w.FEvents != 0;
    w.FEvents = events;
    const bool is = events != 0;
    if (was == is) return;
    FActive += is ? 1 : -1;
    if (FActive == (is ? 1u : 0u)) {
      if (is)
        uv_ref(reinterpret_cast<uv_handle_t*>(FPoll));
      else
        uv_unref(reinterpret_cast<uv_handle_t*>(FPoll));
    }
  }

  static void OnReady(uv_poll_t* handle, int, int) { static_cast<PollSet*>(handle->data)->Dispatch(); }

  // One batch: each ready descriptor's events, filtered as libuv filters
  // them (only what is watched now, so a watch stopped earlier in the batch
  // hears nothing; a bare error or hang-up comes with the watched events).
  void Dispatch() {
    epoll_event ready[256];
    const int n = ::epoll_wait(FEp, ready, 256, 0);
    struct Depth {
      PollSet& s;
      explicit Depth(PollSet& set) : s(set) { ++s.FDepth; }
      ~Depth() {
        if (--s.FDepth == 0) {
          for (Watch* w : s.FRetired) delete w;
          s.FRetired.clear();
        }
      }
    } depth(*this);
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watch*>(ready[i].data.ptr);
      if (!w->FOwner || w->FEvents == 0) continue;
      const uint32_t watched = EpollEvents(w->FEvents);
      uint32_t e = ready[i].events & (watched | EPOLLERR | EPOLLHUP);
      if (e == EPOLLERR || e == EPOLLHUP) e |= watched;
      if (e & EPOLLERR) {
        Change(*w, 0);
        w->FHandler(w->FOwner, UV_EBADF, 0);
        continue;
      }
      const int events = ((e & EPOLLIN) ? UV_READABLE : 0) | ((e & EPOLLOUT) ? UV_WRITABLE : 0);
      if (events) w->FHandler(w->FOwner, 0, events);
    }
  }

  int FEp = -1;
  uv_poll_t* FPoll = nullptr;  // the set's descriptor on the loop; freed by its close callback
  size_t FWatches = 0;         // not released yet
  size_t FActive = 0;          // watching something: the loop is alive
  int FDepth = 0;              // batches running (a handler may run the loop)
  std::vector<Watch*> FRetired;
};

Watch* Watch::Create(int fd, void* owner, Handler handler) {
  PollSet* set = PollSet::Get();
  if (!set || fd < 0) return nullptr;
  auto* w = new Watch;
  w->FFd = fd;
  w->FOwner = owner;
  w->FHandler = handler;
  set->Added();
  return w;
}

int Watch::Set(int events) noexcept {
  if (events == FEvents) return 0;
  PollSet* set = PollSet::Current();
  return set ? set->Change(*this, events) : -EBADF;
}

void Watch::Release() noexcept {
  FOwner = nullptr;
  if (PollSet* set = PollSet::Current()) {
    set->Retire(this);
  } else {
    // The set is gone with the process's statics and will never run again.
    delete this;
  }
}

// --- Timer -------------------------------------------------------------

Timer* Timer::Create(void* owner, Handler handler) {
  if (!Application) return nullptr;
  auto* t = new Timer;
  uv_timer_init(Application->Loop(), &t->FTimer);
  t->FTimer.data = t;
  t->FOwner = owner;
  t->FHandler = handler;
  return t;
}

void Timer::Start(uint64_t ms) noexcept { uv_timer_start(&FTimer, &Timer::OnTimer, ms, 0); }

void Timer::Release() noexcept {
  FOwner = nullptr;
  if (Application) {
    uv_close(reinterpret_cast<uv_handle_t*>(&FTimer), &Timer::OnClosed);
  } else {
    delete this;
  }
}

void Timer::OnTimer(uv_timer_t* handle) {
  auto* t = static_cast<Timer*>(handle->data);
  if (t->FOwner) t->FHandler(t->FOwner);
}

void Timer::OnClosed(uv_handle_t* handle) { delete static_cast<Timer*>(handle->data); }

// --- AfterIo -----------------------------------------------------------

AfterIo* AfterIo::Create(void* owner, Handler handler) {
  if (!Application) return nullptr;
  auto* a = new AfterIo;
  a->FOwner = owner;
  a->FHandler = handler;
  uv_loop_t* loop = Application->Loop();
  uv_idle_init(loop, &a->FIdle);
  uv_check_init(loop, &a->FCheck);
  a->FIdle.data = a;
  a->FCheck.data = a;
  uv_idle_start(&a->FIdle, [](uv_idle_t* h) { static_cast<AfterIo*>(h->data)->FStarted = true; });
  uv_check_start(&a->FCheck, &AfterIo::OnCheck);
  return a;
}

// The idle callback runs before the turn's I/O, the check after it: a call
// made from inside a turn waits for the next one, as a lookup's result would.
void AfterIo::OnCheck(uv_check_t* handle) {
  auto* a = static_cast<AfterIo*>(handle->data);
  if (!a->FStarted || !a->FOwner) return;
  uv_idle_stop(&a->FIdle);
  uv_check_stop(&a->FCheck);
  a->FHandler(a->FOwner);
}

void AfterIo::Release() noexcept {
  FOwner = nullptr;
  if (Application) {
    uv_close(reinterpret_cast<uv_handle_t*>(&FIdle), &AfterIo::OnClosed);
    uv_close(reinterpret_cast<uv_handle_t*>(&FCheck), &AfterIo::OnClosed);
  } else {
    delete this;
  }
}

void AfterIo::OnClosed(uv_handle_t* handle) {
  auto* a = static_cast<AfterIo*>(handle->data);
  if (++a->FClosed == 2) delete a;
}

// --- sending -------------------------------------------------------------

int SendSome(int fd, const char* data, size_t size, size_t& sent) noexcept {
  sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return 0;
    } else {
      return n < 0 ? errno : EPIPE;
    }
  }
  return 0;
}

namespace {
// Bytes in every SendQueue of the process (loop thread only).
size_t gQueuedBytes = 0;
}  // namespace

SendQueue::SendQueue(SendQueue&& other) noexcept : FData(std::move(other.FData)), FHead(other.FHead) {
  // The bytes change owner; the process figure stays as it is.
  other.FData.clear();
  other.FHead = 0;
}

void SendQueue::Consumed(size_t bytes) noexcept { gQueuedBytes -= bytes; }

void SendQueue::Append(const char* data, size_t size) {
  // Drop what was sent before growing, so the buffer never holds more than
  // about twice what is still queued.
  if (FHead > 0 && FHead >= FData.size() / 2) {
    FData.erase(0, FHead);
    FHead = 0;
  }
  FData.append(data, size);
  gQueuedBytes += size;
}

namespace {
int SendToFd(void* context, const char* data, size_t size, size_t& sent) {
  return SendSome(static_cast<int>(reinterpret_cast<intptr_t>(context)), data, size, sent);
}
void* FdContext(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }
}  // namespace

int SendQueue::SendOrQueue(int fd, const char* data, size_t size, size_t limit, size_t& sent) {
  return SendOrQueue(&SendToFd, FdContext(fd), data, size, limit, sent);
}

int SendQueue::Flush(int fd) { return Flush(&SendToFd, FdContext(fd)); }

int SendQueue::SendOrQueue(Writer writer, void* context, const char* data, size_t size, size_t limit, size_t& sent) {
  sent = 0;
  if (Size() + size > limit) return ENOBUFS;
  // Bytes already queued go first: only an empty queue lets us send now.
  if (Empty()) {
    if (const int err = writer(context, data, size, sent)) return err;
  }
  if (sent == size) return 0;
  // Room in the process is needed only for what the kernel did not take,
  // so a connection whose peer reads keeps working while stalled ones
  // hold the process's room.
  if (!ReserveSend(size - sent)) return ENOBUFS;
  Append(data + sent, size - sent);
  return 0;
}

int SendQueue::Flush(Writer writer, void* context) {
  size_t sent = 0;
  const int err = writer(context, FData.data() + FHead, Size(), sent);
  FHead += sent;
  Consumed(sent);
  if (Empty()) Clear();
  return err;
}

void SendQueue::Clear() noexcept {
  Consumed(Size());
  FHead = 0;
  FData.clear();
  // A drained burst should not pin its memory for the connection's life.
  if (FData.capacity() > 64 * 1024) FData.shrink_to_fit();
}

void SendQueue::Release() noexcept {
  Consumed(Size());
  FHead = 0;
  String().swap(FData);
}

// --- closing -------------------------------------------------------------

namespace {

constexpr uint64_t kLingerMs = 10000;

void DiscardInput(int fd) noexcept {
  char scratch[4096];
  // Bounded: the kernel's receive queue is finite, and a peer that keeps
  // sending must not hold us here.
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
}

// Delivers the rest of a closed connection's queue, then closes it. The
// lingering queues form a list in the order they started, so that the
// oldest can be dropped first when the process needs room (DropOldest).
class Linger {
public:
  static void Start(int fd, SendQueue&& rest, std::unique_ptr<StreamWriter> writer) {
    auto* l = new Linger(fd, std::move(rest), std::move(writer));
    uv_loop_t* loop = Application->Loop();
    if (uv_poll_init_socket(loop, &l->FPoll, fd) != 0) {
      delete l;
      CloseNow(fd);
      return;
    }
    uv_timer_init(loop, &l->FTimer);
    l->FPoll.data = l;
    l->FTimer.data = l;
    uv_poll_start(&l->FPoll, UV_WRITABLE, &Linger::OnWritable);
    uv_timer_start(&l->FTimer, &Linger::OnTimeout, kLingerMs, 0);
    l->FPrev = gNewest;
    if (gNewest) gNewest->FNext = l;
    gNewest = l;
    if (!gOldest) gOldest = l;
  }

  // Abandons the oldest lingering queue; false when there is none.
  static bool DropOldest() noexcept {
    if (!gOldest) return false;
    gOldest->Finish(false);
    return true;
  }

private:
  Linger(int fd, SendQueue&& rest, std::unique_ptr<StreamWriter> writer)
      : FFd(fd), FRest(std::move(rest)), FWriter(std::move(writer)) {}

  static int WriteThrough(void* context, const char* data, size_t size, size_t& sent) {
    return static_cast<StreamWriter*>(context)->Write(data, size, sent);
  }

  static void OnWritable(uv_poll_t* handle, int status, int) {
    auto* l = static_cast<Linger*>(handle->data);
    if (status < 0) return l->Finish(false);
    const int err = l->FWriter ? l->FRest.Flush(&WriteThrough, l->FWriter.get()) : l->FRest.Flush(l->FFd);
    if (err != 0) return l->Finish(false);
    if (!l->FRest.Empty()) return;
    if (!l->FWriter) return l->Finish(true);
    const int end = l->FWriter->End();
    if (end != EAGAIN) l->Finish(end == 0);
  }

  static void OnTimeout(uv_timer_t* handle) { static_cast<Linger*>(handle->data)->Finish(false); }

  void Finish(bool delivered) noexcept {
    if (FFinished) return;
    FFinished = true;
    Unlink();
    FRest.Release();  // the room is free now, not when libuv has closed the handles
    FWriter.reset();  // before the descriptor it writes to is closed
    uv_close(reinterpret_cast<uv_handle_t*>(&FPoll), &Linger::OnClosed);
    uv_close(reinterpret_cast<uv_handle_t*>(&FTimer), &Linger::OnClosed);
    if (delivered) {
      DiscardInput(FFd);
      ::close(FFd);
    } else {
      Abort(FFd);
    }
  }

  void Unlink() noexcept {
    (FPrev ? FPrev->FNext : gOldest) = FNext;
    (FNext ? FNext->FPrev : gNewest) = FPrev;
    FPrev = FNext = nullptr;
  }

  static void OnClosed(uv_handle_t* handle) {
    auto* l = static_cast<Linger*>(handle->data);
    if (++l->FClosed == 2) delete l;
  }

  int FFd;
  SendQueue FRest;
  std::unique_ptr<StreamWriter> FWriter;  // null: the queue goes to FFd itself
  uv_poll_t FPoll{};
  uv_timer_t FTimer{};
  bool FFinished = false;
  int FClosed = 0;
  Linger* FPrev = nullptr;  // started earlier
  Linger* FNext = nullptr;  // started later

  static inline Linger* gOldest = nullptr;
  static inline Linger* gNewest = nullptr;
};

}  // namespace

void CloseGracefully(int fd, SendQueue&& rest) { CloseGracefully(fd, std::move(rest), nullptr); }

void CloseGracefully(int fd, SendQueue&& rest, std::unique_ptr<StreamWriter> writer) {
  if (fd < 0) return;
  if (rest.Empty() && writer) {
    // Nothing queued: the stream ends now, unless the kernel is too full
    // to take even its end.
    if (writer->End() != EAGAIN || !Application) writer.reset();
  }
  if ((!rest.Empty() || writer) && Application) {
    Linger::Start(fd, std::move(rest), std::move(writer));
    return;
  }
  writer.reset();
  DiscardInput(fd);
  ::close(fd);
}

void CloseNow(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

void Abort(int fd) noexcept {
  if (fd < 0) return;
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

bool ReserveSend(size_t bytes) noexcept {
  if (bytes > ProcessSendQueueLimit) return false;
  // Without the application the lingering queues' loop is gone: nothing
  // can be dropped (and nothing lingers any more).
  while (gQueuedBytes > ProcessSendQueueLimit - bytes)
    if (!Application || !Linger::DropOldest()) return false;
  return true;
}

// --- small helpers -------------------------------------------------------

int MakeNonBlocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  const int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0) return errno;
  return 0;
}

int SocketError(int fd, int status) noexcept {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return err;
  return -status;
}

Readable ProbeReadable(int fd, int& error) noexcept {
  error = 0;
  if (Available(fd) > 0) return Readable::Data;
  // Nothing counted: look at one byte without taking it, to tell the
  // peer's close and a failure apart from a spurious wakeup.
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Readable::Data;
  if (n == 0) return Readable::PeerClosed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Readable::Nothing;
  error = errno;
  return Readable::Failed;
}

int Available(int fd) noexcept {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return n;
}

bool ParseLiteral(const String& text, uint16_t port, sockaddr_storage& addr, socklen_t& len) noexcept {
  addr = sockaddr_storage{};
  auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
  auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  addr = sockaddr_storage{};
  len = 0;
  return false;
}

String AddressText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  return buf;
}

String SysErrorMessage(int code) {
  char buf[256];
  // The GNU strerror_r returns the message, which may not be in buf.
  return String(::strerror_r(code, buf, sizeof buf));
}

String SocketErrorText(const String& message, int code, const char* api) {
  return "Windows socket error: " + message + " (" + IntToStr(code) + "), on API '" + api + "'";
}

}  // namespace cw::sockcore

namespace cw {
size_t QueuedSendBytes() noexcept { return sockcore::gQueuedBytes; }
}  // namespace cw
