/*
 * Puts one gate of argument checks in front of each storage backend. The public read, write and
 * remove check the service name, then the entry name, and write also checks the value's size; only
 * then do they call the backend's do_read, do_write or do_remove. A backend therefore sees only
 * names that are non-empty, NUL-free UTF-8. Refusals and backend failures travel as the same
 * CredentialError, which text() turns into a message.
 */
#include "tervox/platform/credential_store.h"

#include <glib.h>

#include <utility>

namespace tervox::platform {

CredentialError CredentialError::platform_failure(std::string detail) {
  CredentialError e;
  e.kind = CredentialErrorKind::PlatformFailure;
  e.detail = std::move(detail);
  return e;
}

CredentialError CredentialError::no_storage_access(std::string detail) {
  CredentialError e;
  e.kind = CredentialErrorKind::NoStorageAccess;
  e.detail = std::move(detail);
  return e;
}

CredentialError CredentialError::too_long(std::string attribute, std::size_t limit) {
  CredentialError e;
  e.kind = CredentialErrorKind::TooLong;
  e.attribute = std::move(attribute);
  e.limit = limit;
  return e;
}

// The reason is kept in detail, apart from the attribute's name, and text() joins the two.
CredentialError CredentialError::invalid_attribute(std::string attribute, std::string reason) {
  CredentialError e;
  e.kind = CredentialErrorKind::InvalidAttribute;
  e.detail = std::move(reason);
  e.attribute = std::move(attribute);
  return e;
}

std::string CredentialError::text() const {
  switch (kind) {
    case CredentialErrorKind::PlatformFailure:
      return "Platform secure storage failure: " + detail;
    case CredentialErrorKind::NoStorageAccess:
      return "Couldn't access platform secure storage: " + detail;
    case CredentialErrorKind::TooLong:
      return "Attribute '" + attribute + "' is longer than platform limit of " + std::to_string(limit) + " chars";
    case CredentialErrorKind::InvalidAttribute:
      return "Attribute " + attribute + " is invalid: " + detail;
  }
  // Reached only when kind holds a value outside the cases above.
  return "Platform secure storage failure: " + detail;
}

namespace {

// The Secret Service carries attribute values as D-Bus strings: UTF-8
// without NUL. A NUL would also cut the C string handed to libsecret, so
// "a\0b" and "a" would name one entry.
std::expected<void, CredentialError> check_name(std::string_view attribute, std::string_view value) {
  if (value.empty()) return std::unexpected(CredentialError::invalid_attribute(std::string(attribute), "empty"));
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(CredentialError::invalid_attribute(std::string(attribute), "contains NUL"));
  }
  // The length is passed because a string_view need not end in NUL. GLib also rejects NUL bytes
  // here, so the test above must come first to give them their own message.
  if (!g_utf8_validate_len(value.data(), value.size(), nullptr)) {
    return std::unexpected(CredentialError::invalid_attribute(std::string(attribute), "not valid UTF-8"));
  }
  return {};
}

}  // namespace

std::expected<void, CredentialError> CredentialStore::check_names(std::string_view entry) const {
  // Checked on every call, before the entry; when both names are bad, the error names the service.
  if (auto ok = check_name("service", service_); !ok) return ok;
  return check_name("entry", entry);
}

std::expected<std::optional<std::vector<unsigned char>>, CredentialError> CredentialStore::read(
    std::string_view entry) {
  if (auto ok = check_names(entry); !ok) return std::unexpected(std::move(ok).error());
  return do_read(std::string(entry));
}

std::expected<void, CredentialError> CredentialStore::write(std::string_view entry,
                                                            std::span<const unsigned char> value) {
  if (auto ok = check_names(entry); !ok) return ok;
  // A value of exactly the limit passes. The refusal comes before do_write, so the stored value
  // stays as it was.
  if (value.size() > kMaxCredentialValueSize) {
    return std::unexpected(CredentialError::too_long("secret", kMaxCredentialValueSize));
  }
  return do_write(std::string(entry), value);
}

std::expected<void, CredentialError> CredentialStore::remove(std::string_view entry) {
  if (auto ok = check_names(entry); !ok) return ok;
  return do_remove(std::string(entry));
}

}  // namespace tervox::platform
