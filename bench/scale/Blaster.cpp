/*
 * Plays the server in a load run: one thread and one epoll set accept loopback connections, greet
 * each one and then stream the same traffic to all of them. A connection is greeted once its USER
 * line is complete, and gets traffic only after the control descriptor has delivered "ready". The
 * constructor must have opened the listener before Serve runs. Serve ends on a "result " line, on
 * the loss of the control descriptor or at the deadline.
 */
#include "Scale.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cw::scale {

namespace {

// Limits the whole of Serve, greeting included, not a single connection.
constexpr auto kDeadline = std::chrono::seconds(300);
// Small writes, so that a first turn over all connections hands out only a
// little of the traffic: the order of the sends does not decide fairness.
constexpr size_t kChunk = 8u * 1024u;

// Epoll holds the raw address of each Conn, so it must not move or be freed while Serve runs.
struct Conn {
  // -1 once dropped; the object itself stays in the list.
  int Fd = -1;
  std::string In;  // received before the USER line's end
  bool Welcomed = false;
  size_t Sent = 0;  // bytes of the traffic sent
  bool Sending = false;
};

void SetEvents(int ep, int fd, uint32_t events, void* ptr, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = ptr;
  epoll_ctl(ep, op, fd, &ev);
}

}  // namespace

// Reads the limit back after raising it, because setrlimit can fail; the result is the soft limit
// really in force, or 0 if it can't be read.
uint64_t RaiseFdLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

// Binds to port 0, so the kernel picks a free port and getsockname tells which. On failure FListen
// is -1.
Blaster::Blaster() {
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FListen < 0) return;
  const int one = 1;
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The backlog as deep as the kernel allows: thousands of connects arrive
  // at once.
  if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 65535) != 0 ||
      getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(FListen);
    FListen = -1;
    return;
  }
  FPort = ntohs(a.sin_port);
}

Blaster::~Blaster() {
  if (FListen >= 0) close(FListen);
}

// Returns true only if a result line came, and only then writes report. The control descriptor is
// left open for the caller.
bool Blaster::Serve(int control, const std::string& welcome, const std::string& traffic, std::string& report) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  std::vector<std::unique_ptr<Conn>> conns;
  int listenTag = 0, controlTag = 0;  // their addresses tell the two apart from connections
  SetEvents(ep, FListen, EPOLLIN, &listenTag, EPOLL_CTL_ADD);
  SetEvents(ep, control, EPOLLIN, &controlTag, EPOLL_CTL_ADD);
  std::string ctl;
  bool blasting = false, done = false, ok = false;
  static char buf[65536];
  const auto start = Clock::now();
  auto drop = [&](Conn* c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->Fd, nullptr);
    close(c->Fd);
    c->Fd = -1;
  };
  // EPOLLOUT is asked for only while there is traffic to send: an idle socket is nearly always
  // writable and would wake epoll_wait at once, over and over.
  auto startSending = [&](Conn* c) {
    c->Sending = true;
    SetEvents(ep, c->Fd, EPOLLIN | EPOLLOUT, c, EPOLL_CTL_MOD);
  };
  std::vector<epoll_event> events(1024);
  while (!done && Clock::now() - start < kDeadline) {
    // The one-second timeout lets the deadline be checked even when nothing happens.
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !done; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenTag) {
        // Empties the accept queue; the non-blocking listener ends the loop when no connection is
        // left.
        for (;;) {
          const int fd = accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          const int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns.push_back(std::make_unique<Conn>());
          conns.back()->Fd = fd;
          SetEvents(ep, fd, EPOLLIN, conns.back().get(), EPOLL_CTL_ADD);
        }
      } else if (tag == &controlTag) {
        const ssize_t got = read(control, buf, sizeof buf);
        if (got <= 0) {
          done = true;
          break;
        }
        ctl.append(buf, static_cast<size_t>(got));
        // One read may hold several lines or part of one; an unfinished line stays in ctl for the
        // next read.
        for (size_t lf; (lf = ctl.find('\n')) != std::string::npos;) {
          const std::string line = ctl.substr(0, lf);
          ctl.erase(0, lf + 1);
          if (line == "ready" && !blasting) {
            blasting = true;
            // Connections greeted later start sending right after their welcome.
            for (auto& c : conns)
              if (c->Fd >= 0 && c->Welcomed) startSending(c.get());
          } else if (line.rfind("result ", 0) == 0) {
            report = line;
            ok = done = true;
          }
        }
      } else {
        auto* c = static_cast<Conn*>(tag);
        if (c->Fd < 0) continue;
        // Errors and hang-ups also go through recv, whose result decides on the drop.
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
          const ssize_t got = recv(c->Fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            drop(c);
            continue;
          }
          if (got > 0 && !c->Welcomed) {
            c->In.append(buf, static_cast<size_t>(got));
            const size_t user = c->In.find("USER ");
            if (user != std::string::npos && c->In.find('\n', user) != std::string::npos) {
              c->Welcomed = true;
              c->In.clear();
              c->In.shrink_to_fit();
              size_t off = 0;
              while (off < welcome.size()) {
                const ssize_t s = send(c->Fd, welcome.data() + off, welcome.size() - off, MSG_NOSIGNAL);
                if (s <= 0) break;
                off += static_cast<size_t>(s);
              }
              if (blasting) startSending(c);
            }
          }
        }
        if (c->Fd >= 0 && c->Sending && (events[i].events & EPOLLOUT)) {
          // With 20000 bytes of traffic the pieces are at most 8192, 8192 and 3616; a short send
          // just moves Sent less far.
          const size_t want = std::min(kChunk, traffic.size() - c->Sent);
          const ssize_t s = send(c->Fd, traffic.data() + c->Sent, want, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (s > 0) c->Sent += static_cast<size_t>(s);
          if (s < 0 && errno != EAGAIN && errno != EINTR) {
            drop(c);
            continue;
          }
          if (c->Sent == traffic.size()) {
            c->Sending = false;
            SetEvents(ep, c->Fd, EPOLLIN, c, EPOLL_CTL_MOD);
          }
        }
      }
    }
  }
  // Dropped connections are skipped, since their old descriptor number may have been reused.
  for (auto& c : conns)
    if (c->Fd >= 0) close(c->Fd);
  close(ep);
  return ok;
}

}  // namespace cw::scale
