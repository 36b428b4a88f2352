/*
 * Carries out one backup run on the calling thread. It checks the account, loads or builds the
 * plan, then takes each planned file through three steps: turn the server's path into an open
 * local folder, form the request, and download with verification. One destination cache is passed
 * along the copies, so neighbouring files share an open folder. Progress, waits and the outcome go
 * into the shared status record, and the cancel flag in the same runtime object is how a stop
 * reaches the run.
 */
#include "tervox/backup/runner.h"

#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>

#include "tervox/backup/records.h"
#include "tervox/backup/service.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/platform/file.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/names_at.h"
#include "tervox/two_way/local_files.h"
#include "tervox/verified_download/verified_download.h"

namespace tervox::backup {
namespace {

namespace fs = std::filesystem;
using app_state::FullBackupRuntime;
using app_state::FullBackupStatus;

// Runs `change` on the status; skipped when the status mutex is poisoned.
template <class Change>
void update_status(FullBackupRuntime& runtime, Change&& change) {
  auto guard = runtime.status.lock();
  if (!guard) return;
  change(**guard);
}

// The counters belong to the whole run: with 4 photos and 6 data files, the last photo message
// says 4 of 10.
std::string files_message(std::string_view what, const FullBackupStatus& s) {
  return std::string(what) + ": " + std::to_string(s.completed_files) + " из " + std::to_string(s.total_files) +
         " файлов";
}

// Empty text counts as blank, since the loop then finds nothing to object to.
bool is_blank(std::string_view text) {
  // The type must be unsigned: `isspace` is undefined for negative values, which bytes of UTF-8
  // text can be as plain char.
  for (const unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// Matches "C:" and also "C:name", but not a lone "C".
bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && std::isalpha(static_cast<unsigned char>(component[0])) && component[1] == ':';
}

// A stored plan is accepted only for the same account, choices and roots. Its lists were built for
// exactly these, so a plan made for photos alone has no data items to offer a run that now wants
// both.
[[nodiscard]] std::expected<BackupPlan, BackupError> resume_plan(const fs::path& plan_path, const Account& account,
                                                                 BackupChoices choices,
                                                                 const std::vector<std::string>& roots) {
  // Not a stream: a stream read of a folder in the plan file's place throws.
  const auto text = TERVOX_TRY(platform::read_whole_file(plan_path));
  auto plan = TERVOX_TRY(read_plan(text));
  if (plan.owner_id != account.id) return std::unexpected(std::string(kOtherAccountText));
  if (plan.include_photos != choices.include_photos || plan.include_data != choices.include_data ||
      plan.encrypted_containers != choices.encrypted_containers || plan.roots != roots) {
    return std::unexpected(std::string(kOtherChoicesText));
  }
  return plan;
}

// The plan is saved before the first copy, so an interrupted run can continue from the same lists.
// If a listing fails, no plan is written and a later run in this folder builds one afresh. The
// list of a part that was not chosen stays empty.
[[nodiscard]] std::expected<BackupPlan, BackupError> new_plan(const http::HttpClient& client, std::string_view session,
                                                              const fs::path& folder, const Account& account,
                                                              BackupChoices choices,
                                                              const std::vector<std::string>& roots) {
  BackupPlan plan{account.id, choices.include_photos, choices.include_data, choices.encrypted_containers, roots, {},
                  {}};
  if (choices.include_data) plan.data_items = TERVOX_TRY(list_data_items(client, session, roots));
  if (choices.include_photos) plan.photo_items = TERVOX_TRY(list_photo_items(client, session));
  const auto text = TERVOX_TRY(write_plan(plan));
  TERVOX_TRY(write_plan_file(folder, text, new_random_id()));
  return plan;
}

[[nodiscard]] std::expected<void, BackupError> copy_photos(const http::HttpClient& client, std::string_view session,
                                                           const fs::path& folder, const BackupPlan& plan,
                                                           FullBackupRuntime& runtime, DestinationCache& cache) {
  update_status(runtime, [](FullBackupStatus& s) {
    s.current_task = "Фото";
    s.message = "Копируем фотографии…";
  });
  for (const PhotoBackupItem& photo : plan.photo_items) {
    // A stop returns success here; `run` looks at the flag afterwards and turns it into the
    // stopped error.
    if (runtime.cancel.load()) return {};
    const auto destination = TERVOX_TRY(open_backup_destination(folder, kPhotoFolder, photo.path, &cache));
    const auto request = TERVOX_TRY(photo_download_request(client, session, photo.file_id));
    // The plan holds no hash for photos, so the size is the only expectation passed on.
    TERVOX_TRY(copy_backup_file(request, destination, photo.original_size, std::nullopt, runtime));
    update_status(runtime, [](FullBackupStatus& s) { s.message = files_message("Фото", s); });
  }
  return {};
}

[[nodiscard]] std::expected<void, BackupError> copy_data(const http::HttpClient& client, std::string_view session,
                                                         const fs::path& folder, const BackupPlan& plan,
                                                         FullBackupRuntime& runtime, DestinationCache& cache) {
  update_status(runtime, [](FullBackupStatus& s) {
    s.current_task = "Данные";
    s.message = "Копируем данные Drive…";
  });
  for (const DataItem& data : plan.data_items) {
    if (runtime.cancel.load()) return {};
    // The form is chosen per item: a "plain" item is copied as plain content even when containers
    // were asked for.
    const bool as_container = plan.encrypted_containers && data.area == "encrypted";
    if (as_container) {
      const auto destination =
          TERVOX_TRY(open_backup_destination(folder, kContainerFolder, container_file_name(data.item.path), &cache));
      auto request = container_download_request(client, session, "encrypted", data.item, false);
      // A container is checked against its stored size. The planned hash is passed on only for the
      // plain content below.
      TERVOX_TRY(copy_backup_file(request, destination, data.item.stored_size, std::nullopt, runtime));
      continue;
    }
    const std::string_view base = data.area == "encrypted" ? kDecryptedFolder : kPlainFolder;
    const auto destination = TERVOX_TRY(open_backup_destination(folder, base, data.item.path, &cache));
    auto request = container_download_request(client, session, data.area, data.item, true);
    TERVOX_TRY(copy_backup_file(request, destination, data.item.original_size, data.item.content_hash, runtime));
    update_status(runtime, [](FullBackupStatus& s) { s.message = files_message("Данные", s); });
  }
  return {};
}

[[nodiscard]] std::expected<void, BackupError> run(const std::shared_ptr<FullBackupRuntime>& runtime,
                                                   std::string_view session, const fs::path& folder,
                                                   BackupChoices choices, const std::vector<std::string>& roots) {
  const auto client = TERVOX_TRY(backup_http_client());
  update_status(*runtime, [](FullBackupStatus& s) {
    s.status = "preparing";
    s.message = "Получаем список файлов с сервера…";
  });
  // The account comes before the plan because its id decides whether a found plan may be used, and
  // it is recorded as the owner of a new one.
  const auto account = TERVOX_TRY(backup_account(client, session));

  const fs::path plan_path = folder / kPlanFileName;
  // Anything at the plan's name, a link included, is a plan to resume; a
  // name that cannot be looked at is none.
  const bool resume = platform::entry_exists_at(platform::kWorkingFolder, plan_path).value_or(false);
  const auto plan = TERVOX_TRY(resume ? resume_plan(plan_path, account, choices, roots)
                                      : new_plan(client, session, folder, account, choices, roots));

  // The totals cover the whole plan on a resume too. `copy_backup_file` counts each file it
  // succeeds with, and the start resets the counters, so they climb from zero towards these
  // totals.
  std::uint64_t total_bytes = backup_plan_total_bytes(plan.data_items, plan.encrypted_containers);
  for (const PhotoBackupItem& photo : plan.photo_items) total_bytes += photo.original_size;
  const std::uint64_t total_files = plan.data_items.size() + plan.photo_items.size();
  update_status(*runtime, [&](FullBackupStatus& s) {
    s.status = "copying";
    s.total_files = total_files;
    s.total_bytes = total_bytes;
    s.message = "Подготовлено к копированию: " + std::to_string(total_files) + " файлов";
  });

  // Photos and data lie below the same backup folder, so one cache can serve both.
  DestinationCache cache;
  if (choices.include_photos) TERVOX_TRY(copy_photos(client, session, folder, plan, *runtime, cache));
  if (choices.include_data && !runtime->cancel.load()) {
    TERVOX_TRY(copy_data(client, session, folder, plan, *runtime, cache));
  }
  // The copy loops return success on a stop, so without this test a stopped run would be reported
  // as completed. A stop that arrives after the last file also ends here.
  if (runtime->cancel.load()) return std::unexpected(std::string(kCopyStoppedText));
  return {};
}

}  // namespace

retry::RetryObserver backup_transfer_observer(std::shared_ptr<FullBackupRuntime> runtime) {
  struct Saved {
    std::mutex mu;
    std::optional<std::pair<std::string, std::string>> status_and_message;
  };
  // Held by a shared pointer because the mutex makes `Saved` impossible to copy; copies of the
  // observer then work on the same saved status.
  auto saved = std::make_shared<Saved>();
  return retry::make_retry_observer([runtime = std::move(runtime), saved](const retry::RetryStatus& status) {
    if (runtime->cancel.load()) return false;
    std::lock_guard saved_lock(saved->mu);  // always before the status mutex
    if (const auto* wait = std::get_if<retry::RetryWaiting>(&status)) {
      update_status(*runtime, [&](FullBackupStatus& s) {
        // Only the first report of a wait saves the status. A later one would save
        // "waiting_connection" itself, and the run would appear to wait for good: "copying",
        // waiting at attempt 1, waiting at attempt 2, then "copying" again.
        if (!saved->status_and_message) saved->status_and_message.emplace(s.status, s.message);
        s.status = "waiting_connection";
        s.message = "Ожидаем связь: попытка " + std::to_string(wait->attempt) + ", повтор через " +
                    std::to_string(wait->seconds_left) + " с. Частичная копия сохранена";
      });
      return true;
    }
    // Emptying the saved value lets the next wait capture the status of its own moment. A report
    // that follows no wait finds nothing saved and changes nothing.
    if (auto previous = std::exchange(saved->status_and_message, std::nullopt)) {
      update_status(*runtime, [&](FullBackupStatus& s) {
        s.status = std::move(previous->first);
        s.message = std::move(previous->second);
      });
    }
    return true;
  });
}

std::expected<void, BackupError> run_full_backup(std::shared_ptr<FullBackupRuntime> runtime, std::string_view session,
                                                 const fs::path& folder, BackupChoices choices,
                                                 const std::vector<std::string>& roots) {
  // The guard must live until `run` returns, as listings and downloads inside it consult the
  // observer of this thread.
  const retry::RetryObserverGuard observer(backup_transfer_observer(runtime));
  return run(runtime, session, folder, choices, roots);
}

void finish_backup_status(FullBackupRuntime& runtime, const std::expected<void, BackupError>& result) {
  // Any failure while the cancel flag is set counts as a stop, because an interrupted wait or
  // download may bring an error text of its own. A successful result stays "completed" even if the
  // flag was raised late.
  const bool stopped = !result && (runtime.cancel.load() || result.error().text() == kCopyStoppedText);
  update_status(runtime, [&](FullBackupStatus& s) {
    s.running = false;
    s.current_task.reset();
    if (result) {
      s.status = "completed";
      s.message = "Полная резервная копия завершена";
    } else if (stopped) {
      s.status = "paused";
      s.message = "Копирование остановлено. Частичная копия сохранена";
    } else {
      s.status = "error";
      s.message = result.error().text();
    }
  });
}

namespace {

// Steps of `sanitize_backup_path` before the sync path rules: the joined
// text "<base>/<relative with '\' as '/'>", or kBadServerPathText.
[[nodiscard]] std::expected<std::string, Refusal> join_backup_path(std::string_view base, std::string_view relative) {
  std::string cleaned(relative);
  std::ranges::replace(cleaned, '\\', '/');
  const std::unexpected<Refusal> refused{std::string(kBadServerPathText)};
  // Since '\' is already '/', a share prefix such as "\\server\x" begins with '/' and is refused
  // here too.
  if (is_blank(cleaned) || cleaned.starts_with('/')) return refused;
  std::size_t start = 0;
  bool first = true;
  // Walks the components. For "a/b" they start at 0 and 2, and the next start, 4, is past the size
  // 3, so the loop ends. The `min` turns "no more slashes" into the end of the text.
  while (start <= cleaned.size()) {
    const std::size_t end = std::min(cleaned.find('/', start), cleaned.size());
    const std::string_view component = std::string_view(cleaned).substr(start, end - start);
    // "." and a drive prefix are refused only in first place; later components of that kind are
    // left to the sync path rules.
    if (first && (component == "." || is_drive_prefix(component))) return refused;
    if (component == "..") return refused;
    if (!component.empty()) first = false;
    start = end + 1;
  }
  return std::string(base) + "/" + cleaned;
}

}  // namespace

// Yields just the path. `open_backup_destination` starts from the same joined text but also opens
// the folder.
std::expected<fs::path, BackupError> sanitize_backup_path(const fs::path& folder, std::string_view base,
                                                          std::string_view relative) {
  const auto joined = TERVOX_TRY(join_backup_path(base, relative));
  return TERVOX_TRY(two_way::validate_sync_path(folder, joined));
}

namespace {

// A folder, never through a link as its last component.
constexpr platform::OpenOptions kFolderOptions{.follow_link = false, .folder = true};

// The child folder `name` of `dir`, made when missing; a link there fails
// with the link text.
[[nodiscard]] std::expected<platform::File, BackupError> open_child_folder(int dir, const std::string& name) {
  auto opened = platform::open_file_at(dir, name, kFolderOptions);
  if (!opened && opened.error().kind() == IoErrorKind::NotFound) {
    // AlreadyExists is no failure: something else may have made the name since the first open. The
    // second open decides, and it still refuses a link.
    if (auto made = platform::make_folder_at(dir, name, 0777);
        !made && made.error().kind() != IoErrorKind::AlreadyExists) {
      return std::unexpected(std::move(made).error());
    }
    opened = platform::open_file_at(dir, name, kFolderOptions);
  }
  if (opened) return std::move(*opened);
  const int err = opened.error().os_code();
  // Opening a link with both options set can fail with ELOOP or with ENOTDIR, depending on the
  // system. An ordinary file in the folder's place gives ENOTDIR as well, so the name is looked at
  // again to choose the right text.
  const bool link = err == ELOOP || (err == ENOTDIR && platform::is_link_at(dir, name));
  if (link) return std::unexpected(std::string(two_way::kLinkInsideRootText));
  return std::unexpected(std::move(opened).error());
}

}  // namespace

std::expected<BackupDestination, BackupError> open_backup_destination(const fs::path& folder, std::string_view base,
                                                                      std::string_view relative,
                                                                      DestinationCache* cache) {
  const auto joined = TERVOX_TRY(join_backup_path(base, relative));
  // The checked path is the canonical folder followed by plain names only.
  // A run's checker makes the folder canonical once and looks at each of
  // its folders once; the copy itself goes through the open folder.
  std::optional<two_way::SyncPathChecker> own_checker;
  // With a cache, the checker is made at the first file and kept for the run; without one, it
  // lives in `own_checker` for this call.
  two_way::SyncPathChecker& checker = cache != nullptr
                                          ? (cache->checker ? *cache->checker : cache->checker.emplace(folder))
                                          : own_checker.emplace(folder);
  const fs::path checked = TERVOX_TRY(checker.check(joined));
  const auto through = [&](std::shared_ptr<const platform::File> fd) {
    return BackupDestination{std::move(fd), checked.filename().string(), checked};
  };
  // After "Фото/2024/a.jpg", the file "Фото/2024/b.jpg" reuses the open folder. The path check
  // above has still been made for the new file.
  if (cache != nullptr && cache->folder && cache->parent == checked.parent_path()) return through(cache->folder);
  fs::path canonical_folder = cache != nullptr ? cache->canonical_folder : fs::path();
  if (canonical_folder.empty()) {
    std::error_code ec;
    // Links in the path the user chose are resolved here, so that folder may itself be reached
    // through one. From this point on, each folder is opened with links refused.
    canonical_folder = fs::canonical(folder, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }
  platform::File dir = TERVOX_TRY(platform::open_file(canonical_folder, kFolderOptions));
  // With the canonical folder "/mnt/b" and the parent "/mnt/b/Фото/2024", the steps are "Фото" and
  // "2024". The child is opened relative to `dir` before the assignment replaces `dir`, so the
  // parent is still open when it is needed.
  for (const fs::path& part : checked.parent_path().lexically_relative(canonical_folder)) {
    dir = TERVOX_TRY(open_child_folder(dir.fd(), part.string()));
  }
  auto held = std::make_shared<const platform::File>(std::move(dir));
  // The cache changes only after the whole walk has succeeded, so its `parent` and `folder` stay a
  // matching pair when a step fails.
  if (cache != nullptr) {
    cache->canonical_folder = std::move(canonical_folder);
    cache->parent = checked.parent_path();
    cache->folder = held;
  }
  return through(std::move(held));
}

// The suffix is added to the full name, as in "docs/a.txt.tervox", so "a.txt" and "a.pdf" do not
// end up as the same container.
std::string container_file_name(std::string_view path) { return std::string(path) + ".tervox"; }

std::expected<std::uint64_t, BackupError> copy_backup_file(const http::HttpRequest& request,
                                                           const BackupDestination& destination,
                                                           std::uint64_t expected_size,
                                                           const std::optional<std::string>& expected_hash,
                                                           FullBackupRuntime& runtime) {
  // The descriptor is borrowed: `destination` keeps the folder open and must outlive the download.
  const verified_download::FolderDestination in_folder{destination.folder->fd(), destination.name, destination.shown};
  // A failed or stopped download returns from here, leaving the counters untouched.
  const std::uint64_t size = TERVOX_TRY(verified_download::download_blob_to_file(
      request, in_folder, expected_size, expected_hash, verified_download::StopSource::cancel_flag(runtime.cancel)));
  update_status(runtime, [&](FullBackupStatus& s) {
    s.completed_files += 1;
    // The sum stops at the maximum instead of wrapping. With 10 left below the maximum, a size of
    // 25 gives the maximum, while a size of 10 is added normally and reaches it exactly.
    s.completed_bytes = size > std::numeric_limits<std::uint64_t>::max() - s.completed_bytes
                            ? std::numeric_limits<std::uint64_t>::max()
                            : s.completed_bytes + size;
  });
  return size;
}

}  // namespace tervox::backup
