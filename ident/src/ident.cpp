#include <ident/ident.h>

#include <classes/SysUtils.h>
#include <sockets/WSocket.h>
#include <splitter/Brkapart.h>

#include "OwnConnections.h"

#include <classes/Application.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace cw {

namespace {

// The two verdict texts of a single-port check, kept byte for byte as this
// component has always reported them.
constexpr std::string_view kTrueUserText = "(statement true user) If strscan(pchar(ports),\",\") = nil then ";
constexpr std::string_view kFalseNoUserText = "(statement false No-user) If strscan(pchar(ports),\",\") <> nil then ";

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool IsLineEndOrBlank(char c) noexcept { return c == '\r' || c == '\n' || IsBlank(c); }

// The text with every comma and the blanks on both sides of it reduced to
// a lone comma: "P1 , P2", "P1, P2" and "P1,P2" (the spellings real ident
// clients send) then all cut at "," into the same pieces. One pass.
String TightenCommas(std::string_view text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ',') {
      out += text[i];
      continue;
    }
    while (!out.empty() && IsBlank(out.back())) out.pop_back();
    out += ',';
    while (i + 1 < text.size() && IsBlank(text[i + 1])) ++i;
  }
  return out;
}

// The port pair as a reply repeats it: the received text without its line
// end and trailing blanks, so that the reply is one line.
std::string_view EchoOf(const String& text) noexcept {
  std::string_view s(text);
  while (!s.empty() && IsLineEndOrBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a text without a line end may be the first piece of a query that
// is still arriving: only port numbers, blanks, commas and a final CR so far,
// and not yet a pair that would be answered as it stands (two pieces around
// a comma, the second a number). Such a piece waits for the rest; any other
// text is handled at once, as it always has been.
bool AwaitsLineEnd(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool allowed = (c >= '0' && c <= '9') || c == ',' || IsBlank(c) || (c == '\r' && i + 1 == text.size());
    if (!allowed) return false;
  }
  // The pieces as the query split cuts them: at commas, empty ones dropped.
  const String tight = TightenCommas(text);
  std::string_view rest(tight), pieces[2];
  size_t count = 0;
  while (!rest.empty() && count < 2) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) pieces[count++] = piece;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  int32_t number;
  return count < 2 || !TryStrToInt(TrimRight(String(pieces[1])), number);
}

// At most a quarter of the descriptors this process may open go to query
// connections, so that idle peers cannot take those the rest of the program
// needs (its IRC connection, say) or leave none for the next accept.
size_t DescriptorShare() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return std::max<size_t>(4, static_cast<size_t>(limit.rlim_cur / 4));
}

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

struct Tident::Session {
  TWSocket* socket = nullptr;
  std::unique_ptr<TWSocket> own;  // the socket, unless it is FSessionSocket
  bool open = false;
  uint64_t generation = 0;          // counts the connections carried: tells a stale handling
  String ip;                        // ClientIP while this connection is handled
  identcheck::Address peer, local;  // both ends, for OwnConnectionsOnly
  bool hasPeer = false;
  String held;  // a query's first piece, until its line end arrives
  uint64_t lastActive = 0;
  Session* older = nullptr;
  Session* newer = nullptr;
};

struct Tident::IdleTimer {
  uv_timer_t handle{};
  Tident* owner = nullptr;
};

Tident::Tident(TComponent* AOwner) : TComponent(AOwner) {
  FSplitter = new TBrkApart(this);
  FListenPort = "113";
  FListenAddr = "0.0.0.0";
  FSystem = "UNIX";
  FUserID = "MyIdentName";
  FKeepListening = true;
  FListenSocket = new TWSocket(this);
  FSessionSocket = new TWSocket(this);
  FListenSocket->SetMultiThreaded(true);
  FSessionSocket->SetMultiThreaded(true);
  // Only the accept and data events are bound: socket failures surface as
  // raised errors, which the sockets turn into an aborted listener (accept)
  // or a dropped error (query).
  FListenSocket->OnSessionAvailable = [this](TObject* Sender, uint16_t Error) { SessionAvailable(Sender, Error); };
  FFreeSessions.push_back(&FreeSession());  // the first session, on FSessionSocket
}

Tident::~Tident() {
  if (FListenSocket) FListenSocket->Close();
  CloseAllSessions();
  if (FTimer) {
    FTimer->owner = nullptr;
    uv_timer_stop(&FTimer->handle);
    if (Application)
      uv_close(reinterpret_cast<uv_handle_t*>(&FTimer->handle),
               [](uv_handle_t* h) { delete static_cast<IdleTimer*>(h->data); });
    else
      delete FTimer;  // the loop is gone and never runs again
  }
  if (FLookup && FLookup->netlinkFd >= 0) close(FLookup->netlinkFd);
  delete FSplitter;
  delete FListenSocket;
  delete FSessionSocket;
}

void Tident::Report(const String& text) {
  FDebugStr = text;
  if (OnDebug) OnDebug(this);
}

void Tident::StartListening() {
  // Reported first, so that it shows even when the listen then fails.
  Report("WatchPort is now listening.");
  FListenSocket->Close();
  CloseAllSessions();
  ListenSequence();
}

// The listener has always just been closed here, which its settings need.
void Tident::ListenSequence() {
  FListenSocket->SetPort(FListenPort);
  FListenSocket->SetProto("tcp");
  FListenSocket->SetAddr(FListenAddr);
  FListenSocket->Listen();
}

// --- sessions ----------------------------------------------------------

// A closed session to carry a new connection: one closed before, else a
// new one (the first carries FSessionSocket).
Tident::Session& Tident::FreeSession() {
  if (!FFreeSessions.empty()) {
    Session* s = FFreeSessions.back();
    FFreeSessions.pop_back();
    return *s;
  }
  auto made = std::make_unique<Session>();
  Session* s = made.get();
  if (FSessions.empty()) {
    s->socket = FSessionSocket;
  } else {
    s->own = std::make_unique<TWSocket>(nullptr);
    s->socket = s->own.get();
    s->socket->SetMultiThreaded(true);
  }
  s->socket->OnDataAvailable = [this, s](TObject*, uint16_t Error) { DataAvailable(*s, Error); };
  FSessions.push_back(std::move(made));
  return *s;
}

Tident::Session& Tident::OpenSession(int handle) {
  Session& s = FreeSession();
  try {
    s.socket->Dup(handle);
  } catch (...) {
    FFreeSessions.push_back(&s);
    throw;
  }
  // Replies are a line each: a peer that does not read them gets a few
  // KiB queued, not megabytes.
  s.socket->SetSendLimit(kReplyQueueBytes);
  s.open = true;
  ++s.generation;
  s.hasPeer = false;
  s.held.clear();
  s.lastActive = NowMs();
  s.older = FBusiest;
  s.newer = nullptr;
  (FBusiest ? FBusiest->newer : FIdlest) = &s;
  FBusiest = &s;
  ++FOpenSessions;
  if (!FTimer || !uv_is_active(reinterpret_cast<uv_handle_t*>(&FTimer->handle))) ArmTimer();
  return s;
}

void Tident::Unlink(Session& s) {
  (s.older ? s.older->newer : FIdlest) = s.newer;
  (s.newer ? s.newer->older : FBusiest) = s.older;
  s.older = s.newer = nullptr;
}

// Received data makes a session the most recently active.
void Tident::Touch(Session& s) {
  s.lastActive = NowMs();
  if (FBusiest == &s) return;
  Unlink(s);
  s.older = FBusiest;
  (FBusiest ? FBusiest->newer : FIdlest) = &s;
  FBusiest = &s;
}

// Ends the connection at once: no event, no report; a held piece is dropped.
void Tident::EndSession(Session& s) {
  if (!s.open) return;
  s.open = false;
  s.held.clear();
  Unlink(s);
  --FOpenSessions;
  if (s.socket) s.socket->Close();
  FFreeSessions.push_back(&s);
}

void Tident::CloseAllSessions() {
  while (FIdlest) EndSession(*FIdlest);
}

// Closes a session that the responder gives up (idle too long, or the
// idlest when a new connection needs room). Whatever its peer has sent by
// now is handled first: a query that has arrived is answered.
void Tident::CloseSession(Session& s) {
  const uint64_t generation = s.generation;
  auto current = [&] { return s.open && s.generation == generation; };
  // Handled outside the connection's own notification: an error that ends
  // the handling of one of these queries is dropped here, as the socket
  // drops it there.
  auto handled = [](auto&& step) {
    try {
      step();
    } catch (...) {
    }
  };
  for (int i = 0; i < 4 && current(); ++i) {
    errno = 0;
    const int count = s.socket->Receive(FReceiveBuffer.data(), static_cast<int>(kQueryBytes - s.held.size()));
    const int error = errno;
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK)) break;  // nothing more has arrived
    handled([&] { Block(s, count, error, 0); });
  }
  if (current() && !s.held.empty()) handled([&] { HandleQuery(s, std::exchange(s.held, String()), 0); });
  if (current()) EndSession(s);
}

// A session's socket closes itself after the notification that reports
// the connection's end, which the session then sees; any that slipped
// through is ended here.
void Tident::EndClosedSessions() {
  for (Session* s = FIdlest; s;) {
    Session* next = s->newer;
    if (s->socket->State() != wsConnected) EndSession(*s);
    s = next;
  }
}

// The idle sessions go, the longest idle first.
void Tident::CloseIdleSessions() {
  EndClosedSessions();
  const uint64_t now = NowMs();
  for (size_t n = FOpenSessions; n > 0 && FIdlest && FIdlest->lastActive + FIdleMs <= now; --n) CloseSession(*FIdlest);
  ArmTimer();
}

// One timer on the application's loop, due when the idlest session would
// have been idle too long; stopped while there is none. It does not keep
// the loop running by itself.
void Tident::ArmTimer() {
  if (!FIdlest) {
    if (FTimer) uv_timer_stop(&FTimer->handle);
    return;
  }
  if (!FTimer) {
    if (!Application) return;
    auto* t = new IdleTimer;
    t->owner = this;
    t->handle.data = t;
    uv_timer_init(Application->Loop(), &t->handle);
    uv_unref(reinterpret_cast<uv_handle_t*>(&t->handle));
    FTimer = t;
  }
  const uint64_t due = FIdlest->lastActive + FIdleMs, now = NowMs();
  uv_timer_start(
      &FTimer->handle,
      [](uv_timer_t* h) {
        auto* t = static_cast<IdleTimer*>(h->data);
        if (t->owner && Application) Application->Protect(t->owner, [t] { t->owner->CloseIdleSessions(); });
      },
      due > now ? due - now : 0, 0);
}

size_t Tident::HeldBytes() const {
  size_t n = 0;
  for (const auto& s : FSessions) n += s->held.size();
  return n;
}

void Tident::SessionAvailable(TObject*, uint16_t Error) {
  // Room first: the idlest session gives way when all are taken (its
  // arrived queries answered), before anything of the new one is reported.
  const size_t bound = std::min(FMaxSessions, DescriptorShare());
  if (FOpenSessions >= bound) {
    EndClosedSessions();
    for (size_t n = FOpenSessions; n > 0 && FOpenSessions >= bound && FIdlest; --n) CloseSession(*FIdlest);
    // A query answered just now may have closed the listener (KeepListening
    // false): the waiting connection is then not taken.
    if (FListenSocket->State() != wsListening) return;
  }
  Report("Client connected to Ident");
  Session& s = OpenSession(FListenSocket->Accept());
  // A peer that is already gone leaves ClientIP as it was.
  sockaddr_storage peer{}, local{};
  if (s.socket->GetPeerName(peer) == 0) {
    if (const String text = s.socket->GetPeerAddr(); !text.empty()) FClientIP = text;
    s.peer = identcheck::AddressOf(peer);
    s.hasPeer = s.socket->GetSockName(local) == 0;
    s.local = identcheck::AddressOf(local);
  }
  s.ip = FClientIP;
  if (OnClientConnect) OnClientConnect(this, Error);
  Report("Client IP = " + FClientIP);
}

// Whether the listener is open on exactly the address and port that a new
// listen sequence would bind now.
bool Tident::ListenerIsCurrent() const {
  return FListenSocket->State() == wsListening && FListenSocket->Port() == FListenPort &&
         FListenSocket->Addr() == FListenAddr;
}

// Runs at the end of every handled query; never touches the query
// connections, which stay open for further queries.
void Tident::AfterQuery() {
  if (FKeepListening) {
    Report("Keeplistening is true");
    // Closing a listener resets the connections waiting in its backlog and
    // refuses those that arrive before it is open again: another server's
    // query would be lost. So an unchanged listener stays open; only new
    // settings (or a listener that is no longer open) cost a rebind.
    if (ListenerIsCurrent()) return;
    FListenSocket->Close();
    ListenSequence();
  } else {
    Report("Keeplistening is false");
    FListenSocket->Close();
  }
}

String Tident::UserIdReply() const {
  const std::string_view echo = EchoOf(FClientText);
  String reply;
  reply.reserve(echo.size() + FSystem.size() + FUserID.size() + 17);
  reply.append(echo).append(" : USERID : ").append(FSystem).append(" : ").append(FUserID).append("\r\n");
  return reply;
}

String Tident::NoUserReply() const {
  String reply(EchoOf(FClientText));
  reply += " : ERROR : NO-USER\r\n";
  return reply;
}

// The reply goes to the connection whose query it answers, unless that one
// has ended meanwhile (a handler restarted the responder, say).
void Tident::Send(Session& s, uint64_t generation, const String& reply) {
  if (!s.open || s.generation != generation) return;
  s.socket->SetSendLimit(std::max(kReplyQueueBytes, reply.size()));
  s.socket->SendStr(reply);
}

void Tident::DataAvailable(Session& s, uint16_t Error) {
  if (!s.open) return;
  errno = 0;
  const int count = s.socket->Receive(FReceiveBuffer.data(), static_cast<int>(kQueryBytes - s.held.size()));
  const int error = errno;
  if (count > 0) Touch(s);
  Block(s, count, error, Error);
}

// What one receive gave: the bytes (up to a zero byte), 0 when the peer has
// closed, negative when the receive failed. A query is one block, as it
// always was, except that a first piece still waiting for its line end is
// held and joined with what follows (at most kQueryBytes in all).
void Tident::Block(Session& s, int count, int error, uint16_t Error) {
  const uint64_t generation = s.generation;
  // The connection ends after this block when the peer has closed (count
  // 0) or the receive failed for another reason than "nothing yet"; the
  // socket closes itself after this notification. The session ends with it
  // even when the handling raises.
  const bool ending = count == 0 || (count < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR);
  struct EndWhenDone {
    Tident& self;
    Session& s;
    uint64_t generation;
    bool ending;
    ~EndWhenDone() {
      if (ending && s.open && s.generation == generation) self.EndSession(s);
    }
  } end{*this, s, generation, ending};
  if (count == 0) {
    // The peer has closed: a held piece is its last query.
    if (!s.held.empty()) HandleQuery(s, std::exchange(s.held, String()), Error);
    return;
  }
  // A failed receive reads as an empty text; a zero byte ends the text.
  const size_t size = count > 0 ? static_cast<size_t>(count) : 0;
  const size_t length = strnlen(FReceiveBuffer.data(), size);
  String text = std::exchange(s.held, String());
  text.append(FReceiveBuffer.data(), length);
  if (length == size && count > 0 && text.size() < kQueryBytes && AwaitsLineEnd(text)) {
    s.held = std::move(text);
    return;
  }
  HandleQuery(s, std::move(text), Error);
}

void Tident::HandleQuery(Session& s, String text, uint16_t Error) {
  const uint64_t generation = s.generation;
  FClientIP = s.ip;
  FClientText = std::move(text);
  if (OnClientData) OnClientData(this, Error);

  // From here on the properties are read afresh: OnClientData may have
  // changed any of them for this query.
  if (FPorts.empty()) {
    const String reply = NoUserReply();
    Send(s, generation, reply);
    Report("ERROR: Ports are not Set! Sent Data = " + reply);
    AfterQuery();
  } else if (FClientText == "\r\n") {
    // A bare line end names no connection, so none of ours.
    const String reply = FOwnConnectionsOnly ? NoUserReply() : UserIdReply();
    Send(s, generation, reply);
    Report("INFO: Client Only Sent #13 + #10 Characters! Response: " + reply);
    AfterQuery();
  } else if (FClientText.find(',') == String::npos) {
    Report("ERROR: Client Did not Contain a comma! Aborted procedure.");
    AfterQuery();
  } else {
    CheckPorts(s, generation);
  }
}

// A text with a comma: decided by its second port. A port that does not
// convert raises EConvertError here, which ends the handling without a
// reply; the query socket drops the error and the connection stays open.
void Tident::CheckPorts(Session& s, uint64_t generation) {
  FSplitter->StringList()->Clear();
  FSplitter->SetBaseString(TightenCommas(FClientText));
  FSplitter->SetBreakString(",");
  FSplitter->BreakApart();
  const TStringList& pieces = *FSplitter->StringList();
  if (pieces.Count() < 2) return;  // a comma without two ports around it
  const String ourPort = pieces[0], theirPort = pieces[1];

  // Piece 1 still carries the line end, so this report normally ends with it.
  Report(ourPort + " /\\ " + theirPort);
  const int32_t number = StrToInt(TrimRight(theirPort));
  Report("Number converted = " + IntToStr(number));

  // With OwnConnectionsOnly a pair that Ports accepts still needs to be a
  // connection of ours; otherwise it gets the NO-USER reply.
  auto answer = [&](bool accept) {
    if (accept && FOwnConnectionsOnly && !PairIsOurs(s, ourPort, theirPort)) {
      Report("Not a connection of this program: " + String(EchoOf(FClientText)));
      accept = false;
    }
    Send(s, generation, accept ? UserIdReply() : NoUserReply());
  };

  if (FPorts.find(',') == String::npos) {
    if (number == StrToInt(FPorts)) {
      answer(true);
      Report(String(kTrueUserText));
      AfterQuery();
      return;
    }
    // The list check below finds the same mismatch and answers NO-USER.
    Report(String(kFalseNoUserText));
  }

  const bool accept = PortListAccepts(number);
  Report(accept ? "accept was true" : "accept was false");
  answer(accept);
  AfterQuery();
}

// Both ports must be numbers of real ports, and the kernel must know an
// established connection of this process from our port, on the address the
// query came in on, to the querying host's port.
bool Tident::PairIsOurs(const Session& s, const String& ourPort, const String& theirPort) {
  int32_t ours = 0, theirs = 0;
  if (!s.hasPeer || !TryStrToInt(TrimRight(ourPort), ours) || !TryStrToInt(TrimRight(theirPort), theirs)) return false;
  if (ours < 1 || ours > 65535 || theirs < 1 || theirs > 65535) return false;
  if (!FLookup) FLookup = std::make_unique<identcheck::LookupState>();
  const auto table = FSocketTable == 1   ? identcheck::SocketTable::Netlink
                     : FSocketTable == 2 ? identcheck::SocketTable::Proc
                                         : identcheck::SocketTable::Either;
  return identcheck::IsOwnConnection(s.local, static_cast<uint16_t>(ours), s.peer, static_cast<uint16_t>(theirs),
                                     *FLookup, table);
}

// Walks the entries of Ports (empty ones dropped), reporting each before
// comparing it, and stops at the first that equals number.
bool Tident::PortListAccepts(int32_t number) {
  FSplitter->StringList()->Clear();
  FSplitter->SetBaseString(FPorts);
  FSplitter->SetBreakString(",");
  FSplitter->BreakApart();
  TStringList entries;
  entries.Assign(FSplitter->StringList());
  FSplitter->StringList()->Clear();

  Report("Tmplist.Count = " + IntToStr(entries.Count()));
  for (int i = 0; i < entries.Count(); ++i) {
    Report("TmpList[" + IntToStr(i) + "] = " + entries[i]);
    if (StrToInt(entries[i]) == number) return true;
  }
  return false;
}

const TClassInfo& Tident::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<Tident>("Tident", &TComponent::StaticClassInfo())
          .Property("ListenPort", &Tident::ListenPort, &Tident::SetListenPort)
          .Property("ListenAddr", &Tident::ListenAddr, &Tident::SetListenAddr)
          .Property("System", &Tident::System, &Tident::SetSystem)
          .Property("UserID", &Tident::UserID, &Tident::SetUserID)
          .Property("ClientIP", &Tident::ClientIP, &Tident::SetClientIP)
          .Property("ClientText", &Tident::ClientText, &Tident::SetClientText)
          .Property("Ports", &Tident::Ports, &Tident::SetPorts)
          .Property("KeepListening", &Tident::KeepListening, &Tident::SetKeepListening)
          .Property("OwnConnectionsOnly", &Tident::OwnConnectionsOnly, &Tident::SetOwnConnectionsOnly)
          .Property("DebugStr", &Tident::DebugStr, &Tident::SetDebugStr)
          .Event("OnClientConnect", &Tident::OnClientConnect)
          .Event("OnClientData", &Tident::OnClientData)
          .Event("OnDebug", &Tident::OnDebug)
          .Build();
  return info;
}

namespace {
const bool registered = (RegisterClass(Tident::StaticClassInfo()), true);
}

}  // namespace cw
