// Staging a 64 MiB update against the `curl` tool followed by `sha256sum`,
// both against one service double on 127.0.0.1 over HTTPS, in one run:
//
//   RATIO update_stage_64m   stage_update of a signed 64 MiB update (download with its running
//                            hash, flush, verification, write probe, flushed plan) vs
//                            curl -o of the same program URL, then sha256sum of the file
//
// The manifest is signed with a key pair made at run time. Each measurement
// is the best of `runs`, interleaved, each side after a sync of the disk.
//
//   update_compare WORK_DIR [--runs N]

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "compare_tools.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/updater/manifest.h"
#include "tervox/updater/staging.h"

namespace {

using namespace tervox;
using bench::fail;
using bench::ms_since;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kProgramBytes = updater::kMaxProgramBytes;

struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};

  KeyPair() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) fail("no key pair");
    key.reset(made);
  }
  std::string public_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1) fail("no public key");
    return hex_lower(std::span<const unsigned char>(raw, length));
  }
  std::string sign_hex(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      fail("cannot sign");
    }
    return hex_lower(std::span<const unsigned char>(signature, length));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: update_compare WORK_DIR [--runs N]");
  const fs::path work = argv[1];
  int runs = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }

  fake_service::Options options;
  options.state_dir = work / "double";
  auto started = fake_service::FakeService::start(options);
  if (!started) fail(started.error().text());
  auto& service = **started;

  // A program of the largest size an update may have: the ELF magic, then
  // random bytes.
  const fs::path source = work / "program.bin";
  bench::write_random_file(source, kProgramBytes);
  {
    std::fstream patch(source, std::ios::in | std::ios::out | std::ios::binary);
    patch.write(
        "\x7f"
        "ELF",
        4);
  }
  const std::string sha256 = *tervox_file::sha256_file(source);
  const KeyPair key;
  updater::Manifest manifest{
      "0.7.8", sha256, kProgramBytes, service.https_url() + std::string(updater::kProgramPath), {}};
  manifest.signature = key.sign_hex(updater::update_signing_message(manifest));
  if (!service.publish_update(json::write_record(manifest).value(), source)) fail("cannot publish the update");
  fs::remove(source);

  // The running program whose folder the write probe checks.
  const fs::path program = work / "install" / "tervox-sync";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  updater::UpdaterConfig config;
  config.base_url = service.https_url();
  config.signing_key = key.public_hex();
  config.extra_ca_file = service.ca_file().string();
  config.program_path = program;
  const fs::path updates = work / "data" / "updates";
  const fs::path staged = updater::staged_program_path(updates, manifest.version);

  const std::string url = manifest.download_url + "?version=" + manifest.version;
  const fs::path theirs = work / "curl.bin";
  double ours = 1e300, ref = 1e300;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(updates);
    bench::run_quiet({"sync"});
    auto start = Clock::now();
    auto plan = updater::stage_update(updates, manifest, config);
    if (!plan) fail("staging failed: " + plan.error().text());
    ours = std::min(ours, ms_since(start));

    fs::remove(theirs);
    bench::run_quiet({"sync"});
    start = Clock::now();
    if (!bench::run_quiet(
            {"curl", "-sS", "--fail", "--cacert", service.ca_file().string(), "-o", theirs.string(), url}) ||
        !bench::run_quiet({"sha256sum", theirs.string()})) {
      fail("curl or sha256sum failed");
    }
    ref = std::min(ref, ms_since(start));
    if (i == 0 && (*tervox_file::sha256_file(staged) != sha256 || *tervox_file::sha256_file(theirs) != sha256)) {
      fail("the staged program and the curl download differ");
    }
  }
  std::printf("# staging 64 MiB: stage_update %.0f ms, curl -o + sha256sum %.0f ms (best of %d)\n", ours, ref, runs);
  std::printf("RATIO update_stage_64m %.2f\n", ours / ref);
  return 0;
}
