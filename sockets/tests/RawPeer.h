// Plain BSD-socket peers on loopback for the socket tests. They never
// block: the tests poll them from RunUntil predicates while the
// application loop runs.
#pragma once

#include <testsupport/testsupport.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cw::test {

inline void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One connected TCP descriptor, closed on destruction.
class RawConn {
public:
  RawConn() = default;
  explicit RawConn(int fd) : FFd(fd) {}
  RawConn(RawConn&& o) noexcept : FFd(o.FFd) { o.FFd = -1; }
  RawConn& operator=(RawConn&& o) noexcept {
    std::swap(FFd, o.FFd);
    return *this;
  }
  ~RawConn() { Close(); }

  // Connects to 127.0.0.1:port (a listener completes this at once).
  static RawConn Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return RawConn();
    }
    SetNonBlocking(fd);
    return RawConn(fd);
  }

  bool Valid() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // Sends what the kernel takes now; returns the count.
  size_t Send(const std::string& s) {
    const ssize_t n = send(FFd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Appends up to max bytes that are waiting to out; notes the end of the
  // stream in Eof().
  size_t Read(std::string& out, size_t max = 1 << 20) {
    char buf[65536];
    size_t total = 0;
    while (total < max) {
      const ssize_t n = recv(FFd, buf, std::min(sizeof buf, max - total), MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) FEof = true;
        break;
      }
    }
    return total;
  }
  bool Eof() const { return FEof; }
  // Bytes sent that the peer's kernel has not taken yet.
  int Unsent() const {
    int n = 0;
    return ioctl(FFd, SIOCOUTQ, &n) == 0 ? n : -1;
  }
  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (FFd >= 0) close(FFd);
    FFd = -1;
  }

private:
  int FFd = -1;
  bool FEof = false;
};

// A listener on 127.0.0.1 and a port of the kernel's choice.
class RawServer {
public:
  RawServer() { FFd = ListenOnLoopback(FPort, SOCK_NONBLOCK, 16); }
  ~RawServer() { close(FFd); }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return FPort; }
  // An accepted connection, or an invalid one when none is waiting.
  RawConn Accept() {
    const int fd = accept(FFd, nullptr, nullptr);
    if (fd >= 0) SetNonBlocking(fd);
    return RawConn(fd);
  }

private:
  int FFd = -1;
  int FPort = 0;
};

// Bytes 0..n-1 of a fixed pattern, for checking order and completeness.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

}  // namespace cw::test
