/*
 * Builds a two-level certificate chain in memory with OpenSSL and, as a separate step, writes the
 * parts a TLS server and its clients need as PEM. Both certificates take the same path: an
 * unsigned one is filled in, extensions are added, and the CA key signs last. The CA comes first
 * because the server certificate copies its subject name and key identifier. Failures come back as
 * text in std::expected, and the OpenSSL objects are owned by smart pointers, so early returns
 * release them.
 */
#include "test_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>

namespace tervox::fake_service {
namespace {

constexpr long kValidFromSecondsAgo = 3600;  // tolerate a little clock skew between processes
constexpr long kValidForSeconds = 30L * 24 * 3600;

// Takes the earliest entry of the thread's OpenSSL error queue and drops the rest, so a later
// failure cannot report a stale cause. With an empty queue the text is just `what`.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Null on failure; the caller checks before using the key.
KeyPtr make_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// Draws below 2^120, so the number is never negative and stays within the 20 octets X.509 allows
// for a serial.
bool set_random_serial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn || BN_rand(bn.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// The context lets OpenSSL derive values: "hash" reads the public key of `cert`, and
// "keyid:always" reads the subject key identifier of `issuer`. Both must be set before the call
// that needs them.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so `ext` is freed whether or not it succeeds.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` with common name `cn`, not yet signed. `issuer` is
// the signer's certificate, or null for a self-signed one.
CertPtr new_certificate(EVP_PKEY* key, const char* cn, X509* issuer) {
  CertPtr cert(X509_new());
  // Version numbers are zero-based: 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get())) return nullptr;
  // Both offsets count from now, so the whole span is 2592000 + 3600 seconds.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidFromSecondsAgo) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidForSeconds) == nullptr) {
    return nullptr;
  }
  // Points into the certificate, so the entries added below change it directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tervox Test"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) !=
          1) {
    return nullptr;
  }
  // A self-signed certificate reuses its own name, which must be complete by now because
  // X509_set_issuer_name copies it.
  X509_NAME* issuer_name = issuer != nullptr ? X509_get_subject_name(issuer) : name;
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1 || X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  return cert;
}

}  // namespace

std::expected<TestAuthority, std::string> make_test_authority(const std::string& server_names) {
  TestAuthority a;
  a.ca_key = make_key();
  a.server_key = make_key();
  if (!a.ca_key || !a.server_key) return std::unexpected(openssl_error("EC key generation failed"));

  a.ca_cert = new_certificate(a.ca_key.get(), "Tervox Test Authority", nullptr);
  if (!a.ca_cert) return std::unexpected(openssl_error("CA certificate creation failed"));
  X509* ca = a.ca_cert.get();
  // pathlen:0 lets this CA sign end certificates but no further CA. X509_sign stands last in the
  // chain because the signature covers the extensions; it returns the signature's length, or 0 on
  // failure.
  if (!add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(ca, ca, NID_subject_key_identifier, "hash") || X509_sign(ca, a.ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("CA certificate signing failed"));
  }

  a.server_cert = new_certificate(a.server_key.get(), "localhost", ca);
  if (!a.server_cert) return std::unexpected(openssl_error("server certificate creation failed"));
  X509* server = a.server_cert.get();
  // Malformed `server_names` text fails at the subjectAltName step and is reported as a signing
  // failure.
  if (!add_extension(server, ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(server, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_extension(server, ca, NID_ext_key_usage, "serverAuth") ||
      !add_extension(server, ca, NID_subject_alt_name, server_names.c_str()) ||
      !add_extension(server, ca, NID_subject_key_identifier, "hash") ||
      !add_extension(server, ca, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(server, a.ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("server certificate signing failed"));
  }
  return a;
}

namespace {

// Writes the PEM text that `write` puts into a memory BIO to `path`. With
// `private_file` the file is made readable by its owner only before any byte
// of the key is written.
template <class Write>
std::expected<void, std::string> write_pem(const std::filesystem::path& path, bool private_file, Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !write(bio.get())) return std::unexpected(openssl_error("PEM encoding failed"));
  char* data = nullptr;
  // `data` points into the BIO's own buffer and is valid only while `bio` lives.
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Opening the stream has already created or emptied the file, so there is something to restrict;
  // a failure here leaves it empty.
  if (private_file) {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected("cannot restrict " + path.string() + ": " + ec.message());
  }
  out.write(data, len);
  // Closing flushes the buffer, so the check below also catches errors that appear only then.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace

// Stops at the first failure and leaves files already written in place. The CA key is not written,
// and the server key has no passphrase.
std::expected<void, std::string> write_pem_files(const TestAuthority& a, const std::filesystem::path& dir) {
  auto ca = write_pem(dir / "ca.pem", false, [&](BIO* b) { return PEM_write_bio_X509(b, a.ca_cert.get()) == 1; });
  if (!ca) return ca;
  auto cert =
      write_pem(dir / "server.pem", false, [&](BIO* b) { return PEM_write_bio_X509(b, a.server_cert.get()) == 1; });
  if (!cert) return cert;
  return write_pem(dir / "server-key.pem", true, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, a.server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

}  // namespace tervox::fake_service
