/*
 * Tests change the local folder with write_file and the service's side with the server_ helpers,
 * then call run, which drives a whole run of one client's job. Afterwards read_tree and
 * server_tree give both sides as the same kind of map, so they compare directly. The server
 * helpers work on the root last set by SetUp or use_new_root, and new_client binds its job to that
 * root, so use_new_root has to come before new_client. Answers to conflicts go into the client's
 * database and take effect in a later run.
 */
#pragma once
// The fixture of the two-way run tests: one computer (an installation with a
// two-way job of one root of the account) against the service double over
// HTTPS on 127.0.0.1, with helpers that script the service's side and read
// both trees.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tervox/foundation/ids.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/tervox_file/container.h"
#include "tervox/testing/app_state_fixture.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/two_way/client.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/state_store.h"
#include "tervox/two_way_run/two_way_run.h"

namespace tervox::two_way_run::testing {

namespace fs = std::filesystem;
using fake_service::FileSpec;
using Tree = std::map<std::string, std::string>;  // relative path -> content

inline std::string H(const std::string& s) { return two_way::operation_id_hash(s); }

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // Truncating rewrites an existing file in place and keeps its inode, so a file renamed and then
  // edited with this is still the same file to a run.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An empty file and one that cannot be opened both come back as an empty string.
  s << in.rdbuf();
  return s.str();
}

inline Tree read_tree(const fs::path& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders themselves are not listed, so an empty one left behind makes no difference. The
    // generic form has forward slashes, as the server's paths do.
    if (e.is_regular_file()) tree[fs::relative(e.path(), root).generic_string()] = read_file(e.path());
  }
  return tree;
}

// The run's error text, empty for a success.
inline std::string error_of(const std::expected<TwoWaySummary, TwoWayRunError>& result) {
  return result ? std::string() : result.error().text();
}

inline bool changes_something(const fake_service::LoggedRequest& r) { return r.method != "GET"; }

// One computer: an installation with a two-way job of the shared root.
struct Client {
  app_state::testing::TestApp app;
  store::SyncJob job;
  fs::path root;

  // The account's key, handed to the runs of an encrypted job.
  std::optional<tervox_file::MasterKeyView> key;

  fs::path database() const { return app.data_dir() / "drive.sqlite"; }
  fs::path state_root() const { return app.data_dir() / "two-way"; }
};

// Members are public because many actions are plain functions and lambdas that get the fixture as
// a parameter. Clients made without a new root between them act as two computers on one root, each
// with its own database.
class TwoWayRunTest : public transport::testing::ServiceTest {
 public:
  using ServiceTest::service;

  void SetUp() override {
    ServiceTest::SetUp();
    root_id_ = service->add_root(session.account_id, root_name_, "sync");
  }
  // Later clients work on a new root of the account.
  void use_new_root(const std::string& name) {
    // A client made earlier keeps its job on the old root, while server_tree, server_id and the
    // other server helpers now look at the new one.
    root_name_ = name;
    root_id_ = service->add_root(session.account_id, root_name_, "sync");
  }

  std::unique_ptr<Client> new_client(const std::string& job_id = "job-1",
                                     store::EncryptionMode encryption = store::EncryptionMode::Plain) {
    auto c = std::make_unique<Client>();
    c->root = c->app.folder("Docs-" + job_id);
    c->job = store::SyncJob{job_id,
                            "dev",
                            c->root.string(),
                            root_name_,
                            "2026-01-01T00:00:00.000Z",
                            encryption,
                            store::SyncMode::SyncVersions};
    if (encryption == store::EncryptionMode::Encrypted) c->key = tervox_file::MasterKeyView(key_bytes_);
    // The checks sit in add_job because gtest's ASSERT macros need a function returning void. A
    // failure there ends add_job alone, and the client is still returned.
    add_job(*c, c->job);
    return c;
  }

  void add_job(const Client& c, const store::SyncJob& job) {
    auto conn = store::open_store(c.database());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(store::upsert_device(
        *conn, store::DeviceRecord{"dev", "pub-" + new_random_id(), "linux", "test", "2026-01-01T00:00:00.000Z"}));
    ASSERT_TRUE(store::upsert_job(*conn, job));
    ASSERT_TRUE(conn->execute("UPDATE sync_jobs SET remote_root_id=?1 WHERE id=?2", root_id_, job.id));
  }

  transport::ClientSettings settings() const {
    transport::ClientSettings s;
    s.extra_ca_file = ca();
    return s;
  }

  std::expected<TwoWaySummary, TwoWayRunError> run(const Client& c, const StopCheck& stop = {}) {
    return two_way_run_quiet(c.database(), c.job, service->https_url(), session.session_text(), c.key, c.state_root(),
                             stop, settings());
  }

  // A stop that answers true from the `nth` question of the passes on. The
  // questions asked while the snapshot walks and fingerprints the folder,
  // until each of its `files` files has its fingerprint row, are not counted.
  static StopCheck stop_in_passes_at(const Client& c, std::size_t files, std::size_t nth) {
    // The count sits behind a pointer so that copies of the stop check keep counting together.
    return [database = c.database(), scope = c.job.id, files, nth, asked = std::make_shared<std::size_t>(0)] {
      auto conn = store::StoreConnection::open(database.string());
      const std::int64_t rows =
          conn ? conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM local_hash_cache WHERE scope=?1", scope)
                     .value_or(-1)
               : -1;
      // Until the rows match, && skips the increment, and a failed read gives -1, so neither
      // counts. With files 4 and nth 4, the first three questions after the last fingerprint
      // answer false and the fourth stops the run.
      return rows == static_cast<std::int64_t>(files) && ++*asked >= nth;
    };
  }

  TwoWaySummary run_ok(const Client& c) {
    auto r = run(c);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(TwoWaySummary{});
  }

  two_way::ServerState server_state() {
    auto client = two_way::new_two_way_client(service->https_url(), session.session_text(), settings());
    EXPECT_TRUE(client);
    // The area is fixed to plain, so server_tree and server_id are of use to tests of plain jobs.
    auto state = two_way::fetch_remote_state(*client, root_id_, "plain");
    EXPECT_TRUE(state) << state.error().text();
    return state.value_or(two_way::ServerState{});
  }

  Tree server_tree() {
    Tree tree;
    // A file whose bytes the double cannot give shows as "?", so a comparison fails at its path.
    for (const auto& item : server_state().items) tree[item.path] = service->stored_bytes(item.file_id).value_or("?");
    return tree;
  }

  std::string server_id(const std::string& path) {
    // A deleted file is no longer among the items, so its id has to be looked up before the
    // deletion.
    for (const auto& item : server_state().items) {
      if (item.path == path) return item.file_id;
    }
    ADD_FAILURE() << "no server file " << path;
    return {};
  }

  std::string server_add(const std::string& path, const std::string& content) {
    return service->add_file(FileSpec{root_id_, "plain", path, content.size(), H(content), content, 0});
  }

  // New content of a server file, as another device's upload leaves it.
  void server_write(const std::string& path, const std::string& content) {
    const fs::path blob = blobs_.path / new_random_id();
    write_file(blob, content);
    service->update_file(server_id(path), [&](fake_service::FileInfo& f) {
      // The raised revision marks this as newer than the agreed version. A plain file is stored as
      // it is, so the stored size and blob hash equal those of the content.
      f.revision += 1;
      f.original_size = f.stored_size = content.size();
      f.content_hash = f.blob_sha256 = H(content);
      f.blob = blob;
    });
  }
  void server_move(const std::string& from, const std::string& to) {
    // The file keeps its id under the new path, which lets a run see a move and not a deletion
    // plus a new file.
    service->update_file(server_id(from), [&](fake_service::FileInfo& f) {
      f.revision += 1;
      f.path = to;
    });
  }
  void server_delete(const std::string& path) {
    service->update_file(server_id(path), [](fake_service::FileInfo& f) {
      // The deletion needs a revision newer than the agreed one: a run refuses to believe a file
      // gone at the same revision.
      f.revision += 1;
      f.deleted = true;
    });
  }

  void resolve(const Client& c, const std::string& path, const std::string& choice) {
    auto r = two_way::resolve_conflict(c.database(), c.job.id, path, choice);
    ASSERT_TRUE(r) << r.error().text();
  }
  void approve_deletions(const Client& c) {
    auto pending = two_way::list_pending(c.database(), c.job.id);
    ASSERT_TRUE(pending) << pending.error().text();
    for (const auto& item : *pending) {
      // A conflict that asks about no deletion has no fingerprint and stays open.
      if (!item.deletion_fingerprint) continue;
      auto r = two_way::approve_deletion(c.database(), c.job.id, item.path, *item.deletion_fingerprint, true);
      ASSERT_TRUE(r) << r.error().text();
    }
  }

  fs::path job_state(const Client& c) const { return job_state_dir(c.state_root(), c.job.id); }
  // The download copies (content, not the download's receipts) and upload
  // staging copies left in the job state folder.
  std::vector<std::string> transfer_copies(const Client& c) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(job_state(c), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // A copy's name is the 9 characters of the prefix and a 64-character hash, 73 in all, so
      // download-note.txt with its 17 is not counted.
      const std::size_t copy_size = std::string_view("download-").size() + 64;
      if ((name.starts_with("download-") && (name.size() == copy_size || name.ends_with(".raw"))) ||
          name.ends_with(".upload")) {
        names.push_back(name);
      }
    }
    return names;
  }

  std::vector<fake_service::LoggedRequest> changing_requests() {
    std::vector<fake_service::LoggedRequest> out;
    for (auto& r : service->requests()) {
      if (changes_something(r)) out.push_back(std::move(r));
    }
    return out;
  }

  std::string root_name_ = "Docs";
  // Encrypted clients of one test share this key, so one can read what the other uploaded.
  std::array<unsigned char, tervox_file::kMasterKeySize> key_bytes_{7, 7, 7, 7, 7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8};
  std::string root_id_;
  app_state::testing::ScratchDir blobs_;
};

}  // namespace tervox::two_way_run::testing
