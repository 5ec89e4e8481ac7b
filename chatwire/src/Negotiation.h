// The negotiation before registration: an optional PASS line, then the
// IRCv3 capability exchange (CAP LS 302, REQ, ACK/NAK, END) with SASL
// (PLAIN or EXTERNAL) inside it. A small state machine that takes received
// lines and gives the lines to send; it knows nothing of sockets or events,
// so a table of lines tests it whole.
//
//   Begin           the connection is made: PASS, CAP LS 302 (before NICK/USER)
//   Listing         collecting the offer, which may span several LS lines
//   Requesting      REQ lines sent, waiting for an ACK or NAK of each
//   Authenticating  AUTHENTICATE <mechanism> sent, then the payload, then
//                   the result numerics
//   Done            CAP END sent (or the server registered us without it)
//
// A server that does not know CAP (421) or registers at once (001) ends the
// exchange without CAP END. The negotiation only watches lines: every line
// still goes on to the component's usual rules.
#pragma once

#include <classes/Classes.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace cw::irc {

struct TNegotiationSettings {
  // PASS <Password> first of all.
  bool SendPassword = false;
  String Password;
  // The capabilities wanted, as the application lists them (an item may
  // name several, separated by spaces).
  std::vector<String> Caps;
  // "", "PLAIN" or "EXTERNAL" (any letter case).
  String Mechanism;
  String Account;
  String SaslPassword;
};

// Overwrites a text that held a secret before it is freed.
void Wipe(String& s) noexcept;

// A SASL PLAIN payload, base64 of authzid NUL authcid NUL password (the
// account as both), cut into AUTHENTICATE lines of at most 400 bytes of
// payload each; a last piece of exactly 400 bytes (or no payload at all)
// is followed by "AUTHENTICATE +". Each line ends in CR LF.
void AuthenticateLines(std::string_view payload, std::vector<String>& out);
String Base64(std::string_view bytes);

class TNegotiation {
public:
  enum class TState : uint8_t { Off, Listing, Requesting, Authenticating, Done };

  // What one received line led to, besides the lines to send.
  struct TOutcome {
    // A SASL result numeric (900, 902-906, 908) during the exchange.
    bool SaslReport = false;
    bool SaslSuccess = false;
    std::string_view Numeric;  // a view into the line
    // The exchange ended with this line: the enabled list is final.
    bool Ended = false;
  };

  TNegotiation() = default;
  ~TNegotiation();
  TNegotiation(const TNegotiation&) = delete;
  TNegotiation& operator=(const TNegotiation&) = delete;

  // Raises EArgumentError when a value would end or cut the line it goes
  // into (CR, LF, NUL), or the mechanism is not one we speak. The message
  // names the property, never a secret's value.
  static void Check(const TNegotiationSettings& settings);
  // The settings for the connections to come (Check them first).
  void Configure(const TNegotiationSettings& settings);

  // The connection is made: appends what goes before NICK and USER (each
  // line with CR LF). Nothing when no password is sent and no capability or
  // mechanism is set: then the negotiation stays Off for this connection.
  void Begin(std::vector<String>& out);
  // One received line, as cut (CR and LF at its end allowed, a leading tag
  // block too). Appends the lines to send.
  TOutcome Receive(std::string_view line, std::vector<String>& out);
  // The connection has ended: a new one begins afresh.
  void Stop() noexcept;

  // Whether received lines are to be given to Receive: a CAP exchange runs
  // or has run on this connection (ACK and DEL after its end still change
  // the enabled list).
  bool Watching() const noexcept { return FState != TState::Off; }
  TState State() const noexcept { return FState; }
  // The capabilities the server acknowledged on this connection, in order.
  const TStringList& Enabled() const noexcept { return FEnabled; }
  // The same, separated by single spaces.
  String EnabledText() const;

private:
  void Offered(std::string_view list);
  void Request(std::vector<String>& out, TOutcome& result);
  void Acknowledged(std::string_view list);
  void AfterReplies(std::vector<String>& out, TOutcome& result);
  void End(std::vector<String>& out, TOutcome& result, bool sendEnd);

  TNegotiationSettings FSettings;
  // The wanted capability names (settings split at spaces, "sasl" added for
  // a mechanism) and whether the server offers each.
  std::vector<String> FWanted;
  std::vector<bool> FOffered;
  String FMechanism;  // upper case
  TStringList FEnabled;
  TState FState = TState::Off;
  int FPendingReplies = 0;
  bool FPayloadSent = false;
};

}  // namespace cw::irc
