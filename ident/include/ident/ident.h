// Tident: a small ident (RFC 1413) responder inside the program. It listens
// on a TCP port, serves one query connection at a time, answers a query with
// the configured system name and user ID when the queried remote port is one
// of Ports, and reports every step as a line of text through OnDebug.
#pragma once

#include <classes/Classes.h>
#include <classes/TypInfo.h>

#include <array>
#include <cstdint>
#include <functional>

namespace cw {

class TBrkApart;
class TWSocket;

// Error is the code that came with the socket notification (0 for none);
// it is passed on unchanged.
using TIDSessionAvailable = std::function<void(TObject* Sender, uint16_t Error)>;
using TIDDataAvailable = std::function<void(TObject* Sender, uint16_t Error)>;
// The reported text is in DebugStr.
using TIDcomments = std::function<void(TObject* Sender)>;

class Tident : public TComponent {
  CW_CLASSINFO()
  // The fuzz and benchmark programs drive the query handling directly.
  friend struct IdentProbe;

public:
  explicit Tident(TComponent* AOwner);
  ~Tident() override;  // closes both sockets

  // Local port and address to listen on; read at every listen.
  const String& ListenPort() const noexcept { return FListenPort; }
  void SetListenPort(const String& v) { FListenPort = v; }
  const String& ListenAddr() const noexcept { return FListenAddr; }
  void SetListenAddr(const String& v) { FListenAddr = v; }
  // Operating-system and user-ID fields of the USERID reply.
  const String& System() const noexcept { return FSystem; }
  void SetSystem(const String& v) { FSystem = v; }
  const String& UserID() const noexcept { return FUserID; }
  void SetUserID(const String& v) { FUserID = v; }
  // Dotted IPv4 address of the latest accepted query connection's peer.
  const String& ClientIP() const noexcept { return FClientIP; }
  void SetClientIP(const String& v) { FClientIP = v; }
  // The latest received text, exactly as it came. OnClientData may change
  // it before the query is decided.
  const String& ClientText() const noexcept { return FClientText; }
  void SetClientText(const String& v) { FClientText = v; }
  // Remote ports that get the user ID: one number or a comma list.
  const String& Ports() const noexcept { return FPorts; }
  void SetPorts(const String& v) { FPorts = v; }
  // After a handled query: true keeps the listener open (rebinding it when
  // ListenAddr or ListenPort changed), false closes it.
  bool KeepListening() const noexcept { return FKeepListening; }
  void SetKeepListening(bool v) noexcept { FKeepListening = v; }
  // The most recent progress text.
  const String& DebugStr() const noexcept { return FDebugStr; }
  void SetDebugStr(const String& v) { FDebugStr = v; }

  // Closes the listener and any query connection, then listens again on
  // ListenAddr:ListenPort. A failed listen raises ESocketError.
  void StartListening();

private:
  TBrkApart* FSplitter = nullptr;
  String FListenPort;
  String FListenAddr;
  String FClientIP;
  bool FKeepListening = false;
  String FClientText;
  String FPorts;
  String FSystem;
  String FUserID;
  String FDebugStr;

public:
  TIDSessionAvailable OnClientConnect;  // once per accepted connection
  TIDDataAvailable OnClientData;        // once per received block of text
  TIDcomments OnDebug;                  // after each progress text

private:
  TWSocket* FListenSocket = nullptr;
  TWSocket* FSessionSocket = nullptr;
  std::array<char, 512> FReceiveBuffer;  // one receive; filled anew each time

  // Notification handlers of the two sockets.
  void SessionAvailable(TObject* Sender, uint16_t Error);
  void DataAvailable(TObject* Sender, uint16_t Error);

  void ListenSequence();
  bool ListenerIsCurrent() const;
  void AfterQuery();
  void Report(const String& text);

  void CheckPorts();
  bool PortListAccepts(int32_t number);
  String UserIdReply() const;
  String NoUserReply() const;
};

}  // namespace cw
