// The TLS receive path over a TLS pair in memory: our client session
// (sockets/src/Tls) against an OpenSSL server with the test certificate
// (made once, in memory). The input chooses the lines the server sends, how
// its plaintext is cut into records, how the encrypted stream is cut into
// the pieces the client's transport hands over, the client's read sizes,
// key updates (TLS 1.3), and sends that the transport refuses for a moment
// (a read that must write first). The plaintext goes through the client's
// line cutter, read by read, as it does in the component.
//
// Input (FuzzedDataProvider): byte 0 = flags (bit 0 TLS 1.2 instead of
// 1.3, bit 1 the server ends with close_notify instead of just ending the
// stream, bit 2 a last run without LF, handed on at the end, bit 3 every
// other send of the client is refused, bit 4 lines up to the line-length
// limit instead of a few hundred bytes); then operations: 0 the server
// queues a line, 1 the server writes a record from what it has queued,
// 2 more encrypted bytes reach the client, which reads until it waits,
// 3 the server sends a key update (requesting one back, or not).
//
// Oracle: the session never fails; it reports the end of the stream only
// behind every byte; a read that waits leaves nothing decrypted behind;
// the lines come out whole and in order, exactly as the server queued them.
#include "../chatwire/src/LineCutter.h"
#include "../sockets/src/Tls.h"

#include <TlsPeer.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using cw::sockcore::TlsSession;
using cw::sockcore::TlsTransport;

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz_tls: %s %s\n", what, detail.c_str());
  std::abort();
}

enum Flags : uint8_t {
  kTls12 = 1,
  kCloseNotify = 2,
  kPartialEnd = 4,
  kRefuseSends = 8,
  kLongLines = 16,
};

// The two directions of the connection. The client takes encrypted bytes
// only as far as its allowance goes: that is where the stream is cut.
struct Wire {
  std::string toClient;
  size_t toClientHead = 0;
  size_t allowance = 0;
  bool ended = false;  // no more bytes will come behind toClient
  std::string toServer;
  bool refuseSends = false;
  bool refuseNext = false;
};

class MemoryTransport final : public TlsTransport {
public:
  explicit MemoryTransport(Wire& w) : FWire(w) {}
  long Send(const char* data, size_t size) override {
    if (FWire.refuseSends && (FWire.refuseNext = !FWire.refuseNext)) {
      errno = EAGAIN;
      return -1;
    }
    FWire.toServer.append(data, size);
    return static_cast<long>(size);
  }
  long Receive(char* buf, size_t size) override {
    const size_t left = FWire.toClient.size() - FWire.toClientHead;
    const size_t n = std::min({size, left, FWire.allowance});
    if (n == 0) {
      if (left == 0 && FWire.ended) return 0;
      errno = EAGAIN;
      return -1;
    }
    std::memcpy(buf, FWire.toClient.data() + FWire.toClientHead, n);
    FWire.toClientHead += n;
    FWire.allowance -= n;
    return static_cast<long>(n);
  }

private:
  Wire& FWire;
};

SSL_CTX* ServerContext(bool tls12) {
  static SSL_CTX* const any = cw::traffic::NewTestServerContext(0);
  static SSL_CTX* const old = cw::traffic::NewTestServerContext(TLS1_2_VERSION);
  SSL_CTX* ctx = tls12 ? old : any;
  if (!ctx) Fail("no server context");
  return ctx;
}

struct Pair {
  Wire wire;
  std::unique_ptr<TlsSession> client;
  SSL* server = nullptr;
  BIO* serverIn = nullptr;   // owned by server
  BIO* serverOut = nullptr;  // owned by server

  cw::irc::TLineCutter cutter;
  std::vector<std::string> lines;  // what came out of the cutter
  bool closed = false;
  int keyUpdates = 0;  // sent by the server, asking for one back

  explicit Pair(uint8_t flags) {
    cw::sockcore::TlsSettings settings;
    settings.VerifyPeer = false;  // a self-signed certificate; verification is not under test
    cw::String error;
    client = TlsSession::Create(std::make_unique<MemoryTransport>(wire), "localhost", settings, error);
    if (!client) Fail("client session:", error);
    server = SSL_new(ServerContext(flags & kTls12));
    serverIn = BIO_new(BIO_s_mem());
    serverOut = BIO_new(BIO_s_mem());
    if (!server || !serverIn || !serverOut) Fail("server session");
    SSL_set_bio(server, serverIn, serverOut);
    SSL_set_accept_state(server);
  }
  ~Pair() { SSL_free(server); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // What each side wrote reaches the other's inbound bytes.
  void Carry() {
    char buf[16384];
    int n;
    while ((n = BIO_read(serverOut, buf, sizeof buf)) > 0) wire.toClient.append(buf, static_cast<size_t>(n));
    if (!wire.toServer.empty()) {
      BIO_write(serverIn, wire.toServer.data(), static_cast<int>(wire.toServer.size()));
      wire.toServer.clear();
    }
  }

  void Handshake() {
    wire.allowance = SIZE_MAX;
    bool clientDone = false;
    for (int round = 0; round < 100; ++round) {
      if (!clientDone) {
        cw::String error;
        switch (client->Handshake(error)) {
          case TlsSession::Result::Done: clientDone = true; break;
          case TlsSession::Result::WantRead:
          case TlsSession::Result::WantWrite: break;
          default: Fail("client handshake:", error);
        }
      }
      Carry();
      SSL_do_handshake(server);
      Carry();
      if (clientDone && SSL_is_init_finished(server)) {
        wire.allowance = 0;
        return;
      }
    }
    Fail("handshake did not finish");
  }

  // Reads with buffers of exactly size bytes until the session waits for
  // more encrypted bytes or the stream has ended.
  void ClientReads(size_t size) {
    std::vector<char> buf(size);
    int wantWrites = 0;
    for (;;) {
      size_t n = 0;
      int err = 0;
      switch (client->Read(buf.data(), size, n, err)) {
        case TlsSession::Result::Done:
          if (n == 0 || n > size) Fail("read count", std::to_string(n));
          if (closed) Fail("bytes behind the end of the stream");
          cutter.Feed(std::string_view(buf.data(), n), [&](std::string_view line) { lines.emplace_back(line); });
          break;
        case TlsSession::Result::WantWrite:
          // The transport takes the next send: the read goes on. Each key
          // update that asks for one back costs the client a send.
          if (++wantWrites > 2 * keyUpdates + 8) Fail("a read keeps waiting to write", std::to_string(wantWrites));
          break;
        case TlsSession::Result::WantRead:
          if (client->Pending() != 0) Fail("a read waits with decrypted bytes left");
          return;
        case TlsSession::Result::Closed: closed = true; return;
        case TlsSession::Result::Failed: Fail("read failed, errno", std::to_string(err));
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  Pair pair(flags);
  pair.wire.refuseSends = flags & kRefuseSends;
  pair.Handshake();

  const size_t maxLine = flags & kLongLines ? cw::irc::TLineCutter::MaxLine - 1 : 400;
  std::vector<std::string> expected;
  std::string queued;  // the server's plaintext, written up to queuedHead
  size_t queuedHead = 0;
  size_t lastReadSize = 4096;
  auto writeRecord = [&](size_t n) {
    n = std::min(n, queued.size() - queuedHead);
    if (n == 0) return;
    size_t written = 0;
    if (SSL_write_ex(pair.server, queued.data() + queuedHead, n, &written) != 1 || written != n) Fail("server write");
    queuedHead += n;
    pair.Carry();
  };

  for (int ops = 0; in.remaining_bytes() > 0 && ops < 4096; ++ops) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        std::string line = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, maxLine));
        if (line.empty()) line = "x";
        std::replace(line.begin(), line.end(), '\n', ' ');
        queued += line + "\r\n";
        expected.push_back(line + "\r");
        break;
      }
      case 1: writeRecord(in.ConsumeIntegralInRange<size_t>(1, 20000)); break;
      case 2:
        pair.wire.allowance += in.ConsumeIntegralInRange<size_t>(1, 40000);
        lastReadSize = in.ConsumeIntegralInRange<size_t>(1, 70000);
        pair.ClientReads(lastReadSize);
        pair.Carry();
        break;
      case 3:
        if (!(flags & kTls12)) {
          const bool requested = in.ConsumeBool();
          if (SSL_key_update(pair.server, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
            SSL_do_handshake(pair.server);
            pair.keyUpdates += requested;
          }
          pair.Carry();
          // The server reads what came back (a key update of the client's).
          char scratch[256];
          size_t got = 0;
          if (SSL_read_ex(pair.server, scratch, sizeof scratch, &got) == 1) Fail("the client sent plaintext");
          pair.Carry();
        }
        break;
    }
  }

  // The end: the rest of the plaintext, then the end of the stream.
  if (flags & kPartialEnd) {
    queued += "the last run";
    expected.push_back("the last run");
  }
  while (queuedHead < queued.size()) writeRecord(16384);
  if (flags & kCloseNotify) SSL_shutdown(pair.server);
  pair.Carry();
  pair.wire.ended = true;
  pair.wire.allowance = SIZE_MAX;
  pair.ClientReads(lastReadSize);
  if (!pair.closed) Fail("the end of the stream was not reported");
  pair.cutter.Flush([&](std::string_view line) { pair.lines.emplace_back(line); });

  if (pair.lines.size() != expected.size())
    Fail("line count", std::to_string(pair.lines.size()) + " instead of " + std::to_string(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i)
    if (pair.lines[i] != expected[i]) Fail("line differs at", std::to_string(i));
  return 0;
}
