/*
 * Translates sync modes and encryption to their stored words and back, and checks priority words.
 * Sync modes use one table for both directions, so the two cannot drift apart.
 */
#include "tervox/profile_settings/job_modes.h"

#include "tervox/foundation/word_table.h"

namespace tervox::profile_settings {
namespace {

constexpr WordTable<SyncMode, 4> kModeTexts = {{
    {SyncMode::Mirror, "mirror"},
    {SyncMode::Archive, "archive"},
    {SyncMode::SyncVersions, "sync_versions"},
    {SyncMode::FullBackup, "full_backup"},
}};

}  // namespace

std::string_view sync_mode_text(SyncMode mode) { return word_text(kModeTexts, mode, "mirror"); }

std::string_view encryption_mode_text(EncryptionMode mode) {
  // Whatever is not Encrypted becomes "plain", so a new enumerator needs its own branch here and
  // in parse_encryption_mode.
  return mode == EncryptionMode::Encrypted ? "encrypted" : "plain";
}

std::optional<SyncMode> parse_sync_mode(std::string_view text) { return parse_word(kModeTexts, text); }

std::optional<EncryptionMode> parse_encryption_mode(std::string_view text) {
  if (text == "encrypted") return EncryptionMode::Encrypted;
  if (text == "plain") return EncryptionMode::Plain;
  return std::nullopt;
}

bool is_known_priority(std::string_view text) { return text == "high" || text == "medium" || text == "low"; }

}  // namespace tervox::profile_settings
