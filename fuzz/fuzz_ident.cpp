// The ident query handling. For every input the responder adopts a fresh
// query connection, one end of a socket pair that this program holds the
// other end of; the input is written there as a query, the loop runs until
// the responder has read it all, the pair is closed (a held first piece is
// then handled as the last query) and what came back is checked.
//
// Input: byte 0 = flags (bit 0 KeepListening, bit 1 OnClientData empties
// Ports, bit 2 OwnConnectionsOnly); then Ports up to the first LF; the rest
// is the query text, sent in one write (more than 512 bytes make several
// blocks, each a query).
//
// Oracle: the responder answers each block with at most one reply, which is
// the received ports followed by " : USERID : UNIX : MyIdentName" or
// " : ERROR : NO-USER" and CR LF (never USERID with OwnConnectionsOnly: a
// socket pair is no TCP connection); ClientText never holds a zero byte or
// more than 512 bytes; nothing escapes into the loop.
#include <classes/Application.h>
#include <classes/Classes.h>
#include <classes/TypInfo.h>
#include <ident/ident.h>
#include <sockets/WSocket.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "Loopback.h"

namespace cw {

// The component's declared test hook: the fuzzer hands its socket pair to
// the responder as an accepted query connection.
struct IdentProbe {
  static void Adopt(Tident& ident, int fd) { ident.OpenSession(fd); }
  static size_t OpenSessions(const Tident& ident) { return ident.FOpenSessions; }
};

}  // namespace cw

namespace {

using namespace cw;

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz_ident: %s %s\n", what, detail.c_str());
  std::abort();
}

int Pending(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

struct Harness {
  Tident ident{nullptr};
  int peer = -1;     // the querying side
  int session = -1;  // the responder's side
  bool emptyPorts = false;
  std::string ports;

  Harness() {
    Application->OnException = [](TObject*, const std::exception& e) { Fail("exception in the loop:", e.what()); };
    {
      // A port that was free a moment ago; only the listen sequence needs it.
      traffic::Listener probe;
      ident.SetListenPort(std::to_string(probe.Port()));
    }
    ident.SetListenAddr("127.0.0.1");
    ident.OnDebug = [this](TObject*) {
      if (ident.DebugStr().empty()) Fail("empty report");
    };
    ident.OnClientData = [this](TObject*, uint16_t) {
      const String& t = ident.ClientText();
      if (t.size() > 512 || t.find('\0') != String::npos) Fail("ClientText", t);
      if (emptyPorts) ident.SetPorts("");
    };
    ident.StartListening();
  }

  std::string Exchange(std::string_view query) {
    std::string reply;
    if (query.empty()) return reply;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
    IdentProbe::Adopt(ident, fds[0]);
    session = fds[0];
    peer = fds[1];
    if (send(peer, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) Fail("send");
    do {
      Application->HandleMessage();
    } while (Pending(session) > 0);
    // Our side closes for writing only: a held first piece is then handled
    // and its reply can still be read.
    shutdown(peer, SHUT_WR);
    while (IdentProbe::OpenSessions(ident) > 0) Application->HandleMessage();
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    close(peer);
    return reply;
  }
};

Harness& H() {
  static Harness* h = new Harness;  // lives for the whole run
  return *h;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Every reply ends with one of the two verdicts and CR LF (the echoed text
// before it is the peer's own and may hold anything), and no block of the
// query gets more than one.
void CheckReplies(std::string_view replies, std::string_view query, bool ownOnly) {
  if (replies.empty()) return;
  static constexpr std::string_view user = " : USERID : UNIX : MyIdentName\r\n";
  static constexpr std::string_view nouser = " : ERROR : NO-USER\r\n";
  if (!replies.ends_with(user) && !replies.ends_with(nouser)) Fail("reply", std::string(replies));
  if (ownOnly && Count(replies, user) > Count(query, user))
    Fail("USERID for a connection that is not ours", std::string(replies));
  const size_t blocks = (query.size() + 511) / 512;
  if (Count(replies, user) + Count(replies, nouser) > blocks + Count(query, user) + Count(query, nouser))
    Fail("more replies than queries", std::string(replies));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Harness& h = H();
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t lf = rest.find('\n');
  const std::string_view ports = lf == std::string_view::npos ? std::string_view("6667,7000") : rest.substr(0, lf);
  const std::string_view query = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
  h.ident.SetKeepListening(data[0] & 1);
  h.emptyPorts = data[0] & 2;
  h.ident.SetOwnConnectionsOnly(data[0] & 4);
  h.ident.SetPorts(String(ports));
  CheckReplies(h.Exchange(query), query, data[0] & 4);
  return 0;
}
