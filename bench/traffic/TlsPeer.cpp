/*
 * Creates one key and certificate on first use and plays the server half of a TLS connection with
 * them. Contexts and the file written for a client share that identity, so a client that trusts
 * the file can verify the server. An empty PEM text marks a failed creation. Accept must succeed
 * before data is sent or received.
 */
#include "TlsPeer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace cw::traffic {

namespace {

struct Identity {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  std::string Pem;
};

// The certificate is both issuer and subject because it signs itself. X509_add_ext stores a copy,
// so ext is freed either way.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Identity MakeIdentity() {
  Identity id;
  id.Key = EVP_EC_gen("P-256");
  id.Cert = X509_new();
  if (!id.Key || !id.Cert) return id;
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(id.Cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.Cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.Cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(id.Cert), 24 * 3600);
  X509_set_pubkey(id.Cert, id.Key);
  X509_NAME* name = X509_get_subject_name(id.Cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(id.Cert, name);
  // Signing comes last because the signature covers the extensions; Pem stays empty if a step here
  // fails.
  const bool ok = AddExtension(id.Cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
                  AddExtension(id.Cert, NID_basic_constraints, "critical,CA:TRUE") &&
                  X509_sign(id.Cert, id.Key, EVP_sha256()) > 0;
  if (!ok) return id;
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, id.Cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(mem, &data);
  id.Pem.assign(data, static_cast<size_t>(len));
  BIO_free(mem);
  return id;
}

const Identity& TheIdentity() {
  static const Identity id = MakeIdentity();
  return id;
}

std::string LastError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "TLS failure";
}

}  // namespace

const std::string& TestCertificatePem() { return TheIdentity().Pem; }

SSL_CTX* NewTestServerContext(int maxVersion) {
  const Identity& id = TheIdentity();
  if (id.Pem.empty()) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  // The context takes its own references to the certificate and key, so freeing it leaves the
  // shared identity intact.
  if (SSL_CTX_use_certificate(ctx, id.Cert) != 1 || SSL_CTX_use_PrivateKey(ctx, id.Key) != 1 ||
      (maxVersion && SSL_CTX_set_max_proto_version(ctx, maxVersion) != 1)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool WriteTestCertificate(const std::string& path) {
  const std::string& pem = TestCertificatePem();
  if (pem.empty()) return false;
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(pem.data(), 1, pem.size(), f) == pem.size();
  // fclose runs even after a short write, and its result counts because buffered bytes may fail
  // only then.
  return std::fclose(f) == 0 && ok;
}

TlsServerEnd::~TlsServerEnd() {
  if (FSsl) SSL_free(FSsl);
}

bool TlsServerEnd::Accept(SSL_CTX* ctx, int fd) {
  ERR_clear_error();
  FSsl = SSL_new(ctx);
  if (!FSsl || SSL_set_fd(FSsl, fd) != 1 || SSL_accept(FSsl) != 1) {
    FError = LastError();
    return false;
  }
  return true;
}

// chunk must be above 0. With the default, 40000 bytes go out as 16384, 16384 and 7232.
bool TlsServerEnd::SendAll(std::string_view data, size_t chunk) {
  while (!data.empty()) {
    const size_t n = data.size() < chunk ? data.size() : chunk;
    size_t written = 0;
    if (SSL_write_ex(FSsl, data.data(), n, &written) != 1) {
      FError = LastError();
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

// Searches all the text so far after each read, so a marker split between two reads is found. The
// result may run past the marker, or lack it if reading fails.
std::string TlsServerEnd::ReceiveUntil(std::string_view until) {
  std::string out;
  char buf[4096];
  while (out.find(until) == std::string::npos) {
    size_t n = 0;
    if (SSL_read_ex(FSsl, buf, sizeof buf, &n) != 1) break;
    out.append(buf, n);
  }
  return out;
}

void TlsServerEnd::Shutdown() {
  // One call sends the alert without waiting for the peer's answer.
  if (FSsl) SSL_shutdown(FSsl);
  ERR_clear_error();
}

}  // namespace cw::traffic
