/*
 * Blocking loopback sockets, with a poll before each accept and receive to bound the wait.
 * Timeouts become steady-clock deadlines, so repeated reads and interrupted polls draw on one time
 * budget. Connect and Listener::Accept both return a Peer that owns its descriptor, with -1
 * standing for none. The receiving methods set FClosed when recv returns zero or fails, which lets
 * WaitClosed tell a close from a timeout. Sends have no deadline and block while the other end
 * does not read.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace cw::traffic {

namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative timeout as no limit.
  return left < 0 ? 0 : static_cast<int>(left);
}

bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, MillisLeft(deadline));
    // Hang-ups and errors count as readable too; the recv that follows reports them.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

Peer& Peer::operator=(Peer&& o) noexcept {
  if (this != &o) {
    Close();
    FFd = o.FFd;
    FClosed = o.FClosed;
    // Ownership moves here; otherwise both destructors would close the same descriptor.
    o.FFd = -1;
  }
  return *this;
}

bool Peer::SendAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE. A send may
    // take only part of the data, hence the loop.
    const ssize_t n = send(FFd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Peer::SendChunked(std::string_view data, size_t chunk) {
  while (!data.empty()) {
    // With a chunk of 65536, 150000 bytes go as 65536, 65536 and 18928. The chunk must be above 0,
    // or the loop would not advance.
    const size_t n = data.size() < chunk ? data.size() : chunk;
    if (!SendAll(data.substr(0, n))) return false;
    data.remove_prefix(n);
  }
  return true;
}

std::string Peer::ReceiveSome(std::chrono::milliseconds timeout, size_t max) {
  std::string out;
  if (!WaitReadable(FFd, Clock::now() + timeout)) return out;
  out.resize(max);
  const ssize_t n = recv(FFd, out.data(), max, 0);
  if (n <= 0) {
    FClosed = true;
    out.clear();
    return out;
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Peer::ReceiveUntil(std::string_view until, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  // Searches all the text so far, so a marker split across two reads is still found; the result
  // may run past the marker.
  while (got.find(until) == std::string::npos) {
    const std::string part = ReceiveSome(std::chrono::milliseconds(MillisLeft(deadline)));
    if (part.empty()) break;
    got += part;
  }
  return got;
}

size_t Peer::Drain(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t total = 0;
  char buf[65536];
  while (WaitReadable(FFd, deadline)) {
    const ssize_t n = recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) {
      FClosed = true;
      break;
    }
    total += static_cast<size_t>(n);
  }
  return total;
}

bool Peer::WaitClosed(std::chrono::milliseconds timeout) {
  Drain(timeout);
  return FClosed;
}

void Peer::ShutdownWrite() noexcept {
  if (FFd >= 0) shutdown(FFd, SHUT_WR);
}

void Peer::Reset() noexcept {
  if (FFd < 0) return;
  // Lingering for zero seconds makes close discard unsent data and send the RST.
  linger l{1, 0};
  setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void Peer::Close() noexcept {
  if (FFd >= 0) close(FFd);
  FFd = -1;
}

void Peer::ShrinkReceiveBuffer() noexcept {
  const int size = 1;  // the kernel raises it to its minimum
  setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

Peer Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Peer();
  const sockaddr_in a = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Saved because close may overwrite the errno that callers read.
    const int e = errno;
    close(fd);
    errno = e;
    return Peer();
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Peer(fd);
}

Listener::Listener(int backlog) {
  FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::runtime_error("Listener: socket failed");
  const int one = 1;
  setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = LoopbackAddress(0);
  if (bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FFd, backlog) != 0) {
    // A constructor that throws gets no destructor call, so the socket is closed here.
    close(FFd);
    throw std::runtime_error("Listener: bind or listen failed");
  }
  socklen_t len = sizeof a;
  // Binding to port 0 let the kernel choose; this reads back its choice.
  getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
}

Listener::~Listener() { Close(); }

void Listener::Close() noexcept {
  if (FFd >= 0) close(FFd);
  FFd = -1;
}

Peer Listener::Accept(std::chrono::milliseconds timeout) {
  if (FFd < 0 || !WaitReadable(FFd, Clock::now() + timeout)) return Peer();
  const int fd = accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Peer();
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Peer(fd);
}

}  // namespace cw::traffic
