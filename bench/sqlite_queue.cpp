/*
 * Keeps a first-in, first-out queue of binary messages in one SQLite table, where the smallest id
 * is the oldest entry. Open must succeed before Append or Take, since it prepares the statements
 * both reuse. Append inserts a row in its own implicit transaction, while Take reads and deletes
 * the oldest row inside an explicit one.
 */
#include "sqlite_queue.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

namespace quorvel {
namespace bench {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kMaxBody = 20000;

}  // namespace

// The temporary connection closes on return, leaving the table in the file for later openers.
bool CreateSqliteQueue(const std::string& path) {
  SqliteSide side;
  return side.Open(path);
}

// Statements go first because sqlite3_close refuses to close a connection that still has
// unfinalized ones.
SqliteSide::~SqliteSide() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(oldest_);
  sqlite3_finalize(remove_);
  if (db_ != nullptr) sqlite3_close(db_);
}

bool SqliteSide::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s: %s\n", sql, message != nullptr ? message : "?");
  sqlite3_free(message);
  return false;
}

bool SqliteSide::Open(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return false;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=OFF") ||
      !Exec("CREATE TABLE IF NOT EXISTS queue (id INTEGER PRIMARY KEY, body BLOB NOT NULL)")) {
    return false;
  }
  return sqlite3_prepare_v2(db_, "INSERT INTO queue (body) VALUES (?)", -1, &insert_, nullptr) ==
             SQLITE_OK &&
         sqlite3_prepare_v2(db_, "SELECT id, body FROM queue ORDER BY id LIMIT 1", -1, &oldest_,
                            nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db_, "DELETE FROM queue WHERE id = ?", -1, &remove_, nullptr) ==
             SQLITE_OK;
}

bool SqliteSide::Append(const char* body, int length) {
  // SQLITE_STATIC makes no copy, so body must stay valid until the binding is cleared below.
  sqlite3_bind_blob(insert_, 1, body, length, SQLITE_STATIC);
  const bool ok = sqlite3_step(insert_) == SQLITE_DONE;
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  return ok;
}

// Returns 0 with a message, -3 when the queue is empty, -1 on failure. The body buffer must hold
// kMaxBody bytes.
int SqliteSide::Take(char* body, int* length) {
  // Taking the write lock before the SELECT stops two consumers from reading the same row.
  if (!Exec("BEGIN IMMEDIATE")) return -1;
  int result = -3;
  const int step = sqlite3_step(oldest_);
  if (step == SQLITE_ROW) {
    const sqlite3_int64 id = sqlite3_column_int64(oldest_, 0);
    const int size = sqlite3_column_bytes(oldest_, 1);
    const void* bytes = sqlite3_column_blob(oldest_, 1);
    if (size < 0 || size > kMaxBody || (size > 0 && bytes == nullptr)) {
      result = -1;
    } else {
      if (size > 0) std::memcpy(body, bytes, static_cast<std::size_t>(size));
      *length = size;
      // Ends the read before the delete; bytes is invalid from here, hence the earlier copy.
      sqlite3_reset(oldest_);
      sqlite3_bind_int64(remove_, 1, id);
      result = sqlite3_step(remove_) == SQLITE_DONE ? 0 : -1;
      sqlite3_reset(remove_);
    }
  } else if (step != SQLITE_DONE) {
    result = -1;
  }
  sqlite3_reset(oldest_);
  if (!Exec(result == -1 ? "ROLLBACK" : "COMMIT")) return -1;
  return result;
}

}  // namespace bench
}  // namespace quorvel
