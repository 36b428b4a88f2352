/*
 * Converts checkpoints and receipts between JSON text and structs, so a download can resume and a
 * finished file can be recognised. Both parsers go through one object check and then typed key
 * lookups, so a bad key empties just its own field. The writers build an object and dump it.
 */
#include "side_file_records.h"

#include <nlohmann/json.hpp>

namespace tervox::verified_download::internal {
namespace {

std::optional<nlohmann::json> parse_object(std::string_view text) {
  // With exceptions off, a syntax error such as a truncated file yields a discarded value instead
  // of a throw.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> string_key(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a non-negative integer within 64 bits counts (nlohmann keeps those as unsigned).
std::optional<std::uint64_t> size_key(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Tested first because is_number_integer() also holds for unsigned values, and reading one above
  // the int64 maximum as signed would turn it negative. Parsed -1 falls through to none, as do 5.0
  // and 18446744073709551616, which parse as floating point.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  // The null reads back as an empty field, since the key lookups reject its type.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<Checkpoint> parse_checkpoint(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  // A missing identity still gives a checkpoint, but its empty field equals no identity string, so
  // the caller does not resume from it.
  return Checkpoint{string_key(*object, "identity"), string_key(*object, "etag"), string_key(*object, "hash"),
                    size_key(*object, "size")};
}

std::optional<Receipt> parse_receipt(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  return Receipt{string_key(*object, "identity"), string_key(*object, "sha256"), size_key(*object, "size")};
}

// nlohmann::json keeps object keys sorted, which is the byte order the files use.
std::string checkpoint_text(const std::string& identity, const std::optional<std::string>& etag,
                            const std::optional<std::string>& hash, std::optional<std::uint64_t> size) {
  nlohmann::json object = nlohmann::json::object();
  object["etag"] = or_null(etag);
  object["hash"] = or_null(hash);
  object["identity"] = identity;
  object["size"] = or_null(size);
  // dump() throws on invalid UTF-8.
  return object.dump();
}

// The absent keys parse like nulls, so resuming from this text adds no size, hash or etag.
std::string first_checkpoint_text(const std::string& identity) {
  nlohmann::json object = nlohmann::json::object();
  object["identity"] = identity;
  return object.dump();
}

std::string receipt_text(const std::string& identity, const std::string& sha256, std::uint64_t size) {
  nlohmann::json object = nlohmann::json::object();
  object["identity"] = identity;
  object["sha256"] = sha256;
  object["size"] = size;
  return object.dump();
}

}  // namespace tervox::verified_download::internal
