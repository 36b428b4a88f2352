// Reader of the container header record (see container.cpp for the layout).
//
// The header is read with the strict record reader that reads the service's
// records: object form with keys in any order (unknown keys skipped with
// their values, a key given twice or a key missing refused) or the positional
// array of the seven values; only white space may surround the value (a
// byte-order mark before it, or a NUL and anything after it, are refused).

#include "tervox/json/record.h"
#include "tervox/tervox_file/container.h"

namespace tervox::tervox_file {

constexpr auto describe_record(json::Tag<ReadHeader>) {
  return json::record<ReadHeader>(
      "ReadHeader", json::field<&ReadHeader::version>("version"), json::field<&ReadHeader::cipher>("cipher"),
      json::field<&ReadHeader::chunk_size>("chunk_size"), json::field<&ReadHeader::file_id>("file_id"),
      json::field<&ReadHeader::key_nonce>("key_nonce"), json::field<&ReadHeader::wrapped_file_key>("wrapped_file_key"),
      json::field<&ReadHeader::original_size>("original_size"));
}

std::expected<ReadHeader, ContainerError> parse_read_header(std::string_view json) {
  auto header = json::read_record<ReadHeader>(json);
  if (!header) return std::unexpected(ContainerError::serialize(header.error().text()));
  return std::move(*header);
}

}  // namespace tervox::tervox_file
