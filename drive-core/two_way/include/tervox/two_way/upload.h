#pragma once
// The two-way upload of one local change: a new file, or new content of the
// server file `base`. Keyed by an operation id made of the device, root,
// area, job, path, base version and content, so a repeated attempt (after a
// failure, a stop or a crash) finds the same staging file "<operation>.upload"
// in the job state folder and the same session on the service, and sends
// only what the service is missing.
//
//   own root     plain or encrypted container; <= 262,144 bytes in one fast
//                request, else a resumable storage session; a plain file
//                of at most that size is sent from memory, without a
//                staging file
//   shared root  plain only; the shared-sync upload session:
//                POST {uploads} -> GET {uploads}/{id} -> PUT {uploads}/{id}/chunks/{i}
//                -> POST {uploads}/{id}/complete
//
// The local file is hashed before and after staging (or reading into
// memory) and the service's
// receipt must confirm exactly the content sent (and the base's file id);
// the confirmed entry becomes the baseline.
//
// Threading: the two-way run's thread, its connection and client; uploads of
// new files may also run on several threads at once, each with a connection
// of its own, sharing the client and `record_lock`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/store/connection.h"
#include "tervox/two_way/client.h"
#include "tervox/two_way/errors.h"
#include "tervox/two_way/records.h"

namespace tervox::two_way {

// Staged files up to this size go in one request.
inline constexpr std::uint64_t kFastUploadLimit = 262144;
inline constexpr std::uint64_t kMaxChunkSize = 67108864;

inline constexpr std::string_view kChangedWhileStagingText = "Файл изменён во время подготовки загрузки";
inline constexpr std::string_view kStagingMismatchText = "Staging не совпадает с локальным файлом";
inline constexpr std::string_view kBadChunkSizeText = "Некорректный размер чанка";
inline constexpr std::string_view kUnconfirmedUploadText = "Неподтверждённая загрузка";
inline constexpr std::string_view kSharedChangedText = "Файл изменён во время подготовки общей загрузки";
inline constexpr std::string_view kNoUploadIdText = "Нет подтверждённого upload_id";
inline constexpr std::string_view kNoPartSizeText = "Нет размера части";
inline constexpr std::string_view kBadPartSizeText = "Недопустимый размер части";
inline constexpr std::string_view kNoReceivedPartsText = "Нет подтверждённых частей";
inline constexpr std::string_view kNoAcceptedFileText = "Нет идентификатора принятого файла";
inline constexpr std::string_view kNoAcceptedRevisionText = "Нет ревизии принятого файла";
inline constexpr std::string_view kUnconfirmedSharedText = "Неподтверждённая общая загрузка";

// The operation id of one change: operation_id_hash of
// "<device public id>|<root name>|<area>|<job>|<path>|<base file id or new>|<base revision or 0>|<content hash>".
std::string upload_operation_id(std::string_view device_public_id, std::string_view remote_root_name,
                                std::string_view area, std::string_view job_id, std::string_view relative,
                                const std::optional<SyncEntry>& base, std::string_view content_hash);

// `record_lock`, when given, is held while the confirmed entry is recorded:
// uploads on several threads then write the store one at a time instead of
// waiting for each other's write lock in the store's busy handler.
[[nodiscard]] std::expected<SyncEntry, TwoWayError> two_way_upload(
    store::StoreConnection& conn, const TwoWayClient& client, std::string_view remote_root_name, std::string_view area,
    std::string_view job_id, std::string_view relative, const std::filesystem::path& local,
    const std::optional<SyncEntry>& base, const std::filesystem::path& staging_dir,
    std::optional<tervox_file::MasterKeyView> master_key, std::mutex* record_lock = nullptr);

}  // namespace tervox::two_way
