#include "Clients.h"

#include "../traffic/Harness.h"
#include "../traffic/Loopback.h"

#include <libircclient.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#ifdef CW_HAVE_CHATWIRE
#include <chatwire/chatwire.h>
#include <classes/Application.h>
#endif

namespace cw::bench {

using namespace traffic;
using Clock = std::chrono::steady_clock;

namespace {

// Nothing is expected to take this long; a stuck client gives up.
constexpr auto kDeadline = std::chrono::seconds(300);

// The floor: receives into one buffer and counts line feeds, nothing else.
int RunFloor(int port, const KindCounts& expect, ClientResult& r) {
  // Started before the connect, so the elapsed time includes connecting and registering.
  const auto start = Clock::now();
  Peer peer = Connect(port);
  if (!peer.Valid()) return 1;
  if (!peer.SendAll("NICK bench\r\nUSER bench 0 * :bench\r\n")) return 1;
  const uint64_t want = expect.Total();
  uint64_t lines = 0;
  static char buf[65536];
  while (lines < want && Clock::now() - start < kDeadline) {
    const ssize_t n = recv(peer.Fd(), buf, sizeof buf, 0);
    // A closed or failed connection just ends the count. The function still returns 0, and the
    // shortfall shows only in the number of lines.
    if (n <= 0) break;
    const char* p = buf;
    const char* end = buf + n;
    // Counts line feeds and not reads: "a\nb" adds one, and the line "b" is counted when its line
    // feed comes with a later read.
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
      ++lines;
      ++p;
    }
  }
  r.ElapsedSec = Seconds(Clock::now() - start);
  r.Counts[Kind::ChannelMsg] = lines;  // the floor knows only the total
  return 0;
}

// libircclient with a callback on every event, counting by kind.
struct IrcCounts {
  KindCounts Counts;
  // Kept next to Counts so that the receive loop can test for the end without summing all kinds
  // after every turn.
  uint64_t Total = 0;
  // Lines of kinds that have no counter. They help to end the loop but are not in the result, only
  // in a message on standard error.
  uint64_t Other = 0;
  uint64_t Bytes = 0;
};

// Relies on irc_set_ctx having been called with an IrcCounts before the first event arrives.
IrcCounts& Irc(irc_session_t* s) { return *static_cast<IrcCounts*>(irc_get_ctx(s)); }

void Touch(IrcCounts& c, const char** params, unsigned count) {
  // Adds the length of the last parameter, which for a message is its text: {"#chan", "hello"}
  // adds 5. Without the check, an event with no parameters would read params[-1].
  if (count) c.Bytes += std::strlen(params[count - 1]);
}

// Defines one callback per kind, with the kind fixed at compile time, so no event name has to be
// compared for each line.
#define CW_IRC_EVENT(fn, kind)                                                               \
  void fn(irc_session_t* s, const char*, const char*, const char** params, unsigned count) { \
    ++Irc(s).Counts[kind], ++Irc(s).Total;                                                   \
    Touch(Irc(s), params, count);                                                            \
  }
CW_IRC_EVENT(OnIrcChannel, Kind::ChannelMsg)
CW_IRC_EVENT(OnIrcPrivmsg, Kind::PrivateMsg)
CW_IRC_EVENT(OnIrcJoin, Kind::Join)
CW_IRC_EVENT(OnIrcPart, Kind::Part)
CW_IRC_EVENT(OnIrcQuit, Kind::Quit)
CW_IRC_EVENT(OnIrcNick, Kind::Nick)
CW_IRC_EVENT(OnIrcNotice, Kind::Notice)
#undef CW_IRC_EVENT

void OnIrcOther(irc_session_t* s, const char*, const char*, const char** params, unsigned count) {
  ++Irc(s).Other;
  Touch(Irc(s), params, count);
}

void OnIrcConnect(irc_session_t*, const char*, const char*, const char**, unsigned) {}

// Written out because libircclient passes a numeric event's code as an unsigned where the other
// events have a name, so the macro's signature does not fit.
void OnIrcNumeric(irc_session_t* s, unsigned, const char*, const char** params, unsigned count) {
  ++Irc(s).Counts[Kind::Numeric], ++Irc(s).Total;
  Touch(Irc(s), params, count);
}

int RunLibircclient(int port, const KindCounts& expect, ClientResult& r) {
  irc_callbacks_t cb;
  // Clears every callback first, so that any member not set below is null and not garbage.
  std::memset(&cb, 0, sizeof cb);
  cb.event_connect = OnIrcConnect;  // the 001 reaches event_numeric too
  cb.event_nick = OnIrcNick;
  cb.event_quit = OnIrcQuit;
  cb.event_join = OnIrcJoin;
  cb.event_part = OnIrcPart;
  cb.event_mode = OnIrcOther;
  cb.event_umode = OnIrcOther;
  cb.event_topic = OnIrcOther;
  cb.event_kick = OnIrcOther;
  cb.event_channel = OnIrcChannel;
  cb.event_privmsg = OnIrcPrivmsg;
  cb.event_notice = OnIrcNotice;
  // Notices to a channel and to the own nick share one counter, so expect must count them together
  // as well.
  cb.event_channel_notice = OnIrcNotice;
  cb.event_invite = OnIrcOther;
  cb.event_ctcp_req = OnIrcOther;
  cb.event_ctcp_rep = OnIrcOther;
  cb.event_ctcp_action = OnIrcOther;
  cb.event_unknown = OnIrcOther;
  cb.event_numeric = OnIrcNumeric;

  IrcCounts counts;
  const auto start = Clock::now();
  irc_session_t* s = irc_create_session(&cb);
  if (!s) return 1;
  // The session keeps a pointer to the local counts, which is valid because the session is
  // destroyed before this function returns.
  irc_set_ctx(s, &counts);
  if (irc_connect(s, "127.0.0.1", static_cast<unsigned short>(port), nullptr, OwnNick, "bench", "bench") != 0) {
    std::fprintf(stderr, "libircclient: %s\n", irc_strerror(irc_errno(s)));
    irc_destroy_session(s);
    return 1;
  }
  const uint64_t want = expect.Total();
  // Other is included so that a line of an unexpected kind cannot stall the loop until the
  // deadline: with 1000 wanted, 990 known and 10 other lines end it.
  while (counts.Total + counts.Other < want && Clock::now() - start < kDeadline) {
    fd_set in, out;
    // select leaves only the ready descriptors in the sets, so both are cleared and filled again
    // on each pass.
    FD_ZERO(&in);
    FD_ZERO(&out);
    int maxfd = 0;
    if (irc_add_select_descriptors(s, &in, &out, &maxfd) != 0) break;
    // Wakes up after a second without data, so that the loop can check the deadline.
    timeval tv{1, 0};
    if (select(maxfd + 1, &in, &out, nullptr, &tv) < 0) break;
    if (irc_process_select_descriptors(s, &in, &out) != 0) break;
  }
  r.ElapsedSec = Seconds(Clock::now() - start);
  r.Counts = counts.Counts;
  if (counts.Other)
    std::fprintf(stderr, "libircclient: %llu lines of other kinds\n", static_cast<unsigned long long>(counts.Other));
  irc_disconnect(s);
  irc_destroy_session(s);
  return 0;
}

#ifdef CW_HAVE_CHATWIRE
// Sets irc up for 127.0.0.1:port, over TLS trusting ca when tls is set.
void Configure(TChatwire& irc, int port, bool tls, const std::string& ca) {
  irc.SetIrcAddr("127.0.0.1");
  irc.SetIrcPort(std::to_string(port));
  irc.SetNickName(OwnNick);
  irc.SetUserName("bench");
  irc.SetRealName("bench");
  irc.SetUseTLS(tls);
  irc.SetTLSCAFile(ca);
}

// TChatwire with a handler on every event, counting by kind.
int RunChatwire(int port, const KindCounts& expect, ClientResult& r, bool tls, const std::string& ca) {
  KindCounts counts;
  // The count handler compares this with want on every line.
  uint64_t total = 0;  // kept as we go: summing the kinds per line would cost more than the handler
  uint64_t bytes = 0;
  bool failed = false;
  const uint64_t want = expect.Total();
  {
    // The component lives in an inner block while the counters its handlers refer to are declared
    // outside, so they outlive it and can be read after it is gone.
    TChatwire irc(nullptr);
    Configure(irc, port, tls, ca);
    // Called by the handler of each counted kind with the raw line. The line that brings total up
    // to want terminates the application, which ends the message loop below.
    auto count = [&](Kind k, const String& raw) {
      ++counts[k];
      bytes += raw.size();
      if (++total >= want) Application->Terminate();
    };
    irc.OnDataAvailable = [](TObject*, TCustomWinSocket*) {};
    irc.OnDataSent = [](TObject*, TCustomWinSocket*) {};
    irc.OnConnected = [](TObject*, TCustomWinSocket*) {};
    // An error ends the loop at once instead of leaving it to wait for lines until the deadline;
    // failed then turns into the return value 1.
    irc.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent, int& code) {
      failed = true;
      code = 0;
      Application->Terminate();
    };
    // A ping adds to bytes only. It is no part of total and does not bring the end of the run
    // nearer.
    irc.OnPing = [&](TObject*, const String&, const String& raw) { bytes += raw.size(); };
    // Lines that arrive through OnRawData are booked as notices, so the comparison by kind holds
    // only if notices are what the server sends beyond the kinds handled below.
    irc.OnRawData = [&](TObject*, const String& raw) { count(Kind::Notice, raw); };
    irc.OnChannelMsg = [&](TObject*, const String&, const String&, const String&, const String&, const String& raw) {
      count(Kind::ChannelMsg, raw);
    };
    irc.OnPrivateMsg = [&](TObject*, const String&, const String&, const String&, const String&, const String& raw) {
      count(Kind::PrivateMsg, raw);
    };
    irc.OnJoinMsg = [&](TObject*, const String&, const String&, const String&, const String& raw) {
      count(Kind::Join, raw);
    };
    irc.OnPartMsg = [&](TObject*, const String&, const String&, const String&, const String& raw) {
      count(Kind::Part, raw);
    };
    irc.OnQuitMsg = [&](TObject*, const String&, const String&, const String&, const String& raw) {
      count(Kind::Quit, raw);
    };
    irc.OnNickChange = [&](TObject*, const String&, const String&, const String&, const String& raw) {
      count(Kind::Nick, raw);
    };
    irc.On353 = [&](TObject*, const String&, const String&, const String&, const String& raw) {
      count(Kind::Numeric, raw);
    };
    irc.On366 = [&](TObject*, const String&, const String& raw) { count(Kind::Numeric, raw); };
    irc.On332 = [&](TObject*, const String&, const String&, const String& raw) { count(Kind::Numeric, raw); };
    irc.On433 = [&](TObject*, const String&, const String& raw) { count(Kind::Numeric, raw); };
    irc.OnUnknownNumeric = [&](TObject*, const String&, const String& raw) { count(Kind::Numeric, raw); };

    // Creating the component and setting its handlers is not timed; connecting and registering
    // are.
    const auto start = Clock::now();
    irc.Connect();
    while (!Application->Terminated() && Clock::now() - start < kDeadline) Application->HandleMessage();
    r.ElapsedSec = Seconds(Clock::now() - start);
  }
  r.Counts = counts;
  // Reaching the deadline without an error also returns 0; missing lines then show only in the
  // counts.
  return failed ? 1 : 0;
}

// Times one connection after another, each with a new component, so no two are open through this
// loop at once. The deadline applies to each connection and not to the series.
int RunConnects(bool tls, int port, int connections, const std::string& ca) {
  std::string times;
  for (int i = 0; i < connections; ++i) {
    TChatwire irc(nullptr);
    Configure(irc, port, tls, ca);
    // Declared inside the loop, so the outcome of one connection cannot end the wait for the next.
    bool connected = false, failed = false;
    irc.OnConnected = [&](TObject*, TCustomWinSocket*) { connected = true; };
    irc.OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent, int& code) {
      failed = true;
      code = 0;
    };
    // Only the span from Connect() until the loop sees OnConnected is measured; setup and
    // Disconnect() stay outside.
    const auto start = Clock::now();
    irc.Connect();
    while (!connected && !failed && Clock::now() - start < kDeadline) Application->HandleMessage();
    const double ms = Seconds(Clock::now() - start) * 1e3;
    // One failed or late connection gives up the whole series, and no times are printed.
    if (!connected) return 1;
    irc.Disconnect();
    // Separates the values without a trailing comma: two connects of 0.21 and 0.19 ms print as
    // "connect_ms=0.210000,0.190000".
    if (i) times += ',';
    times += std::to_string(ms);
  }
  std::printf("connect_ms=%s\n", times.c_str());
  std::fflush(stdout);
  return 0;
}
#endif

}  // namespace

std::string ClientResult::ToString() const {
  std::ostringstream s;
  s.precision(9);
  // The keys have to match those in Parse, which finds the values by them.
  s << "elapsed=" << ElapsedSec << " cpu=" << CpuSec << " rss_kib=" << PeakRssKiB << " " << Counts.ToString();
  return s.str();
}

// All or nothing: out is assigned only after the three numbers and the counts have been found.
bool ClientResult::Parse(const std::string& text, ClientResult& out) {
  ClientResult r;
  auto num = [&](const char* key, double& v) {
    // Finds the key wherever it first occurs, so the order of the fields does not matter, but no
    // earlier text may contain the same key.
    const size_t p = text.find(key);
    if (p == std::string::npos) return false;
    v = std::strtod(text.c_str() + p + std::strlen(key), nullptr);
    return true;
  };
  if (!num("elapsed=", r.ElapsedSec) || !num("cpu=", r.CpuSec) || !num("rss_kib=", r.PeakRssKiB)) return false;
  if (!KindCounts::Parse(text, r.Counts)) return false;
  out = r;
  return true;
}

int RunClientProcess(const std::string& name, int port, const KindCounts& expect, const std::string& ca) {
  ClientResult r;
  // Stays 2 when no client has the given name, which includes the chatwire names in a build
  // without CW_HAVE_CHATWIRE.
  int rc = 2;
  if (name == "floor")
    rc = RunFloor(port, expect, r);
  else if (name == "libircclient")
    rc = RunLibircclient(port, expect, r);
#ifdef CW_HAVE_CHATWIRE
  else if (name == "chatwire" || name == "chatwire-tls")
    rc = RunChatwire(port, expect, r, name == "chatwire-tls", ca);
#endif
  else
    std::fprintf(stderr, "bench_throughput: no client named %s\n", name.c_str());
  // Covers the process from its start and not just the client's run, so it includes the setup that
  // ElapsedSec leaves out.
  r.CpuSec = CpuSeconds();
  // VmHWM is the highest resident size so far, so it can be read after the client has freed its
  // memory.
  r.PeakRssKiB = ProcStatusKiB("VmHWM:");
  // Printed even when the client failed or was unknown, so the reader has to check the exit code
  // before using the numbers.
  std::printf("%s\n", r.ToString().c_str());
  std::fflush(stdout);
  return rc;
}

}  // namespace cw::bench

namespace cw::bench {

int RunConnectProcess(bool tls, int port, int connections, const std::string& ca) {
#ifdef CW_HAVE_CHATWIRE
  return RunConnects(tls, port, connections, ca);
#else
  (void)tls, (void)port, (void)connections, (void)ca;
  // Without TChatwire there is nothing to time: no line is printed, and the code is the one
  // RunClientProcess uses for an unknown client.
  return 2;
#endif
}

}  // namespace cw::bench
