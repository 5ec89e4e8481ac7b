#include "Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace cw::sockcore {

namespace {

// The transport of a session on a descriptor. It sends with MSG_NOSIGNAL:
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// closed peer.
class FdTransport final : public TlsTransport {
public:
  explicit FdTransport(int fd) : FFd(fd) {}
  long Send(const char* data, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(FFd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }
  long Receive(char* buf, size_t size) override {
    for (;;) {
      const ssize_t n = ::recv(FFd, buf, size, MSG_DONTWAIT);
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }

private:
  int FFd;
};

// The session's BIO: every read and write goes to its transport. It
// answers OpenSSL's question whether the stream has ended (BIO_eof): only
// then does a stream that ends without close_notify count as ended, not
// as failed.
struct BioLink {
  TlsTransport* transport = nullptr;
  bool eof = false;  // a receive saw the end of the stream
};

BioLink& LinkOf(BIO* b) { return *static_cast<BioLink*>(BIO_get_data(b)); }

int BioWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  const long n = LinkOf(b).transport->Send(data, static_cast<size_t>(size));
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
  return -1;
}

int BioRead(BIO* b, char* buf, int size) {
  BIO_clear_retry_flags(b);
  BioLink& link = LinkOf(b);
  const long n = link.transport->Receive(buf, static_cast<size_t>(size));
  if (n == 0) link.eof = true;
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
  return -1;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return LinkOf(b).eof ? 1 : 0;
  return 0;
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* TransportMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "chatwire transport");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The reason of the last OpenSSL failure, as OpenSSL words it; the error
// queue is emptied.
String OpenSslReason() {
  String reason;
  while (const unsigned long e = ERR_get_error()) {
    if (!reason.empty()) continue;  // the first is the cause
    const char* r = ERR_reason_error_string(e);
    reason = r ? r : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return reason.empty() ? String("unknown TLS error") : reason;
}

bool IsAddressLiteral(const String& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

struct TlsSession::State {
  std::unique_ptr<TlsTransport> transport;  // outlives ssl, whose BIO uses it
  BioLink link;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~State() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

std::unique_ptr<TlsSession> TlsSession::Create(int fd, const String& host, const TlsSettings& settings, String& error) {
  return Create(std::make_unique<FdTransport>(fd), host, settings, error);
}

std::unique_ptr<TlsSession> TlsSession::Create(std::unique_ptr<TlsTransport> transport, const String& host,
                                               const TlsSettings& settings, String& error) {
  ERR_clear_error();
  std::unique_ptr<TlsSession> session(new TlsSession);
  session->FState = std::make_unique<State>();
  State& s = *session->FState;
  s.transport = std::move(transport);
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (!s.ctx) {
    error = OpenSslReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify ends the stream like one that
  // sends it (IRC servers often just close).
  SSL_CTX_set_options(s.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (settings.VerifyPeer) {
    const int ok = settings.CAFile.empty() ? SSL_CTX_set_default_verify_paths(s.ctx)
                                           : SSL_CTX_load_verify_locations(s.ctx, settings.CAFile.c_str(), nullptr);
    if (ok != 1) {
      error = settings.CAFile.empty() ? "cannot load the system's trust store: " + OpenSslReason()
                                      : "cannot load CA file '" + settings.CAFile + "': " + OpenSslReason();
      return nullptr;
    }
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!settings.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(s.ctx, settings.CertFile.c_str()) != 1) {
      error = "cannot load certificate file '" + settings.CertFile + "': " + OpenSslReason();
      return nullptr;
    }
    const String& key = settings.KeyFile.empty() ? settings.CertFile : settings.KeyFile;
    if (SSL_CTX_use_PrivateKey_file(s.ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(s.ctx) != 1) {
      error = "cannot use key file '" + key + "': " + OpenSslReason();
      return nullptr;
    }
  }
  s.ssl = SSL_new(s.ctx);
  BIO* bio = s.ssl ? BIO_new(TransportMethod()) : nullptr;
  if (!bio) {
    error = OpenSslReason();
    return nullptr;
  }
  s.link.transport = s.transport.get();
  BIO_set_data(bio, &s.link);
  SSL_set_bio(s.ssl, bio, bio);
  SSL_set_connect_state(s.ssl);
  SSL_set_mode(s.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
  bool named = true;
  if (IsAddressLiteral(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named =
        SSL_set_tlsext_host_name(s.ssl, host.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
  }
  if (!named) {
    error = "cannot use '" + host + "' as the server's name: " + OpenSslReason();
    return nullptr;
  }
  return session;
}

TlsSession::~TlsSession() = default;

TlsSession::Result TlsSession::Handshake(String& error) {
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_do_handshake(FState->ssl);
  if (rc == 1) return Result::Done;
  const int e = SSL_get_error(FState->ssl, rc);
  if (e == SSL_ERROR_WANT_READ) return Result::WantRead;
  if (e == SSL_ERROR_WANT_WRITE) return Result::WantWrite;
  const int sysErr = errno;
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    error = sysErr ? String(std::strerror(sysErr)) : String("the server closed the connection during the handshake");
    return Result::Failed;
  }
  error = OpenSslReason();
  const long verify = SSL_get_verify_result(FState->ssl);
  if (verify != X509_V_OK) error += String(" (") + X509_verify_cert_error_string(verify) + ")";
  return Result::Failed;
}

TlsSession::Result TlsSession::Read(char* buf, size_t size, size_t& count, int& err) {
  count = 0;
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_read_ex(FState->ssl, buf, size, &count) == 1 ? 1 : 0;
  if (rc == 1) return Result::Done;
  switch (SSL_get_error(FState->ssl, rc)) {
    case SSL_ERROR_WANT_READ: return Result::WantRead;
    case SSL_ERROR_WANT_WRITE: return Result::WantWrite;
    case SSL_ERROR_ZERO_RETURN: return Result::Closed;
    case SSL_ERROR_SYSCALL:
      err = errno ? errno : ECONNRESET;
      ERR_clear_error();
      return Result::Failed;
    default:
      err = EPROTO;  // a damaged or refused record
      ERR_clear_error();
      return Result::Failed;
  }
}

int TlsSession::Write(const char* data, size_t size, size_t& sent) {
  // One record at a time (partial writes): as many as the kernel takes. A
  // write that waits is retried with the same bytes at its start and at
  // least as many of them (the queue only grows until it is flushed).
  sent = 0;
  while (sent < size) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    if (SSL_write_ex(FState->ssl, data + sent, size - sent, &n) == 1) {
      sent += n;
      continue;
    }
    switch (SSL_get_error(FState->ssl, 0)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: return 0;
      case SSL_ERROR_SYSCALL: {
        const int e = errno ? errno : EPIPE;
        ERR_clear_error();
        return e;
      }
      default: ERR_clear_error(); return EPROTO;
    }
  }
  return 0;
}

size_t TlsSession::Pending() const { return static_cast<size_t>(SSL_pending(FState->ssl)); }

int TlsSession::Shutdown() {
  ERR_clear_error();
  errno = 0;
  // 0: our close_notify went out (the peer's is not awaited); 1: both.
  const int rc = SSL_shutdown(FState->ssl);
  if (rc >= 0) return 0;
  const int e = SSL_get_error(FState->ssl, rc);
  const int sysErr = errno;
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_WRITE) return EAGAIN;
  // Our close_notify is out; only the peer's would be read next.
  if (e == SSL_ERROR_WANT_READ) return 0;
  if (e == SSL_ERROR_SYSCALL) return sysErr ? sysErr : EPIPE;
  return EPROTO;
}

}  // namespace cw::sockcore
