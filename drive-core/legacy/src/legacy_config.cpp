/*
 * Turns the older client's folder list into paused archive jobs in the local index. The path is
 * the thread through it all: parsing fixes its exact bytes, the job id is hashed from them, and
 * both the check and the import look jobs up by that id and then by the exact path. Those two
 * lookups have to stay alike in both functions, or the check would judge other entries than the
 * import adds. The check has to finish before the first write, since the import commits statement
 * by statement and a later refusal could not take anything back.
 */
#include "tervox/legacy/legacy_config.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/sha256.h"
#include "tervox/foundation/timestamps.h"
#include "tervox/foundation/unicode.h"
#include "tervox/profile_settings/job_folder.h"
#include "tervox/tervox_file/texts.h"

namespace tervox::legacy {

namespace {

// None stands both for the lines before the first header and for those under a section of another
// name.
enum class Section { None, Encrypted, Plain };

constexpr std::string_view kLegacySource = "Legacy-конфигурация";

// Mapper handed to TERVOX_TRY_MAP, so that a store error leaves these functions as a LegacyError.
LegacyStoreError index_failure(store::StoreError error) { return LegacyStoreError{std::move(error)}; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside a-z and pass through unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The file's text; a read failure or text that is not UTF-8 as its message.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::generic_category().message(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::generic_category().message(errno));
  // One invalid byte refuses the whole text, so no path is taken from a half-readable list.
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::string LegacyStoreError::text() const { return std::string(tervox_file::kStoreErrorPrefix) + error.text(); }

std::vector<LegacyFolder> parse_legacy_folders(std::string_view text) {
  std::vector<LegacyFolder> out;
  Section section = Section::None;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without LF has end == npos: it took all the remaining text above, and the empty
    // view set here ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      const std::string name = ascii_upper(line.substr(1, line.size() - 2));
      // An unknown name closes the open section. "[ backup ]" gives " BACKUP " with its spaces,
      // matches neither name, and the paths below it are ignored.
      section = name == "BACKUP" ? Section::Encrypted : name == "PLAIN_BACKUP" ? Section::Plain : Section::None;
      continue;
    }
    if (line.front() == '#' || line.front() == ';' || section == Section::None) continue;
    while (!line.empty() && is_separator(line.back())) line.remove_suffix(1);
    // A line such as "//" is empty by now and would give an entry without path or name.
    if (line.empty()) continue;
    // Walks back to the last separator. "/home/a//" is "/home/a" here, start goes from 7 to 6 and
    // the name is "a"; without a separator start reaches 0 and the name is the whole line.
    std::size_t start = line.size();
    while (start > 0 && !is_separator(line[start - 1])) --start;
    out.push_back(LegacyFolder{std::string(line), std::string(line.substr(start)), section == Section::Plain});
  }
  return out;
}

std::string legacy_job_id(std::string_view local_path) {
  std::string material(store::kLocalDeviceId);
  // The NUL keeps the device id and the path apart in the hashed bytes. Any change to this
  // material gives other ids, and jobs imported earlier would no longer be found by id.
  material.push_back('\0');
  material.append(local_path);
  return "legacy-" + sha256_hex(material);
}

std::expected<std::vector<std::string>, store::StoreError> import_legacy_config(
    store::StoreConnection& conn, const store::DeviceRecord& device, const std::vector<LegacyFolder>& folders) {
  TERVOX_TRY(store::upsert_device(conn, device));
  std::vector<std::string> ids;
  ids.reserve(folders.size());
  for (const auto& folder : folders) {
    std::string id = legacy_job_id(folder.local_path);
    // A path listed twice ends here the second time, with the job its first entry has just made,
    // so its id is answered twice.
    if (TERVOX_TRY(store::load_job(conn, id))) {
      ids.push_back(std::move(id));
      continue;
    }
    // A folder already set up under another id is that job's; inserting
    // would only break on the unique folder index and end the import half-way.
    if (auto holder = TERVOX_TRY(store::find_job_by_path(conn, store::kLocalDeviceId, folder.local_path))) {
      ids.push_back(std::move(*holder));
      continue;
    }
    TERVOX_TRY(store::upsert_job(
        conn,
        store::SyncJob{id, std::string(store::kLocalDeviceId), folder.local_path, folder.root_name, utc_timestamp_now(),
                       folder.plain ? store::EncryptionMode::Plain : store::EncryptionMode::Encrypted,
                       store::SyncMode::Archive}));
    // The id was copied into the job record because it is still needed here and in the answer;
    // only the last use moves it.
    TERVOX_TRY(store::set_job_status(conn, id, store::SyncJobStatus::PausedNeedsReview));
    ids.push_back(std::move(id));
  }
  return ids;
}

std::expected<void, LegacyError> check_legacy_folders(store::StoreConnection& conn,
                                                      const std::vector<LegacyFolder>& folders) {
  // The entries so far that would become new jobs. The index doesn't know them yet, so later
  // entries are compared with them as well. The pointers refer into `folders`, which must outlive
  // them unchanged.
  std::vector<const LegacyFolder*> planned;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const LegacyFolder& folder = folders[i];
    // Entries the import takes as existing jobs: by id (read without its
    // settings, which the import itself reads), by exact path, or an earlier
    // entry of the same path.
    if (TERVOX_TRY_MAP(store::job_exists(conn, legacy_job_id(folder.local_path)), index_failure)) {
      continue;
    }
    if (TERVOX_TRY_MAP(store::find_job_by_path(conn, store::kLocalDeviceId, folder.local_path), index_failure)) {
      continue;
    }
    // Has to precede the name test: a repeated path has the same folder name and would be refused
    // as taken.
    if (std::ranges::any_of(planned, [&](const LegacyFolder* p) { return p->local_path == folder.local_path; })) {
      continue;
    }
    const bool nested =
        TERVOX_TRY_MAP(store::job_overlapping_folder(conn, folder.local_path), index_failure).has_value() ||
        std::ranges::any_of(planned, [&](const LegacyFolder* p) {
          return store::job_folders_overlap(p->local_path, folder.local_path);
        });
    // Tested before `nested` is reported, so a folder that is both unusable and overlapping gets
    // the text with its place. That place counts entries from 1, not lines of the file.
    if (!profile_settings::is_usable_job_folder(folder.local_path)) {
      return std::unexpected(profile_settings::unusable_listed_folder_text(kLegacySource, i + 1));
    }
    if (nested) return std::unexpected(std::string(store::kNestedFolderText));
    // Folders that don't overlap can still clash: with "/a/docs" and "/b/docs" both new, the
    // second is refused because both are named "docs".
    const bool taken =
        TERVOX_TRY_MAP(store::job_with_root_name(conn, folder.root_name), index_failure).has_value() ||
        std::ranges::any_of(planned, [&](const LegacyFolder* p) { return p->root_name == folder.root_name; });
    if (taken) return std::unexpected(std::string(store::kServerNameTakenText));
    planned.push_back(&folder);
  }
  return {};
}

LegacyLocations current_legacy_locations() {
  LegacyLocations out;
  std::error_code ec;
  // The Linux link to the running executable. If it can't be read, `program` stays empty and only
  // the working directory is searched.
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.program = std::move(program);
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) out.working_dir = std::move(cwd);
  return out;
}

std::vector<std::filesystem::path> legacy_candidates(const LegacyLocations& locations) {
  std::vector<std::filesystem::path> out;
  if (locations.program) {
    std::filesystem::path dir = locations.program->parent_path();
    // "/opt/t/bin/app" gives the folders "/opt/t/bin", "/opt/t", "/opt" and "/". The root is its
    // own parent, so without the break it would be added again; a relative path ends the loop once
    // its parent is empty.
    for (int i = 0; i < kProgramFolderLevels && !dir.empty(); ++i) {
      out.push_back(dir / kLegacyFolderName);
      if (dir == dir.root_path()) break;
      dir = dir.parent_path();
    }
  }
  if (locations.working_dir) out.push_back(*locations.working_dir / kLegacyFolderName);
  // std::unique drops only neighbouring equals, hence the sort. It also sets the search order: the
  // first path in sorted order wins, not the folder nearest to the program.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::uint64_t, LegacyError> import_legacy_configuration(app_state::AppState& app,
                                                                      const LegacyLocations& locations) {
  for (const auto& candidate : legacy_candidates(locations)) {
    const auto config = candidate / kLegacyConfigName;
    std::error_code ec;
    // A missing file, or one whose state can't be read, only moves on to the next candidate; a
    // file that is there but fails to read ends the search.
    if (!std::filesystem::is_regular_file(config, ec)) continue;
    auto text = read_text_file(config);
    if (!text) return std::unexpected("Не удалось прочитать legacy-конфигурацию: " + text.error());
    const auto folders = parse_legacy_folders(*text);
    // A list without entries doesn't end the search either, and the store isn't locked for it.
    if (folders.empty()) continue;

    const store::DeviceRecord device{std::string(store::kLocalDeviceId), app.device_public_id,
                                     std::string(store::kDevicePlatform), std::string(store::kDeviceName),
                                     utc_timestamp_now()};
    auto store = TERVOX_TRY(app_state::lock_store(app));
    TERVOX_TRY(check_legacy_folders(*store, folders));
    return TERVOX_TRY_MAP(import_legacy_config(*store, device, folders), index_failure).size();
  }
  return 0;
}

}  // namespace tervox::legacy
