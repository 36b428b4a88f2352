#pragma once
// The operating system's credential store: named byte values kept for one
// service name. On this platform the store is the Secret Service (reached
// through libsecret); tests use the in-memory store of
// memory_credential_store.h, chosen explicitly by the test. There is no
// fallback: when the Secret Service cannot be reached, every operation fails.
//
// Values are bytes, stored and read back exactly (no text conversion, no
// terminator), at most kMaxCredentialValueSize of them. Entry names and the
// service name are UTF-8 texts without NUL.
//
// Thread safety: every operation may be called from any thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervox::platform {

// The largest value the store accepts, in bytes (2560 is accepted, 2561 is not).
inline constexpr std::size_t kMaxCredentialValueSize = 2560;

enum class CredentialErrorKind {
  // Any failure of the store not listed below.
  PlatformFailure,
  // The store cannot be reached at all (no session bus, no Secret Service,
  // or a collection that stays locked).
  NoStorageAccess,
  // A value longer than the store's limit; nothing was written.
  TooLong,
  // An entry or service name that the store cannot represent.
  InvalidAttribute,
};

// The error of a store operation. Its text never contains a value.
struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::PlatformFailure;
  // PlatformFailure, NoStorageAccess: the platform's description.
  // InvalidAttribute: why the attribute was refused.
  std::string detail;
  // TooLong, InvalidAttribute: the attribute's name.
  std::string attribute;
  // TooLong: the limit.
  std::size_t limit = 0;

  static CredentialError platform_failure(std::string detail);
  static CredentialError no_storage_access(std::string detail);
  static CredentialError too_long(std::string attribute, std::size_t limit);
  static CredentialError invalid_attribute(std::string attribute, std::string reason);

  // "Platform secure storage failure: {detail}",
  // "Couldn't access platform secure storage: {detail}",
  // "Attribute '{attribute}' is longer than platform limit of {limit} chars",
  // "Attribute {attribute} is invalid: {detail}".
  std::string text() const;

  bool operator==(const CredentialError&) const = default;
};

// Read, write and delete entries of one service name. The checks shared by
// every backend (value length, names) run here, before the backend is asked,
// so a refused call never changes the store.
class CredentialStore {
 public:
  explicit CredentialStore(std::string service) : service_(std::move(service)) {}
  virtual ~CredentialStore() = default;
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  const std::string& service() const { return service_; }

  // The entry's bytes, or none when it does not exist.
  [[nodiscard]] std::expected<std::optional<std::vector<unsigned char>>, CredentialError> read(std::string_view entry);
  // Creates or replaces the entry.
  [[nodiscard]] std::expected<void, CredentialError> write(std::string_view entry,
                                                           std::span<const unsigned char> value);
  // Removes the entry; succeeds also when it does not exist.
  [[nodiscard]] std::expected<void, CredentialError> remove(std::string_view entry);

 protected:
  // Called with names already checked; `value` is at most the limit.
  virtual std::expected<std::optional<std::vector<unsigned char>>, CredentialError> do_read(
      const std::string& entry) = 0;
  virtual std::expected<void, CredentialError> do_write(const std::string& entry,
                                                        std::span<const unsigned char> value) = 0;
  virtual std::expected<void, CredentialError> do_remove(const std::string& entry) = 0;

 private:
  std::expected<void, CredentialError> check_names(std::string_view entry) const;

  const std::string service_;
};

// The Secret Service store of the logged-in user for `service`: one item
// schema named `service`, with the entry name as its one attribute "entry".
// The connection is made on first use; a failure to connect is reported by
// that operation (NoStorageAccess) and retried by the next one.
std::shared_ptr<CredentialStore> open_system_credential_store(std::string service);

}  // namespace tervox::platform
