#pragma once
// The update manifest: the small signed JSON document that the service
// publishes beside the program file, its fetch and its checks.
//
// Format, read by the strict record reader: one object
//   {"version": "0.7.8", "exe_sha256": "<64 hex digits, either case>",
//    "exe_bytes": <size in bytes>, "download_url": "<base>/downloads/TERVOX-Drive.exe",
//    "signature": "<128 hex digits>"}
// or the array of these values in this order (the signature may be left
// out); `signature` may be absent and then reads as empty. A repeated key, a
// missing one of the first four or a value of another type makes it invalid;
// other keys are skipped. Written (inside the plan) with the keys in this order.
//
// The signature is Ed25519 (RFC 8032, no context, no pre-hash) by the key of
// `UpdaterConfig::signing_key` over the text
//   "TERVOX-SYNC-UPDATE-V1\n" version "\n" lower-case exe_sha256 "\n"
//   decimal exe_bytes "\n" download_url "\n"
// A manifest is acted on only when `validate_manifest` passes; every step
// that holds one runs it again before trusting it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/http/http.h"
#include "tervox/json/record.h"
#include "tervox/updater/errors.h"
#include "tervox/updater/update_config.h"

namespace tervox::updater {

inline constexpr std::string_view kManifestPath = "/downloads/TERVOX-Sync-latest.json";
inline constexpr std::string_view kProgramPath = "/downloads/TERVOX-Drive.exe";
inline constexpr std::uint64_t kMinProgramBytes = 1'048'576;   // 1 MiB
inline constexpr std::uint64_t kMaxProgramBytes = 67'108'864;  // 64 MiB
// The largest manifest body read; one byte more is refused.
inline constexpr std::size_t kMaxManifestBytes = 65'536;
// Redirects the update client follows in a row.
inline constexpr int kMaxUpdateRedirects = 10;
// The longest version text read; three 64-bit numbers need at most 62.
inline constexpr std::size_t kMaxVersionLength = 64;

inline constexpr std::string_view kBadVersionText = "Неверный номер версии";
// Followed by the HTTP failure's text.
inline constexpr std::string_view kCheckFailedPrefix = "Проверка обновления: ";
inline constexpr std::string_view kBadManifestText = "Некорректный манифест обновления";
inline constexpr std::string_view kBadSignatureText = "Некорректная подпись обновления";
inline constexpr std::string_view kSignatureRefusedText = "Подпись обновления не подтверждена";
inline constexpr std::string_view kUnreadableManifestText = "Неверный манифест обновления";
inline constexpr std::string_view kManifestTooLargeText = "Манифест обновления слишком большой";

struct Manifest {
  std::string version;
  std::string exe_sha256;
  std::uint64_t exe_bytes = 0;
  std::string download_url;
  std::string signature;

  bool operator==(const Manifest&) const = default;
};

constexpr auto describe_record(json::Tag<Manifest>) {
  using M = Manifest;
  return json::record<M>("Manifest", json::field<&M::version>("version"), json::field<&M::exe_sha256>("exe_sha256"),
                         json::field<&M::exe_bytes>("exe_bytes"), json::field<&M::download_url>("download_url"),
                         json::field<&M::signature>("signature").or_default());
}

// (major, minor, patch), compared in that order.
using VersionTriple = std::array<std::uint64_t, 3>;

// Three unsigned 64-bit decimal numbers separated by dots, each with at most
// one leading '+', at most kMaxVersionLength characters in all; anything
// else is kBadVersionText.
[[nodiscard]] std::expected<VersionTriple, UpdateError> parse_version(std::string_view text);

// Whether both texts are versions of the same triple ("0.7.08" is 0.7.8):
// every step compares versions by their numbers, never by their texts.
[[nodiscard]] bool is_same_version(std::string_view a, std::string_view b);

// Whether `version` is strictly newer than `than`; either text's parse error.
[[nodiscard]] std::expected<bool, UpdateError> is_newer_version(std::string_view version, std::string_view than);

// The text the publisher signs (see the format above).
std::string update_signing_message(const Manifest& manifest);

// Hexadecimal digits of either case, after trimming Unicode white space at
// both ends, two digits a byte; anything else is kBadSignatureText.
[[nodiscard]] std::expected<std::vector<unsigned char>, UpdateError> decode_hex(std::string_view text);

// The version, the download location, the hash and size fields and the
// signature, in this order; the first failure.
[[nodiscard]] std::expected<void, UpdateError> validate_manifest(const Manifest& manifest, const UpdaterConfig& config);

// The blocking client of the update channel: connect time-out 10 s, the
// whole request (head and body) bounded by `config.request_limit` (300 s),
// no user agent, redirects followed (at most 10 in a row, never off https).
[[nodiscard]] std::expected<http::HttpClient, UpdateError> update_http_client(const UpdaterConfig& config);

// Fetches and checks the manifest: a valid manifest of a newer version, none
// when the published version is not newer, or the failure (a refused
// request's text behind kCheckFailedPrefix).
[[nodiscard]] std::expected<std::optional<Manifest>, UpdateError> check_for_update(const UpdaterConfig& config);

}  // namespace tervox::updater
