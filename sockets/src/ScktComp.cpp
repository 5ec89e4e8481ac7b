#include <sockets/ScktComp.h>

#include "SocketCore.h"
#include "Tls.h"

#include <classes/Application.h>
#include <classes/SysUtils.h>
#include <classes/TypInfo.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>
#include <vector>

namespace cw {

namespace {

// One ReceiveText returns at most this much; the rest waits for the next
// read notification. The kernel's receive buffer is smaller than this, so
// in practice it is "everything that is waiting".
constexpr size_t kReceiveTextLimit = 16u * 1024u * 1024u;
constexpr size_t kReceiveChunk = 64u * 1024u;

// The system's text for a failed lookup: libuv passes the resolver's
// EAI_* codes as its own UV_EAI_* values.
String LookupMessage(int status) {
  struct Pair {
    int uv;
    int eai;
  };
  static const Pair pairs[] = {
      {UV_EAI_ADDRFAMILY, EAI_ADDRFAMILY}, {UV_EAI_AGAIN, EAI_AGAIN},
      {UV_EAI_BADFLAGS, EAI_BADFLAGS},     {UV_EAI_FAIL, EAI_FAIL},
      {UV_EAI_FAMILY, EAI_FAMILY},         {UV_EAI_MEMORY, EAI_MEMORY},
      {UV_EAI_NODATA, EAI_NODATA},         {UV_EAI_NONAME, EAI_NONAME},
      {UV_EAI_OVERFLOW, EAI_OVERFLOW},     {UV_EAI_SERVICE, EAI_SERVICE},
      {UV_EAI_SOCKTYPE, EAI_SOCKTYPE},
  };
  for (const Pair& p : pairs)
    if (p.uv == status) return gai_strerror(p.eai);
  // Anything else is an errno value in libuv's negated form.
  return status > -4000 ? sockcore::SysErrorMessage(-status) : String(uv_strerror(status));
}

String LookupErrorText(int status) { return sockcore::SocketErrorText(LookupMessage(status), -status, "ASync Lookup"); }

String AsyncErrorText(int code) { return "Asynchronous socket error " + IntToStr(code); }

int AddressPort(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

TLookupOverride& LookupOverride() {
  static TLookupOverride hook;
  return hook;
}

// An address to try: IPv4 or IPv6, with the port filled in.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// A closed TLS connection's queue goes through its session, which then
// ends the stream with close_notify.
class TlsCloseWriter final : public sockcore::StreamWriter {
public:
  explicit TlsCloseWriter(std::unique_ptr<sockcore::TlsSession> session) : FSession(std::move(session)) {}
  int Write(const char* data, size_t size, size_t& sent) override { return FSession->Write(data, size, sent); }
  int End() override { return FSession->Shutdown(); }

private:
  std::unique_ptr<sockcore::TlsSession> FSession;
};

}  // namespace

// The connection's whole life: lookup, connect, the connected socket and
// its send queue. Every step that runs user code re-checks afterwards that
// the socket still exists and was not closed or reopened meanwhile (Turn).
struct TCustomWinSocket::Impl {
  // Handshaking: TCP is connected, the TLS handshake runs (not yet
  // Connected for the user).
  enum class Stage { Closed, LookingUp, Connecting, Handshaking, Connected };

  struct Lookup {
    uv_getaddrinfo_t req{};
    Impl* owner = nullptr;  // null once abandoned
    String host;            // as asked, for a lookup override
  };

  using Turn = sockcore::Liveness::Turn;

  explicit Impl(TCustomWinSocket* s) : self(s) {}
  ~Impl() {
    liveness.End();
    Shutdown(true);
  }

  Turn Begin() const { return liveness.Begin(); }

  // --- notifications -----------------------------------------------------

  bool Notify(TSocketNotifyEvent TClientSocket::*event, const Turn& t) {
    if (owner && owner->*event) {
      // A copy: the handler may reassign the slot or delete the socket.
      TSocketNotifyEvent handler = owner->*event;
      handler(owner, self);
    }
    return t.Valid();
  }

  // Fires OnError; code is the very variable the handler may change.
  void FireError(TErrorEvent kind, int& code) {
    if (owner && owner->OnError) {
      TSocketErrorEvent handler = owner->OnError;
      handler(owner, self, kind, code);
    }
  }

  // --- opening -------------------------------------------------------------

  void Open(const String& host, int port) {
    if (!Application) throw ESocketError("No application loop to run the socket on");
    if (stage == Stage::Connected) {
      // Reopening ends the connection like a close does.
      if (!CloseByUser()) return;
    }
    Shutdown(false);            // drops an attempt still in progress
    liveness.NextGeneration();  // each attempt is a generation of its own
    stage = Stage::LookingUp;
    remotePort = port;
    remoteHost = host;
    tlsOptions = owner ? owner->Tls() : TTlsOptions();
    const Turn t = Begin();
    if (!Notify(&TClientSocket::OnLookup, t)) return;

    // An address literal needs no resolver: the connect starts from the
    // loop all the same, in a later turn, as it would after a lookup.
    Target literal;
    if (!LookupOverride() && sockcore::ParseLiteral(host, static_cast<uint16_t>(port), literal.addr, literal.len)) {
      resolve = sockcore::AfterIo::Create(this, &Impl::OnLiteral);
      if (resolve) {
        targets.assign(1, literal);
        nextTarget = 0;
        return;
      }
    }

    auto* l = new Lookup;
    l->owner = this;
    l->req.data = l;
    l->host = host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;  // IPv4 and IPv6, in the resolver's order
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // With an override the lookup still goes through the loop (a numeric
    // one that cannot fail), and its result is replaced.
    const bool overridden = static_cast<bool>(LookupOverride());
    if (overridden) hints.ai_flags = AI_NUMERICHOST;
    const int rc = uv_getaddrinfo(Application->Loop(), &l->req, &Impl::OnLookupDone,
                                  overridden ? "127.0.0.1" : host.c_str(), nullptr, &hints);
    if (rc != 0) {
      delete l;
      Shutdown(false);
      throw ESocketError(LookupErrorText(rc));
    }
    lookup = l;
  }

  static void OnLookupDone(uv_getaddrinfo_t* req, int status, addrinfo* res) {
    auto* l = static_cast<Lookup*>(req->data);
    Impl* impl = l->owner;
    const String host = std::move(l->host);
    delete l;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> result(res, &uv_freeaddrinfo);
    if (!impl) return;  // abandoned: the socket closed, reopened or died
    impl->lookup = nullptr;
    TApplication::Protect(impl->owner, impl->liveness.AliveFlag(),
                          [&] { impl->LookupDone(status, result.get(), host); });
  }

  static void OnLiteral(void* owner) {
    auto* impl = static_cast<Impl*>(owner);
    impl->resolve->Release();
    impl->resolve = nullptr;
    TApplication::Protect(impl->owner, impl->liveness.AliveFlag(), [&] { impl->StartConnect(true); });
  }

  void LookupDone(int status, const addrinfo* res, const String& host) {
    targets.clear();
    nextTarget = 0;
    if (status == 0 && LookupOverride()) {
      Target t;
      for (const String& text : LookupOverride()(host))
        if (sockcore::ParseLiteral(text, static_cast<uint16_t>(remotePort), t.addr, t.len)) targets.push_back(t);
    } else {
      for (const addrinfo* ai = status == 0 ? res : nullptr; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Target t;
        std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
        t.len = static_cast<socklen_t>(ai->ai_addrlen);
        if (ai->ai_family == AF_INET)
          reinterpret_cast<sockaddr_in&>(t.addr).sin_port = htons(static_cast<uint16_t>(remotePort));
        else
          reinterpret_cast<sockaddr_in6&>(t.addr).sin6_port = htons(static_cast<uint16_t>(remotePort));
        targets.push_back(t);
      }
    }
    if (status == 0 && targets.empty()) status = UV_EAI_NODATA;
    if (status != 0) {
      Shutdown(false);
      throw ESocketError(LookupErrorText(status));
    }
    StartConnect(true);
  }

  // Tries the next address. OnConnecting fires for the first one only, as
  // when there was a single address.
  void StartConnect(bool first) {
    const Target& target = targets[nextTarget++];
    fd = ::socket(target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return AttemptFailed(errno);
    watch = sockcore::Watch::Create(fd, this, &Impl::OnPoll);
    if (!watch) return ConnectFailed(ENOMEM);
    stage = Stage::Connecting;
    if (first) {
      const Turn t = Begin();
      if (!Notify(&TClientSocket::OnConnecting, t)) return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len) != 0 && errno != EINPROGRESS &&
        errno != EINTR)
      return AttemptFailed(errno);
    // Writability tells that the connect has finished, one way or the other.
    if (const int rc = watch->Set(UV_WRITABLE)) return ConnectFailed(-rc);
  }

  // One address failed: the next one is tried; the last failure is the one
  // reported.
  void AttemptFailed(int err) {
    if (nextTarget >= targets.size()) return ConnectFailed(err);
    if (watch) {
      watch->Release();
      watch = nullptr;
    }
    if (fd >= 0) {
      sockcore::CloseNow(fd);
      fd = -1;
    }
    StartConnect(false);
  }

  void FinishConnect(int status) {
    // A failed connect leaves an error condition on the socket, which the
    // watch reports as a failed notification; writable without it means
    // connected.
    const int err = status < 0 ? sockcore::SocketError(fd, status) : 0;
    if (err != 0) return AttemptFailed(err);
    targets.clear();
    if (tlsOptions.Enabled) return StartTls();
    Connected();
  }

  void Connected() {
    stage = Stage::Connected;
    UpdateWatch();
    const Turn t = Begin();
    if (!Notify(&TClientSocket::OnConnect, t)) return;
    Notify(&TClientSocket::OnWrite, t);  // ready for sending
  }

  // --- TLS -------------------------------------------------------------------

  void StartTls() {
    sockcore::TlsSettings settings;
    settings.VerifyPeer = tlsOptions.VerifyPeer;
    settings.CAFile = tlsOptions.CAFile;
    settings.CertFile = tlsOptions.CertFile;
    settings.KeyFile = tlsOptions.KeyFile;
    String error;
    tls = sockcore::TlsSession::Create(fd, remoteHost, settings, error);
    if (!tls) return TlsFailed(error);
    stage = Stage::Handshaking;
    ContinueHandshake();
  }

  void ContinueHandshake() {
    String error;
    switch (tls->Handshake(error)) {
      case sockcore::TlsSession::Result::Done: return Connected();
      case sockcore::TlsSession::Result::WantRead:
        if (const int rc = watch->Set(UV_READABLE)) return ConnectFailed(-rc);
        return;
      case sockcore::TlsSession::Result::WantWrite:
        if (const int rc = watch->Set(UV_WRITABLE)) return ConnectFailed(-rc);
        return;
      default: return TlsFailed(error);
    }
  }

  // A failed TLS set-up, handshake or verification: a connect failure whose
  // raised text names the server and the reason.
  void TlsFailed(const String& reason) {
    Shutdown(false);
    int code = EPROTO;
    FireError(eeConnect, code);
    if (code != 0)
      throw ESocketError("TLS connection to " + remoteHost + ":" + IntToStr(remotePort) + " failed: " + reason);
  }

  static int TlsWriter(void* context, const char* data, size_t size, size_t& sent) {
    return static_cast<sockcore::TlsSession*>(context)->Write(data, size, sent);
  }

  // Decrypted bytes waiting in tlsIn or inside the session.
  bool TlsDataWaiting() const { return tls && (tlsInHead < tlsIn.size() || tls->Pending() > 0); }

  // Reads plaintext into buf: what tlsIn holds first, then the session.
  // Returns the count; notes the end of the stream or a failure.
  size_t TlsRead(char* buf, size_t size) {
    size_t count = 0;
    if (tlsInHead < tlsIn.size()) {
      count = std::min(size, tlsIn.size() - tlsInHead);
      std::memcpy(buf, tlsIn.data() + tlsInHead, count);
      tlsInHead += count;
      if (tlsInHead == tlsIn.size()) tlsIn.clear(), tlsInHead = 0;
    }
    while (count < size) {
      size_t n = 0;
      int err = 0;
      const auto r = tls->Read(buf + count, size - count, n, err);
      if (r == sockcore::TlsSession::Result::Done) {
        count += n;
        continue;
      }
      if (r == sockcore::TlsSession::Result::Closed) peerClosed = true;
      if (r == sockcore::TlsSession::Result::Failed) receiveError = err;
      tlsReadWantsWrite = r == sockcore::TlsSession::Result::WantWrite;
      break;
    }
    return count;
  }

  // Readable over TLS: records may hold no application data (a session
  // ticket), so the notification fires only for decrypted bytes.
  void HandleTlsReadable() {
    if (peerClosed || receiveError) return EndAfterRead();
    if (!TlsDataWaiting()) {
      char chunk[16 * 1024];
      const bool wanted = tlsReadWantsWrite;
      const size_t n = TlsRead(chunk, sizeof chunk);
      if (tlsReadWantsWrite != wanted) UpdateWatch();
      if (n == 0) {
        if (peerClosed && !receiveError) return PeerClosed();
        if (receiveError) return FailConnection(eeReceive, receiveError);
        return;
      }
      tlsIn.append(chunk, n);
    }
    readSinceNotify = false;
    const Turn t = Begin();
    if (!Notify(&TClientSocket::OnRead, t)) return;
    if ((peerClosed || receiveError) && !TlsDataWaiting()) return EndAfterRead();
    if (!readSinceNotify) {
      readPaused = true;
      UpdateWatch();
      return;
    }
    // Decrypted bytes left behind are not announced by the descriptor.
    if (TlsDataWaiting() || peerClosed || receiveError) KickRead();
  }

  void KickRead() {
    if (!kick) kick = sockcore::Timer::Create(this, &Impl::OnKick);
    if (kick) kick->Start(0);
  }

  static void OnKick(void* owner) {
    auto* impl = static_cast<Impl*>(owner);
    TApplication::Protect(impl->owner, impl->liveness.AliveFlag(), [&] {
      if (impl->stage == Stage::Connected && !impl->readPaused) impl->HandleTlsReadable();
    });
  }

  void ConnectFailed(int err) {
    // Closed before the notification, so that a handler may open again.
    Shutdown(false);
    int code = err;
    FireError(eeConnect, code);
    if (code != 0) throw ESocketError(AsyncErrorText(code));
  }

  // --- the connected socket ---------------------------------------------

  static void OnPoll(void* owner, int status, int events) {
    auto* impl = static_cast<Impl*>(owner);
    TApplication::Protect(impl->owner, impl->liveness.AliveFlag(), [&] { impl->HandlePoll(status, events); });
  }

  void HandlePoll(int status, int events) {
    if (stage == Stage::Connecting) return FinishConnect(status);
    if (stage == Stage::Handshaking) {
      if (status < 0) return TlsFailed(sockcore::SysErrorMessage(sockcore::SocketError(fd, status)));
      return ContinueHandshake();
    }
    if (stage != Stage::Connected) return;
    if (status < 0) {
      // A reset shows as an error condition before any read: it is what a
      // receive would have reported.
      const int err = sockcore::SocketError(fd, status);
      return FailConnection(err == ECONNRESET ? eeReceive : eeGeneral, err);
    }
    const Turn t = Begin();
    if (events & UV_WRITABLE) {
      if (!tls || !queue.Empty()) FlushQueue();
      if (!t.Valid()) return;
      if (tls && tlsReadWantsWrite) {
        tlsReadWantsWrite = false;
        UpdateWatch();
        return HandleTlsReadable();
      }
    }
    if (events & UV_READABLE) tls ? HandleTlsReadable() : HandleReadable();
  }

  // Readable: data is waiting, or the peer closed, or the connection failed.
  void HandleReadable() {
    if (peerClosed || receiveError) return EndAfterRead();
    int err = 0;
    switch (sockcore::ProbeReadable(fd, err)) {
      case sockcore::Readable::Data: break;
      case sockcore::Readable::Nothing: return;
      case sockcore::Readable::PeerClosed: return PeerClosed();
      case sockcore::Readable::Failed: return FailConnection(eeReceive, err);
    }
    readSinceNotify = false;
    const Turn t = Begin();
    if (!Notify(&TClientSocket::OnRead, t)) return;
    if (peerClosed || receiveError) return EndAfterRead();
    if (!readSinceNotify) {
      // The handler left the data waiting: like a message-based socket,
      // it hears of the data again once it reads, instead of being called
      // on every turn of the loop.
      readPaused = true;
      UpdateWatch();
    }
  }

  void EndAfterRead() {
    if (receiveError) return FailConnection(eeReceive, receiveError);
    PeerClosed();
  }

  void PeerClosed() {
    Shutdown(true);
    const Turn t = Begin();
    Notify(&TClientSocket::OnDisconnect, t);
  }

  // A failure noted by the system while connected: the error notification
  // while the connection is still open, then the close.
  void FailConnection(TErrorEvent kind, int err) {
    const Turn t = Begin();
    int code = err;
    FireError(kind, code);
    if (t.Valid()) Shutdown(false);
    if (code != 0) throw ESocketError(AsyncErrorText(code));
  }

  void FlushQueue() {
    if (const int err = tls ? queue.Flush(&Impl::TlsWriter, tls.get()) : queue.Flush(fd))
      return FailConnection(eeSend, err);
    if (!queue.Empty()) return;
    UpdateWatch();
    if (writeOwed) {
      writeOwed = false;
      Notify(&TClientSocket::OnWrite, Begin());
    }
  }

  void UpdateWatch() {
    if (!watch) return;
    const int events = (readPaused ? 0 : UV_READABLE) | (queue.Empty() && !tlsReadWantsWrite ? 0 : UV_WRITABLE);
    if (const int rc = watch->Set(events)) {
      // Cannot happen for a valid descriptor; fail loudly rather than hang.
      throw ESocketError(AsyncErrorText(-rc));
    }
  }

  void MarkRead() {
    readSinceNotify = true;
    if (readPaused) {
      readPaused = false;
      UpdateWatch();
      if (TlsDataWaiting()) KickRead();
    }
  }

  int Send(const char* data, size_t size) {
    if (stage != Stage::Connected || size == 0) return 0;
    size_t sent = 0;
    const int err = tls ? queue.SendOrQueue(&Impl::TlsWriter, tls.get(), data, size, SendQueueLimit, sent)
                        : queue.SendOrQueue(fd, data, size, SendQueueLimit, sent);
    if (err) return SendFailed(err);
    if (!queue.Empty()) {
      writeOwed = true;
      UpdateWatch();
    }
    return static_cast<int>(size);
  }

  int SendFailed(int err) {
    const Turn t = Begin();
    int code = err;
    FireError(eeSend, code);  // while the connection is still open
    if (t.Valid()) Shutdown(false);
    if (code != 0) throw ESocketError(sockcore::SocketErrorText(sockcore::SysErrorMessage(code), code, "send"));
    return 0;
  }

  String ReceiveText() {
    String out;
    if (stage != Stage::Connected) return out;
    MarkRead();
    // Over TLS the end of the stream can be noted while reading ahead:
    // the bytes decrypted before it are still handed out.
    if ((peerClosed || receiveError) && !TlsDataWaiting()) return out;
    if (rx.empty()) rx.resize(kReceiveChunk);
    if (tls) {
      while (out.size() < kReceiveTextLimit) {
        const size_t n = TlsRead(rx.data(), std::min(rx.size(), kReceiveTextLimit - out.size()));
        if (n == 0) break;
        out.append(rx.data(), n);
      }
      return out;
    }
    out.reserve(std::min<size_t>(sockcore::Available(fd), kReceiveTextLimit));
    while (out.size() < kReceiveTextLimit) {
      const ssize_t n = ::recv(fd, rx.data(), std::min(rx.size(), kReceiveTextLimit - out.size()), MSG_DONTWAIT);
      if (n > 0) {
        out.append(rx.data(), static_cast<size_t>(n));
      } else if (n == 0) {
        peerClosed = true;  // closed after the read notification returns
        break;
      } else if (errno == EINTR) {
        continue;
      } else {
        if (errno != EAGAIN && errno != EWOULDBLOCK) receiveError = errno;
        break;
      }
    }
    return out;
  }

  int ReceiveBuf(void* buf, int size) {
    if (stage != Stage::Connected || !buf || size <= 0) return 0;
    MarkRead();
    if (tls) {
      // Decrypted bytes first; an end or failure behind them waits.
      if (!TlsDataWaiting() && (peerClosed || receiveError)) return 0;
      const size_t n = TlsRead(static_cast<char*>(buf), static_cast<size_t>(size));
      return n == 0 && receiveError ? -1 : static_cast<int>(n);
    }
    if (peerClosed || receiveError) return 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT);
      if (n >= 0) {
        if (n == 0) peerClosed = true;
        return static_cast<int>(n);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      receiveError = errno;
      return -1;
    }
  }

  // Active false: ends a connected connection; an attempt in progress goes
  // on. Returns false when the disconnect handler closed or reopened or
  // deleted the socket.
  bool CloseByUser() {
    if (stage != Stage::Connected) return true;
    Shutdown(true);
    const Turn t = Begin();
    return Notify(&TClientSocket::OnDisconnect, t);
  }

  // Back to closed: abandons a lookup, stops the watch, closes the
  // descriptor (delivering what is queued when graceful).
  void Shutdown(bool graceful) {
    if (lookup) {
      lookup->owner = nullptr;
      uv_cancel(reinterpret_cast<uv_req_t*>(&lookup->req));
      lookup = nullptr;
    }
    if (watch) {
      watch->Release();
      watch = nullptr;
    }
    if (kick) {
      kick->Release();
      kick = nullptr;
    }
    if (resolve) {
      resolve->Release();
      resolve = nullptr;
    }
    if (fd >= 0) {
      // What is queued is still delivered in the background; over TLS
      // through the session, which then sends close_notify.
      if (graceful && stage == Stage::Connected && tls)
        sockcore::CloseGracefully(fd, std::move(queue), std::make_unique<TlsCloseWriter>(std::move(tls)));
      else if (graceful && stage == Stage::Connected)
        sockcore::CloseGracefully(fd, std::move(queue));
      else
        sockcore::CloseNow(fd);
      fd = -1;
    }
    tls.reset();
    tlsIn.clear();
    tlsInHead = 0;
    tlsReadWantsWrite = false;
    queue.Clear();
    targets.clear();
    writeOwed = readPaused = readSinceNotify = peerClosed = false;
    receiveError = 0;
    if (stage != Stage::Closed) liveness.NextGeneration();
    stage = Stage::Closed;
  }

  bool SockName(sockaddr_storage& a, bool peer) const {
    if (stage != Stage::Connected) return false;
    socklen_t len = sizeof a;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return rc == 0 && (a.ss_family == AF_INET || a.ss_family == AF_INET6);
  }

  TCustomWinSocket* self;
  TClientSocket* owner = nullptr;
  Stage stage = Stage::Closed;
  int fd = -1;
  int remotePort = 0;
  String remoteHost;
  std::vector<Target> targets;  // the looked-up addresses, while connecting
  size_t nextTarget = 0;
  sockcore::Watch* watch = nullptr;
  Lookup* lookup = nullptr;
  sockcore::SendQueue queue;
  bool writeOwed = false;                     // a send was refused: OnWrite once the queue drains
  bool readPaused = false;                    // the read handler left data waiting
  bool readSinceNotify = false;               // a receive call since the read notification began
  bool peerClosed = false;                    // a receive saw the end of the stream
  int receiveError = 0;                       // a receive failed with this errno
  sockcore::Liveness liveness;                // tells a stale notification
  std::vector<char> rx;                       // reused by every ReceiveText
  TTlsOptions tlsOptions;                     // as set when the attempt began
  std::unique_ptr<sockcore::TlsSession> tls;  // while the connection runs TLS
  std::string tlsIn;                          // decrypted bytes read ahead for a notification
  size_t tlsInHead = 0;                       // of tlsIn, already handed out
  bool tlsReadWantsWrite = false;             // the session must write before it reads on
  sockcore::Timer* kick = nullptr;            // announces decrypted bytes left waiting
  sockcore::AfterIo* resolve = nullptr;       // starts the connect to an address literal
};

// --- TCustomWinSocket ----------------------------------------------------

TCustomWinSocket::TCustomWinSocket() : FImpl(std::make_unique<Impl>(this)) {}
TCustomWinSocket::~TCustomWinSocket() = default;

bool TCustomWinSocket::Connected() const noexcept { return FImpl->stage == Impl::Stage::Connected; }
int TCustomWinSocket::SendText(const String& s) { return FImpl->Send(s.data(), s.size()); }
int TCustomWinSocket::SendBuf(const void* data, size_t size) {
  return data ? FImpl->Send(static_cast<const char*>(data), size) : 0;
}
String TCustomWinSocket::ReceiveText() { return FImpl->ReceiveText(); }
int TCustomWinSocket::ReceiveBuf(void* buf, int size) { return FImpl->ReceiveBuf(buf, size); }
int TCustomWinSocket::ReceiveLength() const {
  if (!Connected()) return 0;
  if (FImpl->tls) return static_cast<int>(FImpl->tlsIn.size() - FImpl->tlsInHead + FImpl->tls->Pending());
  return sockcore::Available(FImpl->fd);
}

String TCustomWinSocket::LocalAddress() const {
  sockaddr_storage a{};
  return FImpl->SockName(a, false) ? sockcore::AddressText(a) : String();
}

String TCustomWinSocket::LocalHost() const {
  if (!Connected()) return String();
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return String();
  return name;
}

String TCustomWinSocket::RemoteAddress() const {
  sockaddr_storage a{};
  return FImpl->SockName(a, true) ? sockcore::AddressText(a) : String();
}

int TCustomWinSocket::RemotePort() const {
  sockaddr_storage a{};
  return FImpl->SockName(a, true) ? AddressPort(a) : 0;
}

int TCustomWinSocket::LocalPort() const {
  sockaddr_storage a{};
  return FImpl->SockName(a, false) ? AddressPort(a) : 0;
}

void SetLookupOverride(TLookupOverride hook) { LookupOverride() = std::move(hook); }

size_t TCustomWinSocket::PendingSend() const noexcept { return FImpl->queue.Size(); }
int TCustomWinSocket::Handle() const noexcept { return FImpl->fd; }

// --- TClientSocket -------------------------------------------------------

TClientSocket::TClientSocket(TComponent* AOwner) : TComponent(AOwner), FSocket(std::make_unique<TClientWinSocket>()) {
  FSocket->FImpl->owner = this;
}

TClientSocket::~TClientSocket() {
  // No notification reaches a socket that is being destroyed.
  FSocket->FImpl->owner = nullptr;
  FSocket->FImpl->Shutdown(true);
}

bool TClientSocket::Active() const noexcept { return FSocket->FImpl->stage != TCustomWinSocket::Impl::Stage::Closed; }

void TClientSocket::SetActive(bool value) {
  if (!value) {
    FSocket->FImpl->CloseByUser();
    return;
  }
  if (FHost.empty()) throw ESocketError("No address specified");
  if (FPort < 0 || FPort > 65535) throw ESocketError("Invalid port number " + IntToStr(FPort));
  FSocket->FImpl->Open(FHost, FPort);
}

const TClassInfo& TClientSocket::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TClientSocket>("TClientSocket", &TComponent::StaticClassInfo())
                                     .Property("Host", &TClientSocket::Host, &TClientSocket::SetHost)
                                     .Property("Port", &TClientSocket::Port, &TClientSocket::SetPort)
                                     .Enum("ClientType", &TClientSocket::ClientType, &TClientSocket::SetClientType,
                                           {"ctNonBlocking", "ctBlocking"})
                                     .Event("OnLookup", &TClientSocket::OnLookup)
                                     .Event("OnConnecting", &TClientSocket::OnConnecting)
                                     .Event("OnConnect", &TClientSocket::OnConnect)
                                     .Event("OnDisconnect", &TClientSocket::OnDisconnect)
                                     .Event("OnRead", &TClientSocket::OnRead)
                                     .Event("OnWrite", &TClientSocket::OnWrite)
                                     .Event("OnError", &TClientSocket::OnError)
                                     .Build();
  return info;
}

namespace {
const bool registered = (RegisterClass(TClientSocket::StaticClassInfo()), true);
}  // namespace

}  // namespace cw
