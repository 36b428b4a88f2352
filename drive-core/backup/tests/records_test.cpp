/*
 * Checks the JSON text of the backup records in both directions, without touching a service or a
 * disk. Plans are written and read back, while pages, manifests and requests are only read, from
 * literals that pin down missing, duplicate, mistyped and defaulted fields. Error wording is
 * compared exactly, so rephrasing a reader's message fails here. The byte total and the status
 * JSON are checked on fixed values.
 */
#include "tervox/backup/records.h"

#include <gtest/gtest.h>

#include "tervox/backup/commands.h"

namespace tervox::backup {
namespace {

const StorageBackupItem kItem{"Docs/a.txt", 10, "ab", 42, 3};

TEST(BackupRecordsTest, PlanRoundTripsInItsCompactFormWithDataItemsAsPairs) {
  BackupPlan plan{"acc", true, true, false, {"Docs"}, {{"encrypted", kItem}, {"plain", {"Docs/b", 1, std::nullopt, 0, 0}}},
                  {{"p1", "2024/img.jpg", 7}}};
  auto text = write_plan(plan);
  ASSERT_TRUE(text);
  // The text is compared byte for byte, so field order, the pair form of data items and an absent
  // hash written as null are all part of the format.
  EXPECT_EQ(*text,
            R"({"owner_id":"acc","include_photos":true,"include_data":true,"encrypted_containers":false,)"
            R"("roots":["Docs"],"data_items":[["encrypted",{"path":"Docs/a.txt","original_size":10,)"
            R"("content_hash":"ab","stored_size":42,"revision":3}],["plain",{"path":"Docs/b","original_size":1,)"
            R"("content_hash":null,"stored_size":0,"revision":0}]],"photo_items":[{"file_id":"p1",)"
            R"("path":"2024/img.jpg","original_size":7}]})");
  auto back = read_plan(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, plan);
}

TEST(BackupRecordsTest, ReadersRefuseWhatTheRecordsDoNotAllow) {
  const std::string full =
      R"({"owner_id":"a","include_photos":true,"include_data":false,"encrypted_containers":false,"roots":[],)"
      R"("data_items":[],"photo_items":[],"unknown":1})";
  // Shows that an unknown key is tolerated, and that each failure in the loop below comes from the
  // erased key alone.
  ASSERT_TRUE(read_plan(full));
  for (const char* key : {"owner_id", "include_photos", "include_data", "encrypted_containers", "roots",
                          "data_items", "photo_items"}) {
    SCOPED_TRACE(key);
    nlohmann::json object = nlohmann::json::parse(full);
    object.erase(key);
    // A default nlohmann object dumps its keys sorted, so these reads also depend on the reader
    // accepting fields in another order than the writer's.
    auto read = read_plan(object.dump());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, std::string("missing field `") + key + "`");
  }
  struct Case {
    std::string text;
    std::string error;
  };
  const Case pages[] = {
      {R"({"items":[],"next_offset":-1,"done":false})", "invalid value: integer, expected u64"},
      {R"({"items":[],"next_offset":1.5,"done":false})", "invalid type: floating point, expected u64"},
      {R"({"items":[],"done":false})", "missing field `next_offset`"},
      {R"({"items":[],"next_offset":0,"done":false,"done":true})", "duplicate field `done`"},
  };
  for (const Case& c : pages) {
    SCOPED_TRACE(c.text);
    auto read = json::read_record<PhotoBackupPage>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
  // A record may also be an array of its values in field order: 250 is next_offset, true is done,
  // and the inner array is one item with path "p" and size 3.
  auto positional = json::read_record<PhotoBackupPage>(R"([[["f","p",3]],250,true])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->items[0].path, "p");
  auto defaults = json::read_record<StorageBackupManifest>(R"({"items":[{"original_size":5,"path":"x"}]})");
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(defaults->items[0], (StorageBackupItem{"x", 5, std::nullopt, 0, 0}));
}

TEST(BackupRecordsTest, TotalBytesCountStoredSizeOnlyForContainersOfTheEncryptedArea) {
  const std::vector<DataItem> items{{"encrypted", {"a", 10, std::nullopt, 15, 1}}, {"plain", {"b", 20, std::nullopt, 25, 1}}};
  // Without encrypted containers both original sizes count: 10 + 20 = 30. With them the encrypted
  // item counts its stored 15 and the plain one keeps its original 20, giving 35.
  EXPECT_EQ(backup_plan_total_bytes(items, false), 30u);
  EXPECT_EQ(backup_plan_total_bytes(items, true), 35u);
  EXPECT_EQ(backup_plan_total_bytes({}, true), 0u);
}

TEST(BackupRecordsTest, StatusJsonHasItsNineKeysInOrder) {
  // Comparing the dump makes key order matter, so a JSON object that sorts its keys would fail.
  EXPECT_EQ(status_json(app_state::initial_backup_status()).dump(),
            R"({"running":false,"status":"idle","message":"Выберите диск для полной копии","target_path":null,)"
            R"("current_task":null,"completed_files":0,"total_files":0,"completed_bytes":0,"total_bytes":0})");
}

TEST(BackupRecordsTest, RequestReadsItsAliasesAndDefaultsTheContainerChoice) {
  auto camel = json::read_record<FullBackupRequest>(R"({"targetPath":"/x","includePhotos":true,"includeData":false})");
  ASSERT_TRUE(camel) << camel.error().text();
  EXPECT_EQ(camel->target_path, "/x");
  EXPECT_TRUE(camel->include_photos);
  EXPECT_FALSE(camel->encrypted_containers);
  // Unlike the container choice, which becomes false when omitted, include_data has no default and
  // its absence is an error.
  auto missing = json::read_record<FullBackupRequest>(R"({"target_path":"/x","include_photos":true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `include_data`");
}

}  // namespace
}  // namespace tervox::backup
