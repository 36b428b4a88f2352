// Staging a verified update from the service double's update channel, and
// the check of a program file against its manifest.

#include "tervox/updater/staging.h"

#include <gtest/gtest.h>

#include "update_fixture.h"

namespace tervox::updater {
namespace {

using namespace testing;
using fake_service::Fault;

class StagingTest : public UpdateTest {
 protected:
  fs::path staged(const std::string& version = "0.7.8") const { return staged_program_path(updates(), version); }
  fs::path partial() const { return staged().string() + ".part"; }
};

TEST_F(StagingTest, AVerifiedProgramIsStagedAndItsPlanWritten) {
  const std::string bytes = program_bytes(kMinProgramBytes + 17, 10);
  Manifest m = publish("0.7.8", bytes);
  // The hash may come in upper case.
  for (char& c : m.exe_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m.signature = key_->sign_hex(update_signing_message(m));

  auto plan = stage_update(updates(), m, config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(*plan, plan_path());
  EXPECT_EQ(read_file(staged()), bytes);
  EXPECT_EQ(mode_of(staged()), 0700u);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(plan_path().string() + ".tmp"));
  const auto asked = service_->requests_to("GET", std::string(kProgramPath));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "version=0.7.8");
  EXPECT_FALSE(fs::exists(program().string() + ".exe.update-probe-" + std::to_string(::getpid())));

  const std::string expected =
      "{\n  \"source\": \"" + fs::canonical(staged()).string() + "\",\n  \"target\": \"" +
      fs::canonical(program()).string() + "\",\n  \"parent_pid\": " + std::to_string(::getpid()) +
      ",\n  \"manifest\": {\n    \"version\": \"0.7.8\",\n" + "    \"exe_sha256\": \"" + m.exe_sha256 +
      "\",\n    \"exe_bytes\": " + std::to_string(bytes.size()) + ",\n    \"download_url\": \"" + m.download_url +
      "\",\n    \"signature\": \"" + m.signature + "\"\n  }\n}";
  EXPECT_EQ(read_file(plan_path()), expected);

  // Staged again: the program is taken as it is, only the plan is written anew.
  fs::remove(plan_path());
  ASSERT_TRUE(stage_update(updates(), m, config()).has_value());
  EXPECT_EQ(program_downloads(), 1u);
  EXPECT_EQ(read_file(plan_path()), expected);
}

TEST_F(StagingTest, AStagedFileThatDoesNotMatchIsDownloadedAgain) {
  const std::string bytes = program_bytes(kMinProgramBytes, 11);
  const Manifest m = publish("0.7.8", bytes);
  write_program(staged(), program_bytes(kMinProgramBytes, 12), 0700);  // the right size, other bytes
  ASSERT_TRUE(stage_update(updates(), m, config()).has_value());
  EXPECT_EQ(program_downloads(), 1u);
  EXPECT_EQ(read_file(staged()), bytes);
}

// Downloads refused: nothing staged, no plan, and what was received stays
// in the download file for the next attempt to replace.
TEST_F(StagingTest, DownloadsThatAreNotTheSignedProgramAreRefused) {
  const std::uint64_t size = kMinProgramBytes;
  const std::string good = program_bytes(size, 20);
  const std::string url = service_->https_url() + std::string(kProgramPath) + "?version=0.7.8";
  struct Case {
    const char* name;
    std::string served;
    std::vector<Fault> faults;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one byte more", good + "x", {}, std::string(kDownloadTooLargeText)},
      {"one byte less", good.substr(0, size - 1), {}, std::string(kDownloadUnverifiedText)},
      {"other bytes", program_bytes(size, 21), {}, std::string(kDownloadUnverifiedText)},
      {"eight times the size", program_bytes(8 * size, 22), {}, std::string(kDownloadTooLargeText)},
      {"404", good, {Fault::reply(404)}, "Скачивание обновления: не найдено на сервере (HTTP 404)"},
      {"redirect loop",
       good,
       {Fault::redirect(url).forever()},
       "Скачивание обновления: сервер перенаправил запрос по недопустимому адресу"},
  };
  for (const Case& c : cases) {
    service_->clear_faults();
    for (const Fault& f : c.faults) service_->inject("GET", std::string(kProgramPath), f);
    // The manifest is for `good`; the channel serves `served`.
    const Manifest m = manifest_for("0.7.8", good);
    publish_text(manifest_text(m), c.served);
    const auto staged_plan = stage_update(updates(), m, config());
    ASSERT_FALSE(staged_plan.has_value()) << c.name;
    EXPECT_EQ(staged_plan.error().text(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(staged())) << c.name;
    EXPECT_FALSE(fs::exists(plan_path())) << c.name;
    // A larger body is cut as soon as it passes the size.
    if (fs::exists(partial())) {
      EXPECT_LE(fs::file_size(partial()), size) << c.name;
    }
  }

  // A program of the right size and hash that is no ELF file.
  service_->clear_faults();
  const std::string windows = program_bytes(size, 23, "MZ");
  const Manifest m = publish("0.7.8", windows);
  EXPECT_EQ(stage_update(updates(), m, config()).error().text(), kNotAProgramText);
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_EQ(mode_of(partial()) & 0111, 0u) << "never executable before it is verified";

  // A body that breaks off fails with the transfer's text.
  const Manifest whole = publish("0.7.8", good);
  service_->inject("GET", std::string(kProgramPath), Fault::real().cut_after_bytes(100'000));
  const auto cut = stage_update(updates(), whole, config());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), http::kBodyFailureText);
  // A redirect to the program is followed; the staging then replaces the
  // download file left behind.
  service_->inject("GET", "/mirror/program", Fault::redirect(std::string(kProgramPath)));
  service_->inject("GET", std::string(kProgramPath), Fault::redirect("/mirror/program"));
  ASSERT_TRUE(stage_update(updates(), whole, config()).has_value());
  EXPECT_EQ(read_file(staged()), good);
}

TEST_F(StagingTest, AProgramFolderThatCannotBeWrittenKeepsTheVerifiedFile) {
  const std::string bytes = program_bytes(kMinProgramBytes, 30);
  const Manifest m = publish("0.7.8", bytes);
  // The probe's name taken: its creation fails as it would in a folder
  // without write access (which root does not feel).
  const fs::path probe = program().string() + ".exe.update-probe-" + std::to_string(::getpid());
  fs::create_directories(probe);
  EXPECT_EQ(stage_update(updates(), m, config()).error().text(), kProgramFolderLockedText);
  EXPECT_EQ(read_file(staged()), bytes);
  EXPECT_FALSE(fs::exists(plan_path()));
  if (::geteuid() != 0) {
    fs::remove(probe);
    fs::permissions(program().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(stage_update(updates(), m, config()).error().text(), kProgramFolderLockedText);
    fs::permissions(program().parent_path(), fs::perms::owner_all);
  }
  fs::remove_all(probe);
  ASSERT_TRUE(stage_update(updates(), m, config()).has_value());
  EXPECT_EQ(program_downloads(), 1u);
}

TEST_F(StagingTest, AProgramFileIsCheckedAgainstItsManifest) {
  const std::string bytes = program_bytes(kMinProgramBytes, 40);
  const Manifest m = manifest_for("0.7.8", bytes);
  const fs::path file = dir_.path / "program.bin";
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string error;
  } cases[] = {
      {"missing", std::nullopt, "No such file or directory (os error 2)"},
      {"one byte short", bytes.substr(1), std::string(kSizeMismatchText)},
      {"not ELF", "MZ" + bytes.substr(2), std::string(kNotAProgramText)},
      {"other bytes", program_bytes(kMinProgramBytes, 41), std::string(kHashMismatchText)},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    EXPECT_EQ(verify_update_binary(file, m, config()).error().text(), c.error) << c.name;
  }
  write_file(file, bytes);
  EXPECT_TRUE(verify_update_binary(file, m, config()).has_value());
  Manifest forged = m;
  forged.version = "0.7.9";
  EXPECT_EQ(verify_update_binary(file, forged, config()).error().text(), kSignatureRefusedText);
  EXPECT_EQ(stage_update(updates(), forged, config()).error().text(), kSignatureRefusedText);
  EXPECT_FALSE(fs::exists(updates()));
}

}  // namespace
}  // namespace tervox::updater
