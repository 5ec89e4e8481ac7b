// The clients of the scale benchmark. Each holds N connections in one
// process and one thread, counts every line per connection, and measures
// the same things in the same places:
//   connect+register: from the first connect until every connection has
//     its first line (the welcome, which the blaster sends for USER);
//   memory: resident size grown from before the first connection until
//     then, per connection;
//   then it prints "ready" and the blaster sends the traffic: fairness
//     (min/max traffic lines over the connections when half of all traffic
//     lines are in), the longest wait for a connection's first traffic
//     line, and the CPU time until the last line.
#include "Scale.h"

#include "../traffic/Harness.h"

#include <libircclient.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#ifdef CW_HAVE_CHATWIRE
#include <chatwire/chatwire.h>
#include <classes/Application.h>
#endif

namespace cw::scale {

namespace {

// One budget for registration and traffic together: both loops in Measure count from the same
// start, so a slow registration leaves less time for the traffic.
constexpr auto kDeadline = std::chrono::seconds(240);

using traffic::CpuSeconds;
using traffic::Seconds;

// The current resident size, not the peak, so that two readings can be subtracted.
double RssKiB() { return traffic::ProcStatusKiB("VmRSS:"); }

// Lines per connection, the moments that the measurements need.
class Tracker {
public:
  // FTotal leaves the welcome lines out: 100 connections with 100 lines each give 10000, while
  // FLines will end at 101 per connection.
  Tracker(int conns, uint64_t lines)
      : FLines(static_cast<size_t>(conns)),
        FFirst(static_cast<size_t>(conns), -1),
        FConns(conns),
        FTotal(lines * static_cast<uint64_t>(conns)) {}

  // Takes one complete line of connection i. The first line only registers the connection; the
  // later ones are traffic. Ready() has to run before any second line arrives, since the wait is
  // measured from FReadyAt.
  void Line(size_t i) {
    const uint64_t n = ++FLines[i];
    if (n == 1) {
      ++FRegistered;  // the welcome
      return;
    }
    if (n == 2) FFirst[i] = Seconds(Clock::now() - FReadyAt) * 1000;
    // A negative FFairness means not taken yet, so the scan over all connections runs once and not
    // per line. With 2 connections of 100 lines, FTotal is 200 and the 100th traffic line triggers
    // it.
    if (++FTraffic * 2 >= FTotal && FFairness < 0) {
      const auto [lo, hi] = std::minmax_element(FLines.begin(), FLines.end());
      // Subtracting one takes the welcome off. Counts of 31 and 71 give 30 / 70, about 0.43. The
      // lowest count is at least 1 here because traffic starts only after every connection is
      // registered, so the unsigned subtraction does not wrap.
      FFairness = *hi > 1 ? static_cast<double>(*lo - 1) / static_cast<double>(*hi - 1) : 1;
    }
  }

  bool Registered() const noexcept { return FRegistered >= FConns; }
  bool Done() const noexcept { return FTraffic >= FTotal; }
  void Ready() { FReadyAt = Clock::now(); }
  uint64_t Traffic() const noexcept { return FTraffic; }
  double Fairness() const noexcept { return FFairness; }
  // A connection without any traffic line keeps its -1 and cannot raise the maximum; the result is
  // -1 only when no connection got a line.
  double LongestFirstMs() const { return *std::max_element(FFirst.begin(), FFirst.end()); }

private:
  std::vector<uint64_t> FLines;
  std::vector<double> FFirst;
  int FConns;
  uint64_t FTotal;
  // Connections with at least one line. Line() adds each connection once, at its first line, so
  // reaching FConns means that all have their welcome.
  int FRegistered = 0;
  uint64_t FTraffic = 0;
  // Stays -1 in the report if the run ends before half of the traffic is in.
  double FFairness = -1;
  Clock::time_point FReadyAt;
};

// The frame that every client shares: connect, run until registered,
// measure, "ready", run until done, report.
template <class Connect, class Turn>
int Measure(int conns, uint64_t lines, Tracker& t, Connect&& connect, Turn&& turn) {
  ScaleResult r;
  // The caller has already built its Tracker, so those vectors are part of the baseline and do not
  // count as memory of the connections.
  const double rss0 = RssKiB();
  const auto start = Clock::now();
  if (!connect()) return 1;
  // The deadline is looked at only between turns, so a turn must not block for long; the epoll and
  // select turns wait one second at most.
  while (!t.Registered() && Clock::now() - start < kDeadline)
    if (!turn()) return 1;
  if (!t.Registered()) {
    std::fprintf(stderr, "bench_scale: not every connection registered\n");
    return 1;
  }
  r.RegisterSec = Seconds(Clock::now() - start);
  // Read before "ready" goes out, while the connections are idle; buffers that grow under traffic
  // would otherwise be included.
  r.KiBPerConn = (RssKiB() - rss0) / conns;
  std::printf("ready\n");
  // Standard output is a pipe here and therefore fully buffered. Without the flush the blaster
  // would not see "ready" and both sides would wait for each other.
  std::fflush(stdout);
  // Traffic may already be arriving, but no line is counted before the next turn(), so FReadyAt is
  // set in time.
  t.Ready();
  const auto trafficStart = Clock::now();
  const double cpu0 = CpuSeconds();
  // A failed turn ends the loop instead of the function, so a partial report is still printed; the
  // return value then tells that lines are missing.
  while (!t.Done() && Clock::now() - start < kDeadline)
    if (!turn()) break;
  r.CpuSec = CpuSeconds() - cpu0;
  r.TrafficSec = Seconds(Clock::now() - trafficStart);
  r.Lines = t.Traffic();
  r.Fairness = t.Fairness();
  r.FirstLineMs = t.LongestFirstMs();
  std::printf("%s\n", r.ToString().c_str());
  std::fflush(stdout);
  // The count must match exactly: a surplus line fails the run just as a lost one does.
  return r.Lines == lines * static_cast<uint64_t>(conns) ? 0 : 1;
}

// --- the floor: recv into one buffer and count line feeds ------------------

int RunFloor(int port, int conns, uint64_t lines) {
  Tracker t(conns, lines);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  // -1 marks a slot without a socket, so the cleanup after a connect that failed halfway closes
  // only what was opened.
  std::vector<int> fds(static_cast<size_t>(conns), -1);
  // Whether the connection has sent its registration; it decides if an event means "connected" or
  // "data to read".
  std::vector<bool> sent(static_cast<size_t>(conns), false);
  static char buf[65536];
  const std::string reg = "NICK bench\r\nUSER bench 0 * :bench\r\n";
  auto connect = [&] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fds[i] < 0) return false;
      // A non-blocking connect normally reports EINPROGRESS. Its outcome shows up later as an
      // event on the socket.
      if (::connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return false;
      epoll_event ev{};
      ev.events = EPOLLOUT;
      // The event carries the index and not the descriptor, so it leads straight to the slots in
      // fds, sent and the Tracker.
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    return true;
  };
  std::vector<epoll_event> events(1024);
  auto turn = [&] {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[k].data.u64;
      // The first event tells that the connect has finished. If it was refused, the send fails and
      // ends the run.
      if (!sent[i]) {
        sent[i] = true;
        // The 35 bytes go into an empty send buffer, so a partial send is treated as a failure and
        // no remainder is kept.
        if (send(fds[i], reg.data(), reg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reg.size())) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        // An idle socket is nearly always writable, and epoll is level-triggered here: with
        // EPOLLOUT left on, every wait would return at once and burn CPU time.
        epoll_ctl(ep, EPOLL_CTL_MOD, fds[i], &ev);
        continue;
      }
      // One recv per event. Whatever is left in the socket raises the event again, so a busy
      // connection cannot hold up the others in this batch.
      const ssize_t got = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      // The server has closed the connection: a failure while registering, the end of the loop
      // during traffic.
      if (got == 0) return false;
      if (got < 0) continue;
      // Each search starts behind the last line feed. For "a\nb\n" it finds offsets 1 and 3, then
      // searches zero bytes and stops. A line split over two reads is counted when its line feed
      // arrives, so nothing has to be carried over.
      for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + got - p))) != nullptr; ++p)
        t.Line(i);
    }
    // A timeout (n is 0) is a normal turn, which gives Measure the chance to check the deadline.
    return n >= 0 || errno == EINTR;
  };
  const int rc = Measure(conns, lines, t, connect, turn);
  for (int fd : fds)
    if (fd >= 0) close(fd);
  close(ep);
  return rc;
}

// --- libircclient: one session per connection, one select loop ------------

struct IrcConn {
  Tracker* T;
  size_t Index;
};

void IrcLine(irc_session_t* s) {
  auto* c = static_cast<IrcConn*>(irc_get_ctx(s));
  c->T->Line(c->Index);
}

void OnIrcEvent(irc_session_t* s, const char*, const char*, const char**, unsigned) { IrcLine(s); }
void OnIrcConnect(irc_session_t*, const char*, const char*, const char**, unsigned) {}  // 001 is a numeric too
void OnIrcNumeric(irc_session_t* s, unsigned, const char*, const char**, unsigned) { IrcLine(s); }

int RunLibircclient(int port, int conns, uint64_t lines) {
  // select cannot handle descriptors from FD_SETSIZE upwards, and 16 are set aside for the
  // process's other files. With an FD_SETSIZE of 1024, 1008 connections pass and 1009 do not. The
  // parent reads exit code 3 as "cannot", not as a failure.
  if (conns + 16 > FD_SETSIZE) {
    std::fprintf(stderr, "bench_scale: libircclient cannot hold %d connections (select's FD_SETSIZE)\n", conns);
    return 3;
  }
  irc_callbacks_t cb;
  std::memset(&cb, 0, sizeof cb);
  cb.event_connect = OnIrcConnect;
  for (irc_event_callback_t* e : {&cb.event_nick, &cb.event_quit, &cb.event_join, &cb.event_part, &cb.event_mode,
                                  &cb.event_umode, &cb.event_topic, &cb.event_kick, &cb.event_channel,
                                  &cb.event_privmsg, &cb.event_notice, &cb.event_channel_notice, &cb.event_invite,
                                  &cb.event_ctcp_req, &cb.event_ctcp_rep, &cb.event_ctcp_action, &cb.event_unknown})
    *e = OnIrcEvent;
  cb.event_numeric = OnIrcNumeric;
  Tracker t(conns, lines);
  std::vector<irc_session_t*> sessions;
  // Sized up front and never resized, because each session keeps a pointer to its element.
  std::vector<IrcConn> ctx(static_cast<size_t>(conns));
  auto connect = [&] {
    for (size_t i = 0; i < ctx.size(); ++i) {
      irc_session_t* s = irc_create_session(&cb);
      if (!s) return false;
      // Stored before irc_connect, so the cleanup below also destroys a session whose connect
      // fails.
      sessions.push_back(s);
      ctx[i] = {&t, i};
      irc_set_ctx(s, &ctx[i]);
      if (irc_connect(s, "127.0.0.1", static_cast<unsigned short>(port), nullptr, "bench", "bench", "bench") != 0) {
        std::fprintf(stderr, "libircclient: %s\n", irc_strerror(irc_errno(s)));
        return false;
      }
    }
    return true;
  };
  // select overwrites its sets, so they are rebuilt from all sessions on every turn; the work per
  // turn grows with the number of connections, even when few of them have data.
  auto turn = [&] {
    fd_set in, out;
    FD_ZERO(&in);
    FD_ZERO(&out);
    int maxfd = 0;
    for (irc_session_t* s : sessions)
      if (irc_add_select_descriptors(s, &in, &out, &maxfd) != 0) return false;
    timeval tv{1, 0};
    if (select(maxfd + 1, &in, &out, nullptr, &tv) < 0) return errno == EINTR;
    for (irc_session_t* s : sessions)
      if (irc_process_select_descriptors(s, &in, &out) != 0) return false;
    return true;
  };
  const int rc = Measure(conns, lines, t, connect, turn);
  for (irc_session_t* s : sessions) {
    irc_disconnect(s);
    irc_destroy_session(s);
  }
  return rc;
}

// --- TChatwire: one component per connection on the application's loop ----

#ifdef CW_HAVE_CHATWIRE
int RunChatwire(int port, int conns, uint64_t lines) {
  Tracker t(conns, lines);
  std::vector<std::unique_ptr<TChatwire>> ircs;
  // Shared by all components: an error on one connection fails the whole run.
  bool failed = false;
  // Tag() holds the index given in connect, which maps the sender back to its slot in the Tracker.
  auto line = [&t](TObject* sender) { t.Line(static_cast<size_t>(static_cast<TChatwire*>(sender)->Tag())); };
  auto connect = [&] {
    for (int i = 0; i < conns; ++i) {
      auto irc = std::make_unique<TChatwire>(nullptr);
      irc->SetTag(i);
      irc->SetIrcAddr("127.0.0.1");
      irc->SetIrcPort(std::to_string(port));
      irc->SetNickName("bench");
      irc->SetUserName("bench");
      irc->SetRealName("bench");
      irc->OnError = [&](TObject*, TCustomWinSocket*, TErrorEvent, int& code) {
        failed = true;
        code = 0;
      };
      // Every handler from here on counts one line, whatever its kind, since the Tracker needs
      // only totals per connection.
      irc->OnPing = [line](TObject* s, const String&, const String&) { line(s); };
      irc->OnRawData = [line](TObject* s, const String&) { line(s); };
      auto msg = [line](TObject* s, const String&, const String&, const String&, const String&, const String&) {
        line(s);
      };
      irc->OnChannelMsg = msg;
      irc->OnPrivateMsg = msg;
      auto four = [line](TObject* s, const String&, const String&, const String&, const String&) { line(s); };
      irc->OnJoinMsg = four;
      irc->OnPartMsg = four;
      irc->OnQuitMsg = four;
      irc->OnNickChange = four;
      irc->On353 = four;
      irc->On366 = [line](TObject* s, const String&, const String&) { line(s); };
      irc->On332 = [line](TObject* s, const String&, const String&, const String&) { line(s); };
      irc->On433 = [line](TObject* s, const String&, const String&) { line(s); };
      irc->OnUnknownNumeric = [line](TObject* s, const String&, const String&) { line(s); };
      irc->Connect();
      ircs.push_back(std::move(irc));
    }
    return true;
  };
  auto turn = [&] {
    Application->HandleMessage();
    return !failed;
  };
  const int rc = Measure(conns, lines, t, connect, turn);
  // Destroys the components while failed and t still exist, as the handlers refer to both; an
  // error raised during the destruction is still seen by the return below.
  ircs.clear();
  return failed ? 1 : rc;
}
#endif

}  // namespace

std::string ScaleResult::ToString() const {
  std::ostringstream s;
  s.precision(9);
  // Parse looks for these exact keys, so a key changed here has to change there too.
  s << "result reg_s=" << RegisterSec << " kib_per_conn=" << KiBPerConn << " fairness=" << Fairness
    << " first_ms=" << FirstLineMs << " cpu_s=" << CpuSec << " lines=" << Lines << " traffic_s=" << TrafficSec;
  return s.str();
}

// Fills a local result and assigns out only when every key was found, so a failed parse leaves out
// untouched.
bool ScaleResult::Parse(const std::string& text, ScaleResult& out) {
  ScaleResult r;
  auto num = [&](const char* key, double& v) {
    // Takes the first match anywhere in the text. A new key must therefore not end in an existing
    // one: "xreg_s=" placed earlier would be read as "reg_s=".
    const size_t p = text.find(key);
    if (p == std::string::npos) return false;
    v = std::strtod(text.c_str() + p + std::strlen(key), nullptr);
    return true;
  };
  // Read as a double like the other values, which is exact for counts up to 2^53.
  double lines = 0;
  if (!num("reg_s=", r.RegisterSec) || !num("kib_per_conn=", r.KiBPerConn) || !num("fairness=", r.Fairness) ||
      !num("first_ms=", r.FirstLineMs) || !num("cpu_s=", r.CpuSec) || !num("lines=", lines) ||
      !num("traffic_s=", r.TrafficSec))
    return false;
  r.Lines = static_cast<uint64_t>(lines);
  out = r;
  return true;
}

int RunScaleClient(const std::string& name, int port, int conns, uint64_t lines) {
  // Has to come before any client opens its sockets, since each connection takes a descriptor.
  RaiseFdLimit();
  if (name == "floor") return RunFloor(port, conns, lines);
  if (name == "libircclient") return RunLibircclient(port, conns, lines);
#ifdef CW_HAVE_CHATWIRE
  if (name == "chatwire") return RunChatwire(port, conns, lines);
#endif
  std::fprintf(stderr, "bench_scale: no client named %s\n", name.c_str());
  return 2;
}

}  // namespace cw::scale
