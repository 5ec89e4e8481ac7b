// Whether a TCP connection belongs to this process: the kernel's socket
// table (a netlink sock_diag lookup of the exact connection, or /proc/net/tcp
// and tcp6 when netlink is not available) gives the socket inode of the
// connection, and /proc/self/fd tells whether this process holds that socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace cw::identcheck {

enum class SocketTable { Either, Netlink, Proc };

// One end's address as the kernel's socket tables hold it: IPv4 in
// words[0], IPv6 in all four words, network order. AF_UNSPEC: none.
struct Address {
  sa_family_t family = AF_UNSPEC;
  uint32_t words[4] = {};
};

// The address of a socket address; an IPv4 address mapped into IPv6 is
// taken as IPv4 (the kernel lists such a connection under both).
Address AddressOf(const sockaddr_storage& a) noexcept;

// True when this process holds an established TCP connection from
// local:ourPort to peer:theirPort, both of one family (an IPv4 connection
// is also found on an IPv6 socket). Any failure to read the tables answers
// false.
//
// What the caller keeps from one lookup to the next: its netlink socket
// (opened here when -1; the caller closes it), and the descriptor that held
// the last connection found, tried first the next time.
struct LookupState {
  int netlinkFd = -1;
  int lastHeldFd = -1;
};
bool IsOwnConnection(const Address& local, uint16_t ourPort, const Address& peer, uint16_t theirPort,
                     LookupState& state, SocketTable table = SocketTable::Either) noexcept;

}  // namespace cw::identcheck
