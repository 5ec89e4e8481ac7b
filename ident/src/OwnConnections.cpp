#include "OwnConnections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// What is looked for: both ends, ports in host order. An IPv4 pair is
// also matched where it shows mapped into an IPv6 socket.
struct Wanted {
  Address local;
  uint16_t ourPort;
  Address peer;
  uint16_t theirPort;

  bool MatchesV4(uint32_t l, uint16_t lport, uint32_t r, uint16_t rport) const {
    return local.family == AF_INET && l == local.words[0] && lport == ourPort && r == peer.words[0] &&
           rport == theirPort;
  }
  static bool Mapped(const uint32_t a[4]) { return a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff); }
  bool MatchesV6(const uint32_t l[4], uint16_t lport, const uint32_t r[4], uint16_t rport) const {
    if (local.family == AF_INET) return Mapped(l) && Mapped(r) && MatchesV4(l[3], lport, r[3], rport);
    return local.family == AF_INET6 && std::equal(l, l + 4, local.words) && std::equal(r, r + 4, peer.words) &&
           lport == ourPort && rport == theirPort;
  }
};

// --- netlink sock_diag ---------------------------------------------------

enum class Lookup { Found, NotFound, Failed };

// One lookup of the exact connection in the kernel's TCP hash (no walk
// over the table): the inode of the socket when it is established. The
// lookup also finds IPv4 connections of IPv6 sockets.
Lookup FromNetlink(const Wanted& w, int& fd, unsigned long& inode) {
  if (fd < 0) {
    fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Lookup::Failed;
    // The kernel answers at once; the bound only guards against a kernel
    // that never does.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  static uint32_t sequence = 0;
  const uint32_t seq = ++sequence;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = seq;
  msg.request.sdiag_family = static_cast<uint8_t>(w.local.family);
  msg.request.sdiag_protocol = IPPROTO_TCP;
  msg.request.idiag_states = 1u << TCP_ESTABLISHED;
  msg.request.id.idiag_sport = htons(w.ourPort);
  msg.request.id.idiag_dport = htons(w.theirPort);
  std::copy(w.local.words, w.local.words + 4, msg.request.id.idiag_src);
  std::copy(w.peer.words, w.peer.words + 4, msg.request.id.idiag_dst);
  msg.request.id.idiag_cookie[0] = msg.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Lookup result = Lookup::Failed;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
      n = recv(fd, buf, sizeof buf, 0);
      // An answer to an earlier lookup that timed out is skipped.
    } while ((n < 0 && errno == EINTR) ||
             (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && reinterpret_cast<const nlmsghdr*>(buf)->nlmsg_seq != seq));
    long left = static_cast<long>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        result = e->error == -ENOENT ? Lookup::NotFound : Lookup::Failed;  // ENOENT: no such connection
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The lookup falls back to a listener on the port, and finds
      // connections in TIME_WAIT: only an established one counts.
      const uint16_t lport = ntohs(m->id.idiag_sport), rport = ntohs(m->id.idiag_dport);
      const bool match = m->idiag_family == AF_INET ? w.MatchesV4(m->id.idiag_src[0], lport, m->id.idiag_dst[0], rport)
                                                    : w.MatchesV6(m->id.idiag_src, lport, m->id.idiag_dst, rport);
      result = Lookup::NotFound;
      if (m->idiag_state == TCP_ESTABLISHED && match) {
        inode = m->idiag_inode;
        result = Lookup::Found;
      }
      break;
    }
  }
  if (result == Lookup::Failed) {
    close(fd);  // opened afresh next time
    fd = -1;
  }
  return result;
}

// --- /proc/net/tcp and tcp6 ---------------------------------------------

bool HexWord(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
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
    const bool match = words == 1 ? w.MatchesV4(local[0], localPort, remote[0], remotePort)
                                  : w.MatchesV6(local, localPort, remote, remotePort);
    if (!match) continue;
    const std::string inodeText(fields[9]);
    char* end = nullptr;
    const unsigned long inode = std::strtoul(inodeText.c_str(), &end, 10);
    if (end != inodeText.c_str() && *end == '\0') found.push_back(inode);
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

bool IsSocketWithInode(int fd, const Inodes& inodes) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
         std::find(inodes.begin(), inodes.end(), static_cast<unsigned long>(st.st_ino)) != inodes.end();
}

// Whether one of this process's descriptors is a socket with one of the
// inodes; heldFd becomes that descriptor. The one that held the last
// connection found is tried first: the same connection is asked about
// again and again (an inode is not reused while its socket exists).
bool HeldByThisProcess(const Inodes& inodes, int& heldFd) {
  if (IsSocketWithInode(heldFd, inodes)) return true;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool held = false;
  while (!held) {
    const dirent* e = readdir(dir);
    if (!e) break;
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || end == e->d_name) continue;
    held = IsSocketWithInode(static_cast<int>(fd), inodes);
    if (held) heldFd = static_cast<int>(fd);
  }
  closedir(dir);
  return held;
}

}  // namespace

Address AddressOf(const sockaddr_storage& a) noexcept {
  Address out;
  if (a.ss_family == AF_INET) {
    out.family = AF_INET;
    out.words[0] = reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr;
  } else if (a.ss_family == AF_INET6) {
    std::memcpy(out.words, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, sizeof out.words);
    out.family = AF_INET6;
    if (Wanted::Mapped(out.words)) out = Address{AF_INET, {out.words[3], 0, 0, 0}};
  }
  return out;
}

bool IsOwnConnection(const Address& local, uint16_t ourPort, const Address& peer, uint16_t theirPort,
                     LookupState& state, SocketTable table) noexcept {
  try {
    if (local.family != peer.family || (local.family != AF_INET && local.family != AF_INET6)) return false;
    const Wanted w{local, ourPort, peer, theirPort};
    Inodes found;
    Lookup lookup = Lookup::Failed;
    if (table != SocketTable::Proc) {
      unsigned long inode = 0;
      lookup = FromNetlink(w, state.netlinkFd, inode);
      if (lookup == Lookup::Found) found.push_back(inode);
    }
    if (lookup == Lookup::Failed && table != SocketTable::Netlink && FromProc(w, found)) lookup = Lookup::NotFound;
    return !found.empty() && HeldByThisProcess(found, state.lastHeldFd);
  } catch (...) {
    return false;  // out of memory: the safe answer
  }
}

}  // namespace cw::identcheck
