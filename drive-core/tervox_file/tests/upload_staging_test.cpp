/*
 * Checks how a file is prepared for upload. A plain task sends its source as it is, while an
 * encrypted one gets a container in the staging folder and a sidecar holding the source's SHA-256.
 * Each successful recording goes through a fake row back into the task, so a second
 * prepare_upload_staging call can find the first result and reuse it. The tests change files,
 * records or the source between or during calls and look at the result, the error and what is left
 * on disk. The last ones cover removal, the sweep of finished operations and two path helpers.
 */
#include "tervox/tervox_file/upload_staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "tervox/tervox_file/file_hash.h"

namespace tervox::tervox_file {
namespace {

namespace fs = std::filesystem;

// 32 lower-case hex digits, the form an operation id must have; the container and sidecar names
// are built from it.
constexpr const char* kOperation = "0123456789abcdef0123456789abcdef";

// Opening truncates, so existing content is replaced, and the unnamed stream closes the file
// before the function returns.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A store error as the index store would report it.
struct FakeStoreError {
  // Lets a test see that the very error put in comes out again after wrapping, not just its text.
  int code;
  std::string text() const { return "database is locked"; }
};

// Stands in for the operation's row: keeps what staging recorded, so that a
// later attempt sees it as the claimed task's fields.
struct FakeOperationRow {
  // Operation id, staging path, staging SHA-256 and total bytes, in that order; tests pick entries
  // by index, 1 for the path and 2 for the hash.
  std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>> calls;
  // When set, the recorder fails before it touches the calls or the task, as if the row had not
  // been written.
  bool fail = false;

  // The returned function holds this row and the task by reference, so both must outlive it. It
  // writes path and hash into the task as strings of its own, which is what makes a later attempt
  // a candidate for reuse.
  RecordStaging recorder(StagingTask& task) {
    return [this, &task](const StagingRecord& r) -> std::expected<void, IoError> {
      if (fail) return std::unexpected(IoError::wrapping(IoErrorKind::Other, FakeStoreError{6}));
      calls.emplace_back(r.operation_id, r.staging_path, r.staging_sha256, r.total_bytes);
      task.staging_path = std::string(r.staging_path);
      task.staging_sha256 = std::string(r.staging_sha256);
      return {};
    };
  }
};

// The members are public because the damage functions of one test reach them through an
// UploadStagingTest reference, which protected access would not allow from the derived test class.
class UploadStagingTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tervox-staging-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The staging folder itself
    // is not created here, so tests can tell whether the code under test made it.
    fs::remove_all(root_);
    fs::create_directories(root_ / "job");
    staging_ = root_ / "data" / "staging";
    source_ = root_ / "job" / "photo.jpg";
    write_text(source_, "plain content of the photo");
    // A fixed key with 32 different bytes, 1, 8, 15 up to 218, so a test can decrypt later with
    // the key that encrypted.
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i * 7 + 1);
    task_.operation_id = kOperation;
    task_.encrypted = true;
    // The length of the text written to the source above.
    task_.byte_size = 26;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The recorder is bound to the fixture's task_, even when a test stages another task with this
  // context.
  StagingContext context(bool with_key = true) {
    return StagingContext{staging_, with_key ? std::optional<MasterKeyView>(MasterKeyView(key_)) : std::nullopt,
                          row_.recorder(task_)};
  }
  fs::path container() const { return staging_ / (std::string(kOperation) + ".tervox"); }
  fs::path sidecar() const { return staging_ / (std::string(kOperation) + ".source-sha256"); }
  std::string source_sha() const { return sha256_file(source_).value(); }

  // A missing folder lists as empty. Names are sorted because directory iteration has no fixed
  // order.
  std::vector<std::string> staging_listing() const {
    std::vector<std::string> names;
    if (!fs::exists(staging_)) return names;
    for (const auto& e : fs::directory_iterator(staging_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, staging_, source_;
  std::array<unsigned char, 32> key_{};
  StagingTask task_;
  FakeOperationRow row_;
};

TEST_F(UploadStagingTest, PlainTaskSendsTheSourceAndIsReusedWhileUnchanged) {
  task_.encrypted = false;
  auto first = prepare_upload_staging(context(), task_, source_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->path, source_);
  // Nothing is transformed, so the hash of what is sent and the hash of the source are the same
  // value.
  EXPECT_EQ(first->blob_sha256, source_sha());
  EXPECT_EQ(first->content_hash, source_sha());
  EXPECT_EQ(first->stored_size, 26u);
  EXPECT_FALSE(first->reused);
  EXPECT_FALSE(first->encrypted);
  ASSERT_EQ(row_.calls.size(), 1u);
  EXPECT_EQ(row_.calls[0], std::make_tuple(std::string(kOperation), source_.string(), source_sha(), 26ull));

  // The first call's recorder has filled in the task's staging path and hash, which this call can
  // compare with the source.
  auto second = prepare_upload_staging(context(), task_, source_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->reused);

  // This text is also 26 bytes long, so comparing sizes alone would miss the change.
  write_text(source_, "other content of the photo");
  auto changed = prepare_upload_staging(context(), task_, source_);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->reused);
  EXPECT_EQ(std::get<2>(row_.calls.back()), source_sha());
  // A plain task needs no files of its own, not even the folder.
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(UploadStagingTest, EncryptedTaskWritesContainerAndSidecarThenReusesThemWithoutKey) {
  auto staged = prepare_upload_staging(context(), task_, source_);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->path, container());
  // For an encrypted task the two hashes differ in subject: blob_sha256 covers the container's
  // bytes, content_hash the plain source.
  EXPECT_EQ(staged->blob_sha256, sha256_file(container()).value());
  EXPECT_EQ(staged->content_hash, source_sha());
  EXPECT_EQ(staged->stored_size, fs::file_size(container()));
  EXPECT_FALSE(staged->reused);
  EXPECT_TRUE(staged->encrypted);
  // The sidecar holds the bare hex digest with no line end; a later test shows that an added one
  // prevents reuse.
  EXPECT_EQ(read_text(sidecar()), source_sha());
  ASSERT_EQ(row_.calls.size(), 1u);
  EXPECT_EQ(row_.calls[0],
            std::make_tuple(std::string(kOperation), container().string(), staged->blob_sha256, staged->stored_size));
  ASSERT_TRUE(decrypt_file(container(), root_ / "check.jpg", MasterKeyView(key_)));
  EXPECT_EQ(read_text(root_ / "check.jpg"), "plain content of the photo");

  // Success without a key shows that reuse does not encrypt again.
  auto again = prepare_upload_staging(context(/*with_key=*/false), task_, source_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->path, container());
  EXPECT_EQ(again->blob_sha256, staged->blob_sha256);
  EXPECT_EQ(again->stored_size, staged->stored_size);
  EXPECT_EQ(row_.calls.size(), 1u);  // a reused container changes nothing in the store
  EXPECT_EQ(staging_listing(), (std::vector<std::string>{std::string(kOperation) + ".source-sha256",
                                                         std::string(kOperation) + ".tervox"}));
}

// Mended: the temporary files of the container and of its sidecar were
// opened through links planted at their names. Both are now created
// exclusively; the link targets keep their content.
TEST_F(UploadStagingTest, TemporaryFilesAreNotWrittenThroughPlantedLinks) {
  // The folder has to exist before the first call so that the links are already in place when the
  // temporary files are created.
  fs::create_directories(staging_);
  write_text(root_ / "victim", "keep");
  const fs::path temporaries[] = {staging_ / (std::string(kOperation) + ".tervox.tmp"),
                                  staging_ / (std::string(kOperation) + ".source-sha256.tervox.tmp")};
  for (const auto& temp : temporaries) fs::create_symlink(root_ / "victim", temp);

  auto staged = prepare_upload_staging(context(), task_, source_);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(read_text(root_ / "victim"), "keep");
  // The final names must be files of their own, since renaming a link into place would leave the
  // upload pointing at the victim.
  EXPECT_FALSE(fs::is_symlink(container()));
  EXPECT_FALSE(fs::is_symlink(sidecar()));
  EXPECT_EQ(read_text(sidecar()), source_sha());
  ASSERT_TRUE(decrypt_file(container(), root_ / "check.jpg", MasterKeyView(key_)));
  EXPECT_EQ(read_text(root_ / "check.jpg"), "plain content of the photo");
  // The exact listing also shows that no temporary name is left behind.
  EXPECT_EQ(staging_listing(), (std::vector<std::string>{std::string(kOperation) + ".source-sha256",
                                                         std::string(kOperation) + ".tervox"}));
}

// Each case stages once from a clean state, damages one thing and stages again. The second call
// must not report reuse but write the container and sidecar anew at their usual paths and record
// the container again.
TEST_F(UploadStagingTest, ContainerIsWrittenAgainWhenReuseCannotBeTrusted) {
  // The file name equals the container's, so only the folder part tells the two paths apart.
  fs::path outside = root_ / "elsewhere" / (std::string(kOperation) + ".tervox");
  struct Case {
    const char* name;
    std::function<void(UploadStagingTest&)> damage;
  } cases[] = {
      {"sidecar with a line end", [](UploadStagingTest& t) { write_text(t.sidecar(), t.source_sha() + "\n"); }},
      {"sidecar missing", [](UploadStagingTest& t) { fs::remove(t.sidecar()); }},
      {"container changed on disk", [](UploadStagingTest& t) { write_text(t.container(), "garbage"); }},
      {"recorded container missing", [](UploadStagingTest& t) { fs::remove(t.container()); }},
      {"recorded hash differs", [](UploadStagingTest& t) { t.task_.staging_sha256 = std::string(64, '0'); }},
      {"no recorded path", [](UploadStagingTest& t) { t.task_.staging_path.reset(); }},
      // A recorded path outside the staging folder is never trusted, even when
      // the file there holds the recorded bytes.
      {"recorded path outside the staging folder",
       [&](UploadStagingTest& t) {
         fs::create_directories(outside.parent_path());
         fs::copy_file(t.container(), outside, fs::copy_options::overwrite_existing);
         t.task_.staging_path = outside.string();
       }},
      {"recorded path leaving through ..",
       [&](UploadStagingTest& t) {
         fs::create_directories(outside.parent_path());
         fs::copy_file(t.container(), outside, fs::copy_options::overwrite_existing);
         // The text begins with the staging folder, yet two steps up lead from data/staging to the
         // root and from there into elsewhere. A comparison of prefixes would accept it.
         t.task_.staging_path = (t.staging_ / ".." / ".." / "elsewhere" / outside.filename()).string();
       }},
      {"recorded path is a link inside pointing outside",
       [&](UploadStagingTest& t) {
         fs::create_directories(outside.parent_path());
         fs::copy_file(t.container(), outside, fs::copy_options::overwrite_existing);
         // Here the path has no dots and lies inside the folder by its text; only following the
         // link shows that it ends outside.
         fs::create_symlink(outside, t.staging_ / "link.tervox");
         t.task_.staging_path = (t.staging_ / "link.tervox").string();
       }},
      {"relative recorded path",
       [](UploadStagingTest& t) { t.task_.staging_path = std::string(kOperation) + ".tervox"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the record and the folder the next call has nothing to reuse, so no case inherits
    // the state of the one before it.
    task_.staging_path.reset();
    task_.staging_sha256.reset();
    fs::remove_all(staging_);
    auto first = prepare_upload_staging(context(), task_, source_);
    ASSERT_TRUE(first) << first.error().text();
    c.damage(*this);
    // Taken after the damage, because the damage function is what creates the outside copy; cases
    // without one skip the comparison below.
    std::string outside_before = fs::exists(outside) ? read_text(outside) : "";

    auto again = prepare_upload_staging(context(), task_, source_);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(again->reused);
    EXPECT_EQ(again->path, container());
    EXPECT_EQ(again->blob_sha256, sha256_file(container()).value());
    EXPECT_EQ(read_text(sidecar()), source_sha());
    // The record must point at the container again, replacing the path the case had put there.
    EXPECT_EQ(std::get<1>(row_.calls.back()), container().string());
    if (fs::exists(outside)) {
      EXPECT_EQ(read_text(outside), outside_before);
    }
    // Removes the copy so that the existence checks of the next case do not see it; a folder that
    // is absent is no error.
    fs::remove_all(outside.parent_path());
  }
}

TEST_F(UploadStagingTest, FailuresAndWhatTheyLeave) {
  // No key and nothing to reuse: refused, nothing written.
  auto no_key = prepare_upload_staging(context(/*with_key=*/false), task_, source_);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().text(), "Для зашифрованной папки отсутствует Master Key");
  EXPECT_TRUE(staging_listing().empty());

  // An unreadable source fails before the staging folder exists.
  fs::remove_all(staging_);
  // The task is complete and the key is present, so the missing source is the only reason to fail.
  auto missing = prepare_upload_staging(context(), task_, root_ / "job" / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StagingErrorKind::Filesystem);
  EXPECT_TRUE(missing.error().text().starts_with("Ошибка файловой системы: "));
  EXPECT_FALSE(fs::exists(staging_));

  // A store failure keeps the store's own error inside; the container stays.
  row_.fail = true;
  auto store = prepare_upload_staging(context(), task_, source_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "Ошибка локальной базы: database is locked");
  // The assertion ends the test on null, which the next line would otherwise dereference.
  ASSERT_NE(store.error().io_error()->inner_as<FakeStoreError>(), nullptr);
  EXPECT_EQ(store.error().io_error()->inner_as<FakeStoreError>()->code, 6);
  EXPECT_TRUE(fs::exists(container()));
  row_.fail = false;

  // An operation id that is not of the id form could name a path elsewhere.
  StagingTask odd = task_;
  // Changed on a copy, so task_ keeps its valid id.
  odd.operation_id = "../escape";
  auto refused = prepare_upload_staging(context(), odd, source_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StagingErrorKind::Filesystem);
  // This is where "../escape" with the container's suffix would land, one level above the staging
  // folder.
  EXPECT_FALSE(fs::exists(staging_.parent_path() / "escape.tervox"));
}

TEST_F(UploadStagingTest, SourceChangedDuringEncryptionIsLocalChanged) {
  // Another writer keeps rewriting the first bytes of the source (its size
  // stays the same), so the hash taken after encryption differs from the one
  // taken before.
  write_text(source_, std::string(4 << 20, 'x'));
  // Shared between two threads, hence atomic: stop ends the writer's loop, and writes tells the
  // test that writing has begun.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0};
  std::thread writer([&] {
    int fd = ::open(source_.c_str(), O_WRONLY | O_CLOEXEC);
    for (std::uint64_t n = 1; !stop; ++n) {
      // The counter grows with each round, so every write puts different bytes at offset 0. It is
      // published only after all eight bytes were written.
      if (::pwrite(fd, &n, sizeof n, 0) == sizeof n) writes = n;
    }
    ::close(fd);
  });
  while (writes == 0) std::this_thread::yield();
  // The source is 4 MiB to give the writer time to change it between the two hashes; staging
  // starts only after the first write is seen.
  auto staged = prepare_upload_staging(context(), task_, source_);
  stop = true;
  // The join comes before the assertions, because a failed ASSERT returns from the test and
  // destroying a joinable thread ends the whole process.
  writer.join();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "Локальный файл изменился или недоступен: " + source_.string());
  // The change is noticed only after the container was written. Without a sidecar or a recorded
  // path that container is not reused later.
  EXPECT_TRUE(fs::exists(container()));
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_TRUE(row_.calls.empty());
}

TEST_F(UploadStagingTest, ContainerWriteFailureIsAnEncryptionError) {
  // A folder where the container belongs makes the final rename fail.
  fs::create_directories(container() / "blocker");
  auto staged = prepare_upload_staging(context(), task_, source_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), StagingErrorKind::Encryption);
  // The texts are nested: the staging error puts its own prefix before the container error's,
  // which carries the file system failure.
  EXPECT_TRUE(staged.error().text().starts_with("Ошибка шифрования: Ошибка файловой системы: "));
  EXPECT_EQ(staged.error().container_error()->kind(), ContainerErrorKind::Io);
  // The container's temporary file is cleaned up when the rename fails, and the steps after it,
  // sidecar and record, do not happen.
  EXPECT_FALSE(fs::exists(staging_ / (std::string(kOperation) + ".tervox.tmp")));
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_TRUE(row_.calls.empty());
}

// The result counts the files removed. The container goes only for an encrypted upload whose path
// is inside the staging folder, and the sidecar only for an encrypted upload with a valid id.
TEST_F(UploadStagingTest, RemovesOnlyContainersInsideTheStagingFolderAndTheSidecar) {
  auto staged = prepare_upload_staging(context(), task_, source_);
  ASSERT_TRUE(staged);
  StagedUpload outside = *staged;
  outside.path = source_;
  // Both conditions fail here: the path is the user's source, and the id cannot name a sidecar.
  EXPECT_EQ(remove_staged_files(staging_, "not an id", outside), 0);
  StagedUpload plain = *staged;
  plain.encrypted = false;
  EXPECT_EQ(remove_staged_files(staging_, "../victim", plain), 0);
  EXPECT_EQ(remove_staged_files(staging_, kOperation, plain), 0) << "a plain job's staging makes no sidecar";
  EXPECT_TRUE(fs::exists(source_));
  EXPECT_TRUE(fs::exists(container()));
  EXPECT_TRUE(fs::exists(sidecar()));
  // One container and one sidecar; the source is left alone.
  EXPECT_EQ(remove_staged_files(staging_, kOperation, *staged), 2);
  EXPECT_FALSE(fs::exists(container()));
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_TRUE(fs::exists(source_));
}

// The sweep takes the files of operations that are over, temporary files
// included, and leaves every other file, and those of open operations.
TEST_F(UploadStagingTest, TheSweepTakesOnlyTheFilesOfOperationsThatAreOver) {
  // Both have the id form; the answers below make the first one over and the second one still
  // open.
  const std::string over(32, 'a'), open(32, 'b');
  fs::create_directories(staging_);
  const std::vector<std::string> of_over = {over + ".tervox", over + ".tervox.tmp", over + ".source-sha256",
                                            over + ".source-sha256.tervox.tmp"};
  // Three reasons to stay: the operation is open, the ending is not one of the staging endings, or
  // the name is no id, as with upper-case letters.
  const std::vector<std::string> kept = {open + ".tervox", open + ".source-sha256", over + ".tervox.old", "notes.txt",
                                         std::string(32, 'A') + ".tervox"};
  for (const auto& name : of_over) write_text(staging_ / name, "x");
  for (const auto& name : kept) write_text(staging_ / name, "x");
  std::vector<std::string> asked;
  auto swept = sweep_staging_folder(staging_, [&](std::string_view id) -> std::expected<bool, IoError> {
    asked.emplace_back(id);
    return id == over;
  });
  ASSERT_TRUE(swept) << swept.error().text();
  EXPECT_EQ(*swept, 4);
  auto listing = staging_listing();
  auto expected = kept;
  std::ranges::sort(expected);
  EXPECT_EQ(listing, expected);
  // The question is put per file, not per id: four names of the finished operation and two of the
  // open one.
  EXPECT_EQ(asked.size(), 6u) << "only names of staging files are asked about";

  // The open operation's files are still there, so the callback is asked, and its error becomes
  // the result of the sweep.
  auto failed = sweep_staging_folder(staging_, [](std::string_view) -> std::expected<bool, IoError> {
    return std::unexpected(IoError(IoErrorKind::Other, "db"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "db");
  auto absent =
      sweep_staging_folder(root_ / "missing", [](std::string_view) -> std::expected<bool, IoError> { return true; });
  // A folder that does not exist counts as nothing to sweep, not as a failure.
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, 0);
}

// Comparison is by whole components after "." and ".." are resolved. "/data/staging2" shares the
// text but not the component, "/data/staging/../a.tervox" becomes "/data/a.tervox", and the folder
// does not count as inside itself. Relative and empty paths are outside.
TEST(PathInsideFolderTest, ComparesResolvedComponents) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  } cases[] = {
      {"/data/staging", "/data/staging/a.tervox", true},
      {"/data/staging/", "/data/staging/a.tervox", true},
      {"/data/staging", "/data/staging/sub/a.tervox", true},
      {"/data/staging", "/data/staging", false},
      {"/data/staging", "/data/staging/", false},
      {"/data/staging", "/data/staging2/a.tervox", false},
      {"/data/staging", "/data/stag", false},
      {"/data/staging", "/data/staging/../a.tervox", false},
      {"/data/staging", "/data/staging/./x/../a.tervox", true},
      {"/data/staging", "a.tervox", false},
      {"/data/staging", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_inside_folder(c.folder, c.path), c.inside) << c.folder << " " << c.path;
}

TEST(PathRecordTextTest, IllFormedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_record_text("/дом/файл.txt"), "/дом/файл.txt");
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffb" would
  // be read as one escape.
  EXPECT_EQ(path_record_text("/a\xff"
                             "b"),
            "/a\xEF\xBF\xBD"
            "b");
  // Each rejected byte gets its own U+FFFD, written EF BF BD in UTF-8: three bytes here give three
  // of them, the two below give two.
  EXPECT_EQ(path_record_text("/\xed\xa0\x80"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a lone surrogate
  EXPECT_EQ(path_record_text("/\xc0\xaf"), "/\xEF\xBF\xBD\xEF\xBF\xBD");                  // an overlong "/"
}

}  // namespace
}  // namespace tervox::tervox_file
