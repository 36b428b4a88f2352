// Fuzz target of the readers of a download's side files. The first byte
// picks a form:
//   even: the rest is the text of a checkpoint file and of a receipt file as
//         found beside a destination (left by an earlier run, or by anything
//         else that wrote there);
//   odd:  the rest gives the fields of a checkpoint and a receipt, which the
//         target writes and reads back.
// Promises checked: whatever a side file holds, reading it answers (a
// lenient read: none, or the keys of the right JSON type); what was read
// writes back to a text that reads to the same fields; what we write, we
// read back equal.

#include <cstddef>
#include <cstdint>
#include <string>

#include "../src/side_file_records.h"
#include "tervox/foundation/unicode.h"
#include "tervox/testing/fuzz_support.h"

namespace {

using tervox::fuzz::broken;
using namespace tervox::verified_download::internal;

void check_checkpoint(const std::string& identity, const std::optional<std::string>& etag,
                      const std::optional<std::string>& hash, std::optional<std::uint64_t> size) {
  const std::string text = checkpoint_text(identity, etag, hash, size);
  const Checkpoint want{identity, etag, hash, size};
  if (parse_checkpoint(text) != want) broken("a checkpoint does not read back equal", text);
  const std::string first = first_checkpoint_text(identity);
  if (parse_checkpoint(first) != Checkpoint{identity, {}, {}, {}}) broken("a first checkpoint reads back", first);
}

void check_receipt(const std::string& identity, const std::string& sha256, std::uint64_t size) {
  const std::string text = receipt_text(identity, sha256, size);
  if (parse_receipt(text) != Receipt{identity, sha256, size}) broken("a receipt does not read back equal", text);
}

std::optional<std::string> maybe(tervox::fuzz::Input& input, bool present) {
  const std::string_view text = input.text();
  if (!present || !tervox::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tervox::fuzz::Input input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const std::string_view text = input.rest();
    if (auto checkpoint = parse_checkpoint(text)) {
      check_checkpoint(checkpoint->identity.value_or(""), checkpoint->etag, checkpoint->hash, checkpoint->size);
    }
    if (auto receipt = parse_receipt(text); receipt && receipt->identity && receipt->sha256 && receipt->size) {
      check_receipt(*receipt->identity, *receipt->sha256, *receipt->size);
    }
    return 0;
  }
  const std::uint8_t flags = input.byte();
  const std::string identity = maybe(input, true).value_or("");
  const auto etag = maybe(input, flags & 1);
  const auto hash = maybe(input, flags & 2);
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number = number << 8 | input.byte();
  check_checkpoint(identity, etag, hash, flags & 4 ? std::optional(number) : std::nullopt);
  check_receipt(identity, hash.value_or(""), number);
  return 0;
}
