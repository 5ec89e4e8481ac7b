// TChatwire's members that run on every received line: from a cut line to
// its event. They are a translation unit of their own so that the compiler
// inlines their small helpers (the string copies, the sender scans, the
// cutter's callback). The compiler bounds how much one unit may grow by
// inlining; in chatwire.cpp the connection, supervision, negotiation and
// command code takes that allowance, and these helpers stayed calls, at a
// cost on each line. What they call only now and then (a ping, the
// welcome, the negotiation, a reply) stays in chatwire.cpp.
#include <chatwire/chatwire.h>

#include "LineClassifier.h"
#include "LineCutter.h"
#include "LineParser.h"
#include "Negotiation.h"
#include "Text.h"

namespace cw {

using irc::Text;

void TChatwire::FeedText(std::string_view text) {
  FCutter->Feed(text, [this](std::string_view line) { HandleLine(line); });
}

// The line is looked at where it lies (normally the receive buffer) and
// copied into FLine only for an event that passes it. LineTags is empty
// while the event of a line without tags runs (also one that a handler of
// a tagged line let in).
void TChatwire::HandleLine(std::string_view line) {
  if (FNegotiation->Watching()) Negotiate(line);
  if (!line.empty() && line[0] == '@') return HandleTaggedLine(line);
  FTags.clear();
  if (FParseMode == pmRfc) return ParseRfcLine(line, line);
  SplitWords(line);
  ParseLine(*FWordList, line);
}

// A tag block is kept for LineTags while the line's event runs; the rules
// see what follows it.
void TChatwire::HandleTaggedLine(std::string_view line) {
  const irc::TTaggedLine tagged = irc::CutTags(line);
  struct ClearTags {
    String& tags;
    ~ClearTags() { tags.clear(); }
  } clearTags{FTags};
  Text(FTags, tagged.Tags);
  if (FParseMode == pmRfc) return ParseRfcLine(line, tagged.Body);
  SplitWords(tagged.Body);
  ParseLine(*FWordList, line);
}

void TChatwire::SplitWords(std::string_view line) { irc::SplitWords(line, *FWordList); }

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
  const std::string_view body = irc::LineBody(Line);
  const irc::TLineClass c = irc::Classify(Words, body);
  TIDOnJoinMsg* event = nullptr;  // join, part, quit and nick share the event type
  switch (c.Kind) {
    case TLineKind::Raw: return FireRawData(Line);
    case TLineKind::Ping: return HandlePing(irc::PingToken(body), Line, false);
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
      TextAfterHead(Words, 2, body);
      return message(this, FFrom, FShort, Text(FWord, Words[2]), FText, RawLine(Line));
    }
    case TLineKind::VersionRequest:
      // Answered, then reported as raw data.
      SendVersionReply(irc::ShortSender(Words[0], c.Bang));
      return FireRawData(Line);
    case TLineKind::Names:
      if (On353) {
        Text(FFrom, irc::LongSender(Words[0]));
        TextAfterHead(Words, 4, body);
        On353(this, FFrom, Text(FWord, Words[4]), FText, RawLine(Line));
      }
      return;
    case TLineKind::EndOfNames:
      if (On366) On366(this, Text(FWord, Words[3]), RawLine(Line));
      return;
    case TLineKind::Topic:
      if (On332) {
        TextAfterHead(Words, 3, body);
        On332(this, Text(FWord, Words[3]), FText, RawLine(Line));
      }
      return;
    case TLineKind::NickInUse: return HandleNickInUse(Words[3], Line);
    case TLineKind::Numeric:
      if (Words[1] == "001") {
        std::string_view nick = Words[2];
        if (!nick.empty() && nick.back() == '\r') nick.remove_suffix(1);
        Registered(nick, Line);
      }
      if (OnUnknownNumeric) OnUnknownNumeric(this, Text(FWord, Words[1]), RawLine(Line));
      return;
    default: return FireRawData(Line);  // the kinds of the RFC rules only
  }
  if (*event) {
    Text(FFrom, irc::LongSender(Words[0]));
    Text(FShort, irc::ShortSender(Words[0], c.Bang));
    TextAfterHead(Words, 1, body);
    (*event)(this, FFrom, FShort, FText, RawLine(Line));
  }
}

// The RFC rules: the message parsed by the grammar, its kind, its event.
// Every value is a parameter (or the source) as parsed, so none carries
// the line's CR. Body is the line behind its tag block.
void TChatwire::ParseRfcLine(std::string_view Line, std::string_view Body) {
  using irc::TLineKind;
  irc::TMessage m;
  irc::ParseMessage(Body, m);
  const irc::TLineClass c = irc::ClassifyRfc(m);
  const std::string_view nick = irc::SourceNick(m.Source);
  // From and shortfrom, for the events that pass them.
  auto senders = [&] {
    Text(FFrom, m.Source);
    Text(FShort, nick);
  };
  TIDOnJoinMsg* event = nullptr;  // join, part, quit and nick share the event type
  switch (c.Kind) {
    case TLineKind::Raw: return FireRawData(Line);
    case TLineKind::Ping: return HandlePing(m[0], Line, true);
    case TLineKind::Join: event = &OnJoinMsg; break;
    case TLineKind::Part: event = &OnPartMsg; break;
    case TLineKind::Quit: event = &OnQuitMsg; break;
    case TLineKind::Nick: event = &OnNickChange; break;
    case TLineKind::ChannelMsg:
    case TLineKind::PrivateMsg: {
      TIDChannelMsg& message = c.Kind == TLineKind::ChannelMsg ? OnChannelMsg : OnPrivateMsg;
      if (!message) return;
      senders();
      return message(this, FFrom, FShort, Text(FWord, m[0]), Text(FText, m[1]), RawLine(Line));
    }
    case TLineKind::VersionRequest:
      // A nick that begins with ":" would turn our reply's target into its
      // trailing parameter.
      if (!nick.empty() && nick[0] != ':') SendVersionReply(nick);
      return FireRawData(Line);
    case TLineKind::Ctcp:
      if (OnCtcp) {
        irc::TCtcp ctcp;
        irc::SplitCtcp(m[1], ctcp);
        senders();
        OnCtcp(this, FFrom, FShort, Text(FWord, m[0]), Text(FHead, ctcp.Tag), Text(FText, ctcp.Args), RawLine(Line));
      }
      return;
    case TLineKind::Names:
      // "353 me = #chan :names" (RFC 2812), also without the "=" (RFC 1459).
      if (On353)
        On353(this, Text(FFrom, m.Source), Text(FWord, m[m.Count - 2]), Text(FText, m[m.Count - 1]), RawLine(Line));
      return;
    case TLineKind::EndOfNames:
      if (On366) On366(this, Text(FWord, m[1]), RawLine(Line));
      return;
    case TLineKind::Topic:
      if (On332) On332(this, Text(FWord, m[1]), Text(FText, m[2]), RawLine(Line));
      return;
    case TLineKind::NickInUse: return HandleNickInUse(m[1], Line);
    case TLineKind::Numeric:
      if (m.Command == "001" && !m[0].empty()) Registered(m[0], Line);
      if (OnUnknownNumeric) OnUnknownNumeric(this, Text(FWord, m.Command), RawLine(Line));
      return;
    case TLineKind::Notice:
      if (OnNotice) {
        senders();
        OnNotice(this, FFrom, FShort, Text(FWord, m[0]), Text(FText, m[1]), RawLine(Line));
      }
      return;
    case TLineKind::Kick:
      if (OnKick) {
        senders();
        OnKick(this, FFrom, FShort, Text(FWord, m[0]), Text(FHead, m[1]), Text(FText, m[2]), RawLine(Line));
      }
      return;
    case TLineKind::Mode:
      if (OnMode) {
        FText.clear();
        for (int i = 1; i < m.Count; ++i) {
          if (i > 1) FText.push_back(' ');
          FText.append(m[i]);
        }
        OnMode(this, Text(FFrom, m.Source), Text(FWord, m[0]), FText, RawLine(Line));
      }
      return;
    case TLineKind::TopicChange:
      if (OnTopic) {
        senders();
        OnTopic(this, FFrom, FShort, Text(FWord, m[0]), Text(FText, m[1]), RawLine(Line));
      }
      return;
  }
  if (*event) {
    senders();
    (*event)(this, FFrom, FShort, Text(FText, m[0]), RawLine(Line));
  }
}

}  // namespace cw
