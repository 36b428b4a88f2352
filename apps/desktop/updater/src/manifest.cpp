/*
 * Decides whether a service offers a newer program and whether its manifest may be acted on.
 * check_for_update fetches a size-capped manifest body, parses it, passes it through
 * validate_manifest and only then compares its version with the running one. Validation rebuilds
 * the signed text from the manifest's own fields and checks an Ed25519 signature over it with the
 * configured key. The staging code calls the same validation again before it downloads or reuses a
 * program, and builds its HTTP client here too. Failures come back as error values.
 */
#include "tervox/updater/manifest.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>

#include "tervox/account/service.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"

namespace tervox::updater {
namespace {

// One piece of a version: an optional '+', then decimal digits that fit in
// 64 bits.
std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a next
    // digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Returns -1 for a character that is no hex digit; callers must test for a negative result before
// using it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes A to Z only, whatever the locale; other bytes stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verifies(const std::vector<unsigned char>& key, const std::vector<unsigned char>& signature,
                      std::string_view message) {
  constexpr std::size_t kKeyBytes = 32;
  constexpr std::size_t kSignatureBytes = 64;
  // A key or signature of the wrong length, including an empty one, which decode_hex accepts, ends
  // here as a plain refusal.
  if (key.size() != kKeyBytes || signature.size() != kSignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 hashes the message itself, which also requires the
  // one-shot EVP_DigestVerify below.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL may report an error with a negative number, so only exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

}  // namespace

UpdaterConfig UpdaterConfig::from_settings() {
  UpdaterConfig config;
  config.base_url = account::AccountService::from_settings().base_url;
  // An unset or empty variable leaves the key that UpdaterConfig starts with.
  if (const char* key = std::getenv(std::string(kSigningKeySetting).c_str()); key != nullptr && *key != '\0') {
    config.signing_key = key;
  }
  return config;
}

// Accepts only dot-separated numbers, exactly as many as the triple holds. An accepted version
// therefore has no slash or line break, which matters because staged_program_path puts it into a
// file name and update_signing_message gives it a line of its own.
std::expected<VersionTriple, UpdateError> parse_version(std::string_view text) {
  if (text.size() > kMaxVersionLength) return std::unexpected(std::string(kBadVersionText));
  VersionTriple triple{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const auto value = parse_piece(text.substr(0, dot));
    // The count is tested before the store below, so a surplus piece is refused rather than
    // written past the end. An empty piece, as in "1..2", fails in parse_piece.
    if (!value || count == triple.size()) return std::unexpected(std::string(kBadVersionText));
    triple[count++] = *value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != triple.size()) return std::unexpected(std::string(kBadVersionText));
  return triple;
}

std::expected<bool, UpdateError> is_newer_version(std::string_view version, std::string_view than) {
  const VersionTriple mine = TERVOX_TRY(parse_version(version));
  const VersionTriple theirs = TERVOX_TRY(parse_version(than));
  // Compares numbers, not text, so 1.10.0 is newer than 1.9.0; equal versions give false.
  return mine > theirs;
}

// Compares parsed values, so "+1.02.3" equals "1.2.3". Text that does not parse equals nothing,
// not even itself.
bool is_same_version(std::string_view a, std::string_view b) {
  auto first = parse_version(a);
  auto second = parse_version(b);
  return first && second && *first == *second;
}

// The signature covers these exact bytes, so field order, line ends and the first line must match
// what the signer used. Only the hash is normalised, so its letter case does not affect the
// result; the version goes in as written.
std::string update_signing_message(const Manifest& manifest) {
  std::string message = "TERVOX-SYNC-UPDATE-V1\n";
  message += manifest.version;
  message += '\n';
  message += ascii_lower(manifest.exe_sha256);
  message += '\n';
  message += std::to_string(manifest.exe_bytes);
  message += '\n';
  message += manifest.download_url;
  message += '\n';
  return message;
}

std::expected<std::vector<unsigned char>, UpdateError> decode_hex(std::string_view text) {
  const std::string_view digits = trim_white_space(text);
  // An even length also keeps digits[i + 1] below in range.
  if (digits.size() % 2 != 0) return std::unexpected(std::string(kBadSignatureText));
  std::vector<unsigned char> bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_value(digits[i]);
    const int low = hex_value(digits[i + 1]);
    if (high < 0 || low < 0) return std::unexpected(std::string(kBadSignatureText));
    // For "1f" this is 1 * 16 + 15 = 31.
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

std::expected<void, UpdateError> validate_manifest(const Manifest& manifest, const UpdaterConfig& config) {
  if (!parse_version(manifest.version)) return std::unexpected(std::string(kBadVersionText));
  // The address must match the configured one character for character, and the size limits bound
  // how much download_program will later write.
  if (manifest.download_url != config.base_url + std::string(kProgramPath) || !is_hex_digest(manifest.exe_sha256) ||
      manifest.exe_bytes < kMinProgramBytes || manifest.exe_bytes > kMaxProgramBytes) {
    return std::unexpected(std::string(kBadManifestText));
  }
  const auto key = TERVOX_TRY(decode_hex(config.signing_key));
  auto signature = decode_hex(manifest.signature);
  if (!signature) return std::unexpected(std::string(kBadSignatureText));
  if (!ed25519_verifies(key, *signature, update_signing_message(manifest))) {
    return std::unexpected(std::string(kSignatureRefusedText));
  }
  return {};
}

std::expected<http::HttpClient, UpdateError> update_http_client(const UpdaterConfig& config) {
  return TERVOX_TRY(http::HttpClient::build(http::HttpClientOptions{
      .connect_timeout = std::chrono::seconds(10),
      .timeout = config.request_limit,
      .stall_limit = http::kStallLimit,
      .total_limit = config.request_limit,
      .user_agent = {},
      .http1_only = false,
      .extra_ca_file = config.extra_ca_file,
      .max_redirects = kMaxUpdateRedirects,
  }));
}

std::expected<std::optional<Manifest>, UpdateError> check_for_update(const UpdaterConfig& config) {
  const auto since = config.clock->wall_now().time_since_epoch();
  // A clock set before 1970 counts as 0. The changing number gives the request a different address
  // each second, so a cache keyed by address does not answer with an old manifest.
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  http::HttpClient client = TERVOX_TRY(update_http_client(config));
  auto reply =
      client.request("GET", config.base_url + std::string(kManifestPath) + "?t=" + std::to_string(seconds)).send();
  if (!reply) return std::unexpected(std::string(kCheckFailedPrefix) + reply.error().text());
  if (auto refused = reply->error_for_status()) {
    return std::unexpected(std::string(kCheckFailedPrefix) + refused->text());
  }

  // One byte more than the limit is enough to refuse the body, and no more
  // is ever held.
  std::string body;
  char piece[16 * 1024];
  for (;;) {
    // The body is at most the limit here, so the subtraction cannot wrap and room is at least 1; a
    // read of 0 thus means the end. A body of exactly the limit is accepted, as its last one-byte
    // read finds nothing.
    const std::size_t room = std::min(sizeof piece, kMaxManifestBytes + 1 - body.size());
    const std::size_t n = TERVOX_TRY(reply->read(std::span<char>(piece, room)));
    if (n == 0) break;
    body.append(piece, n);
    if (body.size() > kMaxManifestBytes) return std::unexpected(std::string(kManifestTooLargeText));
  }
  auto manifest = json::read_record<Manifest>(body);
  if (!manifest) return std::unexpected(std::string(kUnreadableManifestText));
  TERVOX_TRY(validate_manifest(*manifest, config));
  // An empty optional means the check worked and nothing newer is offered, which callers must tell
  // apart from an error. A correctly signed but older manifest also ends here.
  if (!TERVOX_TRY(is_newer_version(manifest->version, config.app_version))) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(*manifest));
}

}  // namespace tervox::updater
