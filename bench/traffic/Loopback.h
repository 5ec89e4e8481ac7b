// Plain blocking TCP on 127.0.0.1 for benchmarks and tests: a listener on a
// port of its own choosing and the peer end of a connection, with every
// wait bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace cw::traffic {

using namespace std::chrono_literals;

// One end of a TCP connection. Closes on destruction.
class Peer {
public:
  Peer() = default;
  explicit Peer(int fd) noexcept : FFd(fd) {}
  Peer(Peer&& o) noexcept : FFd(o.FFd) { o.FFd = -1; }
  Peer& operator=(Peer&& o) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { Close(); }

  bool Valid() const noexcept { return FFd >= 0; }
  int Fd() const noexcept { return FFd; }

  // Sends every byte (blocking); false when the connection failed.
  bool SendAll(std::string_view data);
  // Sends data in writes of at most chunk bytes; false on failure.
  bool SendChunked(std::string_view data, size_t chunk);
  // Whatever arrives within the timeout (at most max bytes); empty on
  // timeout or when the peer has closed (see PeerClosed).
  std::string ReceiveSome(std::chrono::milliseconds timeout, size_t max = 65536);
  // Reads until the text holds `until` or the timeout passes; returns what
  // was read.
  std::string ReceiveUntil(std::string_view until, std::chrono::milliseconds timeout);
  // Reads and drops everything until the peer closes or the timeout passes;
  // returns the number of bytes dropped.
  size_t Drain(std::chrono::milliseconds timeout);
  // Whether the last receive saw the peer's close.
  bool PeerClosed() const noexcept { return FClosed; }
  // Waits until the peer closes (bytes arriving meanwhile are dropped).
  bool WaitClosed(std::chrono::milliseconds timeout);

  void ShutdownWrite() noexcept;
  // Closes with an RST instead of the orderly FIN.
  void Reset() noexcept;
  void Close() noexcept;
  // The smallest receive buffer the kernel allows, so that a peer that
  // sends to us fills its side soon.
  void ShrinkReceiveBuffer() noexcept;

private:
  int FFd = -1;
  bool FClosed = false;
};

// Connects to 127.0.0.1:port (blocking); an invalid Peer on failure, with
// errno left as connect set it.
Peer Connect(int port);

// A listening socket on 127.0.0.1 and a port the kernel picks.
class Listener {
public:
  explicit Listener(int backlog = 64);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const noexcept { return FPort; }
  // The next connection, or an invalid Peer when none comes in time.
  Peer Accept(std::chrono::milliseconds timeout = 5000ms);
  void Close() noexcept;

private:
  int FFd = -1;
  int FPort = 0;
};

}  // namespace cw::traffic
