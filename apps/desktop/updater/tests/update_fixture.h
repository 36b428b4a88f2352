#pragma once
// What the updater's tests share: an Ed25519 key pair made at test time (the
// private half never leaves the test process), program files, manifests as
// the publisher signs them, and a service double whose update channel
// publishes them, with an install folder and a data directory per test.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/sha256.h"
#include "tervox/testing/scratch_dir.h"
#include "tervox/updater/manifest.h"
#include "tervox/updater/staging.h"
#include "tervox/updater/update_config.h"

namespace tervox::updater::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";

// One read of the whole file: a character iterator over a program file of a
// hundred megabytes costs seconds under the sanitizers.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::error_code missing;
  if (const std::uintmax_t size = fs::file_size(path, missing); !missing) bytes.reserve(size);
  std::vector<char> block(1 << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    bytes.append(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) ADD_FAILURE() << "could not write " << path;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// `size` bytes that start with `start` (the ELF magic unless told), the rest
// drawn from `seed`: the shape of a program without being one.
inline std::string program_bytes(std::uint64_t size, unsigned seed, std::string_view start = kElfMagic) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  bytes.replace(0, std::min<std::size_t>(start.size(), bytes.size()), start.substr(0, bytes.size()));
  return bytes;
}

// /bin/true followed by `fill` bytes up to `size`: a real program that ends
// at once whatever its arguments (the kernel ignores what follows the ELF
// image).
inline std::string true_program(std::uint64_t size, char fill) {
  std::string bytes = read_file("/bin/true");
  if (bytes.size() < size) bytes.append(size - bytes.size(), fill);
  return bytes;
}

// A program file takes its name in one rename, as an installation puts it
// there: a program started by an earlier step may still be running from the
// old file (one the installer started, ending under the leak checker), and
// a write into a running program's file is refused (ETXTBSY).
inline void write_program(const fs::path& path, std::string_view bytes, unsigned mode = 0755) {
  const fs::path written = path.string() + ".writing";
  write_file(written, bytes);
  fs::permissions(written, static_cast<fs::perms>(mode));
  fs::rename(written, path);
}

// An Ed25519 key pair made now.
class TestSigningKey {
 public:
  TestSigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
      throw std::runtime_error("no Ed25519 key");
    }
    key_.reset(made, &EVP_PKEY_free);
  }

  // The public key as 64 hexadecimal digits.
  std::string public_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
    return hex_lower(std::span<const unsigned char>(raw, length));
  }

  std::string sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return hex_lower(std::span<const unsigned char>(signature, length));
  }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// The manifest of `bytes` at `version`, signed by `key` for the service `base`.
inline Manifest signed_manifest(const TestSigningKey& key, const std::string& base, std::string version,
                                std::string_view bytes) {
  Manifest m{std::move(version), sha256_hex(bytes), bytes.size(), base + std::string(kProgramPath), {}};
  m.signature = key.sign_hex(update_signing_message(m));
  return m;
}

inline std::string manifest_text(const Manifest& m) { return json::write_record(m).value(); }

// The result file's text after a failure with `message`.
inline std::string error_result(std::string_view message) {
  return "{\"message\":\"" + std::string(message) + "\",\"status\":\"error\"}";
}

// Reaps the children this test process started and that have ended (the
// installers and programs started detached by the code under test).
inline void reap_ended_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// One service double for the suite; per test an install folder with the
// running program ("install/tervox-sync", a padded /bin/true) and a data
// directory with its "updates" folder.
class UpdateTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    key_ = std::make_unique<TestSigningKey>();
  }
  static void TearDownTestSuite() {
    service_.reset();
    key_.reset();
  }

  void SetUp() override {
    service_->clear_faults();
    service_->clear_requests();
    write_program(program(), true_program(kMinProgramBytes, 'o'));
  }
  void TearDown() override { reap_ended_children(); }

  fs::path program() const { return dir_.path / "install" / "tervox-sync"; }
  fs::path updates() const { return dir_.path / "data" / "updates"; }
  fs::path plan_path() const { return updates() / kPlanFileName; }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.base_url = service_->https_url();
    c.signing_key = key_->public_hex() + "\r\n";
    c.extra_ca_file = service_->ca_file().string();
    c.program_path = program();
    c.updates_dir = updates();
    c.clock = &clock_;
    return c;
  }

  Manifest manifest_for(std::string version, std::string_view bytes) const {
    return signed_manifest(*key_, service_->https_url(), std::move(version), bytes);
  }

  // Publishes `bytes` as the program of `version` with its signed manifest.
  Manifest publish(std::string version, std::string_view bytes) {
    const Manifest m = manifest_for(std::move(version), bytes);
    publish_text(manifest_text(m), bytes);
    return m;
  }
  // Publishes `manifest` as it is beside the program `bytes`.
  void publish_text(const std::string& manifest, std::string_view bytes) {
    const fs::path file = dir_.path / ("published-" + new_random_id());
    write_file(file, bytes);
    ASSERT_TRUE(service_->publish_update(manifest, file));
    fs::remove(file);
  }

  std::size_t program_downloads() const { return service_->requests_to("GET", std::string(kProgramPath)).size(); }

  static inline std::unique_ptr<fake_service::FakeService> service_;
  static inline std::unique_ptr<TestSigningKey> key_;
  tervox::testing::ScratchDir dir_;
  mutable platform::FakeClock clock_;
};

}  // namespace tervox::updater::testing
