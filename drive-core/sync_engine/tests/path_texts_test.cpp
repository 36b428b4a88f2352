// The texts that quote a local or a server path, as a job's run reports them
// and its decisions list shows them: each component of the path isolated on
// its own and the separators outside the isolates, so that a direction
// control in a folder's name reorders neither the rest of the text nor the
// rest of the path; a plain path is quoted as it is.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tervox/executor/executor_context.h"
#include "tervox/profile_settings/job_folder.h"
#include "tervox/scanner/scanner.h"
#include "tervox/tervox_file/upload_staging.h"
#include "tervox/transport/errors.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/local_files.h"

namespace tervox::sync_engine {
namespace {

using two_way::NameQuoting;

// A file, its case twin and the folder they are in, as paths or as quoted.
struct Paths {
  std::string file, twin, folder;
};

// "сканы" + U+202E + "cod.exe" would show the file «новогод.txt» in it as
// «сканыtxt.договон/exe.doc», were the path isolated as one value.
const Paths kRaw{"сканы\u202Ecod.exe/новогод.txt", "сканы\u202Ecod.exe/Новогод.txt", "сканы\u202Ecod.exe"};
const Paths kIsolated{"\u2068сканы\u202Ecod.exe\u2069/новогод.txt", "\u2068сканы\u202Ecod.exe\u2069/Новогод.txt",
                      "\u2068сканы\u202Ecod.exe\u2069"};
const Paths kPlain{"Фото/2030/новогод.txt", "Фото/2030/Новогод.txt", "Фото/2030"};

struct PathText {
  const char* what;
  std::function<std::string(const Paths&, NameQuoting)> build;
  std::function<std::string(const Paths& quoted)> expected;
  // A blocked file's reason, whose fingerprint hashes the text with the paths
  // as they are (NameQuoting::AsIs).
  bool blocked = false;
};

TEST(PathTexts, EachComponentOfAQuotedPathIsIsolatedOnItsOwn) {
  const IoError inner(IoErrorKind::Other, "нет доступа");
  const PathText cases[] = {
      {"an unusable folder", [](const Paths& p, NameQuoting) { return profile_settings::unusable_folder_text(p.file); },
       [](const Paths& q) {
         return "Папка «" + q.file + "» недоступна: нужен полный путь к существующей папке, доступной для чтения";
       }},
      {"names skipped by a scan", [](const Paths& p, NameQuoting) { return scanner::skipped_names_text(1, p.file); },
       [](const Paths& q) {
         return "Пропущено файлов с недопустимыми именами (не UTF-8): 1, например «" + q.file + "»";
       }},
      {"not a regular file", [](const Paths& p, NameQuoting) { return two_way::not_a_regular_file_text(p.file); },
       [](const Paths& q) { return "«" + q.file + "» не обычный файл (папка или особый файл) и оставлен как есть"; }},
      {"a file that cannot be read",
       [&](const Paths& p, NameQuoting) {
         return transport::StorageError(transport::StorageError::LocalFile{p.file, inner}).text();
       },
       [](const Paths& q) { return "Ошибка чтения файла «" + q.file + "»: нет доступа"; }},
      {"a file changed while it was staged",
       [](const Paths& p, NameQuoting) { return tervox_file::StagingError::local_changed(p.file).text(); },
       [](const Paths& q) { return "Локальный файл изменился или недоступен: " + q.file; }},
      {"a file changed while it was sent",
       [](const Paths& p, NameQuoting) { return executor::ExecutorError::local_changed(p.file).text(); },
       [](const Paths& q) { return "Локальный файл изменился или недоступен: " + q.file; }},
      {"a name refused elsewhere",
       [](const Paths& p, NameQuoting quoting) { return two_way::invalid_name_text(p.file, quoting); },
       [](const Paths& q) {
         return "Недопустимый путь синхронизации «" + q.file +
                "»: такое имя недопустимо на других устройствах; переименуйте файл";
       },
       true},
      {"case twins",
       [](const Paths& p, NameQuoting quoting) { return two_way::case_twins_text(p.file, p.twin, quoting); },
       [](const Paths& q) {
         return "Имена файлов совпадают без учёта регистра: «" + q.file + "» и «" + q.twin +
                "»; переименуйте один из них";
       },
       true},
      {"a name not in UTF-8",
       [](const Paths& p, NameQuoting quoting) { return two_way::not_utf8_text(p.file, quoting); },
       [](const Paths& q) {
         return "Имя «" + q.file + "» записано не в UTF-8 и не синхронизируется; переименуйте файл";
       },
       true},
      {"a path too long", [](const Paths& p, NameQuoting quoting) { return two_way::too_long_text(p.file, quoting); },
       [](const Paths& q) {
         return "Путь «" + q.file + "» слишком длинный для файловой системы этого ПК; файл не синхронизируется";
       },
       true},
      {"a folder in the way",
       [](const Paths& p, NameQuoting quoting) { return two_way::folder_in_the_way_text(p.file, quoting); },
       [](const Paths& q) {
         return "На месте файла «" + q.file + "» на этом ПК папка; файл и папка оставлены как есть";
       },
       true},
      {"a file in the way",
       [](const Paths& p, NameQuoting quoting) { return two_way::file_in_the_way_text(p.file, p.folder, quoting); },
       [](const Paths& q) {
         return "Файл «" + q.file + "» не записан: «" + q.folder + "» на этом ПК не папка; оба оставлены как есть";
       },
       true},
      {"a special file in the way",
       [](const Paths& p, NameQuoting quoting) { return two_way::special_file_in_the_way_text(p.file, quoting); },
       [](const Paths& q) {
         return "На месте файла «" + q.file + "» на этом ПК особый файл (не обычный); оба оставлены как есть";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.build(kRaw, NameQuoting::Isolated), c.expected(kIsolated));
    EXPECT_EQ(c.build(kPlain, NameQuoting::Isolated), c.expected(kPlain));
    // The text a stored row's fingerprint was made from stays as it was.
    if (c.blocked) {
      EXPECT_EQ(c.build(kRaw, NameQuoting::AsIs), c.expected(kRaw));
    }
  }
}

}  // namespace
}  // namespace tervox::sync_engine
