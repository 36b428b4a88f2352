#pragma once
// The words of a folder's settings: its sync mode, its encryption and its
// priority, each with the one text under which the index stores it, the
// service is told it and a previous profile spells it. Every layer that
// names a mode (the index, the drive-API client, the commands) takes it from
// here.

#include <optional>
#include <string_view>

namespace tervox::profile_settings {

enum class SyncMode { Mirror, Archive, SyncVersions, FullBackup };
enum class EncryptionMode { Encrypted, Plain };

// "mirror", "archive", "sync_versions", "full_backup".
std::string_view sync_mode_text(SyncMode mode);
// "encrypted", "plain".
std::string_view encryption_mode_text(EncryptionMode mode);
// Exact, case-sensitive; any other text has no variant.
std::optional<SyncMode> parse_sync_mode(std::string_view text);
std::optional<EncryptionMode> parse_encryption_mode(std::string_view text);
// "high", "medium" or "low", exactly.
bool is_known_priority(std::string_view text);

}  // namespace tervox::profile_settings
