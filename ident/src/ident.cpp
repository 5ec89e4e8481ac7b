#include <ident/ident.h>

#include <classes/SysUtils.h>
#include <sockets/WSocket.h>
#include <splitter/Brkapart.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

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

String DottedIPv4(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

}  // namespace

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
  // Only these two events are bound: socket failures surface as raised
  // errors, which the sockets turn into an aborted listener (accept) or a
  // dropped error (query).
  FListenSocket->OnSessionAvailable = [this](TObject* Sender, uint16_t Error) { SessionAvailable(Sender, Error); };
  FSessionSocket->OnDataAvailable = [this](TObject* Sender, uint16_t Error) { DataAvailable(Sender, Error); };
}

Tident::~Tident() {
  if (FListenSocket) FListenSocket->Close();
  if (FSessionSocket) FSessionSocket->Close();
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
  FSessionSocket->Close();
  ListenSequence();
}

// The listener has always just been closed here, which its settings need.
void Tident::ListenSequence() {
  FListenSocket->SetPort(FListenPort);
  FListenSocket->SetProto("tcp");
  FListenSocket->SetAddr(FListenAddr);
  FListenSocket->Listen();
}

void Tident::SessionAvailable(TObject*, uint16_t Error) {
  Report("Client connected to Ident");
  // Adopting the new handle closes any earlier query connection: the
  // newest connection wins. The listener goes on listening.
  FSessionSocket->Dup(FListenSocket->Accept());
  sockaddr_in peer{};
  // A peer that is already gone (or not IPv4) leaves ClientIP as it was.
  if (FSessionSocket->GetPeerName(peer, sizeof peer) == 0) FClientIP = DottedIPv4(peer.sin_addr);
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
// connection, which stays open for further queries.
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

// Every notification is one whole query: nothing is kept between blocks.
void Tident::DataAvailable(TObject*, uint16_t Error) {
  const int count = FSessionSocket->Receive(FReceiveBuffer.data(), static_cast<int>(FReceiveBuffer.size()));
  if (count == 0) return;  // the peer has closed and nothing is left
  // A failed receive reads as an empty text; a zero byte ends the text.
  const size_t size = count > 0 ? static_cast<size_t>(count) : 0;
  FClientText.assign(FReceiveBuffer.data(), strnlen(FReceiveBuffer.data(), size));
  if (OnClientData) OnClientData(this, Error);

  // From here on the properties are read afresh: OnClientData may have
  // changed any of them for this query.
  if (FPorts.empty()) {
    const String reply = NoUserReply();
    FSessionSocket->SendStr(reply);
    Report("ERROR: Ports are not Set! Sent Data = " + reply);
    AfterQuery();
  } else if (FClientText == "\r\n") {
    const String reply = UserIdReply();
    FSessionSocket->SendStr(reply);
    Report("INFO: Client Only Sent #13 + #10 Characters! Response: " + reply);
    AfterQuery();
  } else if (FClientText.find(',') == String::npos) {
    Report("ERROR: Client Did not Contain a comma! Aborted procedure.");
    AfterQuery();
  } else {
    CheckPorts();
  }
}

// A text with a comma: decided by its second port. A port that does not
// convert raises EConvertError here, which ends the handling without a
// reply; the query socket drops the error and the connection stays open.
void Tident::CheckPorts() {
  FSplitter->StringList()->Clear();
  FSplitter->SetBaseString(TightenCommas(FClientText));
  FSplitter->SetBreakString(",");
  FSplitter->BreakApart();
  const TStringList& pieces = *FSplitter->StringList();
  if (pieces.Count() < 2) return;  // a comma without two ports around it

  // Piece 1 still carries the line end, so this report normally ends with it.
  Report(pieces[0] + " /\\ " + pieces[1]);
  const int32_t number = StrToInt(TrimRight(pieces[1]));
  Report("Number converted = " + IntToStr(number));

  if (FPorts.find(',') == String::npos) {
    if (number == StrToInt(FPorts)) {
      FSessionSocket->SendStr(UserIdReply());
      Report(String(kTrueUserText));
      AfterQuery();
      return;
    }
    // The list check below finds the same mismatch and answers NO-USER.
    Report(String(kFalseNoUserText));
  }

  const bool accept = PortListAccepts(number);
  Report(accept ? "accept was true" : "accept was false");
  FSessionSocket->SendStr(accept ? UserIdReply() : NoUserReply());
  AfterQuery();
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
  static const TClassInfo info = TClassBuilder<Tident>("Tident", &TComponent::StaticClassInfo())
                                     .Property("ListenPort", &Tident::ListenPort, &Tident::SetListenPort)
                                     .Property("ListenAddr", &Tident::ListenAddr, &Tident::SetListenAddr)
                                     .Property("System", &Tident::System, &Tident::SetSystem)
                                     .Property("UserID", &Tident::UserID, &Tident::SetUserID)
                                     .Property("ClientIP", &Tident::ClientIP, &Tident::SetClientIP)
                                     .Property("ClientText", &Tident::ClientText, &Tident::SetClientText)
                                     .Property("Ports", &Tident::Ports, &Tident::SetPorts)
                                     .Property("KeepListening", &Tident::KeepListening, &Tident::SetKeepListening)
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
