// Fuzz target of the key-bundle envelope reader. The first byte picks a form:
//   even: the rest is an envelope text as the service or the credential
//         store hands it over, read for the owner "owner-1" with both
//         purposes and opened under a fixed KEK and a fixed recovery key;
//   odd:  the next bytes name an owner, then an edit (a byte position and a
//         new byte); the target seals its own Master Key for that owner
//         under the fixed recovery key and reads the edited text.
// Promises checked: a sealed envelope of a valid owner opens to the very key
// it sealed (what we write, we read back), and only for its own owner and
// purpose; an edited envelope either fails or opens to that same key, never
// to another.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tervox/foundation/base64.h"
#include "tervox/foundation/unicode.h"
#include "tervox/keys/key_bundles.h"
#include "tervox/testing/fuzz_support.h"

namespace {

using tervox::fuzz::broken;
namespace keys = tervox::keys;
namespace secrets = tervox::secrets;

constexpr std::string_view kOwner = "owner-1";

const keys::Kek& recovery_kek() {
  static const keys::Kek kek = [] {
    std::array<unsigned char, keys::kKekSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0x30 + i);
    return keys::Kek(std::span<const unsigned char, keys::kKekSize>(bytes));
  }();
  return kek;
}

const std::string& recovery_key_text() {
  static const std::string text = tervox::base64_encode(recovery_kek().span(), tervox::Base64Form::UrlSafe);
  return text;
}

const secrets::MasterKey& master_key() {
  static const secrets::MasterKey key = [] {
    std::array<unsigned char, secrets::kMasterKeySize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0xa0 ^ i);
    return secrets::MasterKey(std::span<const unsigned char, secrets::kMasterKeySize>(bytes));
  }();
  return key;
}

// The owner rule of the associated data, and text the JSON form can carry.
bool valid_owner(std::string_view owner) {
  return tervox::is_valid_utf8(owner) && !owner.empty() && owner.size() <= keys::kMaxOwnerSize &&
         owner.find_first_of("\r\n") == std::string_view::npos;
}

// Reads `text` for `owner` in every way the application does; answers
// whether it opened (to the fixed key, else the promise is broken).
bool read_envelope(std::string_view text, std::string_view owner) {
  bool opened = false;
  for (std::string_view purpose : {keys::kPasswordPurpose, keys::kRecoveryPurpose}) {
    auto envelope = keys::parse_envelope(text, owner, purpose);
    if (!envelope) continue;
    if (envelope->owner != owner || envelope->purpose != purpose) broken("an envelope read for another owner", text);
    if (auto key = keys::open_envelope(*envelope, recovery_kek())) {
      if (!(*key == master_key())) broken("an envelope opened to another key", text);
      opened = true;
    }
  }
  auto by_code = keys::open_with_recovery_key(text, owner, recovery_key_text());
  if (by_code) {
    if (!(*by_code == master_key())) broken("a recovery envelope opened to another key", text);
    opened = true;
  } else if (by_code.error().text() != "Invalid key bundle or credentials") {
    broken("a refusal with another text", by_code.error().text());
  }
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tervox::fuzz::Input input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    read_envelope(input.rest(), kOwner);
    return 0;
  }
  const std::string owner(input.text(160));
  auto sealed = keys::seal_envelope(owner, keys::kRecoveryPurpose, {}, recovery_kek(), master_key());
  if (!sealed) {
    if (valid_owner(owner)) broken("sealing for a valid owner failed", owner);
    return 0;
  }
  if (!valid_owner(owner)) broken("sealed for an owner the envelope rules refuse", owner);
  if (!read_envelope(*sealed, owner)) broken("a sealed envelope does not open", *sealed);
  if (owner != kOwner && keys::parse_envelope(*sealed, kOwner, keys::kRecoveryPurpose))
    broken("an envelope read for another owner", *sealed);
  const std::size_t at = input.u16() % sealed->size();
  std::string edited = *sealed;
  edited[at] = static_cast<char>(input.byte());
  read_envelope(edited, owner);
  return 0;
}
