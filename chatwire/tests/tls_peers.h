// TLS peers for the tests: a test CA and certificates made with the
// openssl command line, and openssl s_server as a scripted TLS server that
// records the plaintext it receives.
#pragma once

#include "real_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace cw::test {

// Runs a command to its end; true when it exits with 0.
inline bool RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
  Process p(argv, log, log);
  return p.Wait(60000ms) == 0;
}

// A CA ("ca.pem"), a second unrelated CA ("otherca.pem") and server
// certificates signed by the first: "good" for localhost and 127.0.0.1,
// "expired" (the same names, no longer valid), "wrongname" (for
// wrong.example only), and a client certificate "client".
class TestPki {
public:
  TestPki() {
    FOk = MakeCa("ca") && MakeCa("otherca") && MakeCert("good", "DNS:localhost,IP:127.0.0.1", "2") &&
          MakeCert("expired", "DNS:localhost,IP:127.0.0.1", "-1") && MakeCert("wrongname", "DNS:wrong.example", "2") &&
          MakeCert("client", "DNS:client.test", "2");
  }
  bool Ok() const noexcept { return FOk; }
  std::string Pem(const std::string& name) const { return FDir.File(name + ".pem"); }
  std::string Key(const std::string& name) const { return FDir.File(name + ".key"); }
  std::string Log() const { return ReadFile(FDir.File("openssl.log")); }

private:
  bool Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return RunToEnd(args, FDir.File("openssl.log"));
  }
  bool MakeCa(const std::string& name) {
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    Key(name), "-out", Pem(name), "-days", "2", "-subj", "/CN=chatwire test " + name});
  }
  bool MakeCert(const std::string& name, const std::string& san, const std::string& days) {
    const std::string ext = FDir.File(name + ".ext");
    WriteFile(ext, "subjectAltName=" + san + "\n");
    return Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Key(name),
                    "-out", FDir.File(name + ".csr"), "-subj", "/CN=" + name}) &&
           Openssl({"x509", "-req", "-in", FDir.File(name + ".csr"), "-CA", Pem("ca"), "-CAkey", Key("ca"),
                    "-CAcreateserial", "-out", Pem(name), "-days", days, "-extfile", ext});
  }

  TempDir FDir;
  bool FOk = false;
};

// openssl s_server on 127.0.0.1 and a free port with the given certificate;
// what clients send after their handshake lands in Received().
class TlsScriptedServer {
public:
  // requireClientCert: the handshake needs a client certificate signed by
  // the test CA.
  TlsScriptedServer(const TestPki& pki, const std::string& cert, bool requireClientCert = false) {
    FPort = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server",    "-accept", "127.0.0.1:" + std::to_string(FPort),
                                     "-cert",   pki.Pem(cert), "-key",    pki.Key(cert),
                                     "-quiet",  "-ign_eof"};
    if (requireClientCert) argv.insert(argv.end(), {"-Verify", "1", "-CAfile", pki.Pem("ca")});
    // s_server ends a session when its standard input ends: it reads a FIFO
    // that this object holds open.
    const std::string fifo = FDir.File("in");
    mkfifo(fifo.c_str(), 0600);
    FStdin = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    argv.insert(argv.begin(), {"sh", "-c", "exec \"$@\" < \"$0\"", fifo});
    FProcess = Process(argv, FDir.File("out"), FDir.File("err"));
    FStarted = WaitForTcp();
  }
  ~TlsScriptedServer() {
    FProcess.Stop();
    if (FStdin >= 0) close(FStdin);
  }
  TlsScriptedServer(const TlsScriptedServer&) = delete;
  TlsScriptedServer& operator=(const TlsScriptedServer&) = delete;
  bool Started() const noexcept { return FStarted; }
  int Port() const noexcept { return FPort; }
  std::string Received() const { return ReadFile(FDir.File("out")); }
  // Sends bytes to the connected client (s_server sends what its input
  // gets), running the loop while the pipe is full.
  bool Send(const std::string& bytes) {
    fcntl(FStdin, F_SETFL, fcntl(FStdin, F_GETFL) | O_NONBLOCK);
    size_t off = 0;
    return RunUntil(
        [&] {
          const ssize_t n = write(FStdin, bytes.data() + off, bytes.size() - off);
          if (n > 0) off += static_cast<size_t>(n);
          return off == bytes.size();
        },
        30000ms);
  }
  std::string Errors() const { return ReadFile(FDir.File("err")); }

private:
  // A probe connection: s_server drops it (no handshake) and goes on.
  bool WaitForTcp() { return WaitForPort(FPort, 10000ms); }
  TempDir FDir;
  int FPort = 0;
  int FStdin = -1;
  bool FStarted = false;
  Process FProcess;
};

}  // namespace cw::test
