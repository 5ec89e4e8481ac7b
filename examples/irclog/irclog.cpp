// irclog: connects to an IRC server, joins a channel and writes every event
// of the TChatwire component as one line to standard output. Headless; ends
// when the server closes the connection, or on SIGINT/SIGTERM (after
// sending QUIT).
//
//   irclog [host [port [nick [channel]]]]
//   defaults: 127.0.0.1 6667 irclog #irclog
#include <chatwire/chatwire.h>
#include <classes/Application.h>

#include <uv.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <string>

using namespace cw;

namespace {

// A value fit for one log line: CR, LF and other control bytes as escapes.
std::string Show(const String& s) {
  std::string out;
  // The bytes are read as unsigned char because a plain char may be signed: a byte such as 0xE9
  // would then be negative, pass the test for c < 32 and index hex out of range.
  for (const unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 32 || c == 127) {
      // High four bits first, then the low four, so there are two digits for each byte: a tab (9)
      // gives 0 and 9, written \x09, and 127 gives \x7f.
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      // Bytes from 128 up pass through unchanged, so UTF-8 text stays readable in the log.
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Builds the line in one string and prints it at once, for example On332 chan=[#a] topic=[hello].
// Only the values go through Show; event and the names are written as they are, so they must not
// contain control bytes themselves. An empty list prints the event name alone.
void Log(const char* event, std::initializer_list<std::pair<const char*, String>> values) {
  std::string line = event;
  for (const auto& [name, value] : values) {
    line += ' ';
    line += name;
    line += "=[";
    line += Show(value);
    line += ']';
  }
  std::printf("%s\n", line.c_str());
  // When stdout is a file or a pipe it is buffered in blocks; without the flush, a program
  // following the log would see an event long after it happened.
  std::fflush(stdout);
}

// Sets the event handlers. The channel is copied into its handler, but irc and failed are captured
// by reference, so both must live as long as events can fire.
void Bind(TChatwire& irc, const String& channel, bool& failed) {
  irc.OnConnected = [&irc, channel](TObject*, TCustomWinSocket*) {
    Log("OnConnected", {});
    irc.JoinChannel(channel);
  };
  irc.OnDataSent = [](TObject*, TCustomWinSocket*) { Log("OnDataSent", {}); };
  irc.OnDataAvailable = [](TObject*, TCustomWinSocket*) { Log("OnDataAvailable", {}); };
  irc.OnError = [&failed](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
    // Has to come before code is set to 0 below, or the line would show code=[0].
    Log("OnError", {{"kind", IntToStr(kind)}, {"code", IntToStr(code)}});
    failed = true;
    code = 0;  // reported here; the socket closes by itself
  };
  irc.OnPing = [](TObject*, const String& reply, const String& raw) {
    Log("OnPing", {{"AutoReply", reply}, {"RawData", raw}});
  };
  irc.OnRawData = [](TObject*, const String& raw) { Log("OnRawData", {{"RawData", raw}}); };
  irc.OnChannelMsg = [](TObject*, const String& from, const String& sf, const String& chan, const String& msg,
                        const String&) {
    Log("OnChannelMsg", {{"From", from}, {"shortfrom", sf}, {"Chan", chan}, {"messages", msg}});
  };
  irc.OnPrivateMsg = [](TObject*, const String& from, const String& sf, const String& priv, const String& msg,
                        const String&) {
    Log("OnPrivateMsg", {{"From", from}, {"shortfrom", sf}, {"priv", priv}, {"messages", msg}});
  };
  irc.OnNickChange = [](TObject*, const String& oldLong, const String& oldShort, const String& nick, const String&) {
    Log("OnNickChange", {{"OldNickLong", oldLong}, {"OldNickShort", oldShort}, {"NewNick", nick}});
  };
  irc.OnJoinMsg = [](TObject*, const String& from, const String& sf, const String& chan, const String&) {
    Log("OnJoinMsg", {{"From", from}, {"shortfrom", sf}, {"chan", chan}});
  };
  irc.OnPartMsg = [](TObject*, const String& from, const String& sf, const String& chan, const String&) {
    Log("OnPartMsg", {{"From", from}, {"shortfrom", sf}, {"chan", chan}});
  };
  irc.OnQuitMsg = [](TObject*, const String& from, const String& sf, const String& msg, const String&) {
    Log("OnQuitMsg", {{"From", from}, {"shortfrom", sf}, {"QuitMsg", msg}});
  };
  irc.On332 = [](TObject*, const String& chan, const String& topic, const String&) {
    Log("On332", {{"chan", chan}, {"topic", topic}});
  };
  irc.On353 = [](TObject*, const String& from, const String& chan, const String& nicks, const String&) {
    Log("On353", {{"From", from}, {"chan", chan}, {"nicknames", nicks}});
  };
  irc.On366 = [](TObject*, const String& chan, const String&) { Log("On366", {{"chan", chan}}); };
  irc.On433 = [&irc](TObject*, const String& nick, const String&) {
    Log("On433", {{"NickInUse", nick}});
    // Built from the nick the event reports, so each further refusal adds one more underscore:
    // irclog_ leads to irclog__.
    irc.ChangeNick(nick + "_");  // try another one, as a person would
  };
  irc.OnUnknownNumeric = [](TObject*, const String& numeric, const String& raw) {
    Log("OnUnknownNumeric", {{"numeric", numeric}, {"RawData", raw}});
  };
}

// The way for OnSignal to reach the component in main. Non-null only from just before Connect()
// until the loop has ended.
TChatwire* Current = nullptr;

// libuv calls this from the event loop and not inside the signal handler itself, so ordinary calls
// are allowed here. Disconnect comes first, while the loop has not yet been told to end.
void OnSignal(uv_signal_t*, int) {
  if (Current) Current->Disconnect();
  Application->Terminate();
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are positional: a channel can be given only together with host, port and nick.
  const String host = argc > 1 ? argv[1] : "127.0.0.1";
  const String port = argc > 2 ? argv[2] : "6667";
  const String nick = argc > 3 ? argv[3] : "irclog";
  const String channel = argc > 4 ? argv[4] : "#irclog";

  TChatwire irc(nullptr);
  irc.SetIrcAddr(host);
  irc.SetIrcPort(port);
  irc.SetNickName(nick);
  irc.SetAltNickName(nick + "_");
  irc.SetUserName("irclog");
  irc.SetRealName("chatwire irclog example");
  bool failed = false;
  // The handlers are in place before Connect(), so even the first event of the connection is
  // logged.
  Bind(irc, channel, failed);

  // Stop cleanly on a signal; the watchers do not keep the loop alive alone.
  uv_signal_t signals[2];
  const int which[2] = {SIGINT, SIGTERM};
  for (int i = 0; i < 2; ++i) {
    uv_signal_init(Application->Loop(), &signals[i]);
    uv_signal_start(&signals[i], &OnSignal, which[i]);
    uv_unref(reinterpret_cast<uv_handle_t*>(&signals[i]));
  }
  Current = &irc;

  int status = 0;
  try {
    irc.Connect();
    Application->Run();  // until the connection is gone or a signal came
  } catch (const Exception& e) {
    std::fprintf(stderr, "irclog: %s\n", e.Message().c_str());
    status = 2;
  }
  Current = nullptr;
  for (uv_signal_t& s : signals) uv_close(reinterpret_cast<uv_handle_t*>(&s), nullptr);
  // uv_close only requests the close. The handles lie in main's stack frame, so the loop gets one
  // pass, without waiting, to finish with them before that memory goes away.
  uv_run(Application->Loop(), UV_RUN_NOWAIT);
  // An exception (2) takes precedence over an error reported through OnError (1). A stop by signal
  // without either gives 0.
  return status ? status : (failed ? 1 : 0);
}
