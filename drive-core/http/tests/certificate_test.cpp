// The server's certificate must name the host asked for, even when a trusted
// authority signed it. The authority and certificates are made at test time.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tervox/http/http.h"

namespace tervox::http {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". A failed assertion
// returns from this helper alone, so the caller carries on with the test already marked as failed.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  // The certificate takes its own copy, placed last by -1, so the extension made here still has to
  // be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer` (itself when none); `san` names
// the hosts of a server certificate.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, const char* san,
                      long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the one that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // `name` points into the certificate, which keeps ownership. The issuer name must equal the
  // authority's subject name, or the client could not link the two.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  if (san == nullptr) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, san);
  }
  // The signature covers all the fields set above, so signing comes last; a later change would
  // invalidate it.
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

// Either pointer may be null, and that part is then left out. Mode "w" empties the file first, so
// each case replaces the last one's certificate and key. The key is written unencrypted, so
// loading it needs no passphrase.
void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "we");
  ASSERT_NE(f, nullptr);
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

TEST(ServerCertificate, MustNameTheHostEvenWhenATrustedAuthoritySignedIt) {
  const fs::path dir = fs::temp_directory_path() / ("tervox-cert-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Key ca_key(EVP_EC_gen("P-256"));
  ASSERT_NE(ca_key, nullptr);
  Cert ca = make_certificate(ca_key.get(), "Tervox test authority", nullptr, nullptr, nullptr, 1);
  write_pem(dir / "ca.pem", ca.get(), nullptr);

  struct Case {
    const char* san;
    bool accepted;
  };
  const Case cases[] = {
      {"DNS:other.example.test", false},  // another host name
      {"IP:127.0.0.2", false},            // another address
      {"IP:127.0.0.1", true},             // the host asked for: the authority itself is trusted
  };
  // The authority itself took serial 1, so the three cases get 2, 3 and 4: one issuer must not
  // repeat a serial.
  long serial = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.san);
    Key key(EVP_EC_gen("P-256"));
    Cert cert = make_certificate(key.get(), "server", ca.get(), ca_key.get(), c.san, serial++);
    write_pem(dir / "server.pem", cert.get(), nullptr);
    write_pem(dir / "server-key.pem", nullptr, key.get());

    httplib::SSLServer server((dir / "server.pem").c_str(), (dir / "server-key.pem").c_str());
    ASSERT_TRUE(server.is_valid());
    server.Get("/t", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // The system picks a free port, and the socket is bound before the thread starts, so the port
    // is known when the URL is built.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    {
      HttpClientOptions options;
      options.connect_timeout = std::chrono::seconds(5);
      options.timeout = std::chrono::seconds(10);
      options.extra_ca_file = (dir / "ca.pem").string();
      auto client = HttpClient::build(options);
      ASSERT_TRUE(client.has_value());
      auto reply = client->request("GET", "https://127.0.0.1:" + std::to_string(port) + "/t").send();
      if (c.accepted) {
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        EXPECT_EQ(reply->status(), 200);
      } else {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().kind(), HttpErrorKind::Request);
        // The name is checked during the TLS handshake, before a request is sent, so a mismatch
        // counts as a failure to connect.
        EXPECT_TRUE(reply.error().is_connect());
      }
    }  // the client's kept connection closes here, so the server stops at once
    // Stopping makes the listening call return; joining first would wait for ever.
    server.stop();
    serving.join();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tervox::http
