/*
 * Feeds literal reply bodies to `json::read_record<T>` and checks the record or the failure that
 * comes back. Most cases sit in tables run by two helpers: `expect_reads` compares the whole
 * record through its defaulted `==`, and `expect_fails` compares the exact description and
 * requires a position. Shared constants and small builders supply the nested device, root and
 * version texts together with the values they must read as. The last test leaves the tables to pin
 * the rendered line and column and the path of a nested failure.
 */
#include "tervox/transport/service_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervox::transport {
namespace {

template <class T>
struct Reads {
  std::string json;
  T want;
};

// `T` has to be named at every call, because a braced table gives the compiler nothing to deduce
// it from.
template <class T>
void expect_reads(const std::vector<Reads<T>>& cases) {
  for (const auto& c : cases) {
    auto got = json::read_record<T>(c.json);
    // The record may be dereferenced only after a successful read. A fatal assertion returns from
    // this helper alone, so the remaining cases of the table are skipped while the calling test
    // goes on to its next statement.
    ASSERT_TRUE(got) << c.json << "\n" << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

struct Fails {
  std::string json;
  std::string message;  // the description, without the position
};

// Descriptions are matched in full, and some contain the name given in `describe_record`, so
// renaming a record there, or rewording a message in the reader, breaks these tables.
template <class T>
void expect_fails(const std::vector<Fails>& cases) {
  for (const auto& c : cases) {
    auto got = json::read_record<T>(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message, c.message) << c.json;
    // Only the presence of a position is required here, even for an empty body; an exact line and
    // column are checked in the last test.
    EXPECT_TRUE(got.error().position) << c.json;
  }
}

// This object, the array below and `kDevice` spell out one and the same entry, so a change to one
// needs the same change in the other two. The array follows the field order of `describe_record`.
const std::string kDeviceObject =
    R"({"device_id":"d1","device_public_id":"pub","name":"Ноутбук","platform":"linux",)"
    R"("local_path":"/home/a/Docs","enabled":true,"keep_local":false,"last_sync_at":"2026-01-02T03:04:05.006Z"})";
const std::string kDeviceArray =
    R"(["d1","pub","Ноутбук","linux","/home/a/Docs",true,false,"2026-01-02T03:04:05.006Z"])";
// Filled by position: the two neighbouring flags are `enabled` true and `keep_local` false. They
// differ, so a mix-up of the two in the record description would show in the comparison.
const ServerRootDevice kDevice{"d1",           "pub", "Ноутбук", "linux",
                               "/home/a/Docs", true,  false,     "2026-01-02T03:04:05.006Z"};

// Counterpart of `root_object`: the six fields before `devices` must hold the same values in both,
// or each case built from the pair fails.
ServerRoot root_with(std::vector<ServerRootDevice> devices) {
  return {"r1", "Docs", "mirror", true, "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", std::move(devices)};
}

// `devices` is pasted in as raw JSON without quoting, which lets callers pass an object list, a
// positional list, a broken entry or a plain `null`.
std::string root_object(const std::string& devices) {
  return R"({"id":"r1","name":"Docs","mode":"mirror","is_active":true,"created_at":"2026-01-01T00:00:00Z",)"
         R"("updated_at":"2026-01-02T00:00:00Z","devices":)" +
         devices + "}";
}

// The two forms may be mixed at every level: one device list holds an object and an array that
// read as equal entries, and a positional root sits in the bare list. Two roots with the same id
// both stay, as nothing is merged.
TEST(ServerRootList, ReadsBareArraysOfRootsInBothForms) {
  ServerRootDevice no_sync = kDevice;
  no_sync.last_sync_at.reset();
  expect_reads<ServerRootList>({
      {"[]", {}},
      {"[" + root_object("[]") + "]", {root_with({})}},
      {"[" + root_object("[" + kDeviceObject + "," + kDeviceArray + "]") + "]", {root_with({kDevice, kDevice})}},
      {R"([["r1","Docs","mirror",true,"2026-01-01T00:00:00Z","2026-01-02T00:00:00Z",[)" + kDeviceArray + "]]]",
       {root_with({kDevice})}},
      // last_sync_at absent or null is none
      {"[" +
           root_object(R"([{"device_id":"d1","device_public_id":"pub","name":"Ноутбук","platform":"linux",)"
                       R"("local_path":"/home/a/Docs","enabled":true,"keep_local":false}])") +
           "]",
       {root_with({no_sync})}},
      {"[" + root_object(R"([["d1","pub","Ноутбук","linux","/home/a/Docs",true,false,null]])") + "]",
       {root_with({no_sync})}},
      {"[" + root_object("[]") + "," + root_object("[]") + "]", {root_with({}), root_with({})}},
  });
}

// A lone root object is not taken as a list of one. Keys are case-sensitive: `ID` counts as
// unknown and is skipped, which leaves `id` missing. The seven-element device lacks only the
// optional `last_sync_at`, which an object may omit but an array may not. A good first root does
// not save the list.
TEST(ServerRootList, FailsAsAWholeOnAnyBadRoot) {
  expect_fails<ServerRootList>({
      {R"({"roots":[]})", "invalid type: map, expected a sequence"},
      {root_object("[]"), "invalid type: map, expected a sequence"},
      {R"([{"id":"r1","name":"Docs","mode":"mirror","is_active":true,"created_at":"a","updated_at":"b"}])",
       "missing field `devices`"},
      {"[" + root_object("null") + "]", "invalid type: null, expected a sequence"},
      {"[" + root_object("[]") +
           R"(,{"ID":"r2","name":"n","mode":"m","is_active":true,"created_at":"a",)"
           R"("updated_at":"b","devices":[]}])",
       "missing field `id`"},
      {"[" +
           root_object(R"([{"device_id":"d1","device_public_id":"pub","name":"n","platform":"linux",)"
                       R"("local_path":"/p","enabled":true}])") +
           "]",
       "missing field `keep_local`"},
      {"[" + root_object(R"([["d1","pub","n","linux","/p",true,false]])") + "]",
       "invalid length 7, expected struct ServerRootDevice with 8 elements"},
      {"[" + root_object("[]") + R"(,["r2","n","m","yes","a","b",[]]])",
       R"(invalid type: string, expected a boolean)"},
  });
}

TEST(ManifestResponse, ReadsItemsWithOptionalMembers) {
  const ManifestItem bare{"a/b.txt", 12, std::nullopt, std::nullopt, std::nullopt};
  // 18446744073709551615 is 2^64 - 1, the largest value the field can hold; one more is refused in
  // the next test.
  const ManifestItem full{"c.bin", 18446744073709551615u, "ab12", "f1", 4};
  // In `{{bare}}` the outer braces make the response and the inner ones its item vector. The cases
  // also cover keys in reverse order, unknown keys with deeply nested values, and white space on
  // both sides of the body.
  expect_reads<ManifestResponse>({
      {R"({"items":[]})", {}},
      {R"({"items":[{"path":"a/b.txt","original_size":12}]})", {{bare}}},
      {R"({"items":[{"path":"a/b.txt","original_size":12,"revision":null,"file_id":null}]})", {{bare}}},
      {R"({"items":[["a/b.txt",12,null,null,null]]})", {{bare}}},
      {R"({"items":[{"revision":4,"file_id":"f1","content_hash":"ab12","original_size":18446744073709551615,)"
       R"("path":"c.bin"},["a/b.txt",12,null,null,null]]})",
       {{full, bare}}},
      {R"([[["c.bin",18446744073709551615,"ab12","f1",4]]])", {{full}}},
      {R"({"prefix":"x","items":[{"path":"a/b.txt","original_size":12,"meta":{"a":[[{"b":[null,{}]}]]}}],"n":1})",
       {{bare}}},
      {"{\"items\":[]}\n", {}},
      {" \r\n\t{\"items\":[]} \t\r\n", {}},
  });
}

TEST(ManifestResponse, FailsOnBadItems) {
  // Integers must be written as such: 1.0, 1e3, -0 and 2^64 are all reported as floating point,
  // while -1 is an integer with an invalid value. Values under unknown keys are skipped but still
  // parsed, so a broken `meta` fails the reply.
  expect_fails<ManifestResponse>({
      {R"({})", "missing field `items`"},
      {R"({"items":[["a/b.txt",12]]})", "invalid length 2, expected struct ManifestItem with 5 elements"},
      {R"({"items":[{"path":"a","original_size":12,"revision":-1}]})", "invalid value: integer, expected u64"},
      {R"({"items":[{"path":"a","original_size":12,"revision":1.0}]})",
       "invalid type: floating point, expected u64"},
      {R"({"items":[{"path":"a","original_size":12,"revision":"3"}]})", R"(invalid type: string, expected u64)"},
      {R"({"items":[{"path":"a","original_size":18446744073709551616}]})",
       "invalid type: floating point, expected u64"},
      {R"({"items":[{"path":"a","original_size":1e3}]})", "invalid type: floating point, expected u64"},
      {R"({"items":[{"path":"a","original_size":-0}]})", "invalid type: floating point, expected u64"},
      {R"({"items":[{"path":"a","original_size":12,"meta":[1,2}]})", "expected `,` or `]`"},
      {R"({"items":[{"path":"a","original_size":12,"meta":[[[]]})", "expected `,` or `]`"},
      {R"({"items":[{"path":"a","original_size":12,"path":"b"}]})", "duplicate field `path`"},
      {R"({"items":[],"items":[]})", "duplicate field `items`"},
      {R"({"items":[]} x)", "trailing characters"},
      {R"({"items":[]}{})", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"([])", "invalid length 0, expected struct ManifestResponse with 1 element"},
      {R"("items")", R"(invalid type: string, expected struct ManifestResponse)"},
  });
}

TEST(DeviceResponse, TakesTheIdUnderEitherKeyButNotBoth) {
  expect_reads<DeviceResponse>({
      {R"({"id":"dev-1"})", {"dev-1"}},
      {R"({"device_id":"dev-2","name":"x"})", {"dev-2"}},
      {R"(["dev-3"])", {"dev-3"}},
  });
  // The message names the main key `id` whichever of the two keys came first.
  expect_fails<DeviceResponse>({
      {R"({"id":"a","device_id":"b"})", "duplicate field `id`"},
      {R"({"device_id":"b","id":"a"})", "duplicate field `id`"},
      {R"({"id":5})", "invalid type: integer, expected a string"},
      {R"({"Id":"a"})", "missing field `id`"},
  });
}

TEST(RootResponse, AcceptsOnlyTheKeyId) {
  expect_reads<RootResponse>({{R"({"id":"r-9"})", {"r-9"}}, {R"(["r-9"])", {"r-9"}}});
  // An array that is too long fails as trailing characters, whereas one that is too short fails
  // with its length.
  expect_fails<RootResponse>({
      {R"({"root_id":"r-9"})", "missing field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"(["r-9","extra"])", "trailing characters"},
  });
}

TEST(BatchUploadResponse, ReadsResultsAndFailsAsAWhole) {
  // The second result has no content hash: the object form leaves the key out, the array form
  // writes null in its place, and both must give `nullopt`.
  const BatchUploadResponse want{
      true, {{"a.txt", "f1", 2, "h1", "stored"}, {"b.txt", "f2", 0, std::nullopt, "unchanged"}}, 2, 1024};
  expect_reads<BatchUploadResponse>({
      {R"({"ok":true,"files":[{"relative_path":"a.txt","file_id":"f1","revision":2,"content_hash":"h1",)"
       R"("status":"stored"},{"relative_path":"b.txt","file_id":"f2","revision":0,"status":"unchanged"}],)"
       R"("count":2,"stored_bytes":1024})",
       want},
      {R"([true,[["a.txt","f1",2,"h1","stored"],["b.txt","f2",0,null,"unchanged"]],2,1024])", want},
  });
  // A fault inside one file result fails the whole reply. No conversion to a flag takes place:
  // both the text "true" and the number 1 are refused.
  expect_fails<BatchUploadResponse>({
      {R"({"ok":true,"files":[{"relative_path":"a","file_id":"f","revision":1}],"count":1,"stored_bytes":1})",
       "missing field `status`"},
      {R"({"ok":"true","files":[],"count":0,"stored_bytes":0})", R"(invalid type: string, expected a boolean)"},
      {R"({"ok":1,"files":[],"count":0,"stored_bytes":0})", "invalid type: integer, expected a boolean"},
      {R"({"ok":true,"files":[],"count":-2,"stored_bytes":0})", "invalid value: integer, expected u64"},
      {R"({"ok":true,"files":[],"count":0})", "missing field `stored_bytes`"},
  });
}

TEST(StartUploadResponse, KeepsChunkIndexesAsSent) {
  // Index 3 comes before 1, and 1 is repeated, so sorting or removing repeats in the reader would
  // break this. The received bytes equal two chunks: 2 × 8388608 = 16777216.
  const StartUploadResponse want{"u-1", 8388608, 4, {3, 1, 1}, 16777216, false};
  // The last case reads an empty id and zero sizes without complaint, so a successful read does
  // not promise a usable chunk size.
  expect_reads<StartUploadResponse>({
      {R"({"upload_id":"u-1","chunk_size":8388608,"total_chunks":4,"completed_chunks":[3,1,1],)"
       R"("received_bytes":16777216,"resumed":false})",
       want},
      {R"(["u-1",8388608,4,[3,1,1],16777216,false])", want},
      {R"({"upload_id":"","chunk_size":0,"total_chunks":0,"completed_chunks":[],"received_bytes":0,"resumed":true})",
       {"", 0, 0, {}, 0, true}},
  });
  // A null chunk list is an error and not an empty list, and a single mistyped index fails the
  // whole reply.
  expect_fails<StartUploadResponse>({
      {R"(["u-1",8388608,4,[3,"1"],0,false])", R"(invalid type: string, expected u64)"},
      {R"(["u-1",8388608,4,[3,1.5],0,false])", "invalid type: floating point, expected u64"},
      {R"(["u-1",8388608,4,null,0,false])", "invalid type: null, expected a sequence"},
      {R"(["u-1",8388608,4,[],0,0])", "invalid type: integer, expected a boolean"},
      {R"(["u-1",8388608,4,[],0])", "invalid length 5, expected struct StartUploadResponse with 6 elements"},
  });
}

TEST(UploadReceipt, ReadsBothFormsAndFailsOnMistypedFlag) {
  // `ok` false is still a successful read; the flag is handed on as data, and acting on it is left
  // to the caller.
  expect_reads<UploadReceipt>({
      {R"({"ok":true,"file_id":"f","revision":7,"content_hash":"h"})", {true, "f", 7, "h"}},
      {R"({"file_id":"f","ok":false,"revision":7})", {false, "f", 7, std::nullopt}},
      {R"([true,"f",7,null])", {true, "f", 7, std::nullopt}},
  });
  expect_fails<UploadReceipt>({
      {R"({"ok":"true","file_id":"f","revision":7})", R"(invalid type: string, expected a boolean)"},
      {R"([true,"f",7])", "invalid length 3, expected struct UploadReceipt with 4 elements"},
      {R"({"ok":true,"file_id":"f"})", "missing field `revision`"},
  });
}

TEST(SnapshotResponse, ReadsTheOneMember) {
  expect_reads<SnapshotResponse>({{R"({"snapshot_id":"s-1","created":true})", {"s-1"}}, {R"(["s-1"])", {"s-1"}}});
  // `id` is no alias here, unlike in `DeviceResponse`. The length message says `Response`, the
  // name passed to `json::record`, and not the C++ type name.
  expect_fails<SnapshotResponse>({
      {R"({"id":"s-1"})", "missing field `snapshot_id`"},
      {R"({"snapshot_id":"a","snapshot_id":"b"})", "duplicate field `snapshot_id`"},
      {R"([])", "invalid length 0, expected struct Response with 1 element"},
      {R"(["a","b"])", "trailing characters"},
  });
}

// Must match `kVersion` field by field. The sizes 10 and 42 differ on purpose of the check: they
// share a type and stand side by side, so swapped fields would otherwise go unseen.
const std::string kVersionObject =
    R"({"id":"v1","root_id":"r1","revision":3,"path":"a/b.txt","original_size":10,"stored_size":42,)"
    R"("created_at":"2026-03-04T05:06:07.890Z"})";
const DriveFileVersion kVersion{"v1", "r1", 3, "a/b.txt", 10, 42, "2026-03-04T05:06:07.890Z"};

// Revision 3 stands before revision 2 and must stay there, so a reader that sorted upwards would
// fail. The same case mixes an object in reverse key order with an array.
TEST(FileVersionsResponse, ReadsVersionsInTheServiceOrder) {
  DriveFileVersion second = kVersion;
  second.id = "v0";
  second.revision = 2;
  expect_reads<FileVersionsResponse>({
      {R"({"items":[]})", {}},
      {R"({"items":[)" + kVersionObject + "]}", {{kVersion}}},
      {R"({"items":[{"content_hash":"ff","created_at":"2026-03-04T05:06:07.890Z","stored_size":42,)"
       R"("original_size":10,"path":"a/b.txt","revision":3,"root_id":"r1","id":"v1"},)"
       R"(["v0","r1",2,"a/b.txt",10,42,"2026-03-04T05:06:07.890Z"]]})",
       {{kVersion, second}}},
      {R"([[)" + kVersionObject + "]]", {{kVersion}}},
  });
}

TEST(FileVersionsResponse, OneBadVersionFailsTheReply) {
  // Faults are reported as they are met: the items holding only a repeated or mistyped `id` fail
  // on that key, although the other six required fields are absent too.
  expect_fails<FileVersionsResponse>({
      {R"({"versions":[]})", "missing field `items`"},
      {R"({"items":[{"id":"v1","root_id":"r1","revision":-1,"path":"p","original_size":1,"stored_size":1,)"
       R"("created_at":"t"}]})",
       "invalid value: integer, expected u64"},
      {R"({"items":[{"id":"v1","root_id":"r1","revision":1.5,"path":"p","original_size":1,"stored_size":1,)"
       R"("created_at":"t"}]})",
       "invalid type: floating point, expected u64"},
      {R"({"items":[{"id":"v1","root_id":"r1","revision":1,"path":"p","original_size":1,"stored_size":1}]})",
       "missing field `created_at`"},
      {R"({"items":[)" + kVersionObject + R"(,["v0","r1",2,"p",1,1]]})",
       "invalid length 6, expected struct DriveFileVersion with 7 elements"},
      {R"({"items":[["v0","r1",2,"p",1,1,"t","extra"]]})", "trailing characters"},
      {R"({"items":[{"id":"v1","id":"v2"}]})", "duplicate field `id`"},
      {R"({"items":[{"id":7}]})", "invalid type: integer, expected a string"},
  });
}

TEST(ServiceRecords, FailureTextsEndWithLineAndColumn) {
  auto got = json::read_record<ManifestResponse>("{\n  \"items\": [\n    {\"path\": \"a\"}\n  ]\n}");
  ASSERT_FALSE(got);
  // Lines and columns count from 1. The third line has four spaces and then `{"path": "a"}`, whose
  // closing brace is column 17; only there is it certain that the field is absent.
  EXPECT_EQ(got.error().text(), "missing field `original_size` at line 3 column 17");
  // The path counts array items from 0 and ends in the missing field, although that key never
  // occurs in the body.
  EXPECT_EQ(got.error().path, "items[0].original_size");
}

}  // namespace
}  // namespace tervox::transport
