// TClientSocket over TLS against an in-process OpenSSL server on loopback
// (the test certificate is made in memory): how a TLS connection ends, in
// both directions. A closed connection still delivers what it had queued,
// then close_notify, as a plain one delivers its queue before its FIN; a
// server that just closes ends the stream as quietly as one that sends
// close_notify first.
#include <sockets/ScktComp.h>

#include "RawPeer.h"

#include <TlsPeer.h>
#include <classes/Application.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace cw {
namespace {

using namespace cw::test;

// The server's end of one TLS connection, non-blocking: each call does what
// it can now, so that the tests poll it from RunUntil predicates.
class TlsServerConn {
public:
  TlsServerConn(SSL_CTX* ctx, RawConn conn) : FConn(std::move(conn)), FSsl(SSL_new(ctx)) {
    SSL_set_fd(FSsl, FConn.Fd());
    SSL_set_accept_state(FSsl);
  }
  ~TlsServerConn() { SSL_free(FSsl); }
  TlsServerConn(const TlsServerConn&) = delete;
  TlsServerConn& operator=(const TlsServerConn&) = delete;

  // Advances the handshake; true once it is done.
  bool Handshaken() {
    ERR_clear_error();
    return SSL_do_handshake(FSsl) == 1;
  }
  // Appends the plaintext waiting; notes close_notify (CloseNotify) and
  // any other end of the stream (Ended).
  void Read(std::string& out) {
    char buf[65536];
    for (;;) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_read_ex(FSsl, buf, sizeof buf, &n) == 1) {
        out.append(buf, n);
        continue;
      }
      const int e = SSL_get_error(FSsl, 0);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      FEnded = true;
      FCloseNotify = e == SSL_ERROR_ZERO_RETURN;
      return;
    }
  }
  bool Ended() const noexcept { return FEnded; }
  bool CloseNotify() const noexcept { return FCloseNotify; }
  bool Write(const std::string& text) {
    size_t n = 0;
    return SSL_write_ex(FSsl, text.data(), text.size(), &n) == 1 && n == text.size();
  }
  void SendCloseNotify() { SSL_shutdown(FSsl); }
  void CloseDescriptor() { FConn = RawConn(); }

private:
  RawConn FConn;
  SSL* FSsl;
  bool FEnded = false;
  bool FCloseNotify = false;
};

class TlsSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    Application->OnException = [this](TObject*, const std::exception& e) { errors.push_back(e.what()); };
    ctx = traffic::NewTestServerContext();
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(traffic::WriteTestCertificate(dir.File("ca.pem")));
  }
  void TearDown() override {
    Application->OnException = nullptr;
    SSL_CTX_free(ctx);
    RunFor(std::chrono::milliseconds(5));
  }

  // Opens s over TLS (verifying the test certificate) and returns the
  // server's end once both have finished the handshake.
  std::unique_ptr<TlsServerConn> Connect(TClientSocket& s) {
    TTlsOptions tls;
    tls.Enabled = true;
    tls.CAFile = dir.File("ca.pem");
    s.SetTls(tls);
    s.SetHost("127.0.0.1");
    s.SetPort(server.Port());
    s.OnError = [this](TObject*, TCustomWinSocket*, TErrorEvent, int& code) {
      errors.push_back("OnError " + std::to_string(code));
    };
    s.SetActive(true);
    std::unique_ptr<TlsServerConn> peer;
    const bool up = RunUntil([&] {
      if (!peer) {
        RawConn c = server.Accept();
        if (c.Valid()) peer = std::make_unique<TlsServerConn>(ctx, std::move(c));
      }
      return peer && peer->Handshaken() && s.Socket()->Connected();
    });
    EXPECT_TRUE(up);
    return up ? std::move(peer) : nullptr;
  }

  TempDir dir;
  RawServer server;
  SSL_CTX* ctx = nullptr;
  std::vector<std::string> errors;
};

// A long queue and a QUIT behind it, then the connection is closed while
// the server reads nothing: everything still arrives, in order, followed
// by close_notify. Closed by Active false and by destruction.
TEST_F(TlsSocketTest, ClosingDeliversWhatIsStillQueuedThenCloseNotify) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "Active false");
    const std::string data = Pattern(6u << 20);
    auto s = std::make_unique<TClientSocket>(nullptr);
    std::unique_ptr<TlsServerConn> peer = Connect(*s);
    ASSERT_TRUE(peer);
    s->Socket()->SendText(data);
    s->Socket()->SendText("QUIT :bye\r\n");
    ASSERT_GT(s->Socket()->PendingSend(), 0u);
    if (destroy)
      s.reset();
    else
      s->SetActive(false);
    std::string got;
    ASSERT_TRUE(RunUntil(
        [&] {
          peer->Read(got);
          return peer->Ended();
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(peer->CloseNotify());
    ASSERT_EQ(got.size(), data.size() + 11);
    EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
    EXPECT_EQ(got.substr(data.size()), "QUIT :bye\r\n");
    EXPECT_EQ(QueuedSendBytes(), 0u);
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// The server's last line arrives, then the end of the connection is a
// disconnect, whether the server sent close_notify first or just closed.
TEST_F(TlsSocketTest, ServerClosingWithOrWithoutCloseNotifyIsADisconnect) {
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "bare close");
    TClientSocket s(nullptr);
    std::string received;
    bool disconnected = false;
    s.OnRead = [&](TObject*, TCustomWinSocket* c) { received += c->ReceiveText(); };
    s.OnDisconnect = [&](TObject*, TCustomWinSocket*) { disconnected = true; };
    std::unique_ptr<TlsServerConn> peer = Connect(s);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Write("ERROR :Closing link\r\n"));
    if (closeNotify) peer->SendCloseNotify();
    peer->CloseDescriptor();
    ASSERT_TRUE(RunUntil([&] { return disconnected || !errors.empty(); }));
    EXPECT_TRUE(disconnected);
    EXPECT_EQ(received, "ERROR :Closing link\r\n");
    EXPECT_FALSE(s.Socket()->Connected());
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
}  // namespace cw
