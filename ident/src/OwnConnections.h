// Whether a TCP connection belongs to this process: the kernel's socket
// table (a netlink sock_diag lookup of the exact connection, or /proc/net/tcp
// and tcp6 when netlink is not available) gives the socket inode of the
// connection, and /proc/self/fd tells whether this process holds that socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace cw::identcheck {

enum class SocketTable { Either, Netlink, Proc };

// True when this process holds an established TCP connection from
// local:ourPort to peer:theirPort (IPv4, or IPv4 mapped into an IPv6
// socket). Any failure to read the tables answers false.
//
// What the caller keeps from one lookup to the next: its netlink socket
// (opened here when -1; the caller closes it), and the descriptor that held
// the last connection found, tried first the next time.
struct LookupState {
  int netlinkFd = -1;
  int lastHeldFd = -1;
};
bool IsOwnConnection(const in_addr& local, uint16_t ourPort, const in_addr& peer, uint16_t theirPort,
                     LookupState& state, SocketTable table = SocketTable::Either) noexcept;

}  // namespace cw::identcheck
