// Secrets never in the clear: one session through the dispatcher (sign-in
// with a second factor, the Master Key after a key-access confirmation, the
// recovery code prepared and verified, an encrypted sync, a full backup, a
// self-test report, sign-out), with everything the program printed captured; then the data
// folder (index, WAL, staging and state folders), the backup folder and the
// captured output are searched for the password, the passphrase, the Master
// Key in every common spelling, every cookie value and the recovery code.

#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.h"
#include "tervox/foundation/ids.h"
#include "tervox/selftest/modes.h"

namespace tervox::commands::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The standard base64 of `bytes`, with padding.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Every spelling of the key a careless writer might use: raw, hex in both
// cases, base64 in both alphabets with and without padding.
std::vector<std::string> key_spellings(std::string_view raw) {
  std::string hex = hex_lower(raw), upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string standard = base64(raw);
  std::string url = standard;
  for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const auto unpadded = [](std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  return {std::string(raw), hex, upper, standard, unpadded(standard), url, unpadded(url)};
}

// The values of every cookie the client sent.
std::vector<std::string> cookie_values(const fake_service::FakeService& service) {
  std::vector<std::string> values;
  for (const auto& request : service.requests()) {
    for (const std::string& header : request.header_values("Cookie")) {
      std::size_t pos = 0;
      while (pos < header.size()) {
        const std::size_t end = std::min(header.find(';', pos), header.size());
        const std::string pair = header.substr(pos, end - pos);
        if (const auto eq = pair.find('='); eq != std::string::npos) values.push_back(pair.substr(eq + 1));
        pos = end + 1;
        while (pos < header.size() && header[pos] == ' ') ++pos;
      }
    }
  }
  return values;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Standard output and error go to a file while it lives, and are written
// through to where they went before when it ends.
class CapturedOutput {
 public:
  explicit CapturedOutput(fs::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    std::FILE* f = std::fopen(file_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      EXPECT_GE(::dup2(::fileno(f), 1), 0);
      EXPECT_GE(::dup2(::fileno(f), 2), 0);
      std::fclose(f);
    }
  }
  ~CapturedOutput() { end(); }
  // The captured text; the output goes where it went before from now on.
  std::string end() {
    if (saved_out_ >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(saved_out_, 1);
      ::dup2(saved_err_, 2);
      ::close(saved_out_);
      ::close(saved_err_);
      saved_out_ = saved_err_ = -1;
      text_ = read_all(file_);
      std::fwrite(text_.data(), 1, text_.size(), stdout);
    }
    return text_;
  }

 private:
  fs::path file_;
  int saved_out_ = -1, saved_err_ = -1;
  std::string text_;
};

TEST_F(CommandTest, NoSecretOfASessionIsLeftInTheClearAnywhere) {
  // A synthetic account of the reserved test domain, which the self-test modes accept.
  const std::string email = "sync-pilot-sweep@tervox.test";
  const std::string password = "sweep-password-Qm7x2";
  const std::string passphrase = "a separate phrase for the sweep, Vt4k9";
  const std::string account = service_->add_account(email, password);
  std::string master_key(32, '\0');
  for (std::size_t i = 0; i < master_key.size(); ++i) master_key[i] = static_cast<char>(0x3c + 7 * i);
  fake_service::AccountSecurity security;
  security.login_methods = {"totp"};
  security.code = "271828";
  security.easy_recovery = fake_service::EasyRecovery::AfterConfirmation;
  security.master_key.assign(master_key.begin(), master_key.end());
  security.bundle = fake_service::CryptoBundleInfo{"standard", "p", "r"};
  service_->set_account_security(account, security);
  service_->clear_requests();

  Installation inst(*service_);
  const fs::path backup_folder = inst.app.folder("backup-disk");
  std::string recovery_code;
  CapturedOutput output(inst.app.dir.path / "output.txt");
  {
    // Sign-in with the second factor, then the key after a key-access confirmation.
    EXPECT_THAT(inst.ok("login", nlohmann::json{{"request", {{"email", email}, {"password", password}}}}.dump()),
                HasSubstr(R"("requires_2fa":true)"));
    EXPECT_THAT(inst.ok("confirm_login", R"({"method":"totp","code":"271828"})"), HasSubstr(R"("signed_in":true)"));
    EXPECT_THAT(inst.ok("recover_master_key"), HasSubstr(R"("requires_confirmation":true)"));
    EXPECT_THAT(inst.ok("confirm_master_key", R"({"method":"totp","code":"271828"})"), HasSubstr(R"("ready":true)"));

    // The recovery code, prepared with a separate passphrase and verified.
    const std::string prepared = inst.ok("prepare_e2e_recovery", nlohmann::json{{"passphrase", passphrase}}.dump());
    recovery_code = nlohmann::json::parse(prepared, nullptr, false).value("recovery_code", "");
    ASSERT_EQ(recovery_code.size(), 43u) << prepared;
    EXPECT_EQ(inst.ok("verify_e2e_recovery", nlohmann::json{{"recoveryCode", recovery_code}}.dump()), "null");

    // An encrypted folder synced.
    const auto folder = inst.app.folder("sync-native-Секреты");
    for (int i = 0; i < 5; ++i) std::ofstream(folder / ("doc" + std::to_string(i) + ".txt")) << "doc " << i;
    const nlohmann::json add = {{"request",
                                 {{"id", "5ec2e750-0000-4000-8000-000000000001"},
                                  {"device_id", "local-device"},
                                  {"local_path", folder.string()},
                                  {"mode", "mirror"},
                                  {"encryption", "encrypted"}}}};
    EXPECT_THAT(inst.ok("add_job", add.dump()), HasSubstr(R"("created":true)"));
    const std::string job = R"({"jobId":"5ec2e750-0000-4000-8000-000000000001"})";
    EXPECT_EQ(inst.ok("provision_sync_job", job), "null");
    EXPECT_EQ(inst.ok("start_sync_sequence", job), "null");
    std::string status;
    const auto sync_give_up = std::chrono::steady_clock::now() + kHangDetector;
    while (status.find(R"("running":false)") == std::string::npos && std::chrono::steady_clock::now() < sync_give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = inst.ok("sync_runtime_status");
    }
    EXPECT_THAT(status, HasSubstr(R"("message":"Очередь синхронизации завершена")"));

    // A full backup of the account's files.
    EXPECT_THAT(
        inst.ok("start_full_backup",
                nlohmann::json{
                    {"request",
                     {{"target_path", backup_folder.string()}, {"include_photos", false}, {"include_data", true}}}}
                    .dump()),
        ::testing::Not(HasSubstr("<rejected")));
    std::string backup;
    const auto backup_give_up = std::chrono::steady_clock::now() + kHangDetector;
    for (int i = 0; std::chrono::steady_clock::now() < backup_give_up; ++i) {
      backup = inst.ok("full_backup_status");
      if (backup.find(R"("running":false)") != std::string::npos && i > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_THAT(backup, HasSubstr(R"("running":false)"));

    // A self-test report over the same account: the backup formats check
    // signs in on its own (the account lets the synthetic test sign-in through
    // without a second factor and hands the key out directly) and writes its
    // report into the installation's folder.
    security.login_methods.clear();
    security.easy_recovery = fake_service::EasyRecovery::Direct;
    service_->set_account_security(account, security);
    const nlohmann::json check = {{"email", email},
                                  {"password", password},
                                  {"output_dir", (inst.app.dir.path / "selftest").string()},
                                  {"root_names", {"sync-native-Секреты"}}};
    std::ofstream(inst.app.dir.path / "check.json") << check.dump();
    const auto checked = selftest::run_backup_formats_check(inst.app.dir.path / "check.json");
    EXPECT_TRUE(checked) << checked.error();
    fs::remove(inst.app.dir.path / "check.json");  // the configuration holds the password by design
    EXPECT_TRUE(fs::exists(inst.app.dir.path / "selftest" / "report.json"));

    EXPECT_EQ(inst.ok("logout"), "null");
  }
  const std::string printed = output.end();

  std::map<std::string, std::vector<std::string>> secrets{
      {"password", {password}}, {"passphrase", {passphrase}}, {"recovery code", {recovery_code}}};
  secrets["Master Key"] = key_spellings(master_key);
  for (const std::string& value : cookie_values(*service_)) {
    if (value.size() >= 8) secrets["cookie"].push_back(value);
  }
  ASSERT_FALSE(secrets["cookie"].empty());

  // Every file of the installation's folders (the data folder with the
  // index, its WAL, staging and state folders, and the backup folder), and
  // what was printed.
  std::map<std::string, std::string> places{{"<printed>", printed}};
  for (const auto& entry : fs::recursive_directory_iterator(inst.app.dir.path)) {
    if (entry.is_regular_file() && entry.path().filename() != "output.txt") {
      places[entry.path().string()] = read_all(entry.path());
    }
  }
  EXPECT_TRUE(places.contains((inst.app.data_dir() / "drive.sqlite").string()));
  const auto backed_up = std::ranges::count_if(places, [&](const auto& p) {
    return p.first.starts_with(backup_folder.string() + "/") && p.first.ends_with(".txt");
  });
  EXPECT_GE(backed_up, 5) << "the full backup wrote the synced files";
  for (const auto& [place, text] : places) {
    for (const auto& [kind, spellings] : secrets) {
      for (std::size_t i = 0; i < spellings.size(); ++i) {
        EXPECT_EQ(text.find(spellings[i]), std::string::npos) << "the " << kind << " (form " << i << ") in " << place;
      }
    }
  }
}

}  // namespace
}  // namespace tervox::commands::testing
