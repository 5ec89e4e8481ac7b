// TChatwire: the component that wires the receive parts to its socket and
// offers the commands. The parts, each in its own file:
//   LineCutter      received text to lines (held bytes, the bound, the flush)
//   LineParser      a line to its words and derived values (pure functions)
//   LineClassifier  which event a line gets (header only)
//   PendingWork     reads and ends of the connection, one at a time
//   Scan            the block scans under the cutter and the parser
//   SendQueue       the send bucket and the lines waiting for it
//   Supervisor      ping watch, reconnect backoff, automatic-reply limit
//   Negotiation     PASS, the CAP exchange and SASL before registration
//   LineEvents      a cut line to its event (the members on every line)
//   Text            a view copied into a scratch string of the events
#include <chatwire/chatwire.h>

#include "LineCutter.h"
#include "LineParser.h"
#include "Negotiation.h"
#include "PendingWork.h"
#include "ReceiveBuffer.h"
#include "SendQueue.h"
#include "Supervisor.h"
#include "Text.h"

#include <classes/Application.h>
#include <classes/Timer.h>
#include <splitter/Brkapart.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <utility>

namespace cw {

static_assert(irc::TLineCutter::MaxLine == ChatwireMaxLine);

using irc::Text;

namespace {

// What one read notification takes from its socket at most; the rest waits
// for the next turn of the loop (the socket notifies again while data is
// waiting), so that the other connections of the loop are served in
// between and a busy one cannot keep them waiting.
constexpr size_t ReadBudget = 64u * 1024u;

const String LF = "\n";
const String Space = " ";
const String AutoPong = "PING? PONG!";
const String NoPong = "none";

void CheckArgument(const char* command, std::string_view arg) {
  if (irc::BreaksLine(arg)) throw EArgumentError(String(command) + ": argument holds CR, LF or NUL");
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The reason of OnDisconnected for a failure of the connection.
String FailureReason(TErrorEvent kind, int code) {
  const char* what = kind == eeSend ? "send error: " : kind == eeReceive ? "receive error: " : "socket error: ";
  return what + String(std::strerror(code)) + " (" + IntToStr(code) + ")";
}

const String KeepAlivePing = "PING :TChatwire\r\n";

}  // namespace

namespace {

// A timer of the supervision, made when it is first started: most
// components never start one, and a TTimer holds a handle on the loop.
class TLazyTimer {
public:
  // Called when the timer fires.
  std::function<void()> OnFire;

  bool Enabled() const noexcept { return FTimer && FTimer->Enabled(); }
  void SetEnabled(bool v) {
    if (v || FTimer) Timer().SetEnabled(v);
  }
  void SetInterval(int32_t ms) { Timer().SetInterval(ms); }
  // Nothing reaches the component any more.
  void Detach() noexcept {
    OnFire = nullptr;
    if (FTimer) FTimer->OnTimer = nullptr;
  }

private:
  TTimer& Timer() {
    if (!FTimer) {
      FTimer = std::make_unique<TTimer>(nullptr);
      FTimer->SetEnabled(false);
      FTimer->OnTimer = [this](TObject*) {
        if (OnFire) OnFire();
      };
    }
    return *FTimer;
  }

  std::unique_ptr<TTimer> FTimer;
};

}  // namespace

// The supervision's state and its timers (on the application's loop, not
// owned components: the component's parts stay as they were).
struct TChatwire::TSupervision {
  TLazyTimer PingTimer;
  TLazyTimer RetryTimer;
  TLazyTimer SendTimer;
  irc::TPingWatch Ping;
  irc::TBackoff Backoff;
  irc::TReplyLimit Replies;
  irc::TSendBucket Bucket;
  irc::TLineQueue Queue;
  // A connection is open: its end is still to be reported.
  bool Up = false;
  // Ended connections not reported yet: the reason, and whether the
  // application ended it (Disconnect, Connect).
  std::list<std::pair<String, bool>> Ended;  // a list allocates nothing while empty
  // Counts the application's Connect and Disconnect calls: a retry decided
  // before one of them is void.
  unsigned UserCalls = 0;
  // Reconnect attempts since the last welcome; 0: not retrying.
  int Attempt = 0;
  // RetryTimer watches an attempt under way (instead of waiting to start one).
  bool Watching = false;
  // The attempt under way was stopped by Disconnect: close it when it connects.
  bool Abandon = false;
};

int TChatwire::QueuedLines() const noexcept { return FSup->Queue.Count(); }

bool IsNumeric(const String& text) noexcept {
  int32_t value;
  return TryStrToInt(text, value);
}

// ---- construction and destruction ----

TChatwire::TChatwire(TComponent* AOwner) : TComponent(AOwner) {
  FSocket = new TClientSocket(this);
  FLineSplitter = new TBrkApart(this);
  FWordSplitter = new TBrkApart(this);
  FCutter = std::make_unique<irc::TLineCutter>();
  FWordList = std::make_unique<irc::TLineWords>();
  FPending = std::make_unique<irc::TPendingWork>();
  FSup = std::make_unique<TSupervision>();
  FCapRequest = std::make_unique<TStringList>();
  FNegotiation = std::make_unique<irc::TNegotiation>();
  FSup->PingTimer.OnFire = [this] { PingTimer(); };
  FSup->RetryTimer.OnFire = [this] { RetryTimer(); };
  FSup->SendTimer.OnFire = [this] { SendTimer(); };
  FSocket->OnRead = [this](TObject* s, TCustomWinSocket* sock) { SocketRead(s, sock); };
  FSocket->OnWrite = [this](TObject* s, TCustomWinSocket* sock) { SocketWrite(s, sock); };
  FSocket->OnConnect = [this](TObject* s, TCustomWinSocket* sock) { SocketConnect(s, sock); };
  FSocket->OnError = [this](TObject* s, TCustomWinSocket* sock, TErrorEvent e, int& code) {
    SocketError(s, sock, e, code);
  };
  // Not an event of the component: the end of the connection only releases
  // a line whose LF never came.
  FSocket->OnDisconnect = [this](TObject* s, TCustomWinSocket* sock) { SocketDisconnect(s, sock); };
  FPingReply = Auto;
  FSocket->SetClientType(ctNonBlocking);
}

TChatwire::~TChatwire() {
  if (FSocket) {
    // No events from a dying component: a held partial line is dropped.
    FSocket->OnDisconnect = nullptr;
    FCutter->Clear();
    FPending->Clear();
    FSup->Ended.clear();
    FSup->Queue.Clear();
    for (TLazyTimer* t : {&FSup->PingTimer, &FSup->RetryTimer, &FSup->SendTimer}) t->Detach();
    try {
      if (FSocket->Socket()->Connected()) SendQuit();
    } catch (const std::exception&) {
      // A failed QUIT has been reported through OnError; destruction goes on.
    }
    try {
      FSocket->SetActive(false);
    } catch (const std::exception&) {
    }
  }
  delete FSocket;
  FSocket = nullptr;
  delete FLineSplitter;
  FLineSplitter = nullptr;
  delete FWordSplitter;
  FWordSplitter = nullptr;
  irc::Wipe(FIrcPassword);
  irc::Wipe(FSaslPassword);
}

const TStringList& TChatwire::CapEnabled() const noexcept { return FNegotiation->Enabled(); }

// ---- connection ----

// The negotiation's settings as the properties are now; the copies of the
// secrets are overwritten when it goes.
struct TChatwire::TWipedSettings {
  irc::TNegotiationSettings S;
  explicit TWipedSettings(const TChatwire& c) {
    S.SendPassword = c.FSendPassword;
    S.Password = c.FIrcPassword;
    S.Caps.assign(c.FCapRequest->begin(), c.FCapRequest->end());
    S.Mechanism = c.FSaslMechanism;
    S.Account = c.FSaslAccount;
    S.SaslPassword = c.FSaslPassword;
  }
  ~TWipedSettings() {
    irc::Wipe(S.Password);
    irc::Wipe(S.SaslPassword);
  }
  TWipedSettings(const TWipedSettings&) = delete;
  TWipedSettings& operator=(const TWipedSettings&) = delete;
};

void TChatwire::Connect() {
  // A value that cannot go on the wire is refused before anything changes:
  // an open connection stays open.
  {
    TWipedSettings settings(*this);
    irc::TNegotiation::Check(settings.S);
  }
  if (FSocket) Close("closed by Connect");
  FSup->Abandon = false;
  OpenSocket();
  if (FAutoReconnect) WatchAttempt();
}

void TChatwire::Disconnect() { Close("closed by Disconnect"); }

// The application ends the connection: no retry follows.
void TChatwire::Close(const char* reason) {
  CancelRetries();
  if (!FSocket || !FSocket->Socket()->Connected()) return;
  FSup->Queue.Clear();
  SendQuit();
  ConnectionEnded(reason, true);
  FSocket->SetActive(false);
  EndOfConnection();
}

void TChatwire::OpenSocket() {
  // What goes before registration is checked before anything is opened, and
  // taken as the properties are now (a reconnect takes them anew).
  TWipedSettings settings(*this);
  irc::TNegotiation::Check(settings.S);
  FNegotiation->Configure(settings.S);
  FSocket->SetHost(FIrcAddr);
  FSocket->SetPort(StrToInt(FIrcPort));
  TTlsOptions tls;
  if (FUseTLS) {
    tls.Enabled = true;
    tls.VerifyPeer = FTLSVerifyPeer;
    tls.CAFile = FTLSCAFile;
    tls.CertFile = FTLSCertFile;
    tls.KeyFile = FTLSKeyFile;
  }
  FSocket->SetTls(tls);
  FSocket->SetActive(true);
}

void TChatwire::SendQuit() {
  FOut.assign("QUIT :");
  if (FQuitMessage.empty())
    FOut.append(ChatwireVersionText);
  else
    FOut.append(FQuitMessage);
  FOut.append("\r\n");
  SendNow(FOut);
}

// A line of the application or an automatic one: at once, or behind the
// send bucket when it is on (or lines still wait for it).
void TChatwire::SendLine(const String& line) {
  TClientWinSocket* conn = FSocket->Socket();
  if ((FSendBurst <= 0 && FSup->Queue.Empty()) || !conn->Connected()) {
    conn->SendText(line);  // dropped by the socket when not connected
    return;
  }
  if (FSup->Queue.Empty() && FSup->Bucket.TryTake(FSendBurst, FSendInterval, NowMs())) {
    conn->SendText(line);
    return;
  }
  if (!FSup->Queue.Fits(line.size()))
    throw ESocketError("Send queue full: " + IntToStr(static_cast<int64_t>(irc::TLineQueue::MaxBytes)) +
                       " bytes wait for the send bucket");
  FSup->Queue.Push(line);
  if (!FSup->SendTimer.Enabled()) {
    FSup->SendTimer.SetInterval(static_cast<int32_t>(FSup->Bucket.WaitMs(FSendBurst, FSendInterval, NowMs())));
    FSup->SendTimer.SetEnabled(true);
  }
}

// PONG, QUIT and the keep-alive PING: never behind the bucket.
void TChatwire::SendNow(const String& line) { FSocket->Socket()->SendText(line); }

// Lets out the waiting lines that the bucket allows now.
void TChatwire::SendTimer() {
  TClientWinSocket* conn = FSocket->Socket();
  while (!FSup->Queue.Empty()) {
    if (!conn->Connected()) {
      FSup->Queue.Clear();
      break;
    }
    if (!FSup->Bucket.TryTake(FSendBurst, FSendInterval, NowMs())) break;
    const String line = FSup->Queue.Pop();  // off the queue first: the send may end the connection
    conn->SendText(line);
  }
  if (FSup->Queue.Empty())
    FSup->SendTimer.SetEnabled(false);
  else
    FSup->SendTimer.SetInterval(static_cast<int32_t>(FSup->Bucket.WaitMs(FSendBurst, FSendInterval, NowMs())));
}

// ---- supervision ----

// The connection has ended (first cause wins): its report is owed, what
// waited for it is dropped.
void TChatwire::ConnectionEnded(const String& reason, bool byApplication) {
  if (!FSup->Up) return;
  FSup->Up = false;
  FNegotiation->Stop();
  FSup->PingTimer.SetEnabled(false);
  FSup->SendTimer.SetEnabled(false);
  FSup->Queue.Clear();
  FSup->Ended.emplace_back(reason, byApplication);
}

// Runs as queued work after the end's held line: OnDisconnected for each
// connection that has ended, then the reconnect when one is due.
void TChatwire::ReportEnds() {
  while (!FSup->Ended.empty()) {
    const auto [reason, byApplication] = std::move(FSup->Ended.front());
    FSup->Ended.pop_front();
    const unsigned calls = FSup->UserCalls;
    if (OnDisconnected) OnDisconnected(this, reason);
    if (!byApplication && FAutoReconnect && calls == FSup->UserCalls) ScheduleRetry();
  }
}

void TChatwire::CancelRetries() {
  ++FSup->UserCalls;
  FSup->RetryTimer.SetEnabled(false);
  // An attempt of ours still under way is closed once it connects (the
  // socket cannot stop a connect in progress).
  if (FSup->Attempt > 0 && FSup->Watching && FSocket && FSocket->Active() && !FSocket->Socket()->Connected())
    FSup->Abandon = true;
  FSup->Attempt = 0;
  FSup->Watching = false;
}

void TChatwire::ScheduleRetry() {
  FSup->Watching = false;
  FSup->RetryTimer.SetEnabled(false);
  ++FSup->Attempt;
  int delay = FSup->Backoff.DelayMs(FSup->Attempt, FReconnectDelayMax);
  const unsigned calls = FSup->UserCalls;
  if (OnReconnecting) OnReconnecting(this, FSup->Attempt, delay);
  if (calls != FSup->UserCalls) return;  // the handler connected or disconnected
  if (delay <= 0) {
    FSup->Attempt = 0;
    return;
  }
  FSup->RetryTimer.SetInterval(delay);
  FSup->RetryTimer.SetEnabled(true);
}

// An attempt is under way: a failed name lookup ends it without any
// notification of ours, so the timer looks once a second.
void TChatwire::WatchAttempt() {
  FSup->Watching = true;
  FSup->RetryTimer.SetInterval(1000);
  FSup->RetryTimer.SetEnabled(true);
}

void TChatwire::RetryTimer() {
  if (FSup->Watching) {
    if (!FSocket->Active()) ScheduleRetry();
    return;
  }
  WatchAttempt();
  try {
    OpenSocket();
  } catch (...) {
    ScheduleRetry();
    throw;
  }
}

void TChatwire::PingTimer() {
  if (!FSup->Up) return FSup->PingTimer.SetEnabled(false);
  const int64_t now = NowMs();
  switch (FSup->Ping.Check(now)) {
    case irc::TPingWatch::TStep::Wait: break;
    case irc::TPingWatch::TStep::SendPing: SendNow(KeepAlivePing); break;
    case irc::TPingWatch::TStep::TimedOut:
      ConnectionEnded("ping timeout", false);
      FSocket->SetActive(false);
      EndOfConnection();
      return;
  }
  if (FSup->Up) FSup->PingTimer.SetInterval(static_cast<int32_t>(FSup->Ping.NextCheckMs(now)));
}

void TChatwire::SocketConnect(TObject*, TCustomWinSocket* Socket) {
  if (FSup->Abandon) {
    // Disconnect stopped this attempt while it was under way.
    FSup->Abandon = false;
    FSocket->SetActive(false);
    return;
  }
  if (FSup->Watching) {
    FSup->Watching = false;
    FSup->RetryTimer.SetEnabled(false);
  }
  const int64_t now = NowMs();
  FSup->Up = true;
  FSup->Replies.Reset();
  FSup->Bucket.Reset(FSendBurst, now);
  FSup->Queue.Clear();
  if (FPingTimeout > 0) {
    FSup->Ping.Start(int64_t{FPingTimeout} * 1000, now);
    FSup->PingTimer.SetInterval(static_cast<int32_t>(FSup->Ping.NextCheckMs(now)));
    FSup->PingTimer.SetEnabled(true);
  }
  // Nothing of an earlier connection belongs to this one. Its end has
  // handled its held bytes already, or queued that behind the work in hand
  // (a handler that ran the loop): then they are still to be handed on.
  if (!FPending->Running()) FCutter->Clear();
  // PASS and CAP LS, when set, go first.
  FNegotiation->Begin(FNegotiationOut);
  SendNegotiationLines();
  SendLine("NICK " + FNickName + "\r\n");
  TClientWinSocket* conn = FSocket->Socket();
  String localAddress = conn->LocalAddress();
  // An IPv6 address such as "::1" would read as the line's trailing
  // parameter: written as "0::1", the same address, it stays a word.
  if (!localAddress.empty() && localAddress[0] == ':') localAddress.insert(0, "0");
  const String localHost = conn->LocalHost();
  SendLine("USER " + FUserName + " " + localAddress + " " + localHost + " :" + FRealName + "\r\n");
  if (OnConnected) OnConnected(this, Socket);
}

void TChatwire::SocketWrite(TObject*, TCustomWinSocket* Socket) {
  if (OnDataSent) OnDataSent(this, Socket);
}

// Any error but a failed connect ends the connection (a reset, a failed
// receive or send). What the server sent before it is handled first: the
// bytes still waiting in the kernel (a reset reaches us before they are
// read; they stay readable until the socket closes behind this
// notification), then a held partial line as the last line, as at every
// other end. An exception of a handler goes to the application's handler,
// so that OnError still reports the error and the socket still closes.
void TChatwire::SocketError(TObject*, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode) {
  if (ErrorEvent != eeConnect) {
    Application->Protect(this, [this] {
      if (FSocket->Socket()->ReceiveLength() > 0) {
        FDrainReads = true;
        Post(irc::TWork::Read);
      }
    });
    ConnectionEnded(FailureReason(ErrorEvent, ErrorCode), false);
    Application->Protect(this, [this] { Post(irc::TWork::End); });
  }
  const unsigned calls = FSup->UserCalls;
  const bool retrying = FAutoReconnect && (FSup->Attempt > 0 || FSup->Watching);
  if (OnError) OnError(this, Socket, ErrorEvent, ErrorCode);
  // The end is reported after OnError has told what failed.
  if (ErrorEvent != eeConnect)
    Application->Protect(this, [this] { Post(irc::TWork::Ended); });
  else if (retrying && calls == FSup->UserCalls)
    Application->Protect(this, [this] { ScheduleRetry(); });
}

void TChatwire::SocketDisconnect(TObject*, TCustomWinSocket*) {
  ConnectionEnded("closed by the server", false);
  EndOfConnection();
}

// ---- receiving ----

void TChatwire::SocketRead(TObject*, TCustomWinSocket*) { Post(irc::TWork::Read); }

// The connection has ended: a held run is the last line of it.
void TChatwire::EndOfConnection() {
  Post(irc::TWork::End);
  Post(irc::TWork::Ended);
}

// Runs the work now, or behind the work in hand when a handler of that
// work let this notification in (see PendingWork.h).
void TChatwire::Post(irc::TWork Work) {
  if (!FPending->Add(Work)) return;
  FPending->RunAll([this](irc::TWork w) {
    if (w == irc::TWork::Read)
      ReadPending();
    else if (w == irc::TWork::End)
      FCutter->Flush([this](std::string_view line) { HandleLine(line); });
    else
      ReportEnds();
  });
}

void TChatwire::ReadPending() {
  TCustomWinSocket* const Socket = FSocket->Socket();
  if (OnDataAvailable) OnDataAvailable(this, Socket);
  FLineSplitter->SetBreakString(LF);
  FWordSplitter->SetBreakString(Space);
  // Read straight into the loop's receive buffer and cut as it comes (what
  // ReceiveText would return, without building it as one more string). A
  // read that the socket does not fill has taken all that was waiting. At
  // most ReadBudget bytes, except after a failure of the connection: then
  // everything left is read now, since the socket closes behind this work.
  const size_t budget = std::exchange(FDrainReads, false) ? SIZE_MAX : ReadBudget;
  irc::TReceiveBuffer buffer;
  size_t total = 0;
  while (total < budget) {
    const size_t want = std::min(irc::TReceiveBuffer::Size, budget - total);
    const int n = Socket->ReceiveBuf(buffer.Data(), static_cast<int>(want));
    if (n <= 0) break;
    if (total == 0 && FSup->Up) FSup->Ping.Received(NowMs());
    total += static_cast<size_t>(n);
    FeedText(std::string_view(buffer.Data(), static_cast<size_t>(n)));
    if (static_cast<size_t>(n) < want) break;
  }
  // The scratch of the events keeps the storage of lines of the usual
  // length; what a long line made it grow is given back, so that an idle
  // connection does not keep it.
  for (String* s : {&FLine, &FFrom, &FShort, &FHead, &FText, &FWord})
    if (s->capacity() > irc::TLineCutter::KeptStorage) String().swap(*s);
}

// The negotiation watches the line (and answers it) before the usual rules
// see it; its events come first.
void TChatwire::Negotiate(std::string_view line) {
  const irc::TNegotiation::TOutcome outcome = FNegotiation->Receive(line, FNegotiationOut);
  SendNegotiationLines();
  if (outcome.SaslReport && OnSaslResult)
    OnSaslResult(this, outcome.SaslSuccess, Text(FWord, outcome.Numeric), RawLine(line));
  // A handler of OnSaslResult that ended the connection ends the exchange too.
  if (outcome.Ended && OnCapability && FNegotiation->Watching())
    OnCapability(this, FNegotiation->EnabledText(), RawLine(line));
}

// The lines may carry the SASL password (encoded): overwritten once sent.
void TChatwire::SendNegotiationLines() {
  struct Clear {
    std::vector<String>& lines;
    ~Clear() {
      for (String& l : lines) irc::Wipe(l);
      lines.clear();
    }
  } clear{FNegotiationOut};
  for (const String& l : FNegotiationOut) SendLine(l);
}

String TChatwire::TagValue(const String& AName) const {
  String value;
  std::string_view escaped;
  if (irc::FindTag(FTags, AName, escaped)) irc::UnescapeTagValue(escaped, value);
  return value;
}

// token: what the PONG echoes. The classic reply puts it behind "PONG "
// as it is; the RFC reply makes a token that would not stay one word
// the trailing parameter.
void TChatwire::HandlePing(std::string_view token, std::string_view line, bool rfc) {
  if (FPingReply == Manual) {
    if (OnPing) OnPing(this, NoPong, RawLine(line));
    return;
  }
  // The token goes onto the wire: a CR, LF or NUL in it would end our line
  // there and put whatever follows on the wire as a command of its own.
  token = irc::BeforeLineBreak(token);
  if (token.empty()) {
    // Nothing to echo: a PONG without a token would be refused anyway.
    if (OnPing) OnPing(this, NoPong, RawLine(line));
    return;
  }
  FOut.assign(rfc && (token[0] == ':' || token.find(' ') != token.npos) ? "PONG :" : "PONG ");
  FOut.append(token);
  FOut.append("\r\n");
  SendNow(FOut);
  if (OnPing) OnPing(this, AutoPong, RawLine(line));
}

// ---- what the rules of a line call on (the rules are in LineEvents.cpp) ----

// The server's welcome: registered, so a reconnect cycle is over.
void TChatwire::Registered(std::string_view nick, std::string_view Line) {
  if (FSup->Attempt > 0) FSup->Attempt = 0;
  if (OnRegistered) OnRegistered(this, Text(FWord, nick), RawLine(Line));
}

// Numeric 433, nickname in use. With ChangeAltNick Auto the component tries
// AltNickName once, leaving both nickname properties as configured; a 433
// for AltNickName itself is reported. Nothing happens without a handler.
void TChatwire::HandleNickInUse(std::string_view nickInUse, std::string_view Line) {
  if (!On433) return;
  if (FChangeAltNick == Manual || FAltNickName == nickInUse) {
    On433(this, Text(FWord, nickInUse), RawLine(Line));
    return;
  }
  // ChangeNick moves NickName to AltNickName; exchanging the two afterwards
  // (also when its send raises) leaves both as they were.
  CheckArgument("ChangeNick", FAltNickName);
  struct Exchange {
    String& a;
    String& b;
    ~Exchange() { a.swap(b); }
  } restore{FNickName, FAltNickName};
  ChangeNick(FAltNickName);
}

// A CTCP reply travels as a NOTICE: a client answers no NOTICE automatically,
// so two clients that both answer VERSION requests cannot loop. A sender
// holding CR, LF or NUL gets no reply: our line would end inside it.
void TChatwire::SendVersionReply(std::string_view to) {
  if (irc::BreaksLine(to)) return;
  // Requests from outside must not make us flood the server: a few
  // replies per interval, the rest are dropped.
  if (!FSup->Replies.Allow(NowMs())) return;
  FOut.assign("NOTICE ");
  FOut.append(to);
  FOut.append(" :\x01VERSION ");
  FOut.append(ChatwireVersionText);
  FOut.append("\x01\r\n");
  SendLine(FOut);
}

// ---- commands ----

void TChatwire::ChangeNick(const String& ANewNick) {
  CheckArgument("ChangeNick", ANewNick);
  String nick = ANewNick;  // may be one of the two properties changed below
  FAltNickName = std::move(FNickName);
  FNickName = std::move(nick);
  SendLine("NICK " + FNickName + "\r\n");
}

void TChatwire::SendChannelMsg(const String& AChannel, const String& AMessage) {
  CheckArgument("SendChannelMsg", AChannel);
  CheckArgument("SendChannelMsg", AMessage);
  SendLine("PRIVMSG " + AChannel + " :" + AMessage + "\r\n");
}

void TChatwire::SendPrivateMsg(const String& ANick, const String& AMessage) {
  CheckArgument("SendPrivateMsg", ANick);
  CheckArgument("SendPrivateMsg", AMessage);
  SendLine("PRIVMSG " + ANick + " :" + AMessage + "\r\n");
}

void TChatwire::JoinChannel(const String& AChannel) {
  CheckArgument("JoinChannel", AChannel);
  SendLine("JOIN " + AChannel + "\r\n");
}

void TChatwire::PartChannel(const String& AChannel) {
  CheckArgument("PartChannel", AChannel);
  SendLine("PART " + AChannel + "\r\n");
}

void TChatwire::SendRawCommand(const String& ALine) {
  CheckArgument("SendRawCommand", ALine);
  SendLine(ALine + "\r\n");
}

// ---- address conversion ----

namespace {
// The dot-separated non-empty pieces of text, last first, joined with dots.
String ReverseDottedParts(TComponent* owner, const String& text) {
  TBrkApart splitter(owner);
  splitter.SetBreakString(".");
  splitter.SetBaseString(text);
  splitter.BreakApart();
  const TStringList& parts = *splitter.StringList();
  String reversed;
  for (int i = parts.Count() - 1; i >= 0; --i) {
    reversed += parts[i];
    reversed += '.';
  }
  if (!reversed.empty()) reversed.pop_back();
  return reversed;
}
}  // namespace

String TChatwire::LongIPToDottedIP(uint32_t AValue) {
  // inet_ntoa reads the number's bytes as they lie in memory as the
  // address in network order; reversing the parts puts bits 31..24 first.
  in_addr addr{};
  addr.s_addr = AValue;
  return ReverseDottedParts(this, inet_ntoa(addr));
}

uint32_t TChatwire::DottedIPToLongIP(const char* AText) {
  const String reversed = ReverseDottedParts(this, AText ? String(AText) : String());
  return static_cast<uint32_t>(inet_addr(reversed.c_str()));
}

// ---- published metadata ----

const TClassInfo& TChatwire::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TChatwire>("TChatwire", &TComponent::StaticClassInfo())
          .Property("UserName", &TChatwire::UserName, &TChatwire::SetUserName)
          .Property("RealName", &TChatwire::RealName, &TChatwire::SetRealName)
          .Property("EmailAddr", &TChatwire::EmailAddr, &TChatwire::SetEmailAddr)
          .Property("NickName", &TChatwire::NickName, &TChatwire::SetNickName)
          .Property("AltNickName", &TChatwire::AltNickName, &TChatwire::SetAltNickName)
          .Property("IrcAddr", &TChatwire::IrcAddr, &TChatwire::SetIrcAddr)
          .Property("IrcPort", &TChatwire::IrcPort, &TChatwire::SetIrcPort)
          .Property("IrcGroup", &TChatwire::IrcGroup, &TChatwire::SetIrcGroup)
          .Property("IrcPassword", &TChatwire::IrcPassword, &TChatwire::SetIrcPassword)
          .NotStored()  // a secret: a stored design must not carry it in the clear
          .Enum("PingReply", &TChatwire::PingReply, &TChatwire::SetPingReply, {"Manual", "Auto"})
          .Enum("ChangeAltNick", &TChatwire::ChangeAltNick, &TChatwire::SetChangeAltNick, {"Manual", "Auto"})
          .Property("QuitMessage", &TChatwire::QuitMessage, &TChatwire::SetQuitMessage)
          .Property("Tag", &TChatwire::Tag, &TChatwire::SetTag)
          // TLS, after the properties of old designs; at their defaults they
          // are not written, so a design without TLS stays as it was.
          .Property("UseTLS", &TChatwire::UseTLS, &TChatwire::SetUseTLS)
          .Default(0)
          .Property("TLSVerifyPeer", &TChatwire::TLSVerifyPeer, &TChatwire::SetTLSVerifyPeer)
          .Default(1)
          .Property("TLSCAFile", &TChatwire::TLSCAFile, &TChatwire::SetTLSCAFile)
          .Property("TLSCertFile", &TChatwire::TLSCertFile, &TChatwire::SetTLSCertFile)
          .Property("TLSKeyFile", &TChatwire::TLSKeyFile, &TChatwire::SetTLSKeyFile)
          .Event("OnDataAvailable", &TChatwire::OnDataAvailable)
          .Event("OnDataSent", &TChatwire::OnDataSent)
          .Event("OnConnected", &TChatwire::OnConnected)
          .Event("OnError", &TChatwire::OnError)
          .Event("OnPing", &TChatwire::OnPing)
          .Event("OnRawData", &TChatwire::OnRawData)
          .Event("OnChannelMsg", &TChatwire::OnChannelMsg)
          .Event("OnPrivateMsg", &TChatwire::OnPrivateMsg)
          .Event("OnNickChange", &TChatwire::OnNickChange)
          .Event("OnJoinMsg", &TChatwire::OnJoinMsg)
          .Event("OnPartMsg", &TChatwire::OnPartMsg)
          .Event("OnQuitMsg", &TChatwire::OnQuitMsg)
          .Event("On332", &TChatwire::On332)
          .Event("On353", &TChatwire::On353)
          .Event("On366", &TChatwire::On366)
          .Event("On433", &TChatwire::On433)
          .Event("OnUnknownNumeric", &TChatwire::OnUnknownNumeric)
          // Supervision and flood control, after the parts above; written
          // only away from their defaults, as the TLS properties.
          .Property("PingTimeout", &TChatwire::PingTimeout, &TChatwire::SetPingTimeout)
          .Default(0)
          .Property("AutoReconnect", &TChatwire::AutoReconnect, &TChatwire::SetAutoReconnect)
          .Default(0)
          .Property("ReconnectDelayMax", &TChatwire::ReconnectDelayMax, &TChatwire::SetReconnectDelayMax)
          .Default(60)
          .Property("SendBurst", &TChatwire::SendBurst, &TChatwire::SetSendBurst)
          .Default(0)
          .Property("SendInterval", &TChatwire::SendInterval, &TChatwire::SetSendInterval)
          .Default(2000)
          .Event("OnDisconnected", &TChatwire::OnDisconnected)
          .Event("OnReconnecting", &TChatwire::OnReconnecting)
          // Parse mode and its events, after the parts above; pmClassic is
          // not written, so designs without it stay as they were.
          .Enum("ParseMode", &TChatwire::ParseMode, &TChatwire::SetParseMode, {"pmClassic", "pmRfc"})
          .Default(pmClassic)
          .Event("OnRegistered", &TChatwire::OnRegistered)
          .Event("OnNotice", &TChatwire::OnNotice)
          .Event("OnKick", &TChatwire::OnKick)
          .Event("OnMode", &TChatwire::OnMode)
          .Event("OnTopic", &TChatwire::OnTopic)
          .Event("OnCtcp", &TChatwire::OnCtcp)
          // Before registration, after the parts above.
          .Property("SendPassword", &TChatwire::SendPassword, &TChatwire::SetSendPassword)
          .Default(0)
          .List("CapRequest", &TChatwire::CapRequest, &TChatwire::SetCapRequest)
          .Property("SaslMechanism", &TChatwire::SaslMechanism, &TChatwire::SetSaslMechanism)
          .Property("SaslAccount", &TChatwire::SaslAccount, &TChatwire::SetSaslAccount)
          .Property("SaslPassword", &TChatwire::SaslPassword, &TChatwire::SetSaslPassword)
          .NotStored()  // a secret, like IrcPassword
          .Event("OnCapability", &TChatwire::OnCapability)
          .Event("OnSaslResult", &TChatwire::OnSaslResult)
          .Build();
  return info;
}

namespace {
const bool registered = (RegisterClass(TChatwire::StaticClassInfo()), true);
}

}  // namespace cw
