// The server side of TLS for benchmarks, tests and fuzz targets, made with
// OpenSSL's API in memory: one self-signed certificate for localhost and
// 127.0.0.1 (made once per process, never written anywhere but where the
// caller asks), server contexts that present it, and a blocking TLS server
// end of a connected descriptor.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace cw::traffic {

// The process's test certificate (P-256, valid for a day), as PEM.
const std::string& TestCertificatePem();

// A server context presenting the test certificate; maxVersion 0 allows
// every version, otherwise e.g. TLS1_2_VERSION. Null on failure. The
// caller frees it with SSL_CTX_free.
SSL_CTX* NewTestServerContext(int maxVersion = 0);

// Writes the test certificate to path (the CA a verifying client trusts).
bool WriteTestCertificate(const std::string& path);

// A blocking TLS server on a connected descriptor (which it does not own).
class TlsServerEnd {
public:
  TlsServerEnd() = default;
  ~TlsServerEnd();
  TlsServerEnd(const TlsServerEnd&) = delete;
  TlsServerEnd& operator=(const TlsServerEnd&) = delete;

  // The handshake; false with the reason in Error() on failure.
  bool Accept(SSL_CTX* ctx, int fd);
  // Sends every byte, in records of at most chunk bytes each.
  bool SendAll(std::string_view data, size_t chunk = 16384);
  // Reads plaintext until it holds `until` (or the stream ends).
  std::string ReceiveUntil(std::string_view until);
  // Sends close_notify.
  void Shutdown();
  const std::string& Error() const noexcept { return FError; }

private:
  SSL* FSsl = nullptr;
  std::string FError;
};

}  // namespace cw::traffic
