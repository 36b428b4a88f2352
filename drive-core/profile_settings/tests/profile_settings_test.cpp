/*
 * Checks the path keys and the folder validation with tables of cases. Path rows compare the exact
 * bytes of the key; folder rows each spoil or vary one valid folder, and the refusal text shows
 * which check answered.
 */
#include <gtest/gtest.h>

#include <string>

#include "tervox/profile_settings/path_key.h"
#include "tervox/profile_settings/profile_fields.h"

namespace tervox::profile_settings {
namespace {

// Roots lose their slash as well, so "/" gives an empty key, while doubled separators inside a
// path survive, as in "c:/a//b".
TEST(PathKeyTest, FoldsSeparatorsTrailingSlashesAndCase) {
  struct Case {
    std::string path;
    std::string key;
  } cases[] = {
      {R"(C:\Users\Owner\Docs\)", "c:/users/owner/docs"},
      {"C:/USERS/owner/docs///", "c:/users/owner/docs"},
      {R"(C:\)", "c:"},
      {"D:", "d:"},
      {R"(\)", ""},
      {"/", ""},
      {R"(\\//)", ""},
      {"", ""},
      {R"(\\server\Share\Dir)", "//server/share/dir"},
      {R"(C:\a\\b)", "c:/a//b"},
      {R"(D:\Фото\Лето)", "d:/фото/лето"},
      // Final sigma at the end of a word, ordinary sigma before a letter.
      {"ΟΔΟΣ", "οδο\xcf\x82"},
      {"ΣΑ", "\xcf\x83\xce\xb1"},
      // U+0130 lower-cases to two code points, so the key grows.
      {"\xc4\xb0", "i\xcc\x87"},
      {" ./A/../B ", " ./a/../b "},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed path tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(normalize_path_key(c.path), c.key) << c.path;
  // Composed and decomposed forms stay different keys.
  EXPECT_NE(normalize_path_key("\xc3\x89"), normalize_path_key("E\xcc\x81"));
}

TEST(ProfileFieldsTest, ChecksCompletenessBeforeValues) {
  const ProfilePreviewFolder good{"a", "C:/Docs", std::nullopt, "Docs", "mirror", "plain", "medium"};
  // Proves the starting folder valid first; otherwise a refusal below could come from the baseline
  // and not from the edit.
  ASSERT_TRUE(parse_profile_fields(good));

  // The NUL row passes the length 6 because a plain literal would end at the NUL and lose the "b".
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer.
    void (*edit)(ProfilePreviewFolder&);
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"id of 256 bytes", [](ProfilePreviewFolder& f) { f.id = std::string(256, 'x'); }, nullptr},
      {"id of 257 bytes", [](ProfilePreviewFolder& f) { f.id = std::string(257, 'x'); }, kIncompleteFolderText},
      {"empty id", [](ProfilePreviewFolder& f) { f.id.clear(); }, kIncompleteFolderText},
      {"blank path", [](ProfilePreviewFolder& f) { f.local_path = " \t\u3000"; }, kIncompleteFolderText},
      {"path with NUL", [](ProfilePreviewFolder& f) { f.local_path = std::string("C:/a\0b", 6); },
       kIncompleteFolderText},
      {"blank root name", [](ProfilePreviewFolder& f) { f.root_name = "  "; }, kIncompleteFolderText},
      {"incomplete wins over unknown mode",
       [](ProfilePreviewFolder& f) {
         // Two faults at once: the text returned shows that completeness is checked before the
         // mode.
         f.root_name.clear();
         f.mode = "bogus";
       },
       kIncompleteFolderText},
      {"capitalised mode", [](ProfilePreviewFolder& f) { f.mode = "Archive"; }, kUnknownFolderValueText},
      {"unknown encryption", [](ProfilePreviewFolder& f) { f.encryption = "aes"; }, kUnknownFolderValueText},
      {"upper-case priority", [](ProfilePreviewFolder& f) { f.priority = "HIGH"; }, kUnknownFolderValueText},
      {"every mode is known",
       [](ProfilePreviewFolder& f) {
         f.mode = "sync_versions";
         f.encryption = "encrypted";
         f.priority = "low";
       },
       nullptr},
      {"full backup", [](ProfilePreviewFolder& f) { f.mode = "full_backup"; }, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one edit from leaking into the next.
    auto folder = good;
    c.edit(folder);
    auto r = parse_profile_fields(folder);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.what;
    } else {
      // Must be ASSERT: calling error() on a result that holds a value is undefined behaviour.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace tervox::profile_settings
