// The Secret Service store against a real gnome-keyring. Run through
// run_with_private_keyring.sh, which gives the binary a private session bus
// and a throw-away keyring (TERVOX_PRIVATE_KEYRING=1), or with a session bus
// address that leads nowhere (TERVOX_PRIVATE_KEYRING=unreachable, only the
// KeyringUnreachable cases). The binary refuses to run anywhere else so that
// it never writes into a user's real keyring.

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "credential_store_contract.h"

namespace tervox::platform {

std::shared_ptr<CredentialStore> make_contract_store(std::string service) {
  return open_system_credential_store(std::move(service));
}

namespace {

constexpr const char* kService = "com.tervox.drive.pilot";

// Runs `command` with `input` on its standard input; answers its exit status.
int run_with_input(const std::string& command, std::string_view input) {
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  std::fwrite(input.data(), 1, input.size(), pipe);
  return ::pclose(pipe);
}

// Runs `command`; answers its standard output, or none when it failed.
std::optional<std::string> run_for_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(KeyringCredentialStore, ItemsAreSharedWithOtherSecretServiceClients) {
  // An item stored by another client under the same schema name and entry
  // attribute (an earlier installation, or the user's own tools) is found.
  ASSERT_EQ(run_with_input(
                std::string("secret-tool store --label=earlier xdg:schema ") + kService + " entry earlier-installation",
                "stored before this run"),
            0);
  auto store = open_system_credential_store(kService);
  auto earlier = store->read("earlier-installation");
  ASSERT_TRUE(earlier.has_value()) << earlier.error().text();
  EXPECT_EQ(*earlier, bytes_of("stored before this run"));

  // And what this store writes is the plain item other clients look up.
  ASSERT_TRUE(store->write("device-public-id", bytes_of("0123456789abcdef0123456789abcdef")).has_value());
  EXPECT_EQ(run_for_output(std::string("secret-tool lookup xdg:schema ") + kService + " entry device-public-id"),
            "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(store->remove("device-public-id").has_value());
  EXPECT_EQ(run_for_output(std::string("secret-tool lookup xdg:schema ") + kService + " entry device-public-id"),
            std::nullopt);
}

TEST(KeyringCredentialStore, ThreadsShareOneStore) {
  auto store = open_system_credential_store(std::string(kService) + ".threads");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string entry = "entry-" + std::to_string(t);
      for (int i = 0; i < 10; ++i) {
        const auto value = bytes_of(entry + "/" + std::to_string(i));
        if (!store->write(entry, value).has_value()) ++failures[t];
        auto r = store->read(entry);
        if (!r.has_value() || *r != value) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(KeyringUnreachable, EveryOperationFailsWithoutFallingBack) {
  auto store = open_system_credential_store(kService);
  const std::string prefix = "Couldn't access platform secure storage: ";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto w = store->write("session", bytes_of("value"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, CredentialErrorKind::NoStorageAccess);
    EXPECT_TRUE(w.error().text().starts_with(prefix)) << w.error().text();
    auto r = store->read("session");
    ASSERT_FALSE(r.has_value()) << "nothing was written anywhere else";
    EXPECT_EQ(r.error().kind, CredentialErrorKind::NoStorageAccess);
    auto d = store->remove("session");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, CredentialErrorKind::NoStorageAccess);
  }
}

}  // namespace
}  // namespace tervox::platform

int main(int argc, char** argv) {
  const char* sandbox = std::getenv("TERVOX_PRIVATE_KEYRING");
  const std::string mode = sandbox != nullptr ? sandbox : "";
  if (mode != "1" && mode != "unreachable") {
    std::fprintf(stderr,
                 "This test writes into the Secret Service; run it through run_with_private_keyring.sh "
                 "(ctest does), never against a real keyring.\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(filter, mode == "1" ? "-KeyringUnreachable.*" : "KeyringUnreachable.*");
  return RUN_ALL_TESTS();
}
