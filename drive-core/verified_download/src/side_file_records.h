#pragma once
// The texts of a download's two JSON side files (formats in
// verified_download.h): the checkpoint that binds a part file to its
// download and the receipt of a completed one. Pure functions: no file is
// touched here.
//
// Reading is lenient: a text that is no JSON object reads as none; a key
// counts only with its JSON type (`size` a non-negative integer within 64
// bits), any other key is ignored. Writing gives compact JSON with the keys
// in byte order; every text written must be valid UTF-8 (identities and
// digests are hexadecimal, the entity tag printable ASCII).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervox::verified_download::internal {

struct Checkpoint {
  std::optional<std::string> identity;
  std::optional<std::string> etag;
  std::optional<std::string> hash;
  std::optional<std::uint64_t> size;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct Receipt {
  std::optional<std::string> identity;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

std::optional<Checkpoint> parse_checkpoint(std::string_view text);
std::optional<Receipt> parse_receipt(std::string_view text);

// {"etag":..,"hash":..,"identity":..,"size":..}, null for what is not known.
std::string checkpoint_text(const std::string& identity, const std::optional<std::string>& etag,
                            const std::optional<std::string>& hash, std::optional<std::uint64_t> size);
// {"identity":..}: the checkpoint written with a new part.
std::string first_checkpoint_text(const std::string& identity);
std::string receipt_text(const std::string& identity, const std::string& sha256, std::uint64_t size);

}  // namespace tervox::verified_download::internal
