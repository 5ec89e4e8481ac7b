#include "OwnConnections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace cw::identcheck {

namespace {

using Inodes = std::vector<unsigned long>;

// What is looked for: the peer's address as it appears in an IPv4 socket
// and mapped into an IPv6 one, and both ports in host order.
struct Wanted {
  uint32_t peer;  // network order, as in in_addr
  uint16_t ourPort;
  uint16_t theirPort;

  bool MatchesV4(uint32_t remote, uint16_t local, uint16_t remotePort) const {
    return remote == peer && local == ourPort && remotePort == theirPort;
  }
  bool MatchesV6(const uint32_t remote[4], uint16_t local, uint16_t remotePort) const {
    return remote[0] == 0 && remote[1] == 0 && remote[2] == htonl(0xffff) && MatchesV4(remote[3], local, remotePort);
  }
};

// --- netlink sock_diag ---------------------------------------------------

// One dump of the established TCP sockets of a family; the inodes of those
// that match go into found. False when the kernel could not be asked.
bool DumpFamily(int fd, uint8_t family, uint32_t seq, const Wanted& w, Inodes& found) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.header.nlmsg_seq = seq;
  msg.request.sdiag_family = family;
  msg.request.sdiag_protocol = IPPROTO_TCP;
  msg.request.idiag_states = 1u << TCP_ESTABLISHED;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg))
    return false;

  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    long left = static_cast<long>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state != TCP_ESTABLISHED) continue;
      const uint16_t local = ntohs(m->id.idiag_sport), remote = ntohs(m->id.idiag_dport);
      const bool match = m->idiag_family == AF_INET ? w.MatchesV4(m->id.idiag_dst[0], local, remote)
                                                    : w.MatchesV6(m->id.idiag_dst, local, remote);
      if (match) found.push_back(m->idiag_inode);
    }
  }
}

bool FromNetlink(const Wanted& w, Inodes& found) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // The kernel answers at once; the bound only guards against a kernel
  // that never does.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const bool ok = DumpFamily(fd, AF_INET, 1, w, found) && DumpFamily(fd, AF_INET6, 2, w, found);
  close(fd);
  return ok;
}

// --- /proc/net/tcp and tcp6 ---------------------------------------------

bool HexWord(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// "ADDR:PORT" with ADDR as 1 (tcp) or 4 (tcp6) words, each the raw 32-bit
// word of the address as the kernel holds it.
bool Endpoint(std::string_view text, size_t words, uint32_t addr[4], uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon != words * 8) return false;
  for (size_t i = 0; i < words; ++i)
    if (!HexWord(text.substr(i * 8, 8), addr[i])) return false;
  uint32_t p;
  if (!HexWord(text.substr(colon + 1), p) || p > 0xffff) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

// One table; false when it cannot be read. Lines: sl, local, remote, state,
// queues, timer, retransmits, uid, timeout, inode, ...
bool FromProcFile(const char* path, size_t words, const Wanted& w, Inodes& found) {
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof line, f)) {
    if (header) {
      header = false;
      continue;
    }
    std::string_view fields[10];
    size_t count = 0;
    std::string_view rest(line);
    while (count < 10) {
      const size_t start = rest.find_first_not_of(" \t\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
      fields[count++] = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    if (count < 10 || fields[3] != "01") continue;  // 01: established
    uint32_t local[4], remote[4];
    uint16_t localPort, remotePort;
    if (!Endpoint(fields[1], words, local, localPort) || !Endpoint(fields[2], words, remote, remotePort)) continue;
    const bool match = words == 1 ? w.MatchesV4(remote[0], localPort, remotePort) : w.MatchesV6(remote, localPort, remotePort);
    if (!match) continue;
    char* end = nullptr;
    const unsigned long inode = std::strtoul(std::string(fields[9]).c_str(), &end, 10);
    if (end && *end == '\0') found.push_back(inode);
  }
  std::fclose(f);
  return true;
}

bool FromProc(const Wanted& w, Inodes& found) {
  const bool v4 = FromProcFile("/proc/net/tcp", 1, w, found);
  // A system without IPv6 has no tcp6 table; the IPv4 one is then enough.
  const bool v6 = FromProcFile("/proc/net/tcp6", 4, w, found);
  return v4 || v6;
}

// --- this process's descriptors -----------------------------------------

bool HeldByThisProcess(const Inodes& inodes) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool held = false;
  while (!held) {
    const dirent* e = readdir(dir);
    if (!e) break;
    char link[64];
    const ssize_t n = readlinkat(dirfd(dir), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) != 1) continue;
    held = std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
  }
  closedir(dir);
  return held;
}

}  // namespace

bool IsOwnConnection(const in_addr& peer, uint16_t ourPort, uint16_t theirPort, SocketTable table) noexcept {
  try {
    const Wanted w{peer.s_addr, ourPort, theirPort};
    Inodes found;
    bool read = false;
    if (table != SocketTable::Proc) read = FromNetlink(w, found);
    if (!read && table != SocketTable::Netlink) {
      found.clear();
      read = FromProc(w, found);
    }
    return read && !found.empty() && HeldByThisProcess(found);
  } catch (...) {
    return false;  // out of memory: the safe answer
  }
}

}  // namespace cw::identcheck
