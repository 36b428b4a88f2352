// Fuzz target of the full backup's readers: the plan file of a backup folder
// (read again when a backup resumes) and the service replies a plan is built
// from. The first byte picks the record (its value modulo 4: the plan, a
// photo library page, the storage manifest, the account); the rest is the
// text. Promises checked: every record reads by the strict reader's rules and
// writes back to a text that reads back equal (tervox/testing/fuzz_support.h),
// the plan's own writer included; every server path of a plan or a manifest
// that passes the path check lies inside the backup folder, below the base
// folder of its kind.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tervox/backup/records.h"
#include "tervox/backup/runner.h"
#include "tervox/testing/fuzz_scratch.h"

namespace {

using namespace tervox::backup;
using tervox::fuzz::broken;
using tervox::fuzz::read_and_check;

void check_path(std::string_view base, std::string_view relative) {
  const auto& folder = tervox::fuzz::scratch_folder();
  auto joined = sanitize_backup_path(folder, base, relative);
  if (!joined) {
    if (joined.error().text().empty()) broken("a refusal without a text", relative);
    return;
  }
  if (!tervox::fuzz::is_below(*joined, folder / std::string(base)))
    broken("a server path leads out of its backup folder", joined->string());
}

void check_plan(std::string_view text) {
  auto plan = read_and_check<BackupPlan>(text);
  if (plan.has_value() != read_plan(text).has_value()) broken("read_plan and the record reader disagree", text);
  if (!plan) return;
  auto written = write_plan(*plan);
  if (!written) broken("a plan read does not write", text);
  auto again = read_plan(*written);
  if (!again || !(*again == *plan)) broken("a written plan does not read back equal", *written);
  for (const DataItem& item : plan->data_items) check_path("Данные/Без шифрования", item.item.path);
  for (const PhotoBackupItem& item : plan->photo_items) check_path("Фото", item.path);
  (void)backup_plan_total_bytes(plan->data_items, plan->encrypted_containers);  // only that it answers
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tervox::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_plan(text);
      break;
    case 1:
      if (auto page = read_and_check<PhotoBackupPage>(text)) {
        for (const auto& item : page->items) check_path("Фото", item.path);
      }
      break;
    case 2:
      if (auto manifest = read_and_check<StorageBackupManifest>(text)) {
        for (const auto& item : manifest->items) check_path("Данные/Шифрованные контейнеры", item.path);
      }
      break;
    default:
      read_and_check<Account>(text);
      break;
  }
  return 0;
}
