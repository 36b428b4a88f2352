#pragma once
// What the updater works with besides its arguments: the service it asks,
// the key that signs updates, the version it runs as, the program it
// replaces and the waits of the hand-over.
//
// The application takes `from_settings()`; tests build their own value (a key
// pair made at test time, a program in a temporary install folder, a clock
// whose sleeps are short).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/desktop/app_handle.h"
#include "tervox/platform/clock.h"

namespace tervox::updater {

// The publisher's Ed25519 public key (32 bytes), as 64 hexadecimal digits
// followed by CR LF; the trimming of `decode_hex` removes the line end.
inline constexpr std::string_view kBuiltInSigningKey =
    "f4245372a1c7bb5b0a4514729ec6791e79932cd375882156d0ea7e58701fbf07\r\n";

// The setting that replaces the built-in signing key (environment, when
// present and not empty): the hexadecimal text of another Ed25519 public key.
inline constexpr std::string_view kSigningKeySetting = "TERVOX_UPDATE_PUBLIC_KEY";

// How long the installer waits for the application to end before it gives
// up: long enough for a quit that flushes its work.
inline constexpr std::chrono::milliseconds kParentExitLimit{180'000};
// How often the apply waiter looks whether synchronisation and backup are idle.
inline constexpr std::chrono::milliseconds kApplyPollInterval{2'000};
// The longest a request of the update channel (the manifest, the program
// download) takes, head and body together.
inline constexpr std::chrono::milliseconds kUpdateRequestLimit{300'000};

struct UpdaterConfig {
  // The service's base URL: an https origin without a trailing slash.
  std::string base_url;
  // The signing key's text (see kBuiltInSigningKey).
  std::string signing_key{kBuiltInSigningKey};
  // The version this program is; the only one the updater compares with.
  std::string app_version{desktop::kAppVersion};
  // PEM file of an extra trusted authority; unset: TERVOX_CA_FILE.
  std::optional<std::string> extra_ca_file;
  // The running program's file; unset: the kernel's name of it.
  std::optional<std::filesystem::path> program_path;
  // The profile's folder of staged updates, the only one whose plans the
  // installer acts on; unset: "updates" in the data directory.
  std::optional<std::filesystem::path> updates_dir;
  std::chrono::milliseconds parent_exit_limit = kParentExitLimit;
  std::chrono::milliseconds apply_poll_interval = kApplyPollInterval;
  std::chrono::milliseconds request_limit = kUpdateRequestLimit;
  // Wall time (the manifest URL's stamp, backup names) and the waiter's
  // sleeps; never null, and it outlives every call and waiter that uses it.
  platform::Clock* clock = &platform::system_clock();
  // Test programs only, never set by the application: called at these steps
  // so that a test can change the files there meanwhile.
  //   "check"              the launch of the installer (the hand-over's and
  //                        the waiter's), before it opens the updates folder
  //   "checked"            the same, right after it opened and checked it
  //   "rewrite"            the hand-over, once the plan and the staged program
  //                        passed their checks, before the plan is rewritten
  //   "start"              the launch, between the check of the staged
  //                        program and its start
  //   "stage-checked"      staging, right after it opened and checked the
  //                        updates folder
  //   "stage-downloaded"   staging, once the download is written and
  //                        verified, before it becomes the staged program
  //   "installer-check"    the installer, before it opens the updates folder
  //   "installer-checked"  the same, right after it opened and checked it
  //   "installer-waited"   the installer, after the wait for the application,
  //                        before it opens the target's folder
  //   "installer-install"  the same, right after it opened and checked that
  //                        folder, before the copy
  std::function<void(std::string_view step)> test_hold;

  // The application's settings: the service URL as every client reads it
  // (TERVOX_SERVICE_URL, else the built-in endpoint) and the signing key
  // (kSigningKeySetting, else the built-in one).
  static UpdaterConfig from_settings();
};

}  // namespace tervox::updater
