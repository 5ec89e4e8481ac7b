// TChatwire: the component that wires the receive parts to its socket and
// offers the commands. The parts, each in its own file:
//   LineCutter      received text to lines (held bytes, the bound, the flush)
//   LineParser      a line to its words and derived values (pure functions)
//   LineClassifier  which event a line gets (header only)
//   PendingWork     reads and ends of the connection, one at a time
//   Scan            the block scans under the cutter and the parser
#include <chatwire/chatwire.h>

#include "LineClassifier.h"
#include "LineCutter.h"
#include "LineParser.h"
#include "PendingWork.h"

#include <classes/Application.h>
#include <splitter/Brkapart.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace cw {

static_assert(irc::TLineCutter::MaxLine == ChatwireMaxLine);

namespace {

constexpr size_t ReceiveChunk = 64u * 1024u;
constexpr size_t ReadBudget = 4u * 1024u * 1024u;

const String LF = "\n";
const String Space = " ";
const String AutoPong = "PING? PONG!";
const String NoPong = "none";

// dst = text, for a text that does not lie in dst: clear and append reuse
// dst's storage on the plain copying path (assign also handles overlap).
inline const String& Text(String& dst, std::string_view text) {
  dst.clear();
  dst.append(text);
  return dst;
}

void CheckArgument(const char* command, std::string_view arg) {
  if (irc::BreaksLine(arg)) throw EArgumentError(String(command) + ": argument holds CR, LF or NUL");
}

}  // namespace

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
}

// ---- connection ----

void TChatwire::Connect() {
  if (FSocket) Disconnect();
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

void TChatwire::Disconnect() {
  if (!FSocket || !FSocket->Socket()->Connected()) return;
  SendQuit();
  FSocket->SetActive(false);
  EndOfConnection();
}

void TChatwire::SendQuit() {
  FOut.assign("QUIT :");
  if (FQuitMessage.empty())
    FOut.append(ChatwireVersionText);
  else
    FOut.append(FQuitMessage);
  FOut.append("\r\n");
  SendLine(FOut);
}

void TChatwire::SendLine(const String& line) { FSocket->Socket()->SendText(line); }

void TChatwire::SocketConnect(TObject*, TCustomWinSocket* Socket) {
  // Nothing of an earlier connection belongs to this one. Its end has
  // handled its held bytes already, or queued that behind the work in hand
  // (a handler that ran the loop): then they are still to be handed on.
  if (!FPending->Running()) FCutter->Clear();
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
      if (FSocket->Socket()->ReceiveLength() > 0) Post(irc::TWork::Read);
    });
    Application->Protect(this, [this] { EndOfConnection(); });
  }
  if (OnError) OnError(this, Socket, ErrorEvent, ErrorCode);
}

void TChatwire::SocketDisconnect(TObject*, TCustomWinSocket*) { EndOfConnection(); }

// ---- receiving ----

void TChatwire::SocketRead(TObject*, TCustomWinSocket*) { Post(irc::TWork::Read); }

// The connection has ended: a held run is the last line of it.
void TChatwire::EndOfConnection() { Post(irc::TWork::End); }

// Runs the work now, or behind the work in hand when a handler of that
// work let this notification in (see PendingWork.h).
void TChatwire::Post(irc::TWork Work) {
  if (!FPending->Add(Work)) return;
  FPending->RunAll([this](irc::TWork w) {
    if (w == irc::TWork::Read)
      ReadPending();
    else
      FCutter->Flush([this](std::string_view line) { HandleLine(line); });
  });
}

void TChatwire::ReadPending() {
  TCustomWinSocket* const Socket = FSocket->Socket();
  if (OnDataAvailable) OnDataAvailable(this, Socket);
  FLineSplitter->SetBreakString(LF);
  FWordSplitter->SetBreakString(Space);
  // Everything pending, read in chunks straight into one reused buffer and
  // cut as it comes (what ReceiveText would return, without building it as
  // one more string). A peer that sends faster than we handle cannot keep
  // one notification going for ever: past ReadBudget the rest waits for the
  // next notification, which the socket gives while data is waiting.
  if (FReceiveBuffer.empty()) FReceiveBuffer.resize(ReceiveChunk);
  size_t total = 0;
  while (total < ReadBudget) {
    const int n = Socket->ReceiveBuf(FReceiveBuffer.data(), static_cast<int>(ReceiveChunk));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    FeedText(std::string_view(FReceiveBuffer.data(), static_cast<size_t>(n)));
  }
}

void TChatwire::FeedText(std::string_view text) {
  FCutter->Feed(text, [this](std::string_view line) { HandleLine(line); });
}

// The line is looked at where it lies (normally the receive buffer) and
// copied into FLine only for an event that passes it.
void TChatwire::HandleLine(std::string_view line) {
  SplitWords(line);
  ParseLine(*FWordList, line);
}

void TChatwire::SplitWords(std::string_view line) { irc::SplitWords(line, *FWordList); }

void TChatwire::HandlePing(std::string_view line) {
  if (FPingReply == Manual) {
    if (OnPing) OnPing(this, NoPong, RawLine(line));
    return;
  }
  // The token goes onto the wire: a CR, LF or NUL in it would end our line
  // there and put whatever follows on the wire as a command of its own.
  const std::string_view token = irc::BeforeLineBreak(irc::PingToken(line));
  if (token.empty()) {
    // Nothing to echo: a PONG without a token would be refused anyway.
    if (OnPing) OnPing(this, NoPong, RawLine(line));
    return;
  }
  FOut.assign("PONG ");
  FOut.append(token);
  FOut.append("\r\n");
  SendLine(FOut);
  if (OnPing) OnPing(this, AutoPong, RawLine(line));
}

// ---- from a line to its event ----

const String& TChatwire::TextAfterHead(const irc::TLineWords& Words, int last, std::string_view Line) {
  return Text(FText, irc::TextAfterHead(Words, last, Line, FHead));
}

// The line as the String that events pass as RawData: FLine, which takes a
// copy of the line unless it holds the line already.
const String& TChatwire::RawLine(std::string_view Line) {
  if (Line.data() != FLine.data()) Text(FLine, Line);
  return FLine;
}

void TChatwire::FireRawData(std::string_view Line) {
  if (OnRawData) OnRawData(this, RawLine(Line));
}

// Each kind fires its event when a handler is assigned, with the values the
// parser derives; a user's JOIN, PART, QUIT and NICK pass the text after
// the head "word0 word1 :".
void TChatwire::ParseLine(const irc::TLineWords& Words, std::string_view Line) {
  using irc::TLineKind;
  const irc::TLineClass c = irc::Classify(Words, Line);
  TIDOnJoinMsg* event = nullptr;  // join, part, quit and nick share the event type
  switch (c.Kind) {
    case TLineKind::Raw: return FireRawData(Line);
    case TLineKind::Ping: return HandlePing(Line);
    case TLineKind::Join: event = &OnJoinMsg; break;
    case TLineKind::Part: event = &OnPartMsg; break;
    case TLineKind::Quit: event = &OnQuitMsg; break;
    case TLineKind::Nick: event = &OnNickChange; break;
    case TLineKind::ChannelMsg:
    case TLineKind::PrivateMsg: {
      TIDChannelMsg& message = c.Kind == TLineKind::ChannelMsg ? OnChannelMsg : OnPrivateMsg;
      if (!message) return;
      Text(FFrom, irc::LongSender(Words[0]));
      Text(FShort, irc::ShortSender(Words[0], c.Bang));
      TextAfterHead(Words, 2, Line);
      return message(this, FFrom, FShort, Text(FWord, Words[2]), FText, RawLine(Line));
    }
    case TLineKind::VersionRequest:
      // Answered, then reported as raw data.
      SendVersionReply(Words, c.Bang);
      return FireRawData(Line);
    case TLineKind::Names:
      if (On353) {
        Text(FFrom, irc::LongSender(Words[0]));
        TextAfterHead(Words, 4, Line);
        On353(this, FFrom, Text(FWord, Words[4]), FText, RawLine(Line));
      }
      return;
    case TLineKind::EndOfNames:
      if (On366) On366(this, Text(FWord, Words[3]), RawLine(Line));
      return;
    case TLineKind::Topic:
      if (On332) {
        TextAfterHead(Words, 3, Line);
        On332(this, Text(FWord, Words[3]), FText, RawLine(Line));
      }
      return;
    case TLineKind::NickInUse: return HandleNickInUse(Words, Line);
    case TLineKind::Numeric:
      if (OnUnknownNumeric) OnUnknownNumeric(this, Text(FWord, Words[1]), RawLine(Line));
      return;
  }
  if (*event) {
    Text(FFrom, irc::LongSender(Words[0]));
    Text(FShort, irc::ShortSender(Words[0], c.Bang));
    TextAfterHead(Words, 1, Line);
    (*event)(this, FFrom, FShort, FText, RawLine(Line));
  }
}

// Numeric 433, nickname in use. With ChangeAltNick Auto the component tries
// AltNickName once, leaving both nickname properties as configured; a 433
// for AltNickName itself is reported. Nothing happens without a handler.
void TChatwire::HandleNickInUse(const irc::TLineWords& Words, std::string_view Line) {
  if (!On433) return;
  const std::string_view nickInUse = Words[3];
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
void TChatwire::SendVersionReply(const irc::TLineWords& Words, size_t bang) {
  const std::string_view to = irc::ShortSender(Words[0], bang);
  if (irc::BreaksLine(to)) return;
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
          .Build();
  return info;
}

namespace {
const bool registered = (RegisterClass(TChatwire::StaticClassInfo()), true);
}

}  // namespace cw
