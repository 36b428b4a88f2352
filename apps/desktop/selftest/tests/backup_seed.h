#pragma once
// Roots of the synthetic account seeded for the backup formats check:
//   sync-native-a   plain a.txt, sub/b.txt, nohash.txt (no content hash);
//                   encrypted vault.txt as a container of the test Master Key
//   sync-native-ab  plain other.txt (a name that only begins like the first)

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mode_fixture.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/sha256.h"
#include "tervox/tervox_file/container.h"

namespace tervox::selftest::testing {

inline constexpr char kVaultContent[] = "the vault's plain bytes";

inline void add_plain(FakeService& service, const std::string& root, const std::string& path,
                      const std::string& content, bool with_hash = true) {
  fake_service::FileSpec spec;
  spec.root_id = root;
  spec.path = path;
  spec.size = content.size();
  if (with_hash) spec.content_hash = sha256_hex(content);
  spec.content = content;
  service.add_file(spec);
}

inline void add_container(FakeService& service, const std::string& root, const std::string& path,
                          const std::string& content, const fs::path& scratch) {
  fs::create_directories(scratch);
  write_text(scratch / "plain", content);
  const std::vector<unsigned char> key = test_master_key();
  auto sealed = tervox_file::encrypt_file(scratch / "plain", scratch / "sealed",
                                          tervox_file::MasterKeyView(key.data(), key.size()));
  ASSERT_TRUE(sealed) << sealed.error().text();
  service.add_file({.root_id = root,
                    .area = "encrypted",
                    .path = path,
                    .size = content.size(),
                    .content_hash = sha256_hex(content),
                    .content = read_text(scratch / "sealed")});
}

inline void seed_backup_roots(FakeService& service, const std::string& account, const fs::path& scratch) {
  const std::string a = service.add_root(account, "sync-native-a", "sync");
  const std::string ab = service.add_root(account, "sync-native-ab", "sync");
  add_plain(service, a, "a.txt", "alpha");
  add_plain(service, a, "sub/b.txt", "bravo");
  add_plain(service, a, "nohash.txt", "counted by its size", /*with_hash=*/false);
  add_container(service, a, "vault.txt", kVaultContent, scratch);
  add_plain(service, ab, "other.txt", "not selected");
}

}  // namespace tervox::selftest::testing
