// A backup run as a process of its own, for the crash test: runs the backup of
// the folder against the service and exits 0 on success, 1 with the error.
//   backup_crash_child <base URL> <folder> <session text>
#include <cstdio>
#include <memory>

#include "tervox/backup/runner.h"
#include "tervox/backup/service.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const tervox::backup::BackupBaseOverride base(argv[1]);
  auto runtime = std::make_shared<tervox::app_state::FullBackupRuntime>();
  auto result = tervox::backup::run_full_backup(runtime, argv[3], argv[2], {true, true, false});
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
