/*
 * Runs blob downloads against a service double and checks three things: the bytes at the
 * destination, the side files next to it, and the requests that the double logged. A test of the
 * fixture adds a blob, may inject faults for its download path or plant side files, then calls
 * fetch and compares. The download identity ties these steps together: it is computed from URL,
 * expected size and expected hash, so a planted checkpoint belongs to a later fetch only if both
 * were given the same values. Tables run their rows in one fixture, so they have to clear what an
 * earlier row left behind.
 */
#include "tervox/verified_download/verified_download.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "tervox/foundation/ids.h"
#include "tervox/foundation/sha256.h"
#include "tervox/retry/retry.h"
#include "tervox/retry/transport_error.h"
#include "tervox/testing/service_fixture.h"

namespace tervox::verified_download {
namespace {

namespace fs = std::filesystem;
using http::HttpRequest;
using fake_service::FaultEvent;
using transport::testing::Fault;
using transport::testing::ServiceTest;
using namespace std::chrono_literals;

// The bound of the waits below: each waits for the event itself, and only a
// hang reaches the bound, however slow and loaded the machine.
constexpr auto kHangDetector = std::chrono::minutes(3);

std::string sha256(std::string_view bytes) { return sha256_hex(bytes); }

// The seed fixes the bytes, so a failure repeats with the same content, and different seeds give
// the tests different contents. The bytes can include NUL and line ends, which is why the file
// helpers open in binary mode.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A file that cannot be opened reads as an empty string, so a match with non-empty bytes also
// proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The parent folder has to exist already, because an ofstream creates
// the file but no folders.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class VerifiedDownloadTest : public ServiceTest {
 protected:
  // The base set-up comes first because the service and the session used here are taken from it.
  void SetUp() override {
    ServiceTest::SetUp();
    root = service->add_root(session.account_id, "Docs", "sync");
    // mkdtemp writes the unique name over the six X characters in place, so it needs a mutable
    // string; dir takes the name only once the folder exists.
    std::string templ = (fs::temp_directory_path() / "tervox-vd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    // The folder "sub" is not created here, so a test that goes straight to fetch also checks that
    // the download makes the missing parent itself.
    dest = dir / "sub" / "photo.jpg";
    files = side_files(dest);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp; dir may then still be empty, and
    // remove_all does nothing. The error_code overload keeps a failed clean-up from throwing over
    // the test's own result.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // A drive file holding `bytes`; answers its id.
  std::string add_blob(const std::string& bytes) {
    fake_service::FileSpec spec;
    spec.root_id = root;
    // The counter is raised before use, so the first blob is f1.bin and two blobs of one test
    // never share a path.
    spec.path = "f" + std::to_string(++files_added) + ".bin";
    spec.size = bytes.size();
    spec.content = bytes;
    return service->add_file(spec);
  }
  std::string download_path(const std::string& id) const { return "/api/v1/drive/sync-files/" + id + "/download"; }
  HttpRequest request(const std::string& id) const {
    return client().request("GET", service->https_url() + download_path(id)).header("Cookie", session.cookie_header());
  }
  std::vector<fake_service::LoggedRequest> downloads(const std::string& id) const {
    return service->requests_to("GET", download_path(id));
  }
  // Without arguments this is a download that expects neither a size nor a hash and is stopped
  // only through the retry observer.
  std::expected<std::uint64_t, IoError> fetch(const std::string& id, std::optional<std::uint64_t> size = std::nullopt,
                                              std::optional<std::string> hash = std::nullopt,
                                              StopSource stop = StopSource::retry_observer()) {
    return download_blob_to_file(request(id), dest, size, hash, stop);
  }
  // Must get the same size and hash as the fetch it is meant for: identity_of(id) and
  // identity_of(id, 2000) are different downloads.
  std::string identity_of(const std::string& id, std::optional<std::uint64_t> size = std::nullopt,
                          std::optional<std::string> hash = std::nullopt) const {
    return download_identity(service->https_url() + download_path(id), size, hash);
  }
  // A part file with `bytes` and a checkpoint of `identity`.
  void leave_part(std::string_view bytes, const std::string& identity) {
    // write_file creates no folders, and a test may get here before a download has made the
    // parent.
    fs::create_directories(dest.parent_path());
    write_file(files.part, bytes);
    // With etag, hash and size null, only the identity links the part to a download. It is a hex
    // digest, so it can be put between the quotes without JSON escaping.
    write_file(files.checkpoint, R"({"etag":null,"hash":null,"identity":")" + identity + R"(","size":null})");
  }

  std::string root;
  fs::path dir;
  fs::path dest;
  SideFiles files;
  int files_added = 0;
};

std::string range_of(const fake_service::LoggedRequest& r) { return r.header("Range").value_or("<none>"); }

// The digest covers the URL, the size and the hash joined by bars, with an absent value as None
// and a present one as Some(...). Any change to this text would make existing part files look like
// those of another download, which fetch refuses.
TEST(DownloadIdentityTest, HashesTheUrlAndTheExpectedValuesInTheirTextForms) {
  const std::string url = "https://h/api?x=1";
  EXPECT_EQ(download_identity(url, std::nullopt, std::nullopt), sha256(url + "|None|None"));
  EXPECT_EQ(download_identity(url, 1048576, std::nullopt), sha256(url + "|Some(1048576)|None"));
  // Size 0 becomes Some(0) and so stays distinct from no size. The hash is quoted with its quotes
  // and backslashes escaped: a"b\c goes in as Some("a\"b\\c").
  EXPECT_EQ(download_identity(url, 0, std::string("a\"b\\c")), sha256(url + "|Some(0)|Some(\"a\\\"b\\\\c\")"));
}

TEST(ContentRangeTest, ReadsStartAndTotalAndRefusesEveryOtherForm) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<ContentRange> range;
    std::string_view error;
  };
  // Each error row breaks one step of the parse. Without the "bytes " prefix or the slash the
  // whole value is invalid; "bytes 09/10" has its slash but no dash, so the start is at fault; a
  // second space or a leading minus also spoils the start. A leading plus is accepted in both
  // numbers. The total 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit
  // integer holds, so it is refused rather than wrapped.
  const Case cases[] = {
      {"bytes 1000-1999/2000", ContentRange{1000, 2000}, ""},
      {"bytes +5-9/+10", ContentRange{5, 10}, ""},
      {"bytes 0-x/10", ContentRange{0, 10}, ""},  // the last byte position is not examined
      {std::nullopt, std::nullopt, kMissingContentRangeText},
      {"", std::nullopt, kInvalidContentRangeText},
      {"items 0-9/10", std::nullopt, kInvalidContentRangeText},
      {"Bytes 0-9/10", std::nullopt, kInvalidContentRangeText},
      {"bytes 0-9", std::nullopt, kInvalidContentRangeText},
      {"bytes */2000", std::nullopt, kInvalidRangeStartText},
      {"bytes 09/10", std::nullopt, kInvalidRangeStartText},
      {"bytes  0-9/10", std::nullopt, kInvalidRangeStartText},
      {"bytes -1-9/10", std::nullopt, kInvalidRangeStartText},
      {"bytes 0-9/*", std::nullopt, kInvalidRangeSizeText},
      {"bytes 0-9/18446744073709551616", std::nullopt, kInvalidRangeSizeText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<absent>")));
    auto got = parse_content_range(c.value);
    if (c.range) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.range);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(VerifiedDownloadTest, LearnsSizeAndHashFromTheReplyAndLeavesOnlyTheReceipt) {
  const std::string bytes = random_bytes(300000, 1);
  const std::string id = add_blob(bytes);
  auto got = fetch(id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, bytes.size());
  EXPECT_EQ(read_file(dest), bytes);
  EXPECT_FALSE(fs::exists(files.part));
  EXPECT_FALSE(fs::exists(files.checkpoint));
  EXPECT_FALSE(fs::exists(files.checkpoint_new));
  // Compared as exact text, so key order and spacing are part of the check. The identity is that
  // of the call, which named no size or hash, while sha256 and size describe the bytes that
  // arrived.
  EXPECT_EQ(read_file(files.receipt), R"({"identity":")" + identity_of(id) + R"(","sha256":")" + sha256(bytes) +
                                          R"(","size":300000})");
  // An ASSERT, because the next line indexes the first entry and must not run on an empty list.
  ASSERT_EQ(downloads(id).size(), 1u);
  EXPECT_EQ(range_of(downloads(id)[0]), "<none>");
}

TEST_F(VerifiedDownloadTest, AnExistingDestinationIsAcceptedOnlyWhenItProvesToBeThisDownload) {
  const std::string bytes = random_bytes(5000, 2);
  const std::string id = add_blob(bytes);
  ASSERT_TRUE(fetch(id, bytes.size()));  // leaves a receipt of the identity with the size
  struct Case {
    std::string name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> hash;
    bool accepted;
  };
  // A size is needed for acceptance: the right hash alone is refused. In the first row the
  // identity equals the one in the receipt. In the fifth the added hash changes the identity, so
  // the receipt does not match and the bytes themselves have to agree with the expected hash.
  const Case cases[] = {
      {"receipt of this identity and the size", bytes.size(), std::nullopt, true},
      {"no expected size", std::nullopt, std::nullopt, false},
      {"no expected size but the right hash", std::nullopt, sha256(bytes), false},
      {"another size", bytes.size() + 1, std::nullopt, false},
      {"the expected hash without a receipt of its identity", bytes.size(), sha256(bytes), true},
      {"another expected hash", bytes.size(), sha256("other"), false},
  };
  // Drops the request of the first download, so the emptiness check after the loop speaks for the
  // rows alone.
  service->clear_requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fetch(id, c.size, c.hash);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, bytes.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), IoErrorKind::AlreadyExists);
      EXPECT_EQ(got.error().text(), kDestinationNotOverwrittenText);
    }
  }
  // Accepted or refused, each row was decided from local files without asking the service.
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(read_file(dest), bytes);
  EXPECT_FALSE(fs::exists(files.part));

  // Something other than a regular file at the destination is never this
  // download's copy, even a link to one with the same bytes.
  const fs::path copy = dir / "copy.jpg";
  // The bytes stay reachable through the link, and the same size and hash were accepted above for
  // a regular file, so the refusal can only come from the kind of the entry.
  fs::rename(dest, copy);
  fs::create_symlink(copy, dest);
  auto linked = fetch(id, bytes.size(), sha256(bytes));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kDestinationNotOverwrittenText);
  // The link itself must survive; replacing it with a regular file would also be an overwrite.
  EXPECT_TRUE(fs::is_symlink(dest));
  fs::remove(dest);
  fs::create_directory(dest);
  auto folder = fetch(id, bytes.size(), sha256(bytes));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), kDestinationNotOverwrittenText);
  EXPECT_TRUE(service->requests().empty());
}

// A download into a folder held open works relative to it: the folder's path
// moved and taken by a link meanwhile leads nothing elsewhere, a complete
// copy there is confirmed without a request, and errors name the file as
// the caller shows it.
TEST_F(VerifiedDownloadTest, ADownloadIntoAHeldFolderStaysInThatFolder) {
  const std::string bytes = random_bytes(70000, 11);
  const std::string id = add_blob(bytes);
  fs::create_directories(dir / "held");
  // The descriptor has to be opened before the rename: it keeps referring to the same folder
  // whatever later happens to its path. O_DIRECTORY makes the open fail on anything but a folder.
  const int folder = ::open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fs::rename(dir / "held", dir / "moved");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "held");
  // The third field is the path as shown to the caller. It now leads through the link into
  // "outside", so a download that wrote by this path would leave files there and fail the
  // emptiness checks below.
  const FolderDestination in_folder{folder, "photo.jpg", dir / "held" / "photo.jpg"};
  const auto into = [&](const FolderDestination& destination) {
    return download_blob_to_file(request(id), destination, bytes.size(), std::nullopt, StopSource::retry_observer());
  };

  auto got = into(in_folder);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_file(dir / "moved/photo.jpg"), bytes);
  EXPECT_TRUE(fs::exists(dir / "moved/photo.jpg.tervox-receipt.json"));
  EXPECT_FALSE(fs::exists(dir / "moved/photo.jpg.part"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  service->clear_requests();
  auto again = into(in_folder);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(service->requests().empty());

  // A folder takes the name of the checkpoint file of other.jpg, so the download meets a real file
  // system error; 21 is EISDIR on Linux.
  fs::create_directories(dir / "moved/other.jpg.part.json");
  auto failed = into(FolderDestination{folder, "other.jpg", dir / "held" / "other.jpg"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Is a directory (os error 21)");

  // The name must be a single component. These would mean no file, the held folder itself, its
  // parent, or a file in a subfolder.
  for (const char* name : {"", ".", "..", "a/b.jpg"}) {
    auto refused = into(FolderDestination{folder, name, dir / name});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(), kNotAFileNameText) << name;
  }
  // A descriptor of -1, what a failed open returns, is reported as a missing folder.
  auto no_folder = into(FolderDestination{-1, "photo.jpg", dir / "photo.jpg"});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text(), kMissingDirectoryText);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  ::close(folder);
}

TEST_F(VerifiedDownloadTest, SideFilesOfAnotherDownloadAreNeverTakenForThisOne) {
  const std::string bytes = random_bytes(4000, 3);
  const std::string id = add_blob(bytes);
  struct Case {
    std::string name;
    std::optional<std::string> part;        // none: no part file
    std::optional<std::string> checkpoint;  // none: no checkpoint
    bool refused;
  };
  // Well-formed, but its identity, hash and size 7 do not fit the 4000-byte blob. If a download
  // took over the size or hash, its check of the real bytes would fail.
  const std::string foreign = R"({"etag":"\"x\"","hash":")" + sha256("x") + R"(","identity":"other","size":7})";
  // A part that holds bytes is kept and refused unless a readable checkpoint names this download.
  // An empty part has no foreign bytes to mix in or lose, so it is adopted whatever its checkpoint
  // says.
  const Case cases[] = {
      {"a part without a checkpoint", "abc", std::nullopt, true},
      {"a part with a checkpoint that is no JSON", "abc", "{not json", true},
      {"a part with a checkpoint of another identity", "abc", foreign, true},
      {"an empty part without a checkpoint is adopted", "", std::nullopt, false},
      {"an empty part with an unreadable checkpoint is adopted", "", "{not json", false},
      {"an empty part with a checkpoint of another identity is adopted", "", foreign, false},
      {"a checkpoint of another download without a part: its values are not used", std::nullopt, foreign, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful row leaves a destination file, and a later fetch without a size would be
    // refused because of it.
    fs::remove_all(dest.parent_path());
    fs::create_directories(dest.parent_path());
    if (c.part) write_file(files.part, *c.part);
    if (c.checkpoint) write_file(files.checkpoint, *c.checkpoint);
    auto got = fetch(id);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), IoErrorKind::AlreadyExists);
      EXPECT_EQ(got.error().text(), kUnknownPartialText);
      // A refusal must leave both side files byte for byte as they were, since they may belong to
      // a download still to be resumed.
      EXPECT_EQ(read_file(files.part), *c.part);
      EXPECT_EQ(fs::exists(files.checkpoint), c.checkpoint.has_value());
      if (c.checkpoint) {
        EXPECT_EQ(read_file(files.checkpoint), *c.checkpoint);
      }
      EXPECT_FALSE(fs::exists(dest));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(read_file(dest), bytes);
    }
  }
}

TEST_F(VerifiedDownloadTest, AResumedPartAsksForTheRestAndAppendsIt) {
  const std::string bytes = random_bytes(2000, 4);
  const std::string id = add_blob(bytes);
  // Offsets count from zero, so a part of 1000 bytes holds 0 to 999 and the request has to start
  // at byte 1000. The identity is made without size and hash because the fetch below passes
  // neither.
  leave_part(bytes.substr(0, 1000), identity_of(id));
  auto got = fetch(id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 2000u);
  EXPECT_EQ(read_file(dest), bytes);
  ASSERT_EQ(downloads(id).size(), 1u);
  EXPECT_EQ(range_of(downloads(id)[0]), "bytes=1000-");
}

// One row per way the service can answer a download, each from a fresh
// destination folder; `part` is what an earlier run left (with a checkpoint of
// this download's identity).
TEST_F(VerifiedDownloadTest, AnswersOfTheServiceTable) {
  const std::string bytes = random_bytes(400000, 5);
  const std::string hash = sha256(bytes);
  const std::string id = add_blob(bytes);
  const std::string path = download_path(id);
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::optional<std::string> part;
    std::optional<std::uint64_t> size;
    std::optional<std::string> hash;
    std::string_view error;             // empty: success with the whole file
    std::vector<std::string> ranges;    // the Range header of every request sent
  };
  const std::string half = bytes.substr(0, 200000);
  // Has the right length but other bytes, so a check of the length alone would accept it.
  const std::string wrong_full = random_bytes(bytes.size(), 6);
  // Faults are used up in order, one per request, and later requests get the plain answer: two 503
  // replies make three requests. Each retry starts at the current length of the part, so a part of
  // 200000 bytes cut twice after 1000 more asks from 200000, 201000 and 202000. A part that is too
  // long or has the wrong digest is dropped and fetched without a Range header. An empty list of
  // ranges means that no request was sent at all.
  const Case cases[] = {
      {"503 twice, then the file", {Fault::reply(503), Fault::reply(503)}, std::nullopt, std::nullopt, std::nullopt,
       "", {"<none>", "<none>", "<none>"}},
      {"a cut after 150000 bytes resumes from there", {Fault::real().cut_after_bytes(150000)}, std::nullopt,
       bytes.size(), hash, "", {"<none>", "bytes=150000-"}},
      {"two cuts of a resumed part", {Fault::real().cut_after_bytes(1000), Fault::real().cut_after_bytes(1000)}, half,
       std::nullopt, std::nullopt, "", {"bytes=200000-", "bytes=201000-", "bytes=202000-"}},
      {"a 200 to a ranged request starts over", {Fault::real().ignoring_range()}, half, std::nullopt, std::nullopt,
       "", {"bytes=200000-"}},
      {"a complete part with a wrong digest is fetched whole again", {}, wrong_full, bytes.size(), hash, "",
       {"<none>"}},
      {"a part longer than the known size is fetched whole again", {}, bytes + "x", bytes.size(), std::nullopt, "",
       {"<none>"}},
      {"a complete part that verifies needs no request", {}, bytes, bytes.size(), hash, "", {}},
      {"a range that starts elsewhere",
       {Fault::real().replacing_header("Content-Range", "bytes 199999-399999/400000")}, half, std::nullopt,
       std::nullopt, kRangeMismatchText, {"bytes=200000-"}},
      {"a range total other than the known size",
       {Fault::real().replacing_header("Content-Range", "bytes 200000-399999/400001")}, half, bytes.size(),
       std::nullopt, kRangeMismatchText, {"bytes=200000-"}},
      {"a 206 without a usable Content-Range", {Fault::real().without_header("Content-Range")}, half, std::nullopt,
       std::nullopt, kMissingContentRangeText, {"bytes=200000-"}},
      {"a body one byte past the known size", {}, std::nullopt, bytes.size() - 1, std::nullopt,
       kLargerThanManifestText, {"<none>"}},
      {"a hash that changed between attempts",
       {Fault::real().cut_after_bytes(1000), Fault::real().replacing_header("X-Tervox-Blob-Sha256", sha256("new"))},
       std::nullopt, std::nullopt, std::nullopt, kHashChangedText, {"<none>", "bytes=1000-"}},
      {"an upper-case hash against the expected lower-case one",
       {Fault::real().replacing_header("X-Tervox-Blob-Sha256", [&] {
          std::string upper = hash;
          // The cast to unsigned char is needed because toupper is undefined for negative values
          // other than EOF. The row shows that hashes are compared as text, with case.
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return upper;
        }())},
       std::nullopt, std::nullopt, hash, kHashChangedText, {"<none>"}},
      {"an ETag that changed between attempts while no hash is known",
       {Fault::real().cut_after_bytes(1000).without_header("X-Tervox-Blob-Sha256"),
        Fault::real().without_header("X-Tervox-Blob-Sha256").replacing_header("ETag", "\"changed\"")},
       std::nullopt, std::nullopt, std::nullopt, kIdentityChangedText, {"<none>", "bytes=1000-"}},
      {"bytes that do not match the expected hash", {}, std::nullopt, std::nullopt, sha256("other"),
       kHashChangedText, {"<none>"}},
      {"bytes that do not match a hash the server does not send",
       {Fault::real().without_header("X-Tervox-Blob-Sha256")}, std::nullopt, bytes.size(), sha256("other"),
       kSha256MismatchText, {"<none>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the destination, the part and the checkpoint of the row before; an existing
    // destination would decide the next row without a request.
    fs::remove_all(dest.parent_path());
    // A receipt left by an earlier success could vouch for a later file. remove returns false
    // without throwing when there is nothing to delete.
    fs::remove(files.receipt);
    service->clear_requests();
    // A row may end before it has used all its faults, and the rest would hit the next row's
    // requests.
    service->clear_faults();
    if (!c.faults.empty()) service->inject("GET", path, c.faults);
    // Built from the row's own size and hash, as passed to fetch below; with any other identity
    // the part would be refused as unknown instead of reaching the case under test.
    if (c.part) leave_part(*c.part, identity_of(id, c.size, c.hash));
    auto got = fetch(id, c.size, c.hash);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, bytes.size());
      EXPECT_EQ(read_file(dest), bytes);
      EXPECT_FALSE(fs::exists(files.part));
      EXPECT_FALSE(fs::exists(files.checkpoint));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_FALSE(fs::exists(dest));
      // A failed transfer keeps the part and its checkpoint, while the destination name stays
      // free.
      EXPECT_TRUE(fs::exists(files.part));
      EXPECT_TRUE(fs::exists(files.checkpoint));
    }
    std::vector<std::string> ranges;
    for (const auto& r : downloads(id)) ranges.push_back(range_of(r));
    // Comparing the whole list also fixes the number of requests, so it shows that a mismatch is
    // not retried.
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST_F(VerifiedDownloadTest, AnOverrunKeepsOnlyTheBytesBeforeTheReadThatOverran) {
  const std::string bytes = random_bytes(600000, 7);
  const std::string id = add_blob(bytes);
  // The blob has 600000 bytes and the caller expects 599999, so only the last byte is too many.
  auto got = fetch(id, bytes.size() - 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kLargerThanManifestText);
  const std::string kept = read_file(files.part);
  // Strictly less: the read that crosses the limit is dropped whole. Trimming it to the limit
  // would leave exactly 599999 bytes and fail here.
  EXPECT_LT(kept.size(), bytes.size() - 1);
  EXPECT_EQ(kept, bytes.substr(0, kept.size()));
}

// What the double answers to ranged requests, with and without the faults
// that the table above relies on.
TEST_F(VerifiedDownloadTest, TheServiceAnswersRangesAndItsFaultsChangeTheAnswer) {
  // Each digit equals its own offset, so the first character of a body shows where the answer
  // really began.
  const std::string id = add_blob("0123456789");
  struct Case {
    std::string range;
    std::optional<Fault> fault;
    int status;
    std::string content_range;
    std::string body;
  };
  // Offset 10 is the first one past the end of ten bytes, hence the 416 with only the total. The
  // last row changes just the header: it claims a start at 3 while the body still begins at 4, the
  // disagreement that a download has to notice.
  const Case cases[] = {
      {"bytes=4-", std::nullopt, 206, "bytes 4-9/10", "456789"},
      {"bytes=10-", std::nullopt, 416, "bytes */10", ""},
      {"bytes=4-", Fault::real().ignoring_range(), 200, "", "0123456789"},
      {"bytes=4-", Fault::real().replacing_header("Content-Range", "bytes 3-9/10"), 206, "bytes 3-9/10", "456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    service->clear_faults();
    if (c.fault) service->inject("GET", download_path(id), *c.fault);
    // Sent directly, without the download code, so that neither a retry nor a resume hides what
    // the double answered.
    auto reply = request(id).header("Range", c.range).send();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), c.status);
    EXPECT_EQ(reply->header("Content-Range").value_or(""), c.content_range);
    if (c.status != 416) {
      auto body = reply->read_to_end();
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, c.body);
    }
  }
}

// Waits until the part file holds bytes (a slow body is on its way).
void wait_for_bytes(const fs::path& part) {
  // The steady clock is not moved by changes to the system time, which could otherwise cut the
  // wait short or prolong it.
  const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
  while (std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    // On failure file_size returns the largest value, not zero, so a part that does not exist yet
    // would pass the first test; ec, filled by that call, rules it out.
    if (fs::file_size(part, ec) > 0 && !ec) return;
    std::this_thread::sleep_for(5ms);
  }
  // FAIL returns from this function only. A stopper thread therefore goes on to set its flag, and
  // the download still ends.
  FAIL() << "no byte arrived";
}

// A body that the double sends over some ten seconds: a stopper that acts
// on the first bytes to arrive is far ahead of its end on any machine.
constexpr std::size_t kSlowBodyBytes = 4 << 20;

TEST_F(VerifiedDownloadTest, AStopMidCopyKeepsThePartAndTheNextCallResumes) {
  const std::string bytes = random_bytes(kSlowBodyBytes, 8);
  const std::string id = add_blob(bytes);
  // Pieces of 8192 bytes at 20 ms each: 4194304 bytes make 512 pieces, or about 10.2 seconds.
  service->inject("GET", download_path(id), Fault::real().slow_body(8192, 20ms));
  // Atomic because the stopper thread sets it while the download on this thread reads it.
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    wait_for_bytes(files.part);
    cancel = true;
  });
  auto stopped = fetch(id, bytes.size(), sha256(bytes), StopSource::cancel_flag(cancel));
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(stopped.error().text(), kStoppedText);
  ASSERT_TRUE(fs::exists(files.checkpoint));
  // Taken before the second fetch, which extends the part and then turns it into the destination.
  const auto kept = fs::file_size(files.part);
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(downloads(id).size(), 1u);  // a stop is not retried

  // The same flag serves the second call, which would be stopped as well if it stayed set.
  cancel = false;
  auto resumed = fetch(id, bytes.size(), sha256(bytes), StopSource::cancel_flag(cancel));
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(read_file(dest), bytes);
  ASSERT_EQ(downloads(id).size(), 2u);
  // The resume starts exactly at the length left by the stop: with 8192 bytes kept, the header
  // reads "bytes=8192-".
  EXPECT_EQ(range_of(downloads(id)[1]), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(VerifiedDownloadTest, TheRetryObserverStopsADownloadOfTwoWaySync) {
  const std::string bytes = random_bytes(kSlowBodyBytes, 9);
  const std::string id = add_blob(bytes);
  service->inject("GET", download_path(id), Fault::real().slow_body(8192, 20ms));
  std::atomic<bool> stop{false};
  // The observer answers true to go on and false to stop. The guard is in place before fetch,
  // whose default stop source asks this observer, and is destroyed before the flag that the lambda
  // refers to.
  retry::RetryObserverGuard guard(retry::make_retry_observer([&](const retry::RetryStatus&) { return !stop.load(); }));
  std::thread stopper([&] {
    wait_for_bytes(files.part);
    stop = true;
  });
  auto got = fetch(id);
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kStoppedText);
  EXPECT_TRUE(fs::exists(files.part));
}

TEST_F(VerifiedDownloadTest, ADestinationThatAppearsDuringTheTransferIsNotReplaced) {
  const std::string bytes = random_bytes(200000, 10);
  const std::string id = add_blob(bytes);
  // Someone else's file takes the name once the service has answered and
  // before the body is sent.
  service->inject("GET", download_path(id), Fault::real().hooked([&](FaultEvent event) {
    // The check made before the request found the name free, so only the final step can notice
    // this file. The folder must exist by now, since write_file does not create it.
    if (event == FaultEvent::Answered) write_file(dest, "someone else's");
  }));
  auto got = fetch(id, bytes.size());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), IoErrorKind::AlreadyExists);
  // A different text from the one for a destination that was there from the start, so the caller
  // can tell the two cases apart.
  EXPECT_EQ(got.error().text(), kDestinationPreservedText);
  EXPECT_EQ(read_file(dest), "someone else's");
  EXPECT_EQ(read_file(files.part), bytes);  // the complete part stays
}

TEST_F(VerifiedDownloadTest, RefusesDestinationsWithoutFolderOrFileNameAndUnrepeatableRequests) {
  const std::string id = add_blob("abc");
  struct Case {
    fs::path destination;
    std::string_view error;
  };
  // A path needs a folder part first and then a real last component. The bare "photo.jpg" has no
  // folder, and "/" counts as having none although std::filesystem gives "/" as its own parent.
  // The last two have a folder but end in a dot name.
  const Case cases[] = {{"", kMissingDirectoryText},
                        {"/", kMissingDirectoryText},
                        {"photo.jpg", kMissingDirectoryText},
                        {dir / "..", kNotAFileNameText},
                        {dir / "a" / ".", kNotAFileNameText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination.string());
    auto got = download_blob_to_file(request(id), c.destination, std::nullopt, std::nullopt,
                                     StopSource::retry_observer());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // A streamed body cannot be sent a second time, which a retry or resume would need, so the
  // request is refused before anything is sent. The destination is a valid one, leaving the
  // request as the only reason.
  auto streamed = request(id).body_stream([](std::span<char>) { return std::size_t{0}; }, 0);
  auto got = download_blob_to_file(streamed, dest, std::nullopt, std::nullopt, StopSource::retry_observer());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kNotReplayableText);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(VerifiedDownloadTest, AFinalServiceRefusalCarriesTheTransportError) {
  const std::string id = add_blob("abc");
  service->inject("GET", download_path(id), Fault::reply(404, R"({"error":"unknown_file"})"));
  auto got = fetch(id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), IoErrorKind::Other);
  // The transport error stays reachable inside the I/O error, so a caller can look at the cause
  // instead of parsing the text.
  EXPECT_NE(got.error().inner_as<retry::TransportError>(), nullptr);
  // A 404 is final: unlike the 503 replies in the table above, it is not tried again.
  EXPECT_EQ(downloads(id).size(), 1u);
}

}  // namespace
}  // namespace tervox::verified_download
