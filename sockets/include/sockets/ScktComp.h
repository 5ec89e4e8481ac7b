// The non-blocking client socket: TClientSocket and its connection object
// TClientWinSocket. Everything happens on the application's loop: opening
// returns at once, the outcome arrives as a notification.
#pragma once

#include <classes/Classes.h>
#include <classes/TypInfo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace cw {

// The kind of operation that failed.
enum TErrorEvent { eeGeneral = 0, eeSend = 1, eeReceive = 2, eeConnect = 3, eeDisconnect = 4, eeAccept = 5 };
enum TClientType { ctNonBlocking = 0, ctBlocking = 1 };

class TCustomWinSocket;

using TSocketNotifyEvent = std::function<void(TObject* Sender, TCustomWinSocket* Socket)>;
using TSocketErrorEvent =
    std::function<void(TObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode)>;

// Bytes handed to a connection that the kernel does not take at once are
// kept, in order, up to this many; a send that would pass it fails.
constexpr size_t SendQueueLimit = 16u * 1024u * 1024u;

// All queued bytes of the process together are kept under this: those of
// open connections and those of closed connections that are still being
// delivered in the background. Room is needed for what the kernel does not
// take at once. When a send needs room, the queues of closed connections
// are dropped first, oldest first (each such connection ends with a
// reset); a send that would still pass the bound fails like a send past
// SendQueueLimit (for TCustomWinSocket: the error notification, kind send,
// ENOBUFS, and the close). Four connections' worth of SendQueueLimit.
constexpr size_t ProcessSendQueueLimit = 64u * 1024u * 1024u;

// Bytes queued in the whole process at this moment, in open connections
// and in closed ones still being delivered.
size_t QueuedSendBytes() noexcept;

// For tests: while set, a client socket's name lookup gives the addresses
// this returns for the host (IPv4 or IPv6 literals, tried in order) instead
// of asking the resolver. Empty restores the resolver.
using TLookupOverride = std::function<std::vector<String>(const String& host)>;
void SetLookupOverride(TLookupOverride hook);

// A connection.
class TCustomWinSocket : public TObject {
public:
  ~TCustomWinSocket() override;

  // True from the connect notification until either side closes.
  bool Connected() const noexcept;
  // Offers every byte of s to the connection; what the kernel does not take
  // at once is queued and sent when the socket becomes writable. Returns
  // the number of bytes accepted (sent or queued); 0 when not connected.
  // A failure closes the connection after the error notification (kind
  // send); when the error code is left set, raises ESocketError
  // "Windows socket error: <message> (<code>), on API 'send'".
  int SendText(const String& s);
  int SendBuf(const void* data, size_t size);
  // Everything that the connection holds at this moment, and removes it.
  String ReceiveText();
  // Like ReceiveText, into buf (at most size bytes); returns the count.
  int ReceiveBuf(void* buf, int size);
  // Bytes waiting to be read (as the kernel reports them).
  int ReceiveLength() const;
  // Local address in dotted decimal (IPv4) or IPv6 text; empty when not
  // connected.
  String LocalAddress() const;
  // Host name of the local machine; empty when not connected.
  String LocalHost() const;
  String RemoteAddress() const;
  int RemotePort() const;
  int LocalPort() const;
  // Bytes queued, not yet taken by the kernel.
  size_t PendingSend() const noexcept;
  int Handle() const noexcept;

protected:
  TCustomWinSocket();
  struct Impl;
  std::unique_ptr<Impl> FImpl;
  friend class TClientSocket;
};

class TClientWinSocket : public TCustomWinSocket {
public:
  TClientWinSocket() = default;
};

// TLS over a client connection; off unless Enabled. The connect
// notification then comes after the handshake; a failed handshake or
// verification is a connect failure (OnError kind eeConnect, code EPROTO;
// raised: "TLS connection to <host>:<port> failed: <reason>").
struct TTlsOptions {
  bool Enabled = false;
  bool VerifyPeer = true;  // the chain and the name (Host, or its IP literal)
  String CAFile;           // PEM file of trusted CAs; empty: the system's store
  String CertFile;         // client certificate (PEM) to present; empty: none
  String KeyFile;          // its key (PEM); empty: in CertFile
};

class TClientSocket : public TComponent {
  CW_CLASSINFO()

public:
  explicit TClientSocket(TComponent* AOwner);
  ~TClientSocket() override;  // closes an open connection

  const String& Host() const noexcept { return FHost; }
  void SetHost(const String& host) { FHost = host; }
  int Port() const noexcept { return FPort; }
  void SetPort(int port) noexcept { FPort = port; }
  // Taken when the socket opens.
  const TTlsOptions& Tls() const noexcept { return FTls; }
  void SetTls(const TTlsOptions& tls) { FTls = tls; }
  TClientType ClientType() const noexcept { return FClientType; }
  void SetClientType(TClientType t) noexcept { FClientType = t; }

  // Active true opens: returns at once, the socket resolves Host (IPv4 and
  // IPv6, without blocking the loop) and connects to Port, trying the
  // addresses in the resolver's order until one answers; when all fail,
  // the last failure is reported. An empty Host raises
  // ESocketError "No address specified". Active false closes a connected
  // connection at once and does nothing while not connected.
  bool Active() const noexcept;
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  TClientWinSocket* Socket() const noexcept { return FSocket.get(); }

  TSocketNotifyEvent OnLookup;
  TSocketNotifyEvent OnConnecting;
  TSocketNotifyEvent OnConnect;
  TSocketNotifyEvent OnDisconnect;
  TSocketNotifyEvent OnRead;
  TSocketNotifyEvent OnWrite;
  // A failed operation. When ErrorCode is not 0 after the handler (always
  // so without one) the socket raises ESocketError in the loop:
  // "Asynchronous socket error <code>".
  TSocketErrorEvent OnError;

private:
  String FHost;
  int FPort = 0;
  TClientType FClientType = ctNonBlocking;
  TTlsOptions FTls;
  std::unique_ptr<TClientWinSocket> FSocket;
};

}  // namespace cw
