// The client's receive path, fed as arbitrary read chunks. The component
// is not connected (its fake connection sends nothing, so its automatic
// replies are dropped); the chunks go straight into the step that follows
// each socket read: cutting text into lines, holding the part behind the last
// LF, splitting words, answering pings, the parser and its events. The load
// tests drive the same path through a real socket.
//
// Input: byte 0 = flags (bit 0 ChangeAltNick Auto, bit 1 PingReply Auto,
// bit 2 the 433 handler changes the nickname, bit 3 each of the first 16
// 0xFE bytes stands for 5000 'x' bytes, to reach the line-length limit with
// small inputs, bit 4 the connection ends behind the text instead of an LF
// being added, bit 5 ParseMode pmRfc);
// byte 1 = chunking (0: one read; otherwise reads of 1 to byte 1 bytes);
// the rest is the server's text. An LF is added at the end, or the end of
// the connection hands on the held rest, so that nothing carries over to
// the next input. Each read lies in a buffer of exactly its size, so that
// the sanitizer sees any byte read behind it.
//
// Oracle: with a handler on every event, every line yields exactly one
// event, whose RawData is the line, in order; the only line that may yield
// none is a 433 taken by the automatic nickname change. The lines are the
// non-empty runs between LF bytes, cut into pieces of ChatwireMaxLine bytes
// when longer. Every value an event passes is a part of its RawData (the
// modes of OnMode piece by piece), and so is LineTags, which only a line
// that begins with "@" has; OnRegistered comes on top, for a 001 only.
#include <classes/Application.h>
#include <classes/Classes.h>
#include <classes/TypInfo.h>
#include <sockets/ScktComp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <chatwire/chatwire.h>

namespace cw {
// The component's declared test hook: feeds text to the read step.
struct ChatwireProbe {
  static void Feed(TChatwire& irc, std::string_view text) { irc.FeedText(text); }
  static void End(TChatwire& irc) { irc.EndOfConnection(); }
};
}  // namespace cw

namespace {

using namespace cw;

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz_chatwire: %s %s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string> ExpectedLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view run = text.substr(start, lf - start);
    while (run.size() > ChatwireMaxLine) {
      lines.emplace_back(run.substr(0, ChatwireMaxLine));
      run.remove_prefix(ChatwireMaxLine);
    }
    if (!run.empty()) lines.emplace_back(run);
    start = lf + 1;
  }
  return lines;
}

// Word 1 of the line behind its tag block, as the classic rules split it.
std::string_view Command(std::string_view line) {
  if (!line.empty() && line[0] == '@') {
    const size_t space = line.find(' ');
    line = space == std::string_view::npos ? std::string_view() : line.substr(space);
  }
  size_t p = line.find_first_not_of(' ');
  if (p == std::string_view::npos) return {};
  p = line.find(' ', p);
  if (p == std::string_view::npos) return {};
  p = line.find_first_not_of(' ', p);
  if (p == std::string_view::npos) return {};
  const size_t e = line.find(' ', p);
  return line.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
}

// The command of the line by the RFC grammar: behind the tag block and the
// prefix, without trailing CRs.
std::string_view RfcCommand(std::string_view line) {
  auto word = [&line]() {
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) return line = {};
    line.remove_prefix(b);
    const size_t e = std::min(line.find(' '), line.size());
    const std::string_view w = line.substr(0, e);
    line.remove_prefix(e);
    return w;
  };
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && line[0] == '@') word();
  const size_t b = line.find_first_not_of(' ');
  if (b != std::string_view::npos && line[b] == ':') word();
  return word();
}

struct Harness {
  TChatwire irc{nullptr};
  bool nickOnCollision = false;
  int nickCounter = 0;
  std::vector<std::string> seen;

  void Part(const String& value, const String& raw) {
    if (raw.find(value) == String::npos) Fail("value not part of the line:", value);
  }
  void Saw(const String& raw) {
    if (raw.empty() || raw.size() > ChatwireMaxLine || raw.find('\n') != String::npos) Fail("bad RawData", raw);
    const String& tags = irc.LineTags();
    if (!tags.empty() && (raw[0] != '@' || raw.compare(1, tags.size(), tags) != 0))
      Fail("tags not the line's block:", tags);
    irc.TagValue("time");  // unescaping, whatever the block holds
    seen.push_back(raw);
  }

  Harness() {
    Application->OnException = [](TObject*, const std::exception& e) { Fail("exception in the loop:", e.what()); };
    irc.SetNickName("ann");
    irc.SetAltNickName("bob");
    irc.SetUserName("u");
    irc.SetRealName("fuzz");
    irc.OnDataAvailable = [](TObject*, TCustomWinSocket*) {};
    irc.OnDataSent = [](TObject*, TCustomWinSocket*) {};
    irc.OnConnected = [](TObject*, TCustomWinSocket*) {};
    irc.OnError = [](TObject*, TCustomWinSocket*, TErrorEvent, int& code) {
      Fail("socket error", std::to_string(code));
    };
    irc.OnPing = [this](TObject*, const String& reply, const String& raw) {
      if (reply != "PING? PONG!" && reply != "none") Fail("ping reply", reply);
      Saw(raw);
    };
    irc.OnRawData = [this](TObject*, const String& raw) { Saw(raw); };
    irc.OnChannelMsg = [this](TObject*, const String& from, const String& s, const String& chan, const String& m,
                              const String& raw) {
      const std::string_view starts = irc.ParseMode() == pmRfc ? "#&+!" : "#&";
      if (chan.empty() || starts.find(chan[0]) == std::string_view::npos) Fail("channel", chan);
      Part(from, raw), Part(s, raw), Part(chan, raw), Part(m, raw), Saw(raw);
    };
    irc.OnPrivateMsg = [this](TObject*, const String& from, const String& s, const String& priv, const String& m,
                              const String& raw) {
      Part(from, raw), Part(s, raw), Part(priv, raw), Part(m, raw), Saw(raw);
    };
    auto four = [this](TObject*, const String& a, const String& b, const String& c, const String& raw) {
      Part(a, raw), Part(b, raw), Part(c, raw), Saw(raw);
    };
    irc.OnJoinMsg = four;
    irc.OnPartMsg = four;
    irc.OnQuitMsg = four;
    irc.OnNickChange = four;
    irc.On353 = four;
    irc.On332 = [this](TObject*, const String& chan, const String& topic, const String& raw) {
      Part(chan, raw), Part(topic, raw), Saw(raw);
    };
    irc.On366 = [this](TObject*, const String& chan, const String& raw) { Part(chan, raw), Saw(raw); };
    irc.On433 = [this](TObject*, const String& nick, const String& raw) {
      Part(nick, raw), Saw(raw);
      if (nickOnCollision) irc.ChangeNick("fz" + std::to_string(++nickCounter));
    };
    irc.OnUnknownNumeric = [this](TObject*, const String& num, const String& raw) {
      if (num.size() != 3) Fail("numeric", num);
      Part(num, raw), Saw(raw);
    };
    // Before the OnUnknownNumeric of the same line, which is the one counted.
    irc.OnRegistered = [this](TObject*, const String& nick, const String& raw) {
      if (raw.find("001") == String::npos) Fail("registered without 001", raw);
      Part(nick, raw);
    };
    irc.OnNotice = [this](TObject*, const String& from, const String& s, const String& target, const String& text,
                          const String& raw) {
      Part(from, raw), Part(s, raw), Part(target, raw), Part(text, raw), Saw(raw);
    };
    irc.OnKick = [this](TObject*, const String& from, const String& s, const String& chan, const String& victim,
                        const String& reason, const String& raw) {
      Part(from, raw), Part(s, raw), Part(chan, raw), Part(victim, raw), Part(reason, raw), Saw(raw);
    };
    irc.OnMode = [this](TObject*, const String& from, const String& target, const String& modes, const String& raw) {
      Part(from, raw), Part(target, raw);
      for (size_t b = 0; b < modes.size();) {
        const size_t e = std::min(modes.find(' ', b), modes.size());
        Part(modes.substr(b, e - b), raw);
        b = e + 1;
      }
      Saw(raw);
    };
    irc.OnTopic = [this](TObject*, const String& from, const String& s, const String& chan, const String& topic,
                         const String& raw) {
      Part(from, raw), Part(s, raw), Part(chan, raw), Part(topic, raw), Saw(raw);
    };
    irc.OnCtcp = [this](TObject*, const String& from, const String& s, const String& target, const String& tag,
                        const String& args, const String& raw) {
      if (tag.empty()) Fail("CTCP without tag", raw);
      Part(from, raw), Part(s, raw), Part(target, raw), Part(tag, raw), Part(args, raw), Saw(raw);
    };
  }

  // One read's worth of text, handled as SocketRead handles what it reads.
  void Deliver(std::string_view chunk) {
    const std::unique_ptr<char[]> exact(new char[chunk.size()]);
    std::copy(chunk.begin(), chunk.end(), exact.get());
    ChatwireProbe::Feed(irc, std::string_view(exact.get(), chunk.size()));
  }
};

Harness& H() {
  static Harness* h = new Harness;  // lives for the whole run
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Harness& h = H();
  const uint8_t flags = data[0];
  const uint8_t chunking = data[1];
  std::string text;
  int inflations = 0;  // at most 16, so that an input stays below 100 KB
  for (size_t i = 2; i < size; ++i) {
    if ((flags & 8) && data[i] == 0xFE && inflations++ < 16)
      text.append(5000, 'x');
    else
      text.push_back(static_cast<char>(data[i]));
  }
  const bool endsTheConnection = flags & 16;
  if (!endsTheConnection) text.push_back('\n');

  h.irc.SetChangeAltNick((flags & 1) ? Auto : Manual);
  h.irc.SetPingReply((flags & 2) ? Auto : Manual);
  h.irc.SetParseMode((flags & 32) ? pmRfc : pmClassic);
  h.nickOnCollision = flags & 4;
  h.seen.clear();

  if (chunking == 0) {
    h.Deliver(text);
  } else {
    uint32_t state = chunking * 2654435761u;
    for (size_t at = 0; at < text.size();) {
      state = state * 1103515245u + 12345u;
      const size_t n = 1 + (state >> 8) % chunking;
      h.Deliver(std::string_view(text).substr(at, n));
      at += n;
    }
  }
  if (endsTheConnection) ChatwireProbe::End(h.irc);

  const std::vector<std::string> want = ExpectedLines(text);
  size_t j = 0;
  for (const std::string& line : want) {
    if (j < h.seen.size() && h.seen[j] == line) {
      ++j;
      continue;
    }
    const bool autoNick = (flags & 1) && ((flags & 32) ? RfcCommand(line) : Command(line)) == "433";
    if (!autoNick) Fail("line without its event:", line);
  }
  if (j != h.seen.size()) Fail("events for lines that were not sent");
  if (!h.irc.LineTags().empty()) Fail("tags kept behind the lines");
  return 0;
}
