#pragma once
// One connection to the index database and the small toolkit every store
// operation is written with: cached prepared statements, checked binding and
// reading of values, and a transaction guard.
//
// Threading: a connection may be handed from thread to thread but is never
// used by two threads at once (the engine runs without a per-connection
// mutex). Threads that work on the database at the same time open
// connections of their own to the same file.
//
// Every connection has these SQL functions, deterministic, backed by the same
// C++ code as the in-memory folder tests of tervox/subfolders, so folder
// comparisons agree in memory and in SQL:
//   tervox_fold(text)                 full-Unicode lower-casing
//   tervox_at_or_under(path, folder)  1 when path is the folder or lies under
//                                     it, case folded (job paths)
//   tervox_strictly_under(path, folder)
//   tervox_partition_holds(path, folder)  the same tests compared exactly:
//   tervox_partition_strictly_holds(path, folder)  a partition's contents

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tervox/store/store_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tervox::store {

namespace internal {
struct ConnectionState;

// A view of a row's text lives only as long as the row: it cannot outlive
// the statement that a one-value query gives back before returning.
template <class T>
inline constexpr bool kOutlivesRow =
    !std::is_same_v<T, std::string_view> && !std::is_same_v<T, std::optional<std::string_view>>;
}  // namespace internal

// Prepared statements kept per connection.
inline constexpr std::size_t kStatementCacheCapacity = 16;

// A prepared statement borrowed from its connection's cache; returned to the
// cache (reset, bindings cleared) when destroyed. The connection must outlive
// every statement taken from it.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        sql_(std::move(other.sql_)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds all parameters at once; their number must match the statement's.
  template <class... Args>
  [[nodiscard]] std::expected<void, StoreError> bind(const Args&... args) {
    if (auto counted = check_parameter_count(sizeof...(Args)); !counted) return counted;
    [[maybe_unused]] int index = 0;
    std::expected<void, StoreError> result;
    (void)((result = bind_value(++index, args)).has_value() && ...);
    return result;
  }

  // Advances to the next row: true when a row is ready, false when done.
  [[nodiscard]] std::expected<bool, StoreError> step();
  // Steps to the end; answers the rows changed by the statement.
  [[nodiscard]] std::expected<std::int64_t, StoreError> run();
  void reset();

  // Reads column `index` of the current row. Supported: std::string,
  // std::string_view, std::int64_t, std::uint64_t, bool and std::optional of
  // each (NULL reads as absent; without optional, NULL is InvalidColumnType).
  // A std::string_view points into the statement and holds only until the
  // next step or reset.
  template <class T>
  [[nodiscard]] std::expected<T, StoreError> column(int index) const;

  const std::string& sql() const { return sql_; }

 private:
  friend class StoreConnection;
  Statement(internal::ConnectionState* state, sqlite3_stmt* stmt, std::string sql)
      : state_(state), stmt_(stmt), sql_(std::move(sql)) {}

  std::expected<void, StoreError> check_parameter_count(std::size_t given) const;
  std::expected<void, StoreError> bind_null(int index);
  std::expected<void, StoreError> bind_int64(int index, std::int64_t value);
  std::expected<void, StoreError> bind_uint64(int index, std::uint64_t value);
  std::expected<void, StoreError> bind_text(int index, std::string_view value);

  std::expected<void, StoreError> bind_value(int index, std::nullopt_t) { return bind_null(index); }
  std::expected<void, StoreError> bind_value(int index, std::string_view v) { return bind_text(index, v); }
  std::expected<void, StoreError> bind_value(int index, const std::string& v) { return bind_text(index, v); }
  std::expected<void, StoreError> bind_value(int index, const char* v) { return bind_text(index, v); }
  std::expected<void, StoreError> bind_value(int index, bool v) { return bind_int64(index, v ? 1 : 0); }
  template <class T>
  requires std::is_integral_v<T> std::expected<void, StoreError> bind_value(int index, T v) {
    if constexpr (std::is_signed_v<T>) {
      return bind_int64(index, static_cast<std::int64_t>(v));
    } else {
      return bind_uint64(index, static_cast<std::uint64_t>(v));
    }
  }
  template <class T>
  std::expected<void, StoreError> bind_value(int index, const std::optional<T>& v) {
    if (!v) return bind_null(index);
    return bind_value(index, *v);
  }

  internal::ConnectionState* state_;
  sqlite3_stmt* stmt_;
  std::string sql_;
};

template <>
std::expected<std::optional<std::string_view>, StoreError> Statement::column<std::optional<std::string_view>>(
    int index) const;
template <>
std::expected<std::string_view, StoreError> Statement::column<std::string_view>(int index) const;
template <>
std::expected<std::string, StoreError> Statement::column<std::string>(int index) const;
template <>
std::expected<std::optional<std::string>, StoreError> Statement::column<std::optional<std::string>>(int) const;
template <>
std::expected<std::int64_t, StoreError> Statement::column<std::int64_t>(int index) const;
template <>
std::expected<std::optional<std::int64_t>, StoreError> Statement::column<std::optional<std::int64_t>>(int) const;
template <>
std::expected<std::uint64_t, StoreError> Statement::column<std::uint64_t>(int index) const;
template <>
std::expected<std::optional<std::uint64_t>, StoreError> Statement::column<std::optional<std::uint64_t>>(int) const;
template <>
std::expected<bool, StoreError> Statement::column<bool>(int index) const;

enum class TransactionKind { Deferred, Immediate };

class StoreConnection;

// An open transaction; rolled back when dropped without a commit.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // A failed COMMIT is rolled back; the commit's error is the result.
  [[nodiscard]] std::expected<void, StoreError> commit();
  // Rolls back when the connection is still inside a transaction; a failure
  // of the rollback itself is dropped (the caller reports the first failure).
  void rollback();

 private:
  friend class StoreConnection;
  explicit Transaction(StoreConnection* conn) : conn_(conn) {}
  StoreConnection* conn_;
};

class StoreConnection {
 public:
  StoreConnection(StoreConnection&&) noexcept;
  StoreConnection& operator=(StoreConnection&&) noexcept;
  StoreConnection(const StoreConnection&) = delete;
  ~StoreConnection();

  // Opens `path` read-write, creating it when missing, URI names allowed, no
  // engine mutex, foreign keys enforced, the folder functions registered.
  // No busy timeout and no journal mode are set here.
  [[nodiscard]] static std::expected<StoreConnection, StoreError> open(const std::string& path);
  // Opens an existing `path` read-only: never created, the name taken as a
  // plain file name (no URI), the folder functions registered.
  [[nodiscard]] static std::expected<StoreConnection, StoreError> open_read_only(const std::string& path);
  // Opens an existing `path` that nothing writes while it is open (SQLite's
  // immutable file): read-only, without locks and without creating any file
  // beside it, not even the -shm file of a database in WAL mode; the folder
  // functions registered. The caller must know the file is at rest: a write
  // by another connection would go unseen.
  [[nodiscard]] static std::expected<StoreConnection, StoreError> open_immutable(const std::string& path);

  // One statement from the cache, prepared on first use. A text holding more
  // than one statement is InvalidQuery.
  [[nodiscard]] std::expected<Statement, StoreError> prepare(std::string_view sql);
  // Runs a text of several statements without parameters, uncached.
  [[nodiscard]] std::expected<void, StoreError> execute_batch(std::string_view sql);

  // Binds, runs to the end and answers the rows changed.
  template <class... Args>
  [[nodiscard]] std::expected<std::int64_t, StoreError> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = stmt->bind(args...); !b) return std::unexpected(std::move(b).error());
    return stmt->run();
  }

  // The first column of the first row; QueryReturnedNoRows without a row.
  template <class T, class... Args>
  [[nodiscard]] std::expected<T, StoreError> query_scalar(std::string_view sql, const Args&... args) {
    static_assert(internal::kOutlivesRow<T>, "read a text view inside query_each");
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = stmt->bind(args...); !b) return std::unexpected(std::move(b).error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::unexpected(StoreError::no_rows());
    return stmt->column<T>(0);
  }

  // As query_scalar, with a missing row read as absent.
  template <class T, class... Args>
  [[nodiscard]] std::expected<std::optional<T>, StoreError> query_optional(std::string_view sql, const Args&... args) {
    static_assert(internal::kOutlivesRow<T>, "read a text view inside query_each");
    std::expected<std::optional<T>, StoreError> result{std::in_place};
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = stmt->bind(args...); !b) return std::unexpected(std::move(b).error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (*row) {
      auto value = stmt->template column<T>(0);
      if (!value) return std::unexpected(std::move(value).error());
      result->emplace(std::move(*value));
    }
    return result;
  }

  // The first column of every row, in the rows' order.
  template <class T, class... Args>
  [[nodiscard]] std::expected<std::vector<T>, StoreError> query_column(std::string_view sql, const Args&... args) {
    static_assert(internal::kOutlivesRow<T>, "read a text view inside query_each");
    std::vector<T> values;
    auto each = query_each(
        sql,
        [&](const Statement& row) -> std::expected<void, StoreError> {
          auto value = row.template column<T>(0);
          if (!value) return std::unexpected(std::move(value).error());
          values.push_back(std::move(*value));
          return {};
        },
        args...);
    if (!each) return std::unexpected(std::move(each).error());
    return values;
  }

  // Calls `on_row(const Statement&) -> std::expected<void, StoreError>` for
  // every row; its first error ends the query.
  template <class F, class... Args>
  [[nodiscard]] std::expected<void, StoreError> query_each(std::string_view sql, F&& on_row, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = stmt->bind(args...); !b) return std::unexpected(std::move(b).error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row).error());
      if (!*row) return {};
      if (auto r = on_row(static_cast<const Statement&>(*stmt)); !r) return r;
    }
  }

  // BEGIN DEFERRED or BEGIN IMMEDIATE.
  [[nodiscard]] std::expected<Transaction, StoreError> begin(TransactionKind kind = TransactionKind::Deferred);
  bool in_transaction() const;

  // True when the schema holds a table of this name (bound as a parameter).
  [[nodiscard]] std::expected<bool, StoreError> table_exists(std::string_view name);
  // True when the schema holds any object of this name.
  [[nodiscard]] std::expected<bool, StoreError> schema_object_exists(std::string_view name);

  [[nodiscard]] std::expected<void, StoreError> set_busy_timeout_ms(int ms);

  sqlite3* raw() const;

 private:
  friend class Transaction;
  explicit StoreConnection(std::unique_ptr<internal::ConnectionState> state);
  static std::expected<StoreConnection, StoreError> open_with_flags(const std::string& path, int flags);
  std::unique_ptr<internal::ConnectionState> state_;
};

// A file connection: busy timeout 10 s, journal mode WAL. Neither migration
// nor recovery runs.
[[nodiscard]] std::expected<StoreConnection, StoreError> open_store_connection(const std::filesystem::path& path);
// open_store_connection with a page cache of at most 16 MiB, for the walk's
// recorder: it reads each folder's rows once a run, so only the upper levels
// of the indexes and a batch's writes are worth keeping, and without the cap
// its cache (on a thread of its own) grew with the folder.
[[nodiscard]] std::expected<StoreConnection, StoreError> open_walk_recording_connection(
    const std::filesystem::path& path);
// open_store_connection, migrate, recover_interrupted_operations; the first
// failure closes the connection and is the result.
[[nodiscard]] std::expected<StoreConnection, StoreError> open_store(const std::filesystem::path& path);
// A migrated private database in memory (no busy timeout, no WAL, no recovery).
[[nodiscard]] std::expected<StoreConnection, StoreError> open_store_in_memory();

// Brings the schema to the current version in one transaction; nothing of a
// failed migration remains.
[[nodiscard]] std::expected<void, StoreError> migrate(StoreConnection& conn);
// Turns operations left 'running' by an earlier process into 'retryable',
// and jobs it left "synchronizing" or "paused" into "stopped".
[[nodiscard]] std::expected<void, StoreError> recover_interrupted_operations(StoreConnection& conn);

// The busy timeout of file connections.
inline constexpr int kBusyTimeoutMs = 10000;

}  // namespace tervox::store
