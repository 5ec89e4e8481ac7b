// TLS on a connected non-blocking descriptor, for the client socket. The
// session reads and writes the descriptor itself (never raising SIGPIPE);
// each call does what it can now and says what it waits for. OpenSSL stays
// inside Tls.cpp. The encrypted bytes go through a TlsTransport, so that the
// same session can also run over memory (the fuzz target feeds it records
// cut at arbitrary places).
#pragma once

#include <classes/SysUtils.h>

#include <cstddef>
#include <memory>

namespace cw::sockcore {

struct TlsSettings {
  bool VerifyPeer = true;
  String CAFile;    // empty: the system's trust store
  String CertFile;  // client certificate (PEM), optional
  String KeyFile;   // its key (PEM)
};

// Where a session's encrypted bytes come from and go to. Neither call
// waits: each returns the count moved (Receive: 0 at the end of the
// stream), or -1 with errno set (EAGAIN when nothing can move now).
class TlsTransport {
public:
  virtual ~TlsTransport() = default;
  virtual long Send(const char* data, size_t size) = 0;
  virtual long Receive(char* buf, size_t size) = 0;
};

class TlsSession {
public:
  enum class Result { Done, WantRead, WantWrite, Closed, Failed };

  // A client session for fd that checks the server against host (a name,
  // also sent as SNI, or an IP address literal). Null on failure, with the
  // reason in error (file names and OpenSSL's reason, never file contents).
  static std::unique_ptr<TlsSession> Create(int fd, const String& host, const TlsSettings& settings, String& error);
  // The same over another transport, which the session owns.
  static std::unique_ptr<TlsSession> Create(std::unique_ptr<TlsTransport> transport, const String& host,
                                            const TlsSettings& settings, String& error);
  ~TlsSession();

  // Advances the handshake. Failed: error holds the reason.
  Result Handshake(String& error);
  // Up to size plaintext bytes: Done with count > 0, WantRead/WantWrite
  // when nothing can be read now, Closed at the end of the peer's stream,
  // Failed with err (an errno value) set.
  Result Read(char* buf, size_t size, size_t& count, int& err);
  // Offers plaintext; sent receives the count taken. Returns 0 (also when
  // nothing could be taken now) or an errno value.
  int Write(const char* data, size_t size, size_t& sent);
  // Plaintext already decrypted and waiting inside the session.
  size_t Pending() const;
  // Sends close_notify without waiting for the peer's: 0 once it went out,
  // EAGAIN while the transport cannot take it yet (call again), or another
  // errno value when the stream cannot be ended in order.
  int Shutdown();

private:
  TlsSession() = default;
  struct State;
  std::unique_ptr<State> FState;
};

}  // namespace cw::sockcore
