#pragma once
// The test certificate authority of the service double: a CA key and
// self-signed certificate made in process at start, and one server
// certificate signed by it (for 127.0.0.1 and localhost unless a test names
// other hosts). Nothing is ever
// loaded from the tree: every run makes fresh keys.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tervox::fake_service {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

struct TestAuthority {
  KeyPtr ca_key;
  CertPtr ca_cert;
  KeyPtr server_key;
  CertPtr server_cert;
};

// Makes the CA and the server certificate (EC P-256, SHA-256 signatures,
// valid from an hour ago for 30 days); `server_names` is the server
// certificate's subjectAltName in OpenSSL's text form ("IP:...,DNS:...").
// The error is OpenSSL's description.
[[nodiscard]] std::expected<TestAuthority, std::string> make_test_authority(const std::string& server_names);

// Writes "ca.pem", "server.pem" and "server-key.pem" into `dir` (which must
// exist); the key file is readable by its owner only.
[[nodiscard]] std::expected<void, std::string> write_pem_files(const TestAuthority& authority,
                                                               const std::filesystem::path& dir);

}  // namespace tervox::fake_service
