#include "tervox/backup/runner.h"

#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>

#include "tervox/backup/records.h"
#include "tervox/backup/service.h"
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

std::string files_message(std::string_view what, const FullBackupStatus& s) {
  return std::string(what) + ": " + std::to_string(s.completed_files) + " из " + std::to_string(s.total_files) +
         " файлов";
}

bool is_blank(std::string_view text) {
  for (const unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && std::isalpha(static_cast<unsigned char>(component[0])) && component[1] == ':';
}

[[nodiscard]] std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  // Not a stream: a stream read of a folder in the plan file's place throws.
  auto text = platform::read_whole_file(path);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

[[nodiscard]] std::expected<BackupPlan, std::string> resume_plan(const fs::path& plan_path, const Account& account,
                                                                 BackupChoices choices,
                                                                 const std::vector<std::string>& roots) {
  auto text = read_whole_file(plan_path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto plan = read_plan(*text);
  if (!plan) return std::unexpected(plan.error().text());
  if (plan->owner_id != account.id) return std::unexpected(std::string(kOtherAccountText));
  if (plan->include_photos != choices.include_photos || plan->include_data != choices.include_data ||
      plan->encrypted_containers != choices.encrypted_containers || plan->roots != roots) {
    return std::unexpected(std::string(kOtherChoicesText));
  }
  return std::move(*plan);
}

[[nodiscard]] std::expected<BackupPlan, std::string> new_plan(const http::HttpClient& client,
                                                              std::string_view session, const fs::path& folder,
                                                              const Account& account, BackupChoices choices,
                                                              const std::vector<std::string>& roots) {
  BackupPlan plan{account.id, choices.include_photos, choices.include_data, choices.encrypted_containers, roots, {},
                  {}};
  if (choices.include_data) {
    auto items = list_data_items(client, session, roots);
    if (!items) return std::unexpected(std::move(items.error()));
    plan.data_items = std::move(*items);
  }
  if (choices.include_photos) {
    auto items = list_photo_items(client, session);
    if (!items) return std::unexpected(std::move(items.error()));
    plan.photo_items = std::move(*items);
  }
  auto text = write_plan(plan);
  if (!text) return std::unexpected(text.error().text());
  if (auto written = write_plan_file(folder, *text, new_random_id()); !written) {
    return std::unexpected(written.error().text());
  }
  return plan;
}

[[nodiscard]] std::expected<void, std::string> copy_photos(const http::HttpClient& client,
                                                           std::string_view session, const fs::path& folder,
                                                           const BackupPlan& plan, FullBackupRuntime& runtime,
                                                           DestinationCache& cache) {
  update_status(runtime, [](FullBackupStatus& s) {
    s.current_task = "Фото";
    s.message = "Копируем фотографии…";
  });
  for (const PhotoBackupItem& photo : plan.photo_items) {
    if (runtime.cancel.load()) return {};
    auto destination = open_backup_destination(folder, kPhotoFolder, photo.path, &cache);
    if (!destination) return std::unexpected(std::move(destination.error()));
    auto request = photo_download_request(client, session, photo.file_id);
    if (!request) return std::unexpected(std::move(request.error()));
    auto copied = copy_backup_file(*request, *destination, photo.original_size, std::nullopt, runtime);
    if (!copied) return std::unexpected(std::move(copied.error()));
    update_status(runtime, [](FullBackupStatus& s) { s.message = files_message("Фото", s); });
  }
  return {};
}

[[nodiscard]] std::expected<void, std::string> copy_data(const http::HttpClient& client, std::string_view session,
                                                         const fs::path& folder, const BackupPlan& plan,
                                                         FullBackupRuntime& runtime, DestinationCache& cache) {
  update_status(runtime, [](FullBackupStatus& s) {
    s.current_task = "Данные";
    s.message = "Копируем данные Drive…";
  });
  for (const DataItem& data : plan.data_items) {
    if (runtime.cancel.load()) return {};
    const bool as_container = plan.encrypted_containers && data.area == "encrypted";
    if (as_container) {
      auto destination = open_backup_destination(folder, kContainerFolder, container_file_name(data.item.path), &cache);
      if (!destination) return std::unexpected(std::move(destination.error()));
      auto request = container_download_request(client, session, "encrypted", data.item, false);
      auto copied = copy_backup_file(request, *destination, data.item.stored_size, std::nullopt, runtime);
      if (!copied) return std::unexpected(std::move(copied.error()));
      continue;
    }
    const std::string_view base = data.area == "encrypted" ? kDecryptedFolder : kPlainFolder;
    auto destination = open_backup_destination(folder, base, data.item.path, &cache);
    if (!destination) return std::unexpected(std::move(destination.error()));
    auto request = container_download_request(client, session, data.area, data.item, true);
    auto copied = copy_backup_file(request, *destination, data.item.original_size, data.item.content_hash, runtime);
    if (!copied) return std::unexpected(std::move(copied.error()));
    update_status(runtime, [](FullBackupStatus& s) { s.message = files_message("Данные", s); });
  }
  return {};
}

[[nodiscard]] std::expected<void, std::string> run(const std::shared_ptr<FullBackupRuntime>& runtime,
                                                   std::string_view session, const fs::path& folder,
                                                   BackupChoices choices, const std::vector<std::string>& roots) {
  auto client = backup_http_client();
  if (!client) return std::unexpected(client.error().text());
  update_status(*runtime, [](FullBackupStatus& s) {
    s.status = "preparing";
    s.message = "Получаем список файлов с сервера…";
  });
  auto account = backup_account(*client, session);
  if (!account) return std::unexpected(std::move(account.error()));

  const fs::path plan_path = folder / kPlanFileName;
  // Anything at the plan's name, a link included, is a plan to resume; a
  // name that cannot be looked at is none.
  const bool resume = platform::entry_exists_at(platform::kWorkingFolder, plan_path).value_or(false);
  auto plan = resume ? resume_plan(plan_path, *account, choices, roots)
                     : new_plan(*client, session, folder, *account, choices, roots);
  if (!plan) return std::unexpected(std::move(plan.error()));

  std::uint64_t total_bytes = backup_plan_total_bytes(plan->data_items, plan->encrypted_containers);
  for (const PhotoBackupItem& photo : plan->photo_items) total_bytes += photo.original_size;
  const std::uint64_t total_files = plan->data_items.size() + plan->photo_items.size();
  update_status(*runtime, [&](FullBackupStatus& s) {
    s.status = "copying";
    s.total_files = total_files;
    s.total_bytes = total_bytes;
    s.message = "Подготовлено к копированию: " + std::to_string(total_files) + " файлов";
  });

  DestinationCache cache;
  if (choices.include_photos) {
    if (auto done = copy_photos(*client, session, folder, *plan, *runtime, cache); !done) return done;
  }
  if (choices.include_data && !runtime->cancel.load()) {
    if (auto done = copy_data(*client, session, folder, *plan, *runtime, cache); !done) return done;
  }
  if (runtime->cancel.load()) return std::unexpected(std::string(kCopyStoppedText));
  return {};
}

}  // namespace

retry::RetryObserver backup_transfer_observer(std::shared_ptr<FullBackupRuntime> runtime) {
  struct Saved {
    std::mutex mu;
    std::optional<std::pair<std::string, std::string>> status_and_message;
  };
  auto saved = std::make_shared<Saved>();
  return retry::make_retry_observer([runtime = std::move(runtime), saved](const retry::RetryStatus& status) {
    if (runtime->cancel.load()) return false;
    std::lock_guard saved_lock(saved->mu);  // always before the status mutex
    if (const auto* wait = std::get_if<retry::RetryWaiting>(&status)) {
      update_status(*runtime, [&](FullBackupStatus& s) {
        if (!saved->status_and_message) saved->status_and_message.emplace(s.status, s.message);
        s.status = "waiting_connection";
        s.message = "Ожидаем связь: попытка " + std::to_string(wait->attempt) + ", повтор через " +
                    std::to_string(wait->seconds_left) + " с. Частичная копия сохранена";
      });
      return true;
    }
    if (auto previous = std::exchange(saved->status_and_message, std::nullopt)) {
      update_status(*runtime, [&](FullBackupStatus& s) {
        s.status = std::move(previous->first);
        s.message = std::move(previous->second);
      });
    }
    return true;
  });
}

std::expected<void, std::string> run_full_backup(std::shared_ptr<FullBackupRuntime> runtime, std::string_view session,
                                                 const fs::path& folder, BackupChoices choices,
                                                 const std::vector<std::string>& roots) {
  const retry::RetryObserverGuard observer(backup_transfer_observer(runtime));
  return run(runtime, session, folder, choices, roots);
}

void finish_backup_status(FullBackupRuntime& runtime, const std::expected<void, std::string>& result) {
  const bool stopped = !result && (runtime.cancel.load() || result.error() == kCopyStoppedText);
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
      s.message = result.error();
    }
  });
}

namespace {

// Steps of `sanitize_backup_path` before the sync path rules: the joined
// text "<base>/<relative with '\' as '/'>", or kBadServerPathText.
[[nodiscard]] std::expected<std::string, std::string> join_backup_path(std::string_view base,
                                                                       std::string_view relative) {
  std::string cleaned(relative);
  std::ranges::replace(cleaned, '\\', '/');
  const std::unexpected<std::string> refused{std::string(kBadServerPathText)};
  if (is_blank(cleaned) || cleaned.starts_with('/')) return refused;
  std::size_t start = 0;
  bool first = true;
  while (start <= cleaned.size()) {
    const std::size_t end = std::min(cleaned.find('/', start), cleaned.size());
    const std::string_view component = std::string_view(cleaned).substr(start, end - start);
    if (first && (component == "." || is_drive_prefix(component))) return refused;
    if (component == "..") return refused;
    if (!component.empty()) first = false;
    start = end + 1;
  }
  return std::string(base) + "/" + cleaned;
}

}  // namespace

std::expected<fs::path, std::string> sanitize_backup_path(const fs::path& folder, std::string_view base,
                                                          std::string_view relative) {
  auto joined = join_backup_path(base, relative);
  if (!joined) return std::unexpected(std::move(joined.error()));
  auto checked = two_way::validate_sync_path(folder, *joined);
  if (!checked) return std::unexpected(checked.error().text());
  return std::move(*checked);
}

namespace {

// A folder, never through a link as its last component.
constexpr platform::OpenOptions kFolderOptions{.follow_link = false, .folder = true};

// The child folder `name` of `dir`, made when missing; a link there fails
// with the link text.
[[nodiscard]] std::expected<platform::File, std::string> open_child_folder(int dir, const std::string& name) {
  auto opened = platform::open_file_at(dir, name, kFolderOptions);
  if (!opened && opened.error().kind() == IoErrorKind::NotFound) {
    if (auto made = platform::make_folder_at(dir, name, 0777);
        !made && made.error().kind() != IoErrorKind::AlreadyExists) {
      return std::unexpected(made.error().text());
    }
    opened = platform::open_file_at(dir, name, kFolderOptions);
  }
  if (opened) return std::move(*opened);
  const int err = opened.error().os_code();
  const bool link = err == ELOOP || (err == ENOTDIR && platform::is_link_at(dir, name));
  if (link) return std::unexpected(std::string(two_way::kLinkInsideRootText));
  return std::unexpected(opened.error().text());
}

}  // namespace

std::expected<BackupDestination, std::string> open_backup_destination(const fs::path& folder, std::string_view base,
                                                                      std::string_view relative,
                                                                      DestinationCache* cache) {
  auto joined = join_backup_path(base, relative);
  if (!joined) return std::unexpected(std::move(joined.error()));
  // The checked path is the canonical folder followed by plain names only.
  // A run's checker makes the folder canonical once and looks at each of
  // its folders once; the copy itself goes through the open folder.
  std::optional<two_way::SyncPathChecker> own_checker;
  two_way::SyncPathChecker& checker = cache != nullptr
                                          ? (cache->checker ? *cache->checker : cache->checker.emplace(folder))
                                          : own_checker.emplace(folder);
  auto checked = checker.check(*joined);
  if (!checked) return std::unexpected(checked.error().text());
  const auto through = [&](std::shared_ptr<const platform::File> fd) {
    return BackupDestination{std::move(fd), checked->filename().string(), *checked};
  };
  if (cache != nullptr && cache->folder && cache->parent == checked->parent_path()) return through(cache->folder);
  fs::path canonical_folder = cache != nullptr ? cache->canonical_folder : fs::path();
  if (canonical_folder.empty()) {
    std::error_code ec;
    canonical_folder = fs::canonical(folder, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).text());
  }
  auto opened = platform::open_file(canonical_folder, kFolderOptions);
  if (!opened) return std::unexpected(opened.error().text());
  platform::File dir = std::move(*opened);
  for (const fs::path& part : checked->parent_path().lexically_relative(canonical_folder)) {
    auto next = open_child_folder(dir.fd(), part.string());
    if (!next) return std::unexpected(std::move(next.error()));
    dir = std::move(*next);
  }
  auto held = std::make_shared<const platform::File>(std::move(dir));
  if (cache != nullptr) {
    cache->canonical_folder = std::move(canonical_folder);
    cache->parent = checked->parent_path();
    cache->folder = held;
  }
  return through(std::move(held));
}

std::string container_file_name(std::string_view path) { return std::string(path) + ".tervox"; }

std::expected<std::uint64_t, std::string> copy_backup_file(const http::HttpRequest& request,
                                                           const BackupDestination& destination,
                                                           std::uint64_t expected_size,
                                                           const std::optional<std::string>& expected_hash,
                                                           FullBackupRuntime& runtime) {
  const verified_download::FolderDestination in_folder{destination.folder->fd(), destination.name, destination.shown};
  auto copied = verified_download::download_blob_to_file(request, in_folder, expected_size, expected_hash,
                                                         verified_download::StopSource::cancel_flag(runtime.cancel));
  if (!copied) return std::unexpected(copied.error().text());
  const std::uint64_t size = *copied;
  update_status(runtime, [&](FullBackupStatus& s) {
    s.completed_files += 1;
    s.completed_bytes = size > std::numeric_limits<std::uint64_t>::max() - s.completed_bytes
                            ? std::numeric_limits<std::uint64_t>::max()
                            : s.completed_bytes + size;
  });
  return size;
}

}  // namespace tervox::backup
