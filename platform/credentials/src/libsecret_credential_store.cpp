// The credential store on the Secret Service of the user's session bus
// (gnome-keyring, KeePassXC and others), reached through libsecret.
//
// Item layout: schema name = the service name (the application identifier
// in production), which libsecret stores as the attribute "xdg:schema"; one
// schema attribute "entry" = the entry name; label "Tervox Sync (<entry>)"
// (never read back); secret = the value's raw bytes with the content type
// "application/octet-stream" (the Secret Service carries secrets as byte
// arrays, so NUL and high bytes survive unchanged; no encoding is applied).
// Items are written to the default collection and replace an item with the
// same attributes there.
//
// Only the secret_service_* calls are used: they always talk D-Bus. The
// secret_password_* family may pick libsecret's local file backend (inside
// a sandbox or with SECRET_BACKEND set), which would silently move secrets
// into a file.

#include <libsecret/secret.h>

#include <mutex>
#include <utility>

#include "tervox/platform/credential_store.h"

namespace tervox::platform {

namespace {

// Failures that mean the store is not reachable at all (the counterpart of
// "no logon session"): no bus, no Secret Service on it, or a collection that
// stays locked.
bool is_no_access(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_NO_SERVER ||
           error->code == G_DBUS_ERROR_DISCONNECTED;
  }
  if (error->domain == SECRET_ERROR) return error->code == SECRET_ERROR_IS_LOCKED;
  if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_CLOSED;
  return false;
}

// Takes ownership of `error` and frees it.
CredentialError to_credential_error(GError* error) {
  std::string detail = error->message != nullptr ? error->message : "unknown error";
  const bool no_access = is_no_access(error);
  g_error_free(error);
  return no_access ? CredentialError::no_storage_access(std::move(detail))
                   : CredentialError::platform_failure(std::move(detail));
}

class Attributes {
 public:
  explicit Attributes(const std::string& entry) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

class LibsecretCredentialStore final : public CredentialStore {
 public:
  explicit LibsecretCredentialStore(std::string service)
      : CredentialStore(std::move(service)),
        schema_(secret_schema_new(this->service().c_str(), SECRET_SCHEMA_NONE, "entry", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                  nullptr)) {}

  ~LibsecretCredentialStore() override {
    if (connection_ != nullptr) g_object_unref(connection_);
    secret_schema_unref(schema_);
  }

 protected:
  std::expected<std::optional<std::vector<unsigned char>>, CredentialError> do_read(const std::string& entry) override {
    std::lock_guard lock(mu_);
    if (auto connected = connect(); !connected) return std::unexpected(std::move(connected).error());
    Attributes attributes(entry);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(connection_, schema_, attributes.get(), nullptr, &error);
    if (error != nullptr) return std::unexpected(failed(error));
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<unsigned char> out(reinterpret_cast<const unsigned char*>(bytes),
                                   reinterpret_cast<const unsigned char*>(bytes) + length);
    secret_value_unref(value);  // libsecret wipes its copy when released
    return out;
  }

  std::expected<void, CredentialError> do_write(const std::string& entry,
                                                std::span<const unsigned char> value) override {
    std::lock_guard lock(mu_);
    if (auto connected = connect(); !connected) return connected;
    Attributes attributes(entry);
    const std::string label = "Tervox Sync (" + entry + ")";
    SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                           static_cast<gssize>(value.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(connection_, schema_, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), secret, nullptr, &error);
    secret_value_unref(secret);
    if (error != nullptr) return std::unexpected(failed(error));
    if (!stored) return std::unexpected(CredentialError::platform_failure("the item was not stored"));
    return {};
  }

  std::expected<void, CredentialError> do_remove(const std::string& entry) override {
    std::lock_guard lock(mu_);
    if (auto connected = connect(); !connected) return connected;
    Attributes attributes(entry);
    GError* error = nullptr;
    // FALSE without an error means that no item matched: the entry is absent.
    secret_service_clear_sync(connection_, schema_, attributes.get(), nullptr, &error);
    if (error != nullptr) return std::unexpected(failed(error));
    return {};
  }

 private:
  // Requires mu_.
  std::expected<void, CredentialError> connect() {
    if (connection_ != nullptr) return {};
    GError* error = nullptr;
    connection_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (connection_ == nullptr) {
      if (error == nullptr) return std::unexpected(CredentialError::no_storage_access("no Secret Service"));
      CredentialError e = to_credential_error(error);
      // Reaching the service at all failed: whatever libsecret reports, the
      // store is out of reach.
      return std::unexpected(CredentialError::no_storage_access(std::move(e.detail)));
    }
    return {};
  }

  // Requires mu_. A store that went away is connected afresh by the next call
  // (its session with the old daemon is gone).
  CredentialError failed(GError* error) {
    CredentialError e = to_credential_error(error);
    if (e.kind == CredentialErrorKind::NoStorageAccess && connection_ != nullptr) {
      g_object_unref(connection_);
      connection_ = nullptr;
      secret_service_disconnect();
    }
    return e;
  }

  std::mutex mu_;  // serialises the calls on the connection
  SecretSchema* schema_;
  SecretService* connection_ = nullptr;  // guarded by mu_
};

}  // namespace

std::shared_ptr<CredentialStore> open_system_credential_store(std::string service) {
  return std::make_shared<LibsecretCredentialStore>(std::move(service));
}

}  // namespace tervox::platform
