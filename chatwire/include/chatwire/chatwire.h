// TChatwire: one IRC client connection as a non-visual component.
//
// Set the server, port and identity properties, assign handlers to the
// events of interest and call Connect. The component registers (NICK, USER;
// PASS and a CAP exchange before them when SendPassword, CapRequest or
// SaslMechanism ask for them) as soon as the connection is made, cuts what
// the server sends into lines and words, answers server pings and CTCP
// version requests by itself, and turns each line into at most one
// notification: a typed event, or OnRawData for a line that no typed event
// claims (the server's welcome also fires OnRegistered, ahead of its own
// event).
#pragma once

#include <classes/Classes.h>
#include <classes/TypInfo.h>
#include <sockets/ScktComp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace cw {

class TBrkApart;

namespace irc {
struct TLineWords;
class TLineCutter;
class TNegotiation;
class TPendingWork;
enum class TWork : uint8_t;
}  // namespace irc

// The mode of PingReply and ChangeAltNick.
enum TManualAuto : uint8_t { Manual = 0, Auto = 1 };

// How received lines are read (ParseMode). pmClassic: the component's word
// rules, values as cut (a trailing CR included). pmRfc: the RFC 1459/2812
// grammar, values without the CR, and typed events for NOTICE, KICK, MODE,
// TOPIC and CTCP requests.
enum TParseMode : uint8_t { pmClassic = 0, pmRfc = 1 };

// Event types of the component; Sender is always the TChatwire itself.
using TIDPing = std::function<void(TObject* Sender, const String& AutoReply, const String& RawData)>;
using TIDRawData = std::function<void(TObject* Sender, const String& RawData)>;
using TIDChannelMsg = std::function<void(TObject* Sender, const String& From, const String& shortfrom,
                                         const String& Chan, const String& messages, const String& RawData)>;
using TIDPrivateMsg = std::function<void(TObject* Sender, const String& From, const String& shortfrom,
                                         const String& priv, const String& messages, const String& RawData)>;
using TIDOnJoinMsg = std::function<void(TObject* Sender, const String& From, const String& shortfrom,
                                        const String& chan, const String& RawData)>;
using TIDOnPartMsg = std::function<void(TObject* Sender, const String& From, const String& shortfrom,
                                        const String& chan, const String& RawData)>;
using TIDOnQuitMsg = std::function<void(TObject* Sender, const String& From, const String& shortfrom,
                                        const String& QuitMsg, const String& RawData)>;
using TIDOnNickChange = std::function<void(TObject* Sender, const String& OldNickLong, const String& OldNickShort,
                                           const String& NewNick, const String& RawData)>;
using TIDnumeric353 = std::function<void(TObject* Sender, const String& From, const String& chan,
                                         const String& nicknames, const String& RawData)>;
using TIDnumeric366 = std::function<void(TObject* Sender, const String& chan, const String& RawData)>;
using TIDnumeric332 =
    std::function<void(TObject* Sender, const String& chan, const String& topic, const String& RawData)>;
using TIDnumeric433 = std::function<void(TObject* Sender, const String& NickInUse, const String& RawData)>;
using TIDnumeric = std::function<void(TObject* Sender, const String& numeric, const String& RawData)>;
// Supervision: the end of a connection with its reason in words, and the
// wait before a reconnect attempt (the handler may change DelayMs; 0 or
// less stops retrying).
using TIDDisconnected = std::function<void(TObject* Sender, const String& Reason)>;
using TIDReconnecting = std::function<void(TObject* Sender, int Attempt, int& DelayMs)>;
// The server's welcome (001), with the nickname it registered us under.
using TIDRegistered = std::function<void(TObject* Sender, const String& Nick, const String& RawData)>;
// The typed events of ParseMode pmRfc.
using TIDNotice = std::function<void(TObject* Sender, const String& From, const String& shortfrom, const String& Target,
                                     const String& Text, const String& RawData)>;
using TIDKick = std::function<void(TObject* Sender, const String& From, const String& shortfrom, const String& Chan,
                                   const String& Victim, const String& Reason, const String& RawData)>;
using TIDMode = std::function<void(TObject* Sender, const String& From, const String& Target, const String& Modes,
                                   const String& RawData)>;
using TIDTopic = std::function<void(TObject* Sender, const String& From, const String& shortfrom, const String& Chan,
                                    const String& Topic, const String& RawData)>;
using TIDCtcp = std::function<void(TObject* Sender, const String& From, const String& shortfrom, const String& Target,
                                   const String& Tag, const String& Args, const String& RawData)>;
// Capability negotiation: the capabilities enabled once it ends (separated
// by spaces), and each SASL result numeric with whether it means success.
using TIDCapability = std::function<void(TObject* Sender, const String& Enabled, const String& RawData)>;
using TIDSaslResult = std::function<void(TObject* Sender, bool Success, const String& Numeric, const String& RawData)>;

// The text the component names itself with: in the default QUIT line and in
// its answer to a CTCP VERSION request.
inline constexpr std::string_view ChatwireVersionText = "TChatwire 1.3 by K.Wrenfold";

// Bytes behind the last LF are kept for the next read, at most this many: a
// longer run without LF is handled as a line of this length, so a server
// that never sends LF cannot make the component hold unbounded memory.
inline constexpr size_t ChatwireMaxLine = 16u * 1024u;

// Whether the whole text is a signed 32-bit integer as StrToInt reads it;
// decides whether a three-character command word is a numeric reply.
bool IsNumeric(const String& text) noexcept;

class TChatwire : public TComponent {
  CW_CLASSINFO()
public:
  explicit TChatwire(TComponent* AOwner);
  // Sends the QUIT line when connected, closes and frees everything.
  ~TChatwire() override;

  // Closes an open connection with its QUIT line, then opens a new one to
  // IrcAddr:IrcPort. A port text that is not an integer raises EConvertError.
  void Connect();
  // When connected: sends the QUIT line at once (lines waiting for the send
  // bucket are dropped) and closes. Otherwise nothing. Either way it stops
  // the reconnect attempts of AutoReconnect.
  void Disconnect();

  // Outgoing commands: each sends one line at once (dropped when not
  // connected), or queues it behind the send bucket (SendBurst). An argument holding CR, LF or NUL would end the line
  // early and smuggle a second command onto the wire; it is refused with EArgumentError, nothing is sent and no
  // property changes.
  void ChangeNick(const String& ANewNick);
  void SendChannelMsg(const String& AChannel, const String& AMessage);
  void SendPrivateMsg(const String& ANick, const String& AMessage);
  void JoinChannel(const String& AChannel);
  void PartChannel(const String& AChannel);
  void SendRawCommand(const String& ALine);

  // 3232235777 <-> "192.168.1.1": the long form holds the first octet in
  // its most significant byte. Invalid dotted text gives 4294967295.
  String LongIPToDottedIP(uint32_t AValue);
  uint32_t DottedIPToLongIP(const char* AText);
  uint32_t DottedIPToLongIP(const String& AText) { return DottedIPToLongIP(AText.c_str()); }

  // ---- published properties ----
  const String& UserName() const noexcept { return FUserName; }
  void SetUserName(const String& v) { FUserName = v; }
  const String& RealName() const noexcept { return FRealName; }
  void SetRealName(const String& v) { FRealName = v; }
  const String& EmailAddr() const noexcept { return FEmailAddr; }
  void SetEmailAddr(const String& v) { FEmailAddr = v; }
  const String& NickName() const noexcept { return FNickName; }
  void SetNickName(const String& v) { FNickName = v; }
  const String& AltNickName() const noexcept { return FAltNickName; }
  void SetAltNickName(const String& v) { FAltNickName = v; }
  const String& IrcAddr() const noexcept { return FIrcAddr; }
  void SetIrcAddr(const String& v) { FIrcAddr = v; }
  const String& IrcPort() const noexcept { return FIrcPort; }
  void SetIrcPort(const String& v) { FIrcPort = v; }
  const String& IrcGroup() const noexcept { return FIrcGroup; }
  void SetIrcGroup(const String& v) { FIrcGroup = v; }
  // Never written to a stored design; sent only as PASS when SendPassword
  // is set.
  const String& IrcPassword() const noexcept { return FIrcPassword; }
  void SetIrcPassword(const String& v) { FIrcPassword = v; }
  TManualAuto PingReply() const noexcept { return FPingReply; }
  void SetPingReply(TManualAuto v) noexcept { FPingReply = v; }
  TManualAuto ChangeAltNick() const noexcept { return FChangeAltNick; }
  void SetChangeAltNick(TManualAuto v) noexcept { FChangeAltNick = v; }
  const String& QuitMessage() const noexcept { return FQuitMessage; }
  void SetQuitMessage(const String& v) { FQuitMessage = v; }
  // The component's own Tag; TComponent::Tag stays a separate value.
  int32_t Tag() const noexcept { return FTag; }
  void SetTag(int32_t v) noexcept { FTag = v; }

  // ---- TLS (published after the properties above; off by default) ----
  // UseTLS: connect with TLS; registration starts after the handshake.
  // TLSVerifyPeer: check the server's chain and its name (IrcAddr, or the
  // IP address literal). TLSCAFile: trusted CAs (PEM); empty: the system's
  // store. TLSCertFile, TLSKeyFile: a client certificate and its key (PEM).
  bool UseTLS() const noexcept { return FUseTLS; }
  void SetUseTLS(bool v) noexcept { FUseTLS = v; }
  bool TLSVerifyPeer() const noexcept { return FTLSVerifyPeer; }
  void SetTLSVerifyPeer(bool v) noexcept { FTLSVerifyPeer = v; }
  const String& TLSCAFile() const noexcept { return FTLSCAFile; }
  void SetTLSCAFile(const String& v) { FTLSCAFile = v; }
  const String& TLSCertFile() const noexcept { return FTLSCertFile; }
  void SetTLSCertFile(const String& v) { FTLSCertFile = v; }
  const String& TLSKeyFile() const noexcept { return FTLSKeyFile; }
  void SetTLSKeyFile(const String& v) { FTLSKeyFile = v; }

  // ---- published events, in their published order ----
  TSocketNotifyEvent OnDataAvailable;
  TSocketNotifyEvent OnDataSent;
  TSocketNotifyEvent OnConnected;
  TSocketErrorEvent OnError;
  TIDPing OnPing;
  TIDRawData OnRawData;
  TIDChannelMsg OnChannelMsg;
  TIDPrivateMsg OnPrivateMsg;
  TIDOnNickChange OnNickChange;
  TIDOnJoinMsg OnJoinMsg;
  TIDOnPartMsg OnPartMsg;
  TIDOnQuitMsg OnQuitMsg;
  TIDnumeric332 On332;
  TIDnumeric353 On353;
  TIDnumeric366 On366;
  TIDnumeric433 On433;
  TIDnumeric OnUnknownNumeric;

  // ---- supervision and flood control: published after the above; the
  // defaults leave every byte and event as without them ----
  // Seconds; 0 off. With nothing received for half of it the component
  // sends "PING :TChatwire"; with nothing for all of it the connection is
  // closed with the reason "ping timeout".
  int32_t PingTimeout() const noexcept { return FPingTimeout; }
  void SetPingTimeout(int32_t v) noexcept { FPingTimeout = v; }
  // After a connection ends other than by Disconnect or Connect (or an
  // attempt fails), connect again after 1 s, doubling per failed attempt
  // up to ReconnectDelayMax seconds (at least 1), with jitter: the wait is
  // drawn from the upper half of each step. A welcome (001) from the server
  // starts the count afresh.
  bool AutoReconnect() const noexcept { return FAutoReconnect; }
  void SetAutoReconnect(bool v) noexcept { FAutoReconnect = v; }
  int32_t ReconnectDelayMax() const noexcept { return FReconnectDelayMax; }
  void SetReconnectDelayMax(int32_t v) noexcept { FReconnectDelayMax = v; }
  // Token bucket on outgoing lines: SendBurst lines at once, then one per
  // SendInterval ms; 0 off (as is an interval of 0). PONG, QUIT and our
  // keep-alive PING never wait; lines still waiting when the connection
  // ends are dropped; at most 16 MiB wait (a line past that raises
  // ESocketError).
  int32_t SendBurst() const noexcept { return FSendBurst; }
  void SetSendBurst(int32_t v) noexcept { FSendBurst = v; }
  int32_t SendInterval() const noexcept { return FSendInterval; }
  void SetSendInterval(int32_t v) noexcept { FSendInterval = v; }
  // Lines waiting for the send bucket (read only).
  int QueuedLines() const noexcept;
  // Once per connection, whatever ended it, after its last line was handled.
  TIDDisconnected OnDisconnected;
  // Before each wait of AutoReconnect.
  TIDReconnecting OnReconnecting;

  // ---- parse mode, tags and the events that come with them: published
  // after the above; pmClassic leaves every event as without them ----
  // A line that begins with "@" (IRCv3 message tags) has its tag block
  // removed before any rule looks at it, in both modes; RawData stays the
  // whole line. pmRfc reads the rest by the RFC grammar: a source is a
  // user's when it holds "!" or "@"; the last parameter follows " :"; no
  // value carries the trailing CR; NOTICE, KICK, MODE and TOPIC (from any
  // source) and CTCP requests other than VERSION fire their events below
  // (in pmClassic they stay raw data); a PING with a prefix, or without a
  // ":", is answered too.
  TParseMode ParseMode() const noexcept { return FParseMode; }
  void SetParseMode(TParseMode v) noexcept { FParseMode = v; }
  // The tag block of the line being handled, without its "@"; empty for a
  // line without tags and outside the handling of a line.
  const String& LineTags() const noexcept { return FTags; }
  // The value of a tag of the line being handled, unescaped (last of a key
  // given twice); empty when the line has no such tag.
  String TagValue(const String& AName) const;
  // On 001 (both modes), before the line goes on to OnUnknownNumeric: the
  // nickname the server gave, word 2 of the line (pmRfc: its first
  // parameter) without a trailing CR.
  TIDRegistered OnRegistered;
  // pmRfc only. NOTICE: Target and Text. KICK: Chan, Victim and Reason
  // (empty when none). MODE: Target and Modes, the mode string and its
  // arguments joined with single spaces. TOPIC: Chan and the new Topic.
  // CTCP: Target, the Tag as sent ("ACTION", "PING") and Args (empty when
  // none); VERSION is answered as in pmClassic. From is the whole source,
  // shortfrom its nickname (a server's whole name); both empty without one.
  TIDNotice OnNotice;
  TIDKick OnKick;
  TIDMode OnMode;
  TIDTopic OnTopic;
  TIDCtcp OnCtcp;

  // ---- password, capabilities and SASL before registration: published
  // after the above; the defaults send nothing before NICK and USER ----
  // SendPassword: send "PASS IrcPassword" first of all.
  bool SendPassword() const noexcept { return FSendPassword; }
  void SetSendPassword(bool v) noexcept { FSendPassword = v; }
  // Capabilities to request (an item may name several, separated by
  // spaces). Empty, and no SaslMechanism: no CAP exchange at all. Otherwise
  // "CAP LS 302" goes before NICK and USER, the component requests what is
  // both wanted and offered ("sasl" too for a mechanism), runs SASL when
  // the server acknowledges it, and ends with "CAP END".
  TStringList* CapRequest() const noexcept { return FCapRequest.get(); }
  void SetCapRequest(const TStringList* v) { FCapRequest->Assign(v); }
  // "", "PLAIN" (SaslAccount and SaslPassword) or "EXTERNAL" (the TLS
  // client certificate of TLSCertFile and TLSKeyFile).
  const String& SaslMechanism() const noexcept { return FSaslMechanism; }
  void SetSaslMechanism(const String& v) { FSaslMechanism = v; }
  const String& SaslAccount() const noexcept { return FSaslAccount; }
  void SetSaslAccount(const String& v) { FSaslAccount = v; }
  // Never written to a stored design, and never passed to an event.
  const String& SaslPassword() const noexcept { return FSaslPassword; }
  void SetSaslPassword(const String& v) { FSaslPassword = v; }
  // The capabilities the server enabled on this connection, in order.
  const TStringList& CapEnabled() const noexcept;
  // Once the exchange ends (CAP END, or a server that answered 421 or
  // registered at once), with the enabled capabilities and the line that
  // ended it. Fires before that line goes on to the events above.
  TIDCapability OnCapability;
  // For each SASL numeric of the exchange: 900 and 903 with Success true;
  // 902, 904, 905, 906 and 908 with Success false. After a failure the
  // component registers without an account.
  TIDSaslResult OnSaslResult;

private:
  // The fuzz and benchmark programs drive the read step and the parser
  // directly, without a socket in between.
  friend struct ChatwireProbe;

  // Socket notifications.
  void SocketConnect(TObject* Sender, TCustomWinSocket* Socket);
  void SocketWrite(TObject* Sender, TCustomWinSocket* Socket);
  void SocketError(TObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode);
  void SocketRead(TObject* Sender, TCustomWinSocket* Socket);
  void SocketDisconnect(TObject* Sender, TCustomWinSocket* Socket);

  // Receiving (the parts are in src/: LineCutter, LineParser,
  // LineClassifier, PendingWork): every read and every end of the
  // connection is queued work, run one item at a time.
  void Post(irc::TWork Work);
  void ReadPending();
  void FeedText(std::string_view text);
  void EndOfConnection();
  void HandleLine(std::string_view line);
  void HandleTaggedLine(std::string_view line);
  void Negotiate(std::string_view line);
  void SendNegotiationLines();
  void SplitWords(std::string_view line);
  void HandlePing(std::string_view token, std::string_view line, bool rfc);

  // One received line, its words split, to at most one notification (the
  // line as received; the rules read it behind its tag block).
  void ParseLine(const irc::TLineWords& Words, std::string_view Line);
  // The same by the RFC grammar (ParseMode pmRfc).
  void ParseRfcLine(std::string_view Line, std::string_view Body);
  void Registered(std::string_view nick, std::string_view Line);
  void HandleNickInUse(std::string_view nickInUse, std::string_view Line);
  void SendVersionReply(std::string_view to);
  void FireRawData(std::string_view Line);
  const String& RawLine(std::string_view Line);
  const String& TextAfterHead(const irc::TLineWords& Words, int last, std::string_view Line);

  void SendLine(const String& line);
  void SendNow(const String& line);
  void SendQuit();

  // Supervision (the rules are in src/SendQueue.h and src/Supervisor.h).
  struct TSupervision;
  void Close(const char* reason);
  struct TWipedSettings;
  void OpenSocket();
  void ConnectionEnded(const String& reason, bool byApplication);
  void ReportEnds();
  void CancelRetries();
  void ScheduleRetry();
  void WatchAttempt();
  void RetryTimer();
  void PingTimer();
  void SendTimer();

  TBrkApart* FLineSplitter = nullptr;
  TBrkApart* FWordSplitter = nullptr;
  String FUserName;
  String FRealName;
  String FIrcAddr;
  String FIrcPort;
  String FEmailAddr;
  String FNickName;
  String FAltNickName;
  String FIrcGroup;
  String FIrcPassword;
  TManualAuto FPingReply = Manual;
  TManualAuto FChangeAltNick = Manual;
  String FQuitMessage;
  int32_t FTag = 0;
  int32_t FPingTimeout = 0;
  bool FAutoReconnect = false;
  int32_t FReconnectDelayMax = 60;
  int32_t FSendBurst = 0;
  int32_t FSendInterval = 2000;
  // TLS settings (see UseTLS).
  bool FUseTLS = false;
  bool FTLSVerifyPeer = true;
  String FTLSCAFile;
  String FTLSCertFile;
  String FTLSKeyFile;
  TParseMode FParseMode = pmClassic;
  // Before registration (see SendPassword).
  bool FSendPassword = false;
  std::unique_ptr<TStringList> FCapRequest;
  String FSaslMechanism;
  String FSaslAccount;
  String FSaslPassword;
  std::unique_ptr<irc::TNegotiation> FNegotiation;
  std::vector<String> FNegotiationOut;
  TClientSocket* FSocket = nullptr;
  std::unique_ptr<TSupervision> FSup;

  // Received text to lines; the bytes of a line whose LF has not arrived.
  std::unique_ptr<irc::TLineCutter> FCutter;
  // The words of the line being handled; one list per component, refilled
  // for every line without allocating.
  std::unique_ptr<irc::TLineWords> FWordList;
  // Reads and ends of the connection waiting to be handled.
  std::unique_ptr<irc::TPendingWork> FPending;
  // The next read takes everything waiting (the connection has failed).
  bool FDrainReads = false;
  // The line being handled, as events receive it as RawData; filled only
  // when an event passes it.
  String FLine;
  // Scratch for derived values and outgoing automatic lines: reused for every
  // line, so the receive path does not allocate once they have grown.
  String FFrom;
  String FShort;
  String FHead;
  String FText;
  String FWord;
  String FOut;
  // The tag block of the line being handled (LineTags).
  String FTags;
};

}  // namespace cw
