/*
 * Converts the backup plan to and from its JSON text, puts that text on disk in one step so that a
 * reader never meets a half-written plan, adds up the planned data sizes and renders the status
 * record as JSON.
 */
#include "tervox/backup/records.h"

#include "tervox/foundation/expected.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/file.h"

namespace tervox::backup {

std::expected<std::string, json::WriteError> write_plan(const BackupPlan& plan) {
  nlohmann::ordered_json value = json::to_ordered_json(plan);
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const DataItem& d : plan.data_items) {
    // The record form of an item would be an object with the keys "area" and "item"; the file
    // format wants a two-value array instead.
    data.push_back(nlohmann::ordered_json::array({d.area, json::to_ordered_json(d.item)}));
  }
  // Assigning to an existing key of an ordered object keeps its place, so the key order survives.
  value["data_items"] = std::move(data);
  return json::detail::dump(value, -1);
}

std::expected<BackupPlan, json::ReadError> read_plan(std::string_view text) { return json::read_record<BackupPlan>(text); }

std::expected<void, IoError> write_plan_file(const std::filesystem::path& folder, std::string_view text,
                                             std::string_view temp_id) {
  const std::filesystem::path target = folder / kPlanFileName;
  const std::filesystem::path temp = folder / (".tervox-backup-plan." + std::string(temp_id) + ".tmp");
  using platform::OpenOptions;
  auto file = TERVOX_TRY(platform::open_file(
      temp, {.access = OpenOptions::Access::Write, .create = OpenOptions::Create::Exclusive, .mode = 0644}));
  TERVOX_TRY(file.write_all(text));
  // The data must reach the disk before the rename, or a crash could leave the plan's name on an
  // incomplete file.
  TERVOX_TRY(file.sync());
  TERVOX_TRY(file.close());
  return platform::rename_replace_durable(temp, target);
}

std::uint64_t backup_plan_total_bytes(const std::vector<DataItem>& data_items, bool encrypted_containers) {
  std::uint64_t total = 0;
  for (const DataItem& d : data_items) {
    // The condition groups as (containers and "encrypted"). For an encrypted item of 100 bytes
    // stored as 132 and a plain one of 50, the total is 182 with containers and 150 without.
    total += encrypted_containers && d.area == "encrypted" ? d.item.stored_size : d.item.original_size;
  }
  return total;
}

nlohmann::ordered_json status_json(const app_state::FullBackupStatus& s) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    // An absent value becomes null, so its key is still present.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = s.running;
  out["status"] = s.status;
  out["message"] = s.message;
  out["target_path"] = text_or_null(s.target_path);
  out["current_task"] = text_or_null(s.current_task);
  out["completed_files"] = s.completed_files;
  out["total_files"] = s.total_files;
  out["completed_bytes"] = s.completed_bytes;
  out["total_bytes"] = s.total_bytes;
  return out;
}

}  // namespace tervox::backup
