#include "tervox/store/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <list>

#include "log_checkpoints.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"
#include "tervox/platform/clock.h"
#include "tervox/platform/random.h"
#include "tervox/store/job_status.h"
#include "tervox/subfolders/partition_paths.h"

namespace tervox::store {

namespace internal {

enum class Control : std::size_t { BeginDeferred, BeginImmediate, Commit, Rollback };
constexpr std::array<const char*, 4> kControlTexts = {"BEGIN DEFERRED", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};

// Owned through a unique_ptr so that statements keep a stable pointer when
// the StoreConnection object itself is moved.
struct ConnectionState {
  sqlite3* db = nullptr;
  // Busy waiting (see wait_while_busy): the limit, and when the current wait began.
  int busy_timeout_ms = 0;
  std::chrono::steady_clock::time_point busy_since{};
  // Most recently returned first; statements in use are not in the list.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache;
  // The statements that begin and end transactions, prepared on first use
  // and kept out of the cache, where they would push out the statements of
  // the work between them.
  std::array<sqlite3_stmt*, kControlTexts.size()> control{};

  ~ConnectionState() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
    for (sqlite3_stmt* stmt : control) sqlite3_finalize(stmt);
    if (db != nullptr) sqlite3_close_v2(db);
  }

  StoreError last_error() const { return StoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

  std::expected<void, StoreError> run_control(Control which) {
    sqlite3_stmt*& stmt = control[static_cast<std::size_t>(which)];
    if (stmt == nullptr && sqlite3_prepare_v3(db, kControlTexts[static_cast<std::size_t>(which)], -1,
                                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return std::unexpected(last_error());
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      auto error = last_error();
      sqlite3_reset(stmt);
      return std::unexpected(std::move(error));
    }
    sqlite3_reset(stmt);
    return {};
  }

  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    cache.emplace_front(std::move(sql), stmt);
    while (cache.size() > kStatementCacheCapacity) {
      sqlite3_finalize(cache.back().second);
      cache.pop_back();
    }
  }
};

}  // namespace internal

namespace {

std::string_view text_arg(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

void sql_fold(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string folded = fold_case(text_arg(argv[0]));
  sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

template <bool (*Test)(std::string_view, std::string_view)>
void sql_folder_test(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_int(ctx, Test(text_arg(argv[0]), text_arg(argv[1])) ? 1 : 0);
}

std::expected<void, StoreError> register_functions(sqlite3* db) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  } fns[] = {
      {"tervox_fold", 1, sql_fold},
      {"tervox_at_or_under", 2, sql_folder_test<subfolders::path_at_or_under>},
      {"tervox_strictly_under", 2, sql_folder_test<subfolders::path_strictly_under>},
      {"tervox_partition_holds", 2, sql_folder_test<subfolders::partition_holds>},
      {"tervox_partition_strictly_holds", 2, sql_folder_test<subfolders::partition_strictly_holds>},
  };
  for (const auto& f : fns) {
    if (sqlite3_create_function_v2(db, f.name, f.args, kFlags, nullptr, f.fn, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(StoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
    }
  }
  return {};
}

std::string column_type_text(int index, int type, const char* wanted) {
  const char* got = type == SQLITE_INTEGER ? "Integer"
                    : type == SQLITE_FLOAT ? "Real"
                    : type == SQLITE_TEXT  ? "Text"
                    : type == SQLITE_BLOB  ? "Blob"
                                           : "Null";
  return "Invalid column type " + std::string(got) + " at index " + std::to_string(index) + ", expected " + wanted;
}

// A non-optional read: NULL is InvalidColumnType.
template <class T>
std::expected<T, StoreError> required(std::expected<std::optional<T>, StoreError> v, int index, const char* wanted) {
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) {
    return std::unexpected(StoreError(StoreErrorKind::InvalidColumnType, column_type_text(index, SQLITE_NULL, wanted)));
  }
  return std::move(**v);
}

}  // namespace

bool StoreError::is_busy() const {
  int primary = code_ & 0xff;
  return kind_ == StoreErrorKind::SqliteFailure && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

std::string StoreError::text() const {
  switch (kind_) {
    case StoreErrorKind::SqliteFailure:
      return message_ + " (SQLite code " + std::to_string(code_) + ")";
    default:
      return message_;
  }
}

// ---- Statement -------------------------------------------------------------

Statement::~Statement() {
  if (stmt_ != nullptr) state_->give_back(std::move(sql_), stmt_);
}

std::expected<void, StoreError> Statement::check_parameter_count(std::size_t given) const {
  auto expected_count = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt_));
  if (expected_count == given) return {};
  return std::unexpected(StoreError(StoreErrorKind::InvalidParameterCount,
                                    "Wrong number of parameters passed to query. Got " + std::to_string(given) +
                                        ", needed " + std::to_string(expected_count)));
}

std::expected<void, StoreError> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(state_->last_error());
  return {};
}

std::expected<void, StoreError> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(state_->last_error());
  return {};
}

std::expected<void, StoreError> Statement::bind_uint64(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(StoreError(StoreErrorKind::ToSqlConversionFailure,
                                      "Value " + std::to_string(value) + " at parameter " + std::to_string(index) +
                                          " does not fit a signed 64-bit integer"));
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

std::expected<void, StoreError> Statement::bind_text(int index, std::string_view value) {
  // SQLite binds a null pointer as NULL: an empty view without storage is
  // still the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(state_->last_error());
  }
  return {};
}

std::expected<bool, StoreError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto error = state_->last_error();
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

std::expected<std::int64_t, StoreError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
  }
  auto changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changed;
}

void Statement::reset() { sqlite3_reset(stmt_); }

// A column is read through its value: one call into the engine finds it, and
// its type, text and length are then read off the value itself. The value is
// only read here, on the connection's one thread, before the next step.
template <>
std::expected<std::optional<std::string_view>, StoreError> Statement::column<std::optional<std::string_view>>(
    int index) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, index);
  int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT) {
    return std::unexpected(StoreError(StoreErrorKind::InvalidColumnType, column_type_text(index, type, "Text")));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::optional<std::string_view>(std::in_place, p, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

template <>
std::expected<std::string_view, StoreError> Statement::column<std::string_view>(int index) const {
  return required(column<std::optional<std::string_view>>(index), index, "Text");
}

template <>
std::expected<std::optional<std::string>, StoreError> Statement::column<std::optional<std::string>>(int index) const {
  auto text = column<std::optional<std::string_view>>(index);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, **text);
}

template <>
std::expected<std::string, StoreError> Statement::column<std::string>(int index) const {
  auto text = column<std::string_view>(index);
  if (!text) return std::unexpected(std::move(text).error());
  return std::string(*text);
}

template <>
std::expected<std::optional<std::int64_t>, StoreError> Statement::column<std::optional<std::int64_t>>(int index) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, index);
  int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) {
    return std::unexpected(StoreError(StoreErrorKind::InvalidColumnType, column_type_text(index, type, "Integer")));
  }
  return std::optional<std::int64_t>(sqlite3_value_int64(value));
}

template <>
std::expected<std::int64_t, StoreError> Statement::column<std::int64_t>(int index) const {
  return required(column<std::optional<std::int64_t>>(index), index, "Integer");
}

template <>
std::expected<std::optional<std::uint64_t>, StoreError> Statement::column<std::optional<std::uint64_t>>(
    int index) const {
  auto v = column<std::optional<std::int64_t>>(index);
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<std::uint64_t>();
  if (**v < 0) {
    return std::unexpected(StoreError(StoreErrorKind::IntegralValueOutOfRange,
                                      "Integer " + std::to_string(**v) + " at index " + std::to_string(index) +
                                          " is out of range for an unsigned value"));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**v));
}

template <>
std::expected<std::uint64_t, StoreError> Statement::column<std::uint64_t>(int index) const {
  return required(column<std::optional<std::uint64_t>>(index), index, "Integer");
}

template <>
std::expected<bool, StoreError> Statement::column<bool>(int index) const {
  auto v = column<std::int64_t>(index);
  if (!v) return std::unexpected(std::move(v).error());
  return *v != 0;
}

// ---- Transaction -----------------------------------------------------------

std::expected<void, StoreError> Transaction::commit() {
  StoreConnection* conn = std::exchange(conn_, nullptr);
  if (auto r = conn->state_->run_control(internal::Control::Commit); !r) {
    // The commit's failure is what the caller learns; a ROLLBACK that fails
    // too leaves the transaction to the engine, which undoes it on close.
    if (conn->in_transaction()) (void)conn->state_->run_control(internal::Control::Rollback);
    return r;
  }
  return {};
}

void Transaction::rollback() {
  StoreConnection* conn = std::exchange(conn_, nullptr);
  // Runs on an error path that already carries its own failure; see commit().
  if (conn != nullptr && conn->in_transaction()) (void)conn->state_->run_control(internal::Control::Rollback);
}

// ---- StoreConnection -------------------------------------------------------

StoreConnection::StoreConnection(std::unique_ptr<internal::ConnectionState> state) : state_(std::move(state)) {}
StoreConnection::StoreConnection(StoreConnection&&) noexcept = default;
StoreConnection& StoreConnection::operator=(StoreConnection&&) noexcept = default;
StoreConnection::~StoreConnection() = default;

std::expected<StoreConnection, StoreError> StoreConnection::open(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

std::expected<StoreConnection, StoreError> StoreConnection::open_read_only(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

std::expected<StoreConnection, StoreError> StoreConnection::open_immutable(const std::string& path) {
  // A URI names the file: every byte but the unreserved ones and '/' is
  // written as %XX, so no '?', '#' or '%' of the path is taken for URI syntax.
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      uri.push_back(static_cast<char>(c));
    } else {
      constexpr const char* kDigits = "0123456789ABCDEF";
      uri.push_back('%');
      uri.push_back(kDigits[c >> 4]);
      uri.push_back(kDigits[c & 15]);
    }
  }
  uri += "?immutable=1";
  return open_with_flags(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

std::expected<StoreConnection, StoreError> StoreConnection::open_with_flags(const std::string& path, int flags) {
  auto state = std::make_unique<internal::ConnectionState>();
  int rc = sqlite3_open_v2(path.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (state->db == nullptr) return std::unexpected(StoreError::sqlite(rc, sqlite3_errstr(rc)));
    return std::unexpected(state->last_error());
  }
  sqlite3_extended_result_codes(state->db, 1);
  StoreConnection conn(std::move(state));
  // Debian builds the engine with foreign keys off by default.
  if (auto r = conn.execute_batch("PRAGMA foreign_keys=ON"); !r) return std::unexpected(std::move(r).error());
  if (auto r = register_functions(conn.raw()); !r) return std::unexpected(std::move(r).error());
  return conn;
}

sqlite3* StoreConnection::raw() const { return state_->db; }

bool StoreConnection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }

std::expected<Statement, StoreError> StoreConnection::prepare(std::string_view sql) {
  for (auto it = state_->cache.begin(); it != state_->cache.end(); ++it) {
    if (it->first == sql) {
      Statement stmt(state_.get(), it->second, std::move(it->first));
      state_->cache.erase(it);
      return stmt;
    }
  }
  sqlite3_stmt* raw_stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &raw_stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(state_->last_error());
  if (raw_stmt == nullptr) return std::unexpected(StoreError::invalid_query("Empty statement text"));
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      sqlite3_finalize(raw_stmt);
      return std::unexpected(StoreError::invalid_query("Statement text holds more than one statement"));
    }
  }
  return Statement(state_.get(), raw_stmt, std::string(sql));
}

std::expected<void, StoreError> StoreConnection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string m = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(StoreError::sqlite(sqlite3_extended_errcode(state_->db), std::move(m)));
  }
  return {};
}

std::expected<Transaction, StoreError> StoreConnection::begin(TransactionKind kind) {
  auto r = state_->run_control(kind == TransactionKind::Immediate ? internal::Control::BeginImmediate
                                                                  : internal::Control::BeginDeferred);
  if (!r) return std::unexpected(std::move(r).error());
  return Transaction(this);
}

std::expected<bool, StoreError> StoreConnection::table_exists(std::string_view name) {
  return query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", name);
}

std::expected<bool, StoreError> StoreConnection::schema_object_exists(std::string_view name) {
  return query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name=?1)", name);
}

namespace {

// The busy handler of every connection: waits up to the busy timeout for a
// lock that another connection holds. The engine's own handler backs off to
// 100 ms between tries, which lets connections that loop on short write
// transactions (claims while a scan commits) take the lock again and again
// while a waiter sleeps, until the waiter times out. Polling every one to
// four milliseconds, with a random share so that waiters do not wake in step,
// keeps the wait fair without burning a core.
int wait_while_busy(void* context, int attempt) {
  auto* state = static_cast<internal::ConnectionState*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) state->busy_since = now;
  if (now - state->busy_since >= std::chrono::milliseconds(state->busy_timeout_ms)) return 0;
  const auto pause = attempt < 4 ? std::chrono::microseconds(250)
                                 : std::chrono::microseconds(1000 + platform::random_in_range(0, 3000));
  platform::system_clock().sleep_for(pause);
  return 1;
}

}  // namespace

std::expected<void, StoreError> StoreConnection::set_busy_timeout_ms(int ms) {
  state_->busy_timeout_ms = ms;
  const int rc = ms > 0 ? sqlite3_busy_handler(state_->db, wait_while_busy, state_.get())
                        : sqlite3_busy_handler(state_->db, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(state_->last_error());
  return {};
}

// ---- Opening ---------------------------------------------------------------

// A large scan touches many index pages in one transaction; with the
// engine's default 2 MiB page cache it spills dirty pages to the WAL over and
// over (64 MiB, given in KiB; the cache grows only as far as the work needs).
// Statement journals and the recorders' temporary tables stay in memory
// rather than in temporary files. With WAL, synchronous=NORMAL syncs the log
// at checkpoints instead of at every commit: a crash can never corrupt the
// database, but a power loss may take back the last commits, which the client
// redoes (a rescan; an upload that the service recognises by its idempotency
// key). Without it every completed upload waited for its own disk flush while
// holding the write lock that the other workers and the scan recorder need.
// In any other journal mode NORMAL could corrupt the database on a power loss,
// so it is applied only once the engine reports WAL.
constexpr const char* kConnectionTuning = "PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY;";

std::expected<StoreConnection, StoreError> open_store_connection(const std::filesystem::path& path) {
  auto conn = TERVOX_TRY(StoreConnection::open(path.string()));
  TERVOX_TRY(conn.set_busy_timeout_ms(kBusyTimeoutMs));
  TERVOX_TRY(conn.execute_batch(kConnectionTuning));
  const auto mode = TERVOX_TRY(conn.query_scalar<std::string>("PRAGMA journal_mode=WAL"));
  if (fold_case(mode) == "wal") {
    TERVOX_TRY(conn.execute_batch("PRAGMA synchronous=NORMAL"));
    internal::use_log_checkpoints(conn);
  }
  return conn;
}

std::expected<StoreConnection, StoreError> open_walk_recording_connection(const std::filesystem::path& path) {
  auto conn = TERVOX_TRY(open_store_connection(path));
  TERVOX_TRY(conn.execute_batch("PRAGMA cache_size=-16384"));  // in KiB
  return conn;
}

std::expected<StoreConnection, StoreError> open_store(const std::filesystem::path& path) {
  auto conn = TERVOX_TRY(open_store_connection(path));
  TERVOX_TRY(migrate(conn));
  TERVOX_TRY(recover_interrupted_operations(conn));
  return conn;
}

std::expected<StoreConnection, StoreError> open_store_in_memory() {
  auto conn = TERVOX_TRY(StoreConnection::open(":memory:"));
  TERVOX_TRY(migrate(conn));
  return conn;
}

std::expected<void, StoreError> recover_interrupted_operations(StoreConnection& conn) {
  TERVOX_TRY(
      conn.execute("UPDATE operations SET state='retryable', updated_at='1970-01-01T00:00:00Z' "
                   "WHERE state='running'"));
  // Uploads held for the rest of a run that is over (uploads.h).
  TERVOX_TRY(conn.execute("UPDATE operations SET state='retryable' WHERE kind='upload' AND state='failed'"));
  // No run outlives its process: a job it left running, or queued in a queue
  // that was stopped, is stopped now. updated_at stays, so the job list
  // keeps its order.
  TERVOX_TRY(conn.execute("UPDATE sync_jobs SET status=?1 WHERE status IN (?2,?3)",
                          job_status_text(SyncJobStatus::Stopped), job_status_text(SyncJobStatus::Synchronizing),
                          job_status_text(SyncJobStatus::Paused)));
  return {};
}

}  // namespace tervox::store
