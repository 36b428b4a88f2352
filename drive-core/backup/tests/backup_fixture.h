/*
 * Fills the service double with known bytes and reads a backup folder back as a map from path to
 * bytes, so a whole copy is compared in one step. SetUp prepares what the add functions rely on:
 * the scratch folder, the key registered for the account and the root whose id goes into the file
 * specs. Content comes from a seeded generator, so add_small_account and expected_decrypted can
 * each produce the same bytes without sharing them.
 */
#pragma once
// A small account on the service double for backup tests: photos, plain files
// and encrypted containers whose Master Key the double knows, and helpers to
// read a backup folder back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "tervox/foundation/ids.h"
#include "tervox/foundation/sha256.h"
#include "tervox/tervox_file/container.h"
#include "tervox/testing/service_fixture.h"

namespace tervox::backup::testing {

namespace fs = std::filesystem;

// The same length and seed give the same bytes on each call, so a test recomputes the expected
// content instead of keeping it. Two lengths with one seed share their beginning, so files that
// must differ need different seeds.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A file that cannot be opened reads as an empty string, just like an empty file; check for
// existence separately where that matters.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file below `folder` by its '/'-separated relative path,
// without the side files of downloads and the plan.
inline std::map<std::string, std::string> copied_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // Without this check the directory iterator would throw for a missing folder; here it counts as
  // an empty copy.
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The plan is matched by the start of its name, so side files whose names continue it are left
    // out as well.
    if (name.ends_with(".tervox-receipt.json") || name.ends_with(".part") || name.ends_with(".part.json") ||
        name.starts_with(".tervox-backup-plan")) {
      continue;
    }
    out[fs::relative(entry.path(), folder).generic_string()] = read_file(entry.path());
  }
  return out;
}

class BackupServiceTest : public transport::testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the service, the session and the certificate path used
    // below come from it.
    ServiceTest::SetUp();
    ::setenv("TERVOX_CA_FILE", ca().c_str(), 1);
    // mkdtemp writes the final name over the X characters, so it needs a string it can change.
    std::string templ = (fs::temp_directory_path() / "tervox-backup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    scratch = templ;
    master_key.assign(tervox_file::kMasterKeySize, 0);
    // A fixed pattern: the first bytes are 1, 8 and 15. add_encrypted uses this same key, so it
    // has to match the one registered with the service below.
    for (std::size_t i = 0; i < master_key.size(); ++i) master_key[i] = static_cast<unsigned char>(i * 7 + 1);
    fake_service::AccountSecurity security;
    security.master_key = master_key;
    service->set_account_security(session.account_id, security);
    // The root's name is the first part of storage paths: "b.bin" is stored as "Docs/b.bin".
    root = service->add_root(session.account_id, "Docs", "backup");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }

  void add_photo(const std::string& path, const std::string& bytes) {
    service->add_photo(session.account_id, path, bytes);
  }
  void add_plain(const std::string& path, const std::string& bytes) {
    fake_service::FileSpec spec;
    spec.root_id = root;
    spec.path = path;
    spec.size = bytes.size();
    spec.content_hash = sha256_hex(bytes);
    spec.content = bytes;
    service->add_file(spec);
  }
  // An encrypted file: the double stores the container made with the account's key.
  void add_encrypted(const std::string& path, const std::string& plain) {
    // Random names keep several encrypted files of one test from overwriting each other's sources
    // in the scratch folder.
    const fs::path source = scratch / ("plain-" + new_random_id());
    const fs::path container = scratch / ("container-" + new_random_id());
    write_file(source, plain);
    auto made = tervox_file::encrypt_file(source, container, key());
    // A failed assertion leaves this helper but not the test, which then goes on without the file.
    ASSERT_TRUE(made) << made.error().text();
    fake_service::FileSpec spec;
    spec.root_id = root;
    spec.area = "encrypted";
    spec.path = path;
    // Size and hash describe the plain text, while the content and the stored size describe the
    // container.
    spec.size = plain.size();
    spec.content_hash = sha256_hex(plain);
    spec.content = read_file(container);
    spec.stored_size = made->stored_size;
    service->add_file(spec);
    containers["Docs/" + path] = *spec.content;
  }
  tervox_file::MasterKeyView key() const { return tervox_file::MasterKeyView(master_key.data(), master_key.size()); }

  // The small account of most tests.
  void add_small_account() {
    add_photo("2024/img1.jpg", random_bytes(70000, 1));
    // The backslash acts as a separator: the copy is expected at "Фото/2024/img2.jpg".
    add_photo("2024\\img2.jpg", random_bytes(150000, 2));
    add_photo("trip/beach.png", random_bytes(3000, 3));
    add_plain("notes/a.txt", "hello");
    add_plain("b.bin", random_bytes(200000, 4));
    add_plain("empty.txt", "");
    add_encrypted("secret/plan.txt", random_bytes(90000, 5));
  }
  // What a decrypted backup of `add_small_account` holds.
  std::map<std::string, std::string> expected_decrypted() const {
    // Lengths and seeds must match add_small_account entry by entry; a change there needs the same
    // change here.
    return {{"Фото/2024/img1.jpg", random_bytes(70000, 1)},
            {"Фото/2024/img2.jpg", random_bytes(150000, 2)},
            {"Фото/trip/beach.png", random_bytes(3000, 3)},
            {"Данные/Без шифрования/Docs/notes/a.txt", "hello"},
            {"Данные/Без шифрования/Docs/b.bin", random_bytes(200000, 4)},
            {"Данные/Без шифрования/Docs/empty.txt", ""},
            {"Данные/Расшифрованные/Docs/secret/plan.txt", random_bytes(90000, 5)}};
  }

  fs::path scratch;
  std::vector<unsigned char> master_key;
  std::string root;
  std::map<std::string, std::string> containers;  // storage path -> stored container bytes
};

}  // namespace tervox::backup::testing
