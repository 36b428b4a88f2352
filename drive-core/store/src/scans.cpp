// Scan recording.
//
// Each entry outside the job's partitions is skipped when its node is
// unchanged (same size, same modification time or both absent, live);
// otherwise its node is upserted, the node's waiting uploads of other versions
// are cancelled and an upload is queued under the version's idempotency key.
// A full commit then marks the live nodes it did not see (and that lie in no
// partition) deleted and cancels their waiting uploads.
//
// The full commit reads the job's nodes once and compares the entries in
// memory, so an unchanged rescan writes nothing and costs one pass over the
// job's nodes; a batch of the walk looks its few nodes up one by one. New and
// changed entries are written in bulk (ChangeWriter).
//
// A batch of the walk is one BEGIN IMMEDIATE transaction. A full commit
// writes in pieces of at most kCommitPiece entries (or deletions), each its
// own BEGIN IMMEDIATE transaction, so that no other writer waits behind a scan
// of hundreds of thousands of files for more than a piece. Every piece is
// whole on its own: a node and its queued upload are written together, and a
// deleted node's uploads are cancelled with it. A crash between pieces leaves
// what a walk interrupted between its batches leaves, which the next scan
// completes. Every check that can refuse the scan runs before the first piece.

#include "tervox/store/scans.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "log_checkpoints.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/unicode.h"
#include "tervox/store/partitions.h"
#include "tervox/subfolders/partition_paths.h"

namespace tervox::store {
namespace {

struct NodeState {
  std::string id;
  std::int64_t byte_size = 0;
  std::optional<std::int64_t> mtime_ns;
  bool deleted = false;
};

bool unchanged(const NodeState& node, const scanner::ScanEntry& entry) {
  return !node.deleted && entry.byte_size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         node.byte_size == static_cast<std::int64_t>(entry.byte_size) && node.mtime_ns == entry.mtime_ns;
}

std::expected<NodeState, StoreError> read_node(const Statement& row, int first) {
  NodeState n;
  n.id = TERVOX_TRY(row.column<std::string>(first));
  n.byte_size = TERVOX_TRY(row.column<std::int64_t>(first + 1));
  n.mtime_ns = TERVOX_TRY(row.column<std::optional<std::int64_t>>(first + 2));
  n.deleted = TERVOX_TRY(row.column<bool>(first + 3));
  return n;
}

// One scan holds each path once; a repeat fails the recording as a primary-key
// constraint of the engine would.
StoreError duplicate_path_error(std::string_view path) {
  constexpr int kConstraintPrimaryKey = 19 | (6 << 8);  // SQLITE_CONSTRAINT_PRIMARYKEY
  return StoreError::sqlite(kConstraintPrimaryKey, "The scan lists the path twice: " + bidi_isolated_path(path));
}

// The current time as the store writes it, read once for rows written together.
std::expected<std::string, StoreError> now_timestamp(StoreConnection& conn) {
  return conn.query_scalar<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')");
}

// Entries (or deletions) written by one transaction of a full commit, and
// the pause between two such transactions, long enough for a writer polling
// in the busy handler (every 1 to 4 ms) to take the lock.
constexpr std::size_t kCommitPiece = 16384;
constexpr auto kPieceGap = std::chrono::milliseconds(5);

// New and changed entries of one recording, written in bulk once the entries
// are sorted out: they go into a temporary table, then one statement each
// upserts their nodes, supersedes older waiting uploads of changed nodes and
// queues the new versions. A statement per entry would journal the same
// index pages once per statement.
class ChangeWriter {
 public:
  // `node_id` is the id of the entry's existing node, empty for a new file.
  void add(const scanner::ScanEntry& entry, std::string node_id) {
    pending_.push_back({&entry, std::move(node_id), false, {}});
  }

  std::size_t size() const { return pending_.size(); }

  // Writes the entries [first, first + count) inside the caller's transaction.
  std::expected<void, StoreError> flush(StoreConnection& conn, std::string_view job_id,
                                        const std::optional<std::string>& generation, ScanStats& stats,
                                        std::size_t first, std::size_t count) {
    if (count == 0) return {};
    if (!ids_assigned_) assign_ids();
    const std::span<const Pending> piece(pending_.data() + first, count);
    const std::size_t new_nodes = TERVOX_TRY(fill_changes(conn, generation, piece));
    TERVOX_TRY(conn.execute(
        "INSERT INTO file_nodes(id, job_id, relative_path, byte_size, mtime_ns, deleted_at) "
        "SELECT node_id, ?1, relative_path, byte_size, mtime_ns, NULL FROM scan_changes WHERE true ORDER BY seq "
        "ON CONFLICT(job_id, relative_path) DO UPDATE SET byte_size=excluded.byte_size, "
        "mtime_ns=excluded.mtime_ns, deleted_at=NULL",
        job_id));
    // A node that did not exist has no operations to supersede. CROSS JOIN
    // keeps the changed entries outside, each probing the node's operations
    // through operations_file_kind_state.
    if (new_nodes < piece.size()) {
      TERVOX_TRY(conn.execute(
          "UPDATE operations SET state='cancelled', error='Superseded by a new file observation' WHERE id IN ("
          "SELECT o.id FROM scan_changes c CROSS JOIN operations o ON o.file_node_id=c.node_id WHERE c.known=1 "
          "AND o.kind='upload' AND o.state IN ('pending','retryable','failed') AND o.idempotency_key<>c.key)"));
    }
    const auto now = TERVOX_TRY(now_timestamp(conn));
    auto queued = TERVOX_TRY(conn.execute(
        "INSERT INTO operations(id, job_id, file_node_id, kind, state, idempotency_key, progress_bytes, total_bytes, "
        "created_at, updated_at) SELECT op_id, ?1, node_id, 'upload', 'pending', key, 0, byte_size, ?2, ?2 "
        "FROM scan_changes WHERE true ORDER BY seq ON CONFLICT(idempotency_key) DO NOTHING",
        job_id, now));
    // A changed file whose version key already belongs to a finished
    // operation holds content the service may no longer have as its current
    // version: a file put back to earlier content with the same size and
    // time (a restored backup, `cp -p`), or one whose upload was cancelled
    // while it was gone or superseded. It is queued again under the key
    // followed by the new operation's id, which no other row has.
    if (new_nodes < piece.size()) {
      queued += TERVOX_TRY(conn.execute(
          "INSERT INTO operations(id, job_id, file_node_id, kind, state, idempotency_key, progress_bytes, "
          "total_bytes, created_at, updated_at) SELECT c.op_id, ?1, c.node_id, 'upload', 'pending', "
          "c.key || ':' || c.op_id, 0, c.byte_size, ?2, ?2 FROM scan_changes c JOIN operations o "
          "ON o.idempotency_key=c.key WHERE c.known=1 AND o.id<>c.op_id AND o.state IN ('completed','cancelled') "
          "ORDER BY c.seq",
          job_id, now));
    }
    stats.changed_files += piece.size();
    stats.queued_uploads += static_cast<std::uint64_t>(queued);
    return {};
  }

 private:
  struct Pending {
    const scanner::ScanEntry* entry;
    std::string node_id;  // a new file's is assigned by assign_ids
    bool known;
    std::string op_id;
  };

  // Ids for the whole recording at once, ascending in entry order across
  // every piece and above those of earlier recordings, so that the rows
  // append to the id indexes (and to the key and node indexes of
  // operations, which begin with the node id) instead of landing on random
  // pages, whose misses grow with the store.
  void assign_ids() {
    std::size_t new_nodes = 0;
    for (const auto& p : pending_) new_nodes += p.node_id.empty() ? 1 : 0;
    auto node_ids = new_ascending_ids(new_nodes);
    auto op_ids = new_ascending_ids(pending_.size());
    std::size_t next_node = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      auto& p = pending_[i];
      p.known = !p.node_id.empty();
      if (!p.known) p.node_id = std::move(node_ids[next_node++]);
      p.op_id = std::move(op_ids[i]);
    }
    ids_assigned_ = true;
  }

  // Fills scan_changes with the piece; answers how many of its files are new.
  std::expected<std::size_t, StoreError> fill_changes(StoreConnection& conn,
                                                      const std::optional<std::string>& generation,
                                                      std::span<const Pending> piece) {
    TERVOX_TRY(conn.execute_batch(
        "CREATE TEMP TABLE IF NOT EXISTS scan_changes(seq INTEGER PRIMARY KEY, relative_path TEXT NOT NULL, "
        "byte_size INTEGER NOT NULL, mtime_ns INTEGER, known INTEGER NOT NULL, node_id TEXT NOT NULL, "
        "key TEXT NOT NULL, op_id TEXT NOT NULL);"
        "DELETE FROM scan_changes;"));
    auto insert = TERVOX_TRY(
        conn.prepare("INSERT INTO scan_changes(relative_path, byte_size, mtime_ns, known, node_id, key, op_id) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    std::size_t new_nodes = 0;
    for (const auto& p : piece) {
      new_nodes += p.known ? 0 : 1;
      std::string key = upload_idempotency_key(p.node_id, p.entry->byte_size, p.entry->mtime_ns);
      if (generation) key += ":verify:" + *generation;
      TERVOX_TRY(
          insert.bind(p.entry->relative_path, p.entry->byte_size, p.entry->mtime_ns, p.known, p.node_id, key, p.op_id));
      TERVOX_TRY(insert.run());
    }
    return new_nodes;
  }

  std::vector<Pending> pending_;
  bool ids_assigned_ = false;
};

// A size the store cannot hold fails the recording before anything is
// written, as binding it would.
std::expected<void, StoreError> check_sizes(const scanner::ScanResult& scan) {
  for (const auto& e : scan.entries) {
    if (e.byte_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(
          StoreError(StoreErrorKind::ToSqlConversionFailure, "Value " + std::to_string(e.byte_size) + " of " +
                                                                 bidi_isolated_path(e.relative_path) +
                                                                 " does not fit a signed 64-bit integer"));
    }
  }
  return {};
}

struct Prelude {
  std::optional<std::string> generation;
  std::vector<std::string> partitions;
};

// Steps outside the transaction: the verification generation and partitions.
std::expected<Prelude, StoreError> read_prelude(StoreConnection& conn, std::string_view job_id) {
  Prelude p;
  p.generation = TERVOX_TRY(
      conn.query_optional<std::string>("SELECT value FROM verification_generations WHERE job_id=?1", job_id));
  p.partitions = TERVOX_TRY(list_partition_paths(conn, job_id));
  return p;
}

std::expected<bool, StoreError> read_first_baseline(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<bool>("SELECT first_baseline_complete = 0 FROM sync_jobs WHERE id = ?1", job_id);
}

// What a full commit decided before writing: the entries to write and the
// live nodes to mark deleted.
struct CommitPlan {
  ScanStats stats;
  ChangeWriter writer;
  std::vector<std::string> deleted_node_ids;
};

// plan_commit for entries in path order (a finished walk's): the job's nodes,
// read in path order, are walked beside the entries, so no table of the
// nodes is kept; a repeated path is two neighbours.
std::expected<CommitPlan, StoreError> plan_sorted_commit(StoreConnection& conn, std::string_view job_id,
                                                         const scanner::ScanResult& scan,
                                                         const scanner::ScanCommitProgress& progress,
                                                         const std::vector<std::string>& partitions) {
  CommitPlan plan;
  ScanStats& stats = plan.stats;
  const auto& entries = scan.entries;
  std::size_t next = 0;
  // The entry `next`, whose node is `node` (none for a new file).
  auto take_entry = [&](const NodeState* node) -> std::expected<void, StoreError> {
    const std::size_t i = next++;
    const auto& entry = entries[i];
    ++stats.current_files;
    if (subfolders::path_in_partitions(partitions, entry.relative_path)) return {};
    if (i > 0 && entries[i - 1].relative_path == entry.relative_path) {
      return std::unexpected(duplicate_path_error(entry.relative_path));
    }
    if (progress) progress(i, entry.relative_path);
    if (node != nullptr && unchanged(*node, entry)) return {};
    plan.writer.add(entry, node != nullptr ? node->id : std::string());
    return {};
  };
  auto tx = TERVOX_TRY(conn.begin(TransactionKind::Deferred));
  stats.first_baseline = TERVOX_TRY(read_first_baseline(conn, job_id));
  TERVOX_TRY(conn.query_each(
      "SELECT id, byte_size, mtime_ns, deleted_at IS NOT NULL, relative_path FROM file_nodes WHERE job_id=?1 "
      "ORDER BY relative_path",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        const auto path = TERVOX_TRY(row.column<std::string_view>(4));
        while (next < entries.size() && std::string_view(entries[next].relative_path) < path) {
          TERVOX_TRY(take_entry(nullptr));
        }
        NodeState node = TERVOX_TRY(read_node(row, 0));
        if (!node.deleted) ++stats.known_files;
        if (next < entries.size() && entries[next].relative_path == path) return take_entry(&node);
        // Nodes inside a partition belong to the child job and are never
        // marked deleted here, whatever their state.
        if (!node.deleted && !subfolders::path_in_partitions(partitions, path)) {
          plan.deleted_node_ids.push_back(std::move(node.id));
        }
        return {};
      },
      job_id));
  TERVOX_TRY(tx.commit());
  while (next < entries.size()) TERVOX_TRY(take_entry(nullptr));
  return plan;
}

// Reads the job's nodes once (one read transaction) and sorts the entries
// out in memory; refuses a repeated path before anything is written.
std::expected<CommitPlan, StoreError> plan_commit(StoreConnection& conn, std::string_view job_id,
                                                  const scanner::ScanResult& scan,
                                                  const scanner::ScanCommitProgress& progress,
                                                  const std::vector<std::string>& partitions) {
  if (std::ranges::is_sorted(scan.entries, {}, &scanner::ScanEntry::relative_path)) {
    return plan_sorted_commit(conn, job_id, scan, progress, partitions);
  }
  CommitPlan plan;
  ScanStats& stats = plan.stats;
  std::vector<NodeState> nodes;
  std::vector<std::string> node_paths;
  {
    auto tx = TERVOX_TRY(conn.begin(TransactionKind::Deferred));
    stats.first_baseline = TERVOX_TRY(read_first_baseline(conn, job_id));
    TERVOX_TRY(conn.query_each(
        "SELECT id, byte_size, mtime_ns, deleted_at IS NOT NULL, relative_path FROM file_nodes WHERE job_id=?1",
        [&](const Statement& row) -> std::expected<void, StoreError> {
          nodes.push_back(TERVOX_TRY(read_node(row, 0)));
          node_paths.push_back(TERVOX_TRY(row.column<std::string>(4)));
          return {};
        },
        job_id));
    TERVOX_TRY(tx.commit());
  }
  std::unordered_map<std::string_view, std::size_t> by_path;
  by_path.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    by_path.emplace(node_paths[i], i);
    if (!nodes[i].deleted) ++stats.known_files;
  }
  std::vector<bool> seen(nodes.size(), false);
  std::unordered_set<std::string_view> new_paths;

  for (std::size_t i = 0; i < scan.entries.size(); ++i) {
    const auto& entry = scan.entries[i];
    ++stats.current_files;
    if (subfolders::path_in_partitions(partitions, entry.relative_path)) continue;
    auto found = by_path.find(entry.relative_path);
    if (found != by_path.end()) {
      if (seen[found->second]) return std::unexpected(duplicate_path_error(entry.relative_path));
      seen[found->second] = true;
    } else if (!new_paths.insert(entry.relative_path).second) {
      return std::unexpected(duplicate_path_error(entry.relative_path));
    }
    if (progress) progress(i, entry.relative_path);
    if (found != by_path.end() && unchanged(nodes[found->second], entry)) continue;
    plan.writer.add(entry, found != by_path.end() ? nodes[found->second].id : std::string());
  }
  // Nodes inside a partition belong to the child job and are never marked
  // deleted here, whatever their state.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (seen[i] || nodes[i].deleted || subfolders::path_in_partitions(partitions, node_paths[i])) continue;
    plan.deleted_node_ids.push_back(std::move(nodes[i].id));
  }
  return plan;
}

// Marks the nodes [first, first + count) deleted and cancels their waiting
// uploads, inside the caller's transaction: an upload of a file that is gone
// could never succeed and would keep the job from being done.
std::expected<void, StoreError> mark_deleted(StoreConnection& conn, const std::vector<std::string>& node_ids,
                                             std::size_t first, std::size_t count, ScanStats& stats) {
  const auto now = TERVOX_TRY(now_timestamp(conn));
  auto mark = TERVOX_TRY(conn.prepare("UPDATE file_nodes SET deleted_at=?2 WHERE id=?1 AND deleted_at IS NULL"));
  auto cancel = TERVOX_TRY(
      conn.prepare("UPDATE operations SET state='cancelled', error=?2 WHERE file_node_id=?1 AND kind='upload' "
                   "AND state IN ('pending','retryable','failed')"));
  for (std::size_t i = first; i < first + count; ++i) {
    TERVOX_TRY(mark.bind(node_ids[i], now));
    const auto marked = TERVOX_TRY(mark.run());
    stats.missing_files += static_cast<std::uint64_t>(marked);
    if (marked == 0) continue;
    TERVOX_TRY(cancel.bind(node_ids[i], kDeletedLocallyError));
    TERVOX_TRY(cancel.run());
  }
  return {};
}

// Runs `piece(first, count)` over [0, total) in transactions of at most
// kCommitPiece items, pausing between them.
template <class Piece>
std::expected<void, StoreError> in_pieces(StoreConnection& conn, std::size_t total, bool& wrote, Piece&& piece) {
  for (std::size_t first = 0; first < total; first += kCommitPiece) {
    if (wrote) std::this_thread::sleep_for(kPieceGap);
    auto tx = TERVOX_TRY(conn.begin(TransactionKind::Immediate));
    TERVOX_TRY(piece(first, std::min(kCommitPiece, total - first)));
    TERVOX_TRY(tx.commit());
    wrote = true;
  }
  return {};
}

std::expected<void, StoreError> write_pieces(StoreConnection& conn, std::string_view job_id, const Prelude& prelude,
                                             CommitPlan& plan);

std::expected<ScanStats, StoreError> commit_in_pieces(StoreConnection& conn, std::string_view job_id,
                                                      const scanner::ScanResult& scan,
                                                      const scanner::ScanCommitProgress& progress,
                                                      const Prelude& prelude) {
  TERVOX_TRY(check_sizes(scan));
  CommitPlan plan = TERVOX_TRY(plan_commit(conn, job_id, scan, progress, prelude.partitions));
  // The pieces' commits would each start a checkpoint of the log (and its
  // flush to disk) once it has grown; one checkpoint after the last piece
  // copies each page once.
  internal::pause_log_checkpoints(conn);
  auto written = write_pieces(conn, job_id, prelude, plan);
  internal::use_log_checkpoints(conn);
  TERVOX_TRY(std::move(written));
  if (plan.writer.size() + plan.deleted_node_ids.size() > 0) {
    TERVOX_TRY(conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE)"));
  }
  return plan.stats;
}

std::expected<void, StoreError> write_pieces(StoreConnection& conn, std::string_view job_id, const Prelude& prelude,
                                             CommitPlan& plan) {
  bool wrote = false;
  TERVOX_TRY(in_pieces(conn, plan.writer.size(), wrote, [&](std::size_t first, std::size_t count) {
    return plan.writer.flush(conn, job_id, prelude.generation, plan.stats, first, count);
  }));
  TERVOX_TRY(in_pieces(conn, plan.deleted_node_ids.size(), wrote, [&](std::size_t first, std::size_t count) {
    return mark_deleted(conn, plan.deleted_node_ids, first, count, plan.stats);
  }));
  return {};
}

// The nodes of a walk batch whose entries come in path order (the walk's
// own order), read as one range of the job's path index instead of a lookup
// per entry, and compared with the entries as the rows come: only a changed
// entry's node is kept. The range stops after a bounded number of rows, so
// that nodes between the entries that the walk does not list (a partition's,
// say) cost no more than the lookups would; entries past the rows read are
// looked up one by one.
class BatchNodes {
 public:
  enum class Seen : std::uint8_t { NotRead, Unchanged, Changed, NoNode };

  std::expected<void, StoreError> read(StoreConnection& conn, std::string_view job_id,
                                       const std::vector<scanner::ScanEntry>& entries) {
    seen_.assign(entries.size(), Seen::NotRead);
    if (entries.empty() || !std::ranges::is_sorted(entries, {}, &scanner::ScanEntry::relative_path)) return {};
    const std::int64_t limit = static_cast<std::int64_t>(2 * entries.size() + 64);
    std::int64_t rows = 0;
    std::size_t next = 0;  // the first entry no row has reached
    TERVOX_TRY(conn.query_each(
        "SELECT id, byte_size, mtime_ns, deleted_at IS NOT NULL, relative_path FROM file_nodes "
        "WHERE job_id=?1 AND relative_path>=?2 AND relative_path<=?3 ORDER BY relative_path LIMIT ?4",
        [&](const Statement& row) -> std::expected<void, StoreError> {
          ++rows;
          const auto path = TERVOX_TRY(row.column<std::string_view>(4));
          while (next < entries.size() && std::string_view(entries[next].relative_path) < path) {
            seen_[next++] = Seen::NoNode;
          }
          if (next == entries.size() || entries[next].relative_path != path) return {};
          NodeState node;
          node.byte_size = TERVOX_TRY(row.column<std::int64_t>(1));
          node.mtime_ns = TERVOX_TRY(row.column<std::optional<std::int64_t>>(2));
          node.deleted = TERVOX_TRY(row.column<bool>(3));
          if (unchanged(node, entries[next])) {
            seen_[next++] = Seen::Unchanged;
            return {};
          }
          node.id = TERVOX_TRY(row.column<std::string>(0));
          changed_.emplace_back(next, std::move(node));
          seen_[next++] = Seen::Changed;
          return {};
        },
        job_id, entries.front().relative_path, entries.back().relative_path, limit));
    // Fewer rows than the limit: the whole range was read, and the entries
    // no row reached have no node.
    if (rows < limit) {
      for (; next < entries.size(); ++next) seen_[next] = Seen::NoNode;
    }
    return {};
  }

  Seen seen(std::size_t i) const { return seen_[i]; }
  // The node of changed entry `i`.
  const NodeState& changed(std::size_t i) const {
    return std::ranges::lower_bound(changed_, i, {}, &std::pair<std::size_t, NodeState>::first)->second;
  }

 private:
  std::vector<Seen> seen_;
  std::vector<std::pair<std::size_t, NodeState>> changed_;  // by entry
};

std::expected<ScanStats, StoreError> record_batch_in(StoreConnection& conn, std::string_view job_id,
                                                     const scanner::ScanResult& batch, Prelude prelude) {
  ScanStats stats;
  stats.first_baseline = TERVOX_TRY(read_first_baseline(conn, job_id));
  ChangeWriter writer;
  auto lookup = TERVOX_TRY(conn.prepare(
      "SELECT id, byte_size, mtime_ns, deleted_at IS NOT NULL FROM file_nodes WHERE job_id=?1 AND relative_path=?2"));
  BatchNodes nodes;
  TERVOX_TRY(nodes.read(conn, job_id, batch.entries));
  std::unordered_set<std::string_view> paths;
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    const auto& entry = batch.entries[i];
    ++stats.current_files;
    if (subfolders::path_in_partitions(prelude.partitions, entry.relative_path)) continue;
    if (!paths.insert(entry.relative_path).second) return std::unexpected(duplicate_path_error(entry.relative_path));
    const BatchNodes::Seen seen = nodes.seen(i);
    if (seen == BatchNodes::Seen::Unchanged) continue;
    std::optional<NodeState> node;
    if (seen == BatchNodes::Seen::Changed) {
      node = nodes.changed(i);
    } else if (seen == BatchNodes::Seen::NotRead) {
      TERVOX_TRY(lookup.bind(job_id, entry.relative_path));
      if (TERVOX_TRY(lookup.step())) node = TERVOX_TRY(read_node(lookup, 0));
      lookup.reset();
    }
    if (node && unchanged(*node, entry)) continue;
    writer.add(entry, node ? node->id : std::string());
  }
  TERVOX_TRY(writer.flush(conn, job_id, prelude.generation, stats, 0, writer.size()));
  return stats;
}

template <class Body>
std::expected<ScanStats, StoreError> in_immediate_transaction(StoreConnection& conn, Body&& body) {
  auto tx = TERVOX_TRY(conn.begin(TransactionKind::Immediate));
  auto stats = TERVOX_TRY(body());
  TERVOX_TRY(tx.commit());
  return stats;
}

template <class Body>
std::expected<void, StoreError> in_transaction(StoreConnection& conn, Body&& body) {
  auto tx = TERVOX_TRY(conn.begin());
  TERVOX_TRY(body());
  return tx.commit();
}

std::unordered_map<std::string_view, const scanner::ScanEntry*> entries_by_path(const scanner::ScanResult& scan) {
  std::unordered_map<std::string_view, const scanner::ScanEntry*> map;
  map.reserve(scan.entries.size());
  for (const auto& e : scan.entries) map[e.relative_path] = &e;
  return map;
}

}  // namespace

std::string upload_idempotency_key(std::string_view node_id, std::uint64_t size, std::optional<std::int64_t> mtime_ns) {
  std::string key = "upload:";
  key += node_id;
  key += ':';
  key += std::to_string(size);
  key += ':';
  key += mtime_ns ? std::to_string(*mtime_ns) : std::string("unknown");
  return key;
}

std::expected<ScanStats, StoreError> commit_scan_results(StoreConnection& conn, std::string_view job_id,
                                                         const scanner::ScanResult& scan,
                                                         const scanner::ScanCommitProgress& progress) {
  const auto prelude = TERVOX_TRY(read_prelude(conn, job_id));
  return commit_in_pieces(conn, job_id, scan, progress, prelude);
}

std::expected<ScanStats, StoreError> record_observed_files(StoreConnection& conn, std::string_view job_id,
                                                           const scanner::ScanResult& batch) {
  auto prelude = TERVOX_TRY(read_prelude(conn, job_id));
  return in_immediate_transaction(conn, [&] { return record_batch_in(conn, job_id, batch, std::move(prelude)); });
}

std::expected<std::uint64_t, StoreError> count_live_file_nodes(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<std::uint64_t>("SELECT COUNT(*) FROM file_nodes WHERE job_id=?1 AND deleted_at IS NULL",
                                          job_id);
}

std::expected<void, StoreError> replace_baseline_protection(StoreConnection& conn, std::string_view job_id,
                                                            std::span<const std::string> paths) {
  return in_transaction(conn, [&]() -> std::expected<void, StoreError> {
    TERVOX_TRY(conn.execute("DELETE FROM baseline_protection WHERE job_id=?1", job_id));
    auto insert = TERVOX_TRY(conn.prepare("INSERT OR IGNORE INTO baseline_protection VALUES(?1,?2)"));
    for (const auto& path : paths) {
      TERVOX_TRY(insert.bind(job_id, path));
      TERVOX_TRY(insert.run());
    }
    return {};
  });
}

std::expected<std::uint64_t, StoreError> mark_remote_synced(StoreConnection& conn, std::string_view job_id,
                                                            const scanner::ScanResult& scan,
                                                            std::span<const RemoteMatch> matches) {
  const auto by_path = entries_by_path(scan);
  std::uint64_t applied = 0;
  TERVOX_TRY(in_transaction(conn, [&]() -> std::expected<void, StoreError> {
    auto upsert = TERVOX_TRY(conn.prepare(
        "INSERT INTO file_nodes(id, job_id, relative_path, byte_size, mtime_ns, deleted_at, remote_file_id, "
        "remote_revision, content_hash) VALUES(lower(hex(randomblob(16))), ?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7) "
        "ON CONFLICT(job_id, relative_path) DO UPDATE SET byte_size=excluded.byte_size, mtime_ns=excluded.mtime_ns, "
        "remote_file_id=excluded.remote_file_id, remote_revision=excluded.remote_revision, "
        "content_hash=excluded.content_hash, deleted_at=NULL"));
    auto complete =
        TERVOX_TRY(conn.prepare("UPDATE operations SET state='completed', progress_bytes=total_bytes, error=NULL, "
                                "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE job_id=?1 AND kind='upload' "
                                "AND state IN ('pending','retryable') "
                                "AND file_node_id=(SELECT id FROM file_nodes WHERE job_id=?1 AND relative_path=?2)"));
    for (const auto& m : matches) {
      auto found = by_path.find(m.relative_path);
      if (found == by_path.end() || found->second->byte_size != m.byte_size) continue;
      TERVOX_TRY(upsert.bind(job_id, m.relative_path, m.byte_size, found->second->mtime_ns, m.remote_file_id,
                             m.remote_revision, m.content_hash));
      TERVOX_TRY(upsert.run());
      TERVOX_TRY(complete.bind(job_id, m.relative_path));
      TERVOX_TRY(complete.run());
      ++applied;
    }
    return {};
  }));
  return applied;
}

std::expected<void, StoreError> seed_remote_nodes(StoreConnection& conn, std::string_view job_id,
                                                  const scanner::ScanResult& scan, std::span<const RemoteSeed> seeds) {
  const auto by_path = entries_by_path(scan);
  return in_transaction(conn, [&]() -> std::expected<void, StoreError> {
    auto insert = TERVOX_TRY(conn.prepare(
        "INSERT INTO file_nodes(id, job_id, relative_path, byte_size, mtime_ns, remote_file_id, remote_revision) "
        "VALUES(lower(hex(randomblob(16))), ?1, ?2, ?3, NULL, ?4, ?5) "
        "ON CONFLICT(job_id, relative_path) DO UPDATE SET remote_file_id=excluded.remote_file_id, "
        "remote_revision=excluded.remote_revision "
        "WHERE file_nodes.remote_file_id IS NULL AND file_nodes.remote_revision IS NULL"));
    auto reset = TERVOX_TRY(conn.prepare(
        "UPDATE operations SET retry_count=0, error=NULL WHERE job_id=?1 AND kind='upload' AND state='retryable' "
        "AND file_node_id=(SELECT id FROM file_nodes WHERE job_id=?1 AND relative_path=?2)"));
    for (const auto& s : seeds) {
      auto found = by_path.find(s.relative_path);
      if (found == by_path.end()) continue;
      TERVOX_TRY(insert.bind(job_id, s.relative_path, found->second->byte_size, s.remote_file_id, s.remote_revision));
      TERVOX_TRY(insert.run());
      TERVOX_TRY(reset.bind(job_id, s.relative_path));
      TERVOX_TRY(reset.run());
    }
    return {};
  });
}

std::expected<std::vector<std::string>, StoreError> list_deleted_paths(StoreConnection& conn, std::string_view job_id) {
  return conn.query_column<std::string>(
      "SELECT relative_path FROM file_nodes INDEXED BY file_nodes_deleted WHERE job_id=?1 AND deleted_at IS NOT NULL "
      "ORDER BY relative_path",
      job_id);
}

std::expected<void, StoreError> forget_trashed_server_file(StoreConnection& conn, std::string_view job_id,
                                                           std::string_view relative_path,
                                                           std::string_view remote_file_id) {
  TERVOX_TRY(
      conn.execute("UPDATE file_nodes SET remote_file_id=NULL, remote_revision=NULL, content_hash=NULL "
                   "WHERE job_id=?1 AND relative_path=?2 AND remote_file_id=?3",
                   job_id, relative_path, remote_file_id));
  return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, StoreError> protected_upload_sessions(
    StoreConnection& conn, std::string_view job_id) {
  std::vector<std::pair<std::string, std::string>> sessions;
  TERVOX_TRY(conn.query_each(
      "SELECT o.id, o.upload_id FROM operations o JOIN file_nodes n ON n.id=o.file_node_id "
      "JOIN baseline_protection b ON b.job_id=o.job_id AND b.path=n.relative_path "
      "WHERE o.job_id=?1 AND o.kind='upload' AND o.state IN ('pending','retryable') AND o.upload_id IS NOT NULL "
      "AND n.remote_revision IS NULL AND n.remote_file_id IS NULL",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        sessions.emplace_back(TERVOX_TRY(row.column<std::string>(0)), TERVOX_TRY(row.column<std::string>(1)));
        return {};
      },
      job_id));
  return sessions;
}

}  // namespace tervox::store
