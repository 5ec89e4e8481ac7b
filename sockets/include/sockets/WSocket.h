// TWSocket: a listening socket and an accepted connection, for servers
// inside the program (the ident responder).
#pragma once

#include <classes/Classes.h>
#include <classes/TypInfo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct sockaddr_in;
struct sockaddr_storage;

namespace cw {

using TSocket = int;  // an operating-system socket handle
constexpr TSocket INVALID_SOCKET = -1;

using TSessionAvailable = std::function<void(TObject* Sender, uint16_t Error)>;
using TDataAvailable = std::function<void(TObject* Sender, uint16_t Error)>;

enum TSocketState { wsClosed, wsListening, wsConnected };

class TWSocket : public TComponent {
  CW_CLASSINFO()

public:
  explicit TWSocket(TComponent* AOwner);
  ~TWSocket() override;  // closes

  // Accepted only while closed (ESocketError otherwise).
  const String& Port() const noexcept { return FPort; }
  void SetPort(const String& port);
  const String& Proto() const noexcept { return FProto; }
  void SetProto(const String& proto);
  const String& Addr() const noexcept { return FAddr; }
  void SetAddr(const String& addr);
  bool MultiThreaded() const noexcept { return FMultiThreaded; }
  void SetMultiThreaded(bool v) noexcept { FMultiThreaded = v; }

  TSocketState State() const noexcept;

  // Binds Addr:Port (Proto "tcp") and starts accepting; Addr may be an
  // IPv6 address, and "::" accepts IPv4 connections too; raises ESocketError
  // to the caller on failure (port in use, bad address or port text).
  void Listen();
  // The handle of a connection waiting on the listener; raises ESocketError.
  TSocket Accept();
  // Closes the connection this socket carried, adopts h, and from then on
  // delivers OnDataAvailable for it. An invalid handle raises ESocketError.
  void Dup(TSocket h);
  // Fills addr with the peer's IPv4 address; returns 0, or -1 on failure
  // (also for an IPv6 peer; an IPv4 peer of a "::" listener is IPv4).
  int GetPeerName(sockaddr_in& addr, int len);
  // The peer's address as text: dotted decimal for IPv4 (also on a "::"
  // listener), IPv6 text otherwise; empty on failure.
  String GetPeerAddr();
  // Fills addr with this end's IPv4 address; returns 0, or -1 on failure.
  int GetSockName(sockaddr_in& addr, int len);
  // The same two for either family: an IPv4 address mapped into an IPv6
  // socket ("::" listener) comes out as IPv4. 0, or -1 on failure.
  int GetPeerName(sockaddr_storage& addr);
  int GetSockName(sockaddr_storage& addr);
  // Up to size bytes into buf: the count, 0 when the peer has closed and
  // nothing is left, -1 on failure (or when nothing is waiting).
  int Receive(void* buf, int size);
  // Sends s; bytes the kernel does not take at once are queued and sent in
  // order. Returns the count accepted, -1 on failure. A send whose bytes,
  // together with those already queued, would pass SendLimit() is refused
  // whole (-1, nothing sent). So is one whose rest finds no room under the
  // process-wide ProcessSendQueueLimit (ScktComp.h); when the kernel had
  // already taken a part of it, the stream would have a hole, and the
  // connection ends with a reset.
  int SendStr(const String& s);
  // The bound on this socket's queued send bytes. 0 restores the default,
  // SendQueueLimit (16 MiB); SendLimit() gives the bound in effect. Kept
  // across Close and Dup.
  void SetSendLimit(size_t bytes) noexcept;
  size_t SendLimit() const noexcept;
  // Ends listening or the connection; harmless when closed.
  void Close();

  // Listener: once per incoming connection. An exception escaping the
  // handler aborts (closes) the listener. A connection that cannot be
  // accepted because descriptors (or memory) ran out is not announced: it
  // waits in the kernel's queue while the listener pauses for 200 ms, then
  // tries again. Any other failed accept is announced with its errno as
  // Error and ends listening.
  TSessionAvailable OnSessionAvailable;
  // Connection: while received bytes remain unread, and once when the peer
  // has closed. An exception escaping the handler is dropped; nothing closes.
  TDataAvailable OnDataAvailable;

private:
  String FPort;
  String FProto = "tcp";
  String FAddr = "0.0.0.0";
  bool FMultiThreaded = false;
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace cw
