// A user's first session through the dispatcher alone, as the page drives
// it: sign-in with a second factor, the Master Key, a new encrypted folder
// given its server folder and synced, the recovery code, and sign-out.

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "command_fixture.h"

namespace tervox::commands::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Drives the command dispatcher against a fake service and checks the exact JSON or refusal text
// that comes back. Every stage builds on the one before: the account set up in service_ lets the
// sign-in succeed, the session gives access to the Master Key, and the job added under a fixed id
// is provisioned, synced and finally refused once the session is gone. The stages therefore can't
// be reordered or run alone. Results are checked from both sides, through the commands' answers
// and through the files the fake service holds.
TEST_F(CommandTest, FirstSessionFromSignInToASyncedFolderAndBack) {
  const std::string email = "journey@example.test";
  const std::string account = service_->add_account(email, "journey-password");
  fake_service::AccountSecurity security;
  security.login_methods = {"totp"};
  security.easy_recovery = fake_service::EasyRecovery::Direct;
  security.master_key.assign(32, 0x5a);
  security.bundle = fake_service::CryptoBundleInfo{"standard", "p", "r"};
  service_->set_account_security(account, security);
  Installation inst(*service_);

  EXPECT_EQ(inst.ok("session_status"), R"({"signed_in":false,"email":null})");
  EXPECT_EQ(inst.ok("login", R"({"request":{"email":"journey@example.test","password":"journey-password"}})"),
            R"({"signed_in":false,"email":"journey@example.test","requires_2fa":true,"methods":["totp"]})");
  // Only the absence of the "<resolved" marker is checked, so the wording of this refusal is left
  // open. The correct code is then accepted without a new login, so a wrong code must leave the
  // pending sign-in alive.
  const std::string wrong = inst.refused("confirm_login", R"({"method":"totp","code":"000000"})");
  EXPECT_THAT(wrong, ::testing::Not(HasSubstr("<resolved")));
  EXPECT_EQ(inst.ok("confirm_login", R"({"method":"totp","code":"123456"})"),
            R"({"signed_in":true,"email":"journey@example.test","requires_2fa":false,"methods":[]})");
  EXPECT_EQ(inst.ok("session_status"), R"({"signed_in":true,"email":"journey@example.test"})");
  EXPECT_EQ(inst.ok("recover_master_key"), R"({"ready":true,"requires_confirmation":false,"methods":[]})");

  // A new encrypted folder of three files.
  const auto folder = inst.app.folder("Документы");
  // Each temporary stream is destroyed at the end of its statement, so the files are closed and
  // complete before the job is added.
  for (int i = 0; i < 3; ++i) std::ofstream(folder / ("note" + std::to_string(i) + ".txt")) << "note " << i;
  nlohmann::json add = {{"request",
                         {{"id", "6f1c2a4e-0000-4000-8000-000000000001"},
                          {"device_id", "local-device"},
                          {"local_path", folder.string()},
                          {"mode", "mirror"},
                          {"encryption", "encrypted"}}}};
  EXPECT_EQ(inst.ok("add_job", add.dump()), R"({"job_id":"6f1c2a4e-0000-4000-8000-000000000001","created":true})");
  const std::string job = R"({"jobId":"6f1c2a4e-0000-4000-8000-000000000001"})";
  EXPECT_EQ(inst.ok("provision_sync_job", job), "null");
  EXPECT_THAT(inst.ok("sync_jobs"), HasSubstr(R"("root_name":"Документы","mode":"Mirror","encryption":"Encrypted")"));

  EXPECT_EQ(inst.ok("start_sync_sequence", job), "null");
  std::string status;
  // The start command answers before the sync has finished, hence the polling. The deadline turns
  // a stuck sync into failed expectations below instead of an endless loop.
  const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
  while (std::chrono::steady_clock::now() < give_up) {
    status = inst.ok("sync_runtime_status");
    if (status.find(R"("running":false)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(status, HasSubstr(R"("running":false)"));
  // A stopped queue alone doesn't prove success, so the final message is checked too.
  EXPECT_THAT(status, HasSubstr(R"("message":"Очередь синхронизации завершена")"));
  EXPECT_EQ(inst.ok("job_status", job), R"({"id":"6f1c2a4e-0000-4000-8000-000000000001","pending_operations":0})");
  EXPECT_THAT(inst.ok("sync_jobs"), HasSubstr(R"("status":"ready")"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(service_->file_at(account, "encrypted", "Документы/note" + std::to_string(i) + ".txt"))
        << "note" << i << " reached the service";
  }
  // MatchesRegex must match the whole answer, so a second root would fail here. The id varies, and
  // last_sync_at may be null or a string.
  EXPECT_THAT(inst.ok("remote_roots"),
              MatchesRegex(R"(\[\{"id":"[0-9a-f]+","name":"Документы","mode":"mirror","device_count":1,)"
                           R"("current_device_bound":true,"last_sync_at":(null|"[^"]+")\}\])"));

  // The recovery code is shown once and verifies; a wrong one does not.
  EXPECT_EQ(inst.refused("prepare_e2e_recovery", R"({"passphrase":"too short"})"),
            "Введите отдельную фразу шифрования длиной не менее 16 символов");
  // This phrase has 30 characters, above the minimum of 16; the refused one has 9.
  const std::string prepared = inst.ok("prepare_e2e_recovery", R"({"passphrase":"a separate phrase, long enough"})");
  const auto result = nlohmann::json::parse(prepared);
  ASSERT_EQ(result.size(), 2u) << prepared;
  // Field order is checked on the raw text because the parsed object keeps its keys sorted.
  EXPECT_EQ(prepared.rfind(R"({"recovery_code":")", 0), 0u) << prepared;
  EXPECT_EQ(result.value("owner", ""), account);
  const std::string code = result.value("recovery_code", "");
  // At six bits a character, 43 characters carry 258 bits, enough for 32 bytes without padding.
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << code;
  EXPECT_EQ(inst.refused("verify_e2e_recovery", R"({"recoveryCode":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"),
            "Неверный код восстановления");
  EXPECT_EQ(inst.ok("verify_e2e_recovery", nlohmann::json{{"recoveryCode", code}}.dump()), "null");

  EXPECT_EQ(inst.ok("logout"), "null");
  EXPECT_EQ(inst.ok("session_status"), R"({"signed_in":false,"email":null})");
  // This job id was accepted earlier, so the refusal comes from the ended session.
  EXPECT_EQ(inst.refused("start_sync_sequence", job), "Сначала выполните вход в TERVOX");
}

}  // namespace
}  // namespace tervox::commands::testing
