/*
 * Checks start-up and the store lock. Most start-up tests change the database, the staging folder
 * or the credentials of an app that has already started, open it again over the same data and look
 * at the result. The store lock is held in an inner block during such changes, so that it is free
 * again when the next start begins.
 */
#include "tervox/app_state/app_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "tervox/foundation/ids.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"

namespace tervox::app_state {
namespace {

using platform::CredentialError;
using platform::CredentialOp;
using testing::TestApp;

struct DeviceRow {
  std::string public_id, platform, name, created_at;
  bool operator==(const DeviceRow&) const = default;
};

// Takes the store lock itself and gives it back on return, so the caller must not be holding it.
// If the row is missing the callback never runs and the four strings stay empty, which then fails
// the caller's comparison.
DeviceRow local_device(AppState& app) {
  auto store = lock_store(app);
  EXPECT_TRUE(store);
  DeviceRow row;
  auto read = (*store)->query_each("SELECT public_id, platform, name, created_at FROM devices WHERE id='local-device'",
                                   [&](const store::Statement& s) -> std::expected<void, store::StoreError> {
                                     row = {*s.column<std::string>(0), *s.column<std::string>(1),
                                            *s.column<std::string>(2), *s.column<std::string>(3)};
                                     return {};
                                   });
  EXPECT_TRUE(read);
  return row;
}

std::string stored_public_id(platform::CredentialStore& credentials) {
  auto value = secrets::secret_get(credentials, secrets::kDevicePublicIdEntry);
  EXPECT_TRUE(value && *value);
  // Two things are tested before the value is used: that the read succeeded and that an entry was
  // there. The empty string lets the test go on to its own comparison after the failed
  // expectation.
  return value && *value ? std::string((*value)->text()) : std::string();
}

TEST(AppStateTest, FirstStartCreatesTheDatabaseTheDeviceIdAndTheLocalDeviceRow) {
  TestApp t;
  AppState& app = *t.app;
  EXPECT_EQ(app.data_dir, t.data_dir());
  EXPECT_TRUE(std::filesystem::exists(t.data_dir() / "drive.sqlite"));
  EXPECT_TRUE(is_random_id(app.device_public_id));
  EXPECT_EQ(stored_public_id(*t.credentials), app.device_public_id);
  EXPECT_EQ(local_device(app), (DeviceRow{app.device_public_id, "linux", "Tervox Sync", "desktop"}));

  // Locked only after local_device has returned, since that helper takes the same lock.
  auto store = lock_store(app);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*app.full_backup->status.lock_ignoring_poison(), initial_backup_status());
  EXPECT_FALSE(app.full_backup->cancel.load());
}

TEST(AppStateTest, LaterStartsKeepTheDeviceIdUntilItsEntryIsGone) {
  TestApp t;
  const std::string first = t.app->device_public_id;
  {
    auto store = lock_store(*t.app);
    ASSERT_TRUE(store);
    // The row's origin marker is written once; a later start must keep it.
    ASSERT_TRUE((*store)->execute("UPDATE devices SET created_at='first', name='old' WHERE id='local-device'"));
  }
  t.open();
  EXPECT_EQ(t.app->device_public_id, first);
  // The start wrote the name again, from 'old' back to the fixed one, but left created_at as it
  // was edited above.
  EXPECT_EQ(local_device(*t.app), (DeviceRow{first, "linux", "Tervox Sync", "first"}));

  // With the entry gone the start makes and stores a new id. The existing row takes it over:
  // created_at is still 'first' afterwards.
  ASSERT_TRUE(secrets::secret_delete(*t.credentials, secrets::kDevicePublicIdEntry));
  t.open();
  EXPECT_NE(t.app->device_public_id, first);
  EXPECT_EQ(stored_public_id(*t.credentials), t.app->device_public_id);
  EXPECT_EQ(local_device(*t.app), (DeviceRow{t.app->device_public_id, "linux", "Tervox Sync", "first"}));
}

TEST(AppStateTest, AStartTurnsOperationsLeftRunningIntoRetryableOnes) {
  TestApp t;
  {
    auto store = lock_store(*t.app);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::upsert_job(**store, {"j", "local-device", "/data/a", "a", "2026-01-01T00:00:00.000Z",
                                            store::EncryptionMode::Plain, store::SyncMode::Mirror}));
    // A row still marked running while no work is going on is what an interrupted run leaves
    // behind.
    ASSERT_TRUE(
        (*store)->execute("INSERT INTO operations(id, job_id, kind, state, idempotency_key, created_at, "
                          "updated_at) VALUES('op', 'j', 'upload', 'running', 'op', 't', 't')"));
  }
  // Nothing but this start touches the row between the insert and the check.
  t.open();
  auto store = lock_store(*t.app);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->query_scalar<std::string>("SELECT state FROM operations WHERE id='op'"), "retryable");
}

TEST(AppStateTest, AStartSweepsTheStagingFilesOfOperationsThatAreOverAndKeepsTheRest) {
  TestApp t;
  // The default initializer of id runs once per element, so every case gets its own operation and
  // its own files.
  struct Op {
    const char* state;  // nullptr: no row (gone with its job)
    bool kept;
    std::string id = new_random_id();
  };
  // A failed operation keeps its files, just like one that is pending or retryable; completed,
  // cancelled and missing ones lose them.
  std::vector<Op> ops = {{"completed", false}, {"cancelled", false}, {nullptr, false},
                         {"pending", true},    {"running", true},    {"retryable", true}, {"failed", true}};
  const auto staging = t.data_dir() / kStagingDirName;
  std::filesystem::create_directories(staging);
  const auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  {
    auto store = lock_store(*t.app);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::upsert_job(**store, {"j", "local-device", "/data/a", "a", "2026-01-01T00:00:00.000Z",
                                            store::EncryptionMode::Encrypted, store::SyncMode::Mirror}));
    for (const auto& op : ops) {
      if (op.state != nullptr) {
        // ?1 fills both the id and the idempotency key, so the keys differ between the rows as the
        // ids do.
        ASSERT_TRUE((*store)->execute("INSERT INTO operations(id, job_id, kind, state, idempotency_key, created_at, "
                                      "updated_at) VALUES(?1, 'j', 'upload', ?2, ?1, 't', 't')",
                                      op.id, op.state));
      }
      // Each operation gets two files named after its id, and the sweep must remove or keep them
      // as a pair.
      touch(staging / (op.id + ".tervox"));
      touch(staging / (op.id + ".source-sha256"));
    }
  }
  // Not a staging file: whatever else is in the folder stays.
  touch(staging / "notes.txt");
  t.open();
  for (const auto& op : ops) {
    SCOPED_TRACE(op.state != nullptr ? op.state : "no row");
    EXPECT_EQ(std::filesystem::exists(staging / (op.id + ".tervox")), op.kept);
    EXPECT_EQ(std::filesystem::exists(staging / (op.id + ".source-sha256")), op.kept);
  }
  EXPECT_TRUE(std::filesystem::exists(staging / "notes.txt"));
}

TEST(AppStateTest, StartUpFailsWithTheTextOfTheFailingStep) {
  struct Case {
    const char* name;
    std::function<void(TestApp&)> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unreadable credential entry",
       [](TestApp& t) { t.credentials->fail_next(CredentialOp::Read, CredentialError::platform_failure("locked")); },
       "Ошибка системного хранилища секретов: Platform secure storage failure: locked"},
      {"new id cannot be stored",
       [](TestApp& t) {
         // The entry has to go first: with an id in place the start would return it and never
         // reach the write that is set to fail.
         ASSERT_TRUE(secrets::secret_delete(*t.credentials, secrets::kDevicePublicIdEntry));
         t.credentials->fail_next(CredentialOp::Write, CredentialError::no_storage_access("no bus"));
       },
       "Ошибка системного хранилища секретов: Couldn't access platform secure storage: no bus"},
      {"stored id is not UTF-8",
       [](TestApp& t) {
         // The byte 0xff occurs nowhere in valid UTF-8, so the stored value reads without error
         // but is refused by the check that follows.
         const unsigned char bad[] = {0xff, 0xfe, 'a'};
         ASSERT_TRUE(secrets::secret_set(*t.credentials, secrets::kDevicePublicIdEntry, std::span(bad)));
       },
       "invalid utf-8 sequence in the device public id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps a bad entry or a pending failure out of the next one.
    TestApp t;
    // The fixture has already started once by now, so the prepared failure meets the open below
    // and not the fixture's own start.
    c.arrange(t);
    t.app.reset();
    // Called directly so that the error itself can be compared.
    auto opened = open_app_state(t.data_dir(), *t.credentials);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), c.text);
  }
}

TEST(AppStateTest, AnUnopenableDatabaseFailsWithTheStoreText) {
  TestApp t;
  t.app.reset();
  // SQLite creates a missing database file but not a missing parent folder, so the open must fail.
  const auto missing = t.dir.path / "no-such-folder";
  auto opened = open_app_state(missing, *t.credentials);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find("unable to open database file"), std::string::npos) << opened.error();
}

TEST(AppStateTest, StoreLockReportsPoisoningAndDoesNotWaitWhenTried) {
  TestApp t;
  {
    auto held = lock_store(*t.app);
    ASSERT_TRUE(held);
    // The try runs on a second thread while this one holds the lock. If it waited instead of
    // returning empty, get() would never return, because the lock is released only at the end of
    // this block.
    auto tried = std::async(std::launch::async, [&] { return try_lock_store(*t.app).has_value(); });
    EXPECT_FALSE(tried.get());
  }
  auto free = try_lock_store(*t.app);
  ASSERT_TRUE(free);
  // The outer optional says whether the lock could be had at once, the inner result whether the
  // store behind it is usable.
  EXPECT_TRUE(*free);
  // Given back here because lock_store below waits for the same lock on this thread.
  free.reset();

  t.app->store->poison_for_test();
  auto poisoned = lock_store(*t.app);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text(), "Локальная база занята");
  auto own_text = try_lock_store(*t.app, "Local index is busy");
  // Poisoned is not the same as busy: the outer value is present and carries an error, with the
  // caller's text in place of the fixed one.
  ASSERT_TRUE(own_text);
  ASSERT_FALSE(*own_text);
  EXPECT_EQ(own_text->error().text(), "Local index is busy");
}

TEST(AppStateTest, RuntimeHandleSharesTheStore) {
  TestApp t;
  auto handle = runtime_handle(*t.app, t.runtime);
  // Pointers are compared: the handle must lead to the app's own store, not to a second
  // connection.
  EXPECT_EQ(handle.store, t.app->store);
  EXPECT_EQ(handle.runtime, t.runtime);
}

}  // namespace
}  // namespace tervox::app_state
