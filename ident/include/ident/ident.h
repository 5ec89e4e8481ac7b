// Tident: a small ident (RFC 1413) responder inside the program. It listens
// on a TCP port, serves every accepted query connection (up to a bound, see
// kMaxSessions), answers a query with the configured system name and user ID
// when the queried remote port is one of Ports (and, with
// OwnConnectionsOnly, only for a connection of this process), and reports
// every step as a line of text through OnDebug.
#pragma once

#include <classes/Classes.h>
#include <classes/TypInfo.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace cw {

namespace identcheck {
struct LookupState;
}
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
  // Address of the peer of the query connection being handled, as text
  // (dotted decimal for IPv4, also on a "::" listener; IPv6 text otherwise):
  // set on each accepted connection and again before every event that a
  // query connection's data leads to.
  const String& ClientIP() const noexcept { return FClientIP; }
  void SetClientIP(const String& v) { FClientIP = v; }
  // The text of the query being handled, exactly as it came (a query that
  // arrived in pieces, joined). OnClientData may change it before the query
  // is decided.
  const String& ClientText() const noexcept { return FClientText; }
  void SetClientText(const String& v) { FClientText = v; }
  // Remote ports that get the user ID: one number or a comma list.
  const String& Ports() const noexcept { return FPorts; }
  void SetPorts(const String& v) { FPorts = v; }
  // After a handled query: true keeps the listener open (rebinding it when
  // ListenAddr or ListenPort changed), false closes it.
  bool KeepListening() const noexcept { return FKeepListening; }
  void SetKeepListening(bool v) noexcept { FKeepListening = v; }
  // True: a query that Ports would answer with USERID gets it only when the
  // queried pair (our port, their port) is an established TCP connection of
  // this process, from the address the query came in on to the querying
  // host (IPv4 or IPv6 alike); any other pair (and a bare line end) gets the NO-USER reply, with
  // the report "Not a connection of this program: " and the pair.
  // False (the default): Ports alone decides, as always.
  bool OwnConnectionsOnly() const noexcept { return FOwnConnectionsOnly; }
  void SetOwnConnectionsOnly(bool v) noexcept { FOwnConnectionsOnly = v; }
  // The most recent progress text.
  const String& DebugStr() const noexcept { return FDebugStr; }
  void SetDebugStr(const String& v) { FDebugStr = v; }

  // Closes the listener and every query connection, then listens again on
  // ListenAddr:ListenPort. A failed listen raises ESocketError.
  void StartListening();

  // Query connections served at once (and at most a quarter of the
  // process's descriptor limit); over it, the one idle the longest is closed
  // to make room.
  static constexpr size_t kMaxSessions = 256;
  // A query connection with nothing received for this long is closed.
  static constexpr uint64_t kSessionIdleMs = 30000;
  // Bytes of a query held while its line end is awaited (one receive).
  static constexpr size_t kQueryBytes = 512;
  // Reply bytes a query connection may have queued for a peer that does
  // not read them (at least one whole reply always fits).
  static constexpr size_t kReplyQueueBytes = 4096;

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
  bool FOwnConnectionsOnly = false;

public:
  TIDSessionAvailable OnClientConnect;  // once per accepted connection
  TIDDataAvailable OnClientData;        // once per query text handled (see ClientText)
  TIDcomments OnDebug;                  // after each progress text

private:
  // One query connection: its socket, its peer, the piece of a query that
  // waits for its line end, and its place in the list by last activity.
  struct Session;
  // What the timer closing idle sessions needs to find its component.
  struct IdleTimer;

  TWSocket* FListenSocket = nullptr;
  // The socket of the first session; the others get sockets of their own.
  TWSocket* FSessionSocket = nullptr;
  std::array<char, kQueryBytes> FReceiveBuffer;  // one receive; filled anew each time

  // Every session made so far (reused once closed), the closed ones, and
  // the open ones from the longest idle to the most recently active.
  std::vector<std::unique_ptr<Session>> FSessions;
  std::vector<Session*> FFreeSessions;
  Session* FIdlest = nullptr;
  Session* FBusiest = nullptr;
  size_t FOpenSessions = 0;
  IdleTimer* FTimer = nullptr;
  // Bounds in effect; the tests shorten them through IdentProbe.
  size_t FMaxSessions = kMaxSessions;
  uint64_t FIdleMs = kSessionIdleMs;
  // Where the ownership check looks (0 either, 1 netlink only, 2 /proc
  // only); a test hook.
  int FSocketTable = 0;
  std::unique_ptr<identcheck::LookupState> FLookup;  // kept from one ownership lookup to the next

  // Notification handlers of the sockets.
  void SessionAvailable(TObject* Sender, uint16_t Error);
  void DataAvailable(Session& s, uint16_t Error);

  Session& OpenSession(int handle);
  Session& FreeSession();
  void EndSession(Session& s);
  void CloseSession(Session& s);
  void CloseAllSessions();
  void Touch(Session& s);
  void Unlink(Session& s);
  void EndClosedSessions();
  void CloseIdleSessions();
  void ArmTimer();
  size_t HeldBytes() const;  // of all sessions: a test hook
  void Block(Session& s, int count, int error, uint16_t Error);
  void HandleQuery(Session& s, String text, uint16_t Error);
  void Send(Session& s, uint64_t generation, const String& reply);

  void ListenSequence();
  bool ListenerIsCurrent() const;
  void AfterQuery();
  void Report(const String& text);

  void CheckPorts(Session& s, uint64_t generation);
  bool PortListAccepts(int32_t number);
  bool PairIsOurs(const Session& s, const String& ourPort, const String& theirPort);
  String UserIdReply() const;
  String NoUserReply() const;
};

}  // namespace cw
