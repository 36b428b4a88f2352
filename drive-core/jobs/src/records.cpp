/*
 * Spells sync modes and encryption modes as variant names; a mode outside the four cases reads as
 * "Mirror", and any encryption value other than Encrypted reads as "Plain".
 */
#include "tervox/jobs/records.h"

namespace tervox::jobs {

std::string_view mode_variant_name(store::SyncMode mode) {
  switch (mode) {
    case store::SyncMode::Mirror:
      return "Mirror";
    case store::SyncMode::Archive:
      return "Archive";
    case store::SyncMode::SyncVersions:
      return "SyncVersions";
    case store::SyncMode::FullBackup:
      return "FullBackup";
  }
  return "Mirror";
}

std::string_view encryption_variant_name(store::EncryptionMode encryption) {
  return encryption == store::EncryptionMode::Encrypted ? "Encrypted" : "Plain";
}

}  // namespace tervox::jobs
