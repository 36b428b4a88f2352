#pragma once
// A desktop profile made by the project's own store code in a data folder of
// the test (XDG_DATA_HOME), with the session and device id the application
// keeps in the credential store of this test's private keyring.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "mode_fixture.h"
#include "tervox/platform/credential_store.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"

namespace tervox::selftest::testing {

inline constexpr char kDevicePublicId[] = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";

struct SavedFolder {
  std::string id;
  fs::path local;
  std::string root_name;
  store::SyncMode mode = store::SyncMode::SyncVersions;
  store::EncryptionMode encryption = store::EncryptionMode::Plain;
  std::optional<std::string> root_id;
};

inline SavedFolder saved(std::string id, fs::path local, std::string root_name,
                         store::SyncMode mode = store::SyncMode::SyncVersions,
                         store::EncryptionMode encryption = store::EncryptionMode::Plain,
                         std::optional<std::string> root_id = std::nullopt) {
  return {std::move(id), std::move(local), std::move(root_name), mode, encryption, std::move(root_id)};
}

class ProfileTest : public ModeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ModeTest::SetUp());
    ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
    fs::create_directories(data_folder());
    credentials = platform::open_system_credential_store(secrets::credential_service_name());
    ASSERT_TRUE(
        secrets::secret_set(*credentials, "session", std::string_view(service->sign_in(account).session_text())));
    ASSERT_TRUE(secrets::secret_set(*credentials, "device-public-id", std::string_view(kDevicePublicId)));
  }

  fs::path data_folder() const { return dir.path / "data" / "com.tervox.drive.pilot"; }
  fs::path database() const { return data_folder() / "drive.sqlite"; }

  // Writes the folders into the profile's database as the desktop application does.
  void save_folders(const std::vector<SavedFolder>& folders) {
    auto conn = store::open_store(database());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(store::upsert_device(*conn, {"local-device", kDevicePublicId, "linux", "Tervox Sync", "2026-01-01"}));
    for (const SavedFolder& f : folders) {
      fs::create_directories(f.local);
      ASSERT_TRUE(store::upsert_job(*conn, {f.id, "local-device", f.local.string(), f.root_name,
                                            "2026-01-01T00:00:00.000Z", f.encryption, f.mode}));
      if (f.root_id) {
        ASSERT_TRUE(store::set_job_remote_root(*conn, f.id, *f.root_id));
      }
    }
  }

  // A root on the service with this device attached at `local`.
  std::string bound_root(const std::string& name, const fs::path& local, const std::string& mode = "sync") {
    const std::string id = service->add_root(account, name, mode);
    service->update_root(id, [&](fake_service::RootInfo& root) {
      root.devices.push_back(
          {"device-1", kDevicePublicId, "Tervox Sync", "linux", local.string(), true, true, std::nullopt});
    });
    return id;
  }

  std::shared_ptr<platform::CredentialStore> credentials;
};

}  // namespace tervox::selftest::testing
