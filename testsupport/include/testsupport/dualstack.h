// Loopback peers of either family (127.0.0.1 or ::1) for the IPv6 tests:
// a non-blocking listener and a blocking-connect client descriptor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace cw::test {

// addr: an IPv4 or IPv6 literal. Fills a and returns its size, 0 when addr
// is no literal.
inline socklen_t MakeAddress(const std::string& addr, int port, sockaddr_storage& a) {
  std::memset(&a, 0, sizeof a);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (inet_pton(AF_INET, addr.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *a4;
  }
  if (inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *a6;
  }
  return 0;
}

// A listening descriptor on addr and a free port (port receives it), -1 on
// failure; an IPv6 one takes IPv6 only.
inline int ListenOn(const std::string& addr, int& port, int type_flags = SOCK_NONBLOCK) {
  sockaddr_storage a{};
  const socklen_t len = MakeAddress(addr, 0, a);
  if (!len) return -1;
  const int fd = socket(a.ss_family, SOCK_STREAM | type_flags, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (a.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_storage got{};
  socklen_t glen = sizeof got;
  getsockname(fd, reinterpret_cast<sockaddr*>(&got), &glen);
  port = ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(got).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(got).sin6_port);
  return fd;
}

// A connected blocking descriptor to addr:port, -1 when refused.
inline int ConnectTo(const std::string& addr, int port) {
  sockaddr_storage a{};
  const socklen_t len = MakeAddress(addr, port, a);
  if (!len) return -1;
  const int fd = socket(a.ss_family, SOCK_STREAM, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Whether this machine has a usable ::1.
inline bool HaveIpv6Loopback() {
  int port = 0;
  const int fd = ListenOn("::1", port, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace cw::test
