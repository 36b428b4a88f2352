// Encrypted two-way uploads and the staging container they reuse.

#include <gtest/gtest.h>

#include "files.h"
#include "tervox/store/jobs.h"
#include "tervox/tervox_file/container.h"
#include "tervox/testing/scratch_dir.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/state_store.h"
#include "tervox/two_way/upload.h"
#include "upload_fixture.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using transport::testing::Fault;
using two_way::testing::write_file;

class EncryptedUpload : public two_way::testing::UploadServiceTest {
 protected:
  void SetUp() override { prepare(store::EncryptionMode::Encrypted); }

  std::expected<SyncEntry, TwoWayError> upload(const std::string& relative,
                                               std::optional<tervox_file::MasterKeyView> key) {
    return two_way_upload(*conn_, *client_, "Docs", "encrypted", "job", relative, root_ / relative, std::nullopt,
                          state_, key);
  }
  fs::path staging_of(const std::string& relative, const std::string& content) const {
    return state_ / (upload_operation_id("pub-1", "Docs", "encrypted", "job", relative, std::nullopt,
                                         operation_id_hash(content)) +
                     ".upload");
  }

  std::vector<unsigned char> key_ = std::vector<unsigned char>(32, 7);
  tervox_file::MasterKeyView view_{key_.data(), 32};
};

// A container left at the staging path (a local file rewritten while it was
// being encrypted, then back to the hashed content) holds other bytes than
// the content hash the upload confirms: it is made once more.
TEST_F(EncryptedUpload, AReusedContainerMustHoldTheConfirmedContent) {
  write_file(root_ / "a.txt", "current content");
  write_file(scratch_.path / "other", "other bytes");
  const fs::path staging = staging_of("a.txt", "current content");
  ASSERT_TRUE(tervox_file::encrypt_file(scratch_.path / "other", staging, view_));

  auto sent = upload("a.txt", view_);
  ASSERT_TRUE(sent) << sent.error().text();
  const auto stored = service->file(sent->file_id);
  ASSERT_TRUE(stored);
  auto plain = tervox_file::decrypt_file(stored->blob, scratch_.path / "plain", view_, *sent->hash);
  EXPECT_TRUE(plain) << "the service holds content other than the confirmed hash " << *sent->hash;
  // No plain copy and no half-made container stays beside the staging file.
  for (const auto& e : fs::directory_iterator(state_)) EXPECT_EQ(e.path(), staging) << e.path();
}

// A container under another key cannot be the content either.
TEST_F(EncryptedUpload, AContainerUnderAnotherKeyIsMadeOnceMore) {
  write_file(root_ / "k.txt", "keyed");
  std::vector<unsigned char> other(32, 9);
  ASSERT_TRUE(tervox_file::encrypt_file(root_ / "k.txt", staging_of("k.txt", "keyed"),
                                        tervox_file::MasterKeyView(other.data(), 32)));
  auto sent = upload("k.txt", view_);
  ASSERT_TRUE(sent) << sent.error().text();
  const auto stored = service->file(sent->file_id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(tervox_file::decrypt_file(stored->blob, scratch_.path / "plain", view_, *sent->hash));
}

// The container of an interrupted attempt is all the upload needs: it goes on
// without the key, which is asked for only when a container must be made.
TEST_F(EncryptedUpload, AnExistingContainerGoesOnWithoutTheKey) {
  write_file(root_ / "b.txt", "bee");
  service->inject("POST", "/api/v1/storage/resumable/fast", Fault::reply(400, "{}", "application/json"));
  ASSERT_FALSE(upload("b.txt", view_));
  ASSERT_TRUE(fs::exists(staging_of("b.txt", "bee")));
  auto resumed = upload("b.txt", std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().text();
  const auto stored = service->file(resumed->file_id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(tervox_file::decrypt_file(stored->blob, scratch_.path / "plain", view_, *resumed->hash));

  write_file(root_ / "c.txt", "sea");
  auto keyless = upload("c.txt", std::nullopt);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().text(), kOpenVaultText);
}

}  // namespace
}  // namespace tervox::two_way
