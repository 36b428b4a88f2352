#pragma once
// The request and result records of the job commands, with their JSON forms.
// Requests are read by the strict record reader (object form with exactly
// these keys, or the positional array form in this order); results are
// written as compact objects with their keys in declaration order, absent
// optional texts as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/json/record.h"
#include "tervox/store/jobs.h"

namespace tervox::jobs {

// The argument `request` of `add_job`.
struct AddJobRequest {
  std::string id;
  std::string device_id;
  std::string local_path;
  std::string mode;        // a job mode text ("mirror", ...)
  std::string encryption;  // "encrypted" or "plain"
  bool operator==(const AddJobRequest&) const = default;
};

constexpr auto describe_record(json::Tag<AddJobRequest>) {
  using R = AddJobRequest;
  return json::record<R>("AddJobRequest", json::field<&R::id>("id"), json::field<&R::device_id>("device_id"),
                         json::field<&R::local_path>("local_path"), json::field<&R::mode>("mode"),
                         json::field<&R::encryption>("encryption"));
}

struct AddJobResult {
  std::string job_id;
  bool created = false;  // false: a job of the same device and folder already stood for it
  bool operator==(const AddJobResult&) const = default;
};

constexpr auto describe_record(json::Tag<AddJobResult>) {
  using R = AddJobResult;
  return json::record<R>("AddJobResult", json::field<&R::job_id>("job_id"), json::field<&R::created>("created"));
}

struct JobStatus {
  std::string id;
  std::uint64_t pending_operations = 0;
  bool operator==(const JobStatus&) const = default;
};

constexpr auto describe_record(json::Tag<JobStatus>) {
  using R = JobStatus;
  return json::record<R>("JobStatus", json::field<&R::id>("id"),
                         json::field<&R::pending_operations>("pending_operations"));
}

// One row of the page's folder table. `mode` and `encryption` carry the
// variant names ("Mirror", "Archive", "SyncVersions", "FullBackup";
// "Encrypted", "Plain"), which the page reads; requests use the stored texts.
struct SyncJobView {
  std::optional<std::string> last_error;
  std::string id;
  std::string local_path;
  std::optional<std::string> remote_root_id;
  std::string root_name;
  std::string mode;
  std::string encryption;
  std::string status;
  std::string priority;
  std::uint64_t total_bytes = 0;
  std::string updated_at;
  std::optional<std::string> last_sync_at;
  bool operator==(const SyncJobView&) const = default;
};

constexpr auto describe_record(json::Tag<SyncJobView>) {
  using R = SyncJobView;
  return json::record<R>("SyncJobView", json::field<&R::last_error>("last_error"), json::field<&R::id>("id"),
                         json::field<&R::local_path>("local_path"), json::field<&R::remote_root_id>("remote_root_id"),
                         json::field<&R::root_name>("root_name"), json::field<&R::mode>("mode"),
                         json::field<&R::encryption>("encryption"), json::field<&R::status>("status"),
                         json::field<&R::priority>("priority"), json::field<&R::total_bytes>("total_bytes"),
                         json::field<&R::updated_at>("updated_at"), json::field<&R::last_sync_at>("last_sync_at"));
}

// One job of the status file; its keys are in name order.
struct JobReportEntry {
  std::optional<std::string> error;
  std::optional<std::string> last_sync;
  std::string name;
  std::uint64_t size = 0;
  std::string status;
  bool operator==(const JobReportEntry&) const = default;
};

constexpr auto describe_record(json::Tag<JobReportEntry>) {
  using R = JobReportEntry;
  return json::record<R>("JobReportEntry", json::field<&R::error>("error"), json::field<&R::last_sync>("last_sync"),
                         json::field<&R::name>("name"), json::field<&R::size>("size"),
                         json::field<&R::status>("status"));
}

// One active server folder as the page's server-folder list shows it.
struct RemoteRootInfo {
  std::string id;
  std::string name;
  std::string mode;  // the service's own text, not translated
  std::uint64_t device_count = 0;
  bool current_device_bound = false;
  std::optional<std::string> last_sync_at;
  bool operator==(const RemoteRootInfo&) const = default;
};

constexpr auto describe_record(json::Tag<RemoteRootInfo>) {
  using R = RemoteRootInfo;
  return json::record<R>("RemoteRootInfo", json::field<&R::id>("id"), json::field<&R::name>("name"),
                         json::field<&R::mode>("mode"), json::field<&R::device_count>("device_count"),
                         json::field<&R::current_device_bound>("current_device_bound"),
                         json::field<&R::last_sync_at>("last_sync_at"));
}

// The argument `request` of `create_snapshot`.
struct SnapshotRequest {
  std::vector<std::string> job_ids;
  std::string label;
  std::string operation_id;
  bool operator==(const SnapshotRequest&) const = default;
};

constexpr auto describe_record(json::Tag<SnapshotRequest>) {
  using R = SnapshotRequest;
  return json::record<R>("SnapshotRequest", json::field<&R::job_ids>("job_ids"), json::field<&R::label>("label"),
                         json::field<&R::operation_id>("operation_id"));
}

// The argument `request` of `attach_remote_root`.
struct AttachRemoteRootRequest {
  std::string root_id;
  std::string local_path;
  std::string encryption;
  bool operator==(const AttachRemoteRootRequest&) const = default;
};

constexpr auto describe_record(json::Tag<AttachRemoteRootRequest>) {
  using R = AttachRemoteRootRequest;
  return json::record<R>("AttachRemoteRootRequest", json::field<&R::root_id>("root_id").alias("rootId"),
                         json::field<&R::local_path>("local_path").alias("localPath"),
                         json::field<&R::encryption>("encryption"));
}

// The variant names of the job list.
std::string_view mode_variant_name(store::SyncMode mode);
std::string_view encryption_variant_name(store::EncryptionMode encryption);

}  // namespace tervox::jobs
