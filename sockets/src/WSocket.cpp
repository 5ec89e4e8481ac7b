#include <sockets/WSocket.h>

#include "SocketCore.h"

#include <sockets/ScktComp.h>  // SendQueueLimit

#include <classes/SysUtils.h>
#include <classes/TypInfo.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cw {

namespace {

// A listener takes at most this many connections per turn of the loop, and
// a connection whose handler leaves bytes unread is notified at most this
// many times per turn; the readiness watch brings both back on the next
// turn, so other sockets get their turn in between.
constexpr int kAcceptsPerTurn = 16;
constexpr int kDataNotifiesPerTurn = 16;

// When the process or the system runs out of descriptors (or memory) an
// incoming connection cannot be accepted; it stays in the kernel's queue,
// and the listener stops watching for this long before it tries again,
// instead of being woken on every turn by the same connection.
constexpr uint64_t kAcceptPauseMs = 200;

bool OutOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

String ErrorDetail(int code) { return sockcore::SysErrorMessage(code) + " (" + IntToStr(code) + ")"; }

// Port text: a decimal number 0..65535 or a service name of /etc/services.
bool ParsePort(const String& text, uint16_t& port) {
  if (text.empty()) return false;
  if (text.find_first_not_of("0123456789") == String::npos) {
    if (text.size() > 5) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
  }
  if (text.find('\0') != String::npos) return false;
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) return false;
  port = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

// Address text: dotted decimal, an IPv6 address, or a host name with an
// IPv4 address (a name keeps meaning IPv4, as before). addr receives the
// address with port, len its size.
bool ParseAddress(const String& text, uint16_t port, sockaddr_storage& addr, socklen_t& len) {
  if (text.empty() || text.find('\0') != String::npos) return false;
  if (sockcore::ParseLiteral(text, port, addr, len)) return true;
  // Digits and dots are meant as an address, and so is anything with a
  // colon; a bad one is not a host name.
  if (text.find_first_not_of("0123456789.") == String::npos || text.find(':') != String::npos) return false;
  auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  len = sizeof(sockaddr_in);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  a4.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

// An IPv4 peer of a dual-stack listener shows as ::ffff:a.b.c.d; it is
// given as the IPv4 address it is.
void UnmapV4(sockaddr_storage& a) {
  if (a.ss_family != AF_INET6) return;
  const auto a6 = reinterpret_cast<const sockaddr_in6&>(a);
  if (!IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) return;
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = a6.sin6_port;
  std::memcpy(&a4.sin_addr, &a6.sin6_addr.s6_addr[12], 4);
  a = sockaddr_storage{};
  std::memcpy(&a, &a4, sizeof a4);
}

}  // namespace

struct TWSocket::Impl {
  using Turn = sockcore::Liveness::Turn;

  explicit Impl(TWSocket* s) : self(s) {}
  ~Impl() {
    liveness.End();
    Close();
  }

  Turn Begin() const { return liveness.Begin(); }

  // Ends listening or the connection; reset ends a connection with a reset
  // and drops its queue.
  void Close(bool reset = false) {
    if (watch) {
      watch->Release();
      watch = nullptr;
    }
    if (acceptPause) {
      acceptPause->Release();
      acceptPause = nullptr;
    }
    if (pendingAccept >= 0) {
      sockcore::CloseNow(pendingAccept);
      pendingAccept = -1;
    }
    if (fd >= 0) {
      if (reset)
        sockcore::Abort(fd);
      else if (state == wsConnected)
        sockcore::CloseGracefully(fd, std::move(queue));
      else
        sockcore::CloseNow(fd);
      fd = -1;
    }
    queue.Clear();
    if (state != wsClosed) liveness.NextGeneration();
    state = wsClosed;
  }

  // --- listening -------------------------------------------------------

  static void OnListenerPoll(void* owner, int status, int) {
    auto* impl = static_cast<Impl*>(owner);
    try {
      if (status < 0) {
        impl->Close();  // the listening socket itself failed
        return;
      }
      impl->AcceptWaiting();
    } catch (...) {
      // Only our own bookkeeping can get here; the notification's errors
      // were handled in AcceptWaiting. Nothing may unwind into libuv.
    }
  }

  // One notification per waiting connection. The connection is taken off
  // the kernel's queue before the notification, so Accept() hands out
  // exactly the connection that caused it; one the handler does not take
  // is closed, and never announced twice.
  void AcceptWaiting() {
    for (int i = 0; i < kAcceptsPerTurn && state == wsListening; ++i) {
      const int h = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      int error = 0;
      if (h < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;  // none left
        // Out of descriptors: a passing shortage. Nothing is announced
        // (there is no connection to hand out yet); listening goes on after
        // a pause.
        if (OutOfResources(err) && PauseAccepting()) return;
        // Any other failure: the connection is announced with the error,
        // and the failed accept ends listening, rather than being retried
        // on every turn.
        error = err;
      }
      pendingAccept = h;
      const Turn t = Begin();
      bool failed = false;
      try {
        if (self->OnSessionAvailable) {
          TSessionAvailable handler = self->OnSessionAvailable;
          handler(self, static_cast<uint16_t>(error));
        }
      } catch (...) {
        failed = true;  // answered below by aborting the listener
      }
      if (!t.Alive()) return;
      if (pendingAccept >= 0) {
        sockcore::CloseNow(pendingAccept);
        pendingAccept = -1;
      }
      if (!t.Valid()) return;  // the handler closed or reopened it
      if (failed || error != 0) {
        Close();
        return;
      }
    }
  }

  // Stops watching the listener for kAcceptPauseMs; false when no timer
  // can be had.
  bool PauseAccepting() {
    if (!acceptPause) acceptPause = sockcore::Timer::Create(this, &Impl::OnAcceptPauseOver);
    if (!acceptPause || watch->Set(0) != 0) return false;
    acceptPause->Start(kAcceptPauseMs);
    return true;
  }

  static void OnAcceptPauseOver(void* owner) {
    auto* impl = static_cast<Impl*>(owner);
    // A watch that cannot be restarted would leave a listener that hears
    // nothing: it is closed, as when the listening socket itself fails.
    if (impl->state == wsListening && impl->watch->Set(UV_READABLE) != 0) impl->Close();
  }

  // --- the connection ----------------------------------------------------

  static void OnConnectionPoll(void* owner, int status, int events) {
    auto* impl = static_cast<Impl*>(owner);
    try {
      impl->ConnectionReady(status, events);
    } catch (...) {
      // As above: handler errors are dropped inside; nothing unwinds into libuv.
    }
  }

  void ConnectionReady(int status, int events) {
    if (state != wsConnected) return;
    if (status == 0 && (events & UV_WRITABLE)) FlushQueue();
    for (int i = 0; i < kDataNotifiesPerTurn && state == wsConnected; ++i) {
      bool closing = false;
      int error = 0;
      if (status < 0) {
        closing = true;
        error = sockcore::SocketError(fd, status);
      } else {
        const sockcore::Readable r = sockcore::ProbeReadable(fd, error);
        if (r == sockcore::Readable::Nothing) return;
        // The peer closed (or reset) the connection: one last notification.
        closing = r != sockcore::Readable::Data;
      }
      const Turn t = Begin();
      try {
        if (self->OnDataAvailable) {
          TDataAvailable handler = self->OnDataAvailable;
          handler(self, static_cast<uint16_t>(error));
        }
      } catch (...) {
        // Dropped: an error in the query handling closes nothing.
      }
      if (!t.Valid()) return;
      if (closing) {
        Close();
        return;
      }
    }
  }

  void FlushQueue() {
    if (queue.Flush(fd) != 0) {
      // The connection failed; the read side reports its end. What was
      // queued cannot be delivered any more.
      queue.Clear();
    }
    if (queue.Empty()) watch->Set(UV_READABLE);
  }

  int Send(const char* data, size_t size) {
    if (state != wsConnected) return -1;
    if (size == 0) return 0;
    size_t sent = 0;
    if (const int err = queue.SendOrQueue(fd, data, size, sendLimit, sent)) {
      // The process had no room for what the kernel left over, after it had
      // taken a part: the stream has a hole, so the connection ends with a
      // reset instead of going on as if whole.
      if (err == ENOBUFS && sent > 0) Close(true);
      return -1;
    }
    if (!queue.Empty()) watch->Set(UV_READABLE | UV_WRITABLE);
    return static_cast<int>(size);
  }

  TWSocket* self;
  TSocketState state = wsClosed;
  int fd = -1;
  int pendingAccept = -1;  // the connection being announced, until Accept() takes it
  sockcore::Watch* watch = nullptr;
  sockcore::Timer* acceptPause = nullptr;  // the listener's pause after running out of descriptors
  sockcore::SendQueue queue;
  size_t sendLimit = SendQueueLimit;
  sockcore::Liveness liveness;  // tells a stale notification
};

TWSocket::TWSocket(TComponent* AOwner) : TComponent(AOwner), FImpl(std::make_unique<Impl>(this)) {}

TWSocket::~TWSocket() { FImpl->Close(); }

namespace {
void RequireClosed(TSocketState state, const char* property) {
  if (state != wsClosed) throw ESocketError(String("Cannot change ") + property + " while the socket is open");
}
}  // namespace

void TWSocket::SetPort(const String& port) {
  RequireClosed(State(), "Port");
  FPort = port;
}

void TWSocket::SetProto(const String& proto) {
  RequireClosed(State(), "Proto");
  FProto = proto;
}

void TWSocket::SetAddr(const String& addr) {
  RequireClosed(State(), "Addr");
  FAddr = addr;
}

TSocketState TWSocket::State() const noexcept { return FImpl->state; }

void TWSocket::Listen() {
  if (State() != wsClosed) throw ESocketError("Listen: the socket is already open");
  if (strcasecmp(FProto.c_str(), "tcp") != 0 || FProto.size() != 3)
    throw ESocketError("Listen: protocol '" + FProto + "' is not supported (only tcp)");
  if (!Application) throw ESocketError("Listen: no application loop to run the socket on");
  uint16_t port = 0;
  if (!ParsePort(FPort, port)) throw ESocketError("Listen: invalid port '" + FPort + "'");
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  if (!ParseAddress(FAddr, port, addr, addrLen)) throw ESocketError("Listen: cannot resolve address '" + FAddr + "'");

  const String where = FAddr + ":" + FPort;
  auto fail = [&](int fd, int code, const char* api) {
    if (fd >= 0) ::close(fd);
    throw ESocketError("Cannot listen on " + where + ": " + ErrorDetail(code) + ", on API '" + api + "'");
  };
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(-1, errno, "socket");
  const int on = 1;
  // "::" takes IPv4 connections too, whatever the system's default is.
  const int off = 0;
  if (addr.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    fail(fd, errno, "setsockopt");
  // Rebinding right after a close (the ident responder does so after every
  // query) must not wait for old connections to leave TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail(fd, errno, "setsockopt");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) fail(fd, errno, "bind");
  if (::listen(fd, SOMAXCONN) != 0) fail(fd, errno, "listen");
  sockcore::Watch* watch = sockcore::Watch::Create(fd, FImpl.get(), &Impl::OnListenerPoll);
  if (!watch) fail(fd, ENOMEM, "poll");
  if (const int rc = watch->Set(UV_READABLE)) {
    watch->Release();
    fail(fd, -rc, "poll");
  }
  FImpl->fd = fd;
  FImpl->watch = watch;
  FImpl->state = wsListening;
}

TSocket TWSocket::Accept() {
  if (State() != wsListening) throw ESocketError("Accept: the socket is not listening");
  if (FImpl->pendingAccept >= 0) {
    const int h = FImpl->pendingAccept;
    FImpl->pendingAccept = -1;
    return h;
  }
  for (;;) {
    const int h = ::accept4(FImpl->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (h >= 0) return h;
    if (errno != EINTR) throw ESocketError("Accept failed: " + ErrorDetail(errno));
  }
}

void TWSocket::Dup(TSocket h) {
  int type = 0;
  socklen_t len = sizeof type;
  if (h < 0) throw ESocketError("Dup: invalid socket handle " + IntToStr(h));
  if (::getsockopt(h, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
    throw ESocketError("Dup: invalid socket handle " + IntToStr(h) + ": " + ErrorDetail(errno));
  if (State() == wsConnected && h == FImpl->fd) return;  // already ours
  if (const int err = sockcore::MakeNonBlocking(h))
    throw ESocketError("Dup: cannot use socket handle " + IntToStr(h) + ": " + ErrorDetail(err));
  Close();  // the connection this socket carried ends here
  sockcore::Watch* watch = sockcore::Watch::Create(h, FImpl.get(), &Impl::OnConnectionPoll);
  int rc = watch ? watch->Set(UV_READABLE) : ENOMEM;
  if (rc != 0) {
    // The handle was handed over to us; it must not leak.
    if (watch) watch->Release();
    ::close(h);
    throw ESocketError("Dup: cannot watch socket handle " + IntToStr(h) + ": " + ErrorDetail(rc < 0 ? -rc : rc));
  }
  FImpl->fd = h;
  FImpl->watch = watch;
  FImpl->state = wsConnected;
}

int TWSocket::GetPeerName(sockaddr_storage& addr) {
  if (State() != wsConnected) return -1;
  socklen_t size = sizeof addr;
  if (::getpeername(FImpl->fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return -1;
  UnmapV4(addr);
  return 0;
}

int TWSocket::GetSockName(sockaddr_storage& addr) {
  if (State() == wsClosed) return -1;
  socklen_t size = sizeof addr;
  if (::getsockname(FImpl->fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return -1;
  UnmapV4(addr);
  return 0;
}

int TWSocket::GetPeerName(sockaddr_in& addr, int len) {
  sockaddr_storage peer{};
  if (len < static_cast<int>(sizeof(sockaddr_in)) || GetPeerName(peer) != 0 || peer.ss_family != AF_INET) return -1;
  std::memcpy(&addr, &peer, sizeof(sockaddr_in));
  return 0;
}

String TWSocket::GetPeerAddr() {
  sockaddr_storage peer{};
  return GetPeerName(peer) == 0 ? sockcore::AddressText(peer) : String();
}

int TWSocket::GetSockName(sockaddr_in& addr, int len) {
  sockaddr_storage local{};
  if (len < static_cast<int>(sizeof(sockaddr_in)) || GetSockName(local) != 0 || local.ss_family != AF_INET) return -1;
  std::memcpy(&addr, &local, sizeof(sockaddr_in));
  return 0;
}

int TWSocket::Receive(void* buf, int size) {
  if (State() != wsConnected || !buf || size < 0) return -1;
  if (size == 0) return 0;
  for (;;) {
    const ssize_t n = ::recv(FImpl->fd, buf, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

int TWSocket::SendStr(const String& s) { return FImpl->Send(s.data(), s.size()); }

void TWSocket::SetSendLimit(size_t bytes) noexcept { FImpl->sendLimit = bytes ? bytes : SendQueueLimit; }

size_t TWSocket::SendLimit() const noexcept { return FImpl->sendLimit; }

void TWSocket::Close() { FImpl->Close(); }

const TClassInfo& TWSocket::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TWSocket>("TWSocket", &TComponent::StaticClassInfo())
                                     .Property("Addr", &TWSocket::Addr, &TWSocket::SetAddr)
                                     .Property("Port", &TWSocket::Port, &TWSocket::SetPort)
                                     .Property("Proto", &TWSocket::Proto, &TWSocket::SetProto)
                                     .Property("MultiThreaded", &TWSocket::MultiThreaded, &TWSocket::SetMultiThreaded)
                                     .Event("OnSessionAvailable", &TWSocket::OnSessionAvailable)
                                     .Event("OnDataAvailable", &TWSocket::OnDataAvailable)
                                     .Build();
  return info;
}

namespace {
const bool registered = (RegisterClass(TWSocket::StaticClassInfo()), true);
}  // namespace

}  // namespace cw
