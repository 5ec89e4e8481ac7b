// A plain loopback TCP client for driving a responder that runs on the
// test's own loop: writes go straight out, reads never block and are made
// while the application loop runs.
#pragma once

#include <testsupport/testsupport.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace cw::test {

class RawClient {
public:
  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { Close(); }

  // Connects to 127.0.0.1:port, from the loopback address `from` when given.
  // False when the connection is refused.
  bool Connect(int port, const char* from = nullptr) {
    Close();
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local = Address(from, 0);
      if (bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    sockaddr_in peer = Address("127.0.0.1", port);
    if (connect(FFd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      Close();
      return false;
    }
    return true;
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Moves what has arrived into Received(); notes the peer's close.
  void Drain() {
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        FReceived.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) FPeerClosed = true;
      return;
    }
  }

  // Runs the loop until at least `size` bytes have arrived.
  bool WaitForBytes(size_t size, std::chrono::milliseconds timeout = kWaitBound) {
    return RunUntil(
        [&] {
          Drain();
          return FReceived.size() >= size;
        },
        timeout);
  }
  // Runs the loop until the responder has closed this connection.
  bool WaitForClose(std::chrono::milliseconds timeout = kWaitBound) {
    return RunUntil(
        [&] {
          Drain();
          return FPeerClosed;
        },
        timeout);
  }

  const std::string& Received() const noexcept { return FReceived; }
  std::string Take() {
    std::string s;
    s.swap(FReceived);
    return s;
  }
  bool PeerClosed() const noexcept { return FPeerClosed; }

  void Close() {
    if (FFd >= 0) close(FFd);
    FFd = -1;
    FPeerClosed = false;
    FReceived.clear();
  }

private:
  static sockaddr_in Address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }

  int FFd = -1;
  bool FPeerClosed = false;
  std::string FReceived;
};

}  // namespace cw::test
