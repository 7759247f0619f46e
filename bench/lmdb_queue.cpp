/*
 * Opens an LMDB environment and passes messages through it, each append and each take being a
 * write transaction of its own. Open must succeed first: it sets the handles that Append and Take
 * share, and finds the number for the next append. Keys rise with each append, so the first key in
 * the database is the oldest message. A failed step aborts its transaction and leaves the stored
 * messages as they were.
 */
#include "lmdb_queue.h"

#include <lmdb.h>

#include <cstdio>
#include <cstring>

namespace quorvel {
namespace bench {
namespace {

constexpr int kMaxBody = 20000;
// Room for every message of a run at once (a consumer that falls behind
// leaves them all in the map): 50,000 of 20 KB fit four times over.
constexpr std::size_t kMapSize = std::size_t{4} << 30;

bool Check(int rc, const char* what) {
  if (rc == MDB_SUCCESS) return true;
  std::fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
  return false;
}

}  // namespace

// The folder must already exist, as LMDB makes only its files. The local side closes the
// environment again on return.
bool CreateLmdbQueue(const std::string& folder) {
  LmdbSide side;
  return side.Open(folder);
}

LmdbSide::~LmdbSide() {
  if (env_ != nullptr) mdb_env_close(env_);
}

// After a failure env_ may be set already; the destructor closes it.
bool LmdbSide::Open(const std::string& folder) {
  if (!Check(mdb_env_create(&env_), "env_create") ||
      !Check(mdb_env_set_mapsize(env_, kMapSize), "set_mapsize") ||
      !Check(mdb_env_open(env_, folder.c_str(), MDB_NOSYNC, 0600), "env_open")) {
    return false;
  }
  MDB_txn* txn = nullptr;
  if (!Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin")) return false;
  MDB_dbi dbi = 0;
  if (!Check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "dbi_open")) {
    mdb_txn_abort(txn);
    return false;
  }
  // The producer goes on behind the last key there is.
  MDB_cursor* cursor = nullptr;
  MDB_val key{}, value{};
  // With 41 as the last key, next_key_ becomes 42; an empty database leaves it at 0.
  if (Check(mdb_cursor_open(txn, dbi, &cursor), "cursor_open")) {
    if (mdb_cursor_get(cursor, &key, &value, MDB_LAST) == MDB_SUCCESS &&
        key.mv_size == sizeof next_key_) {
      std::memcpy(&next_key_, key.mv_data, sizeof next_key_);
      ++next_key_;
    }
    mdb_cursor_close(cursor);
  }
  // The handle outlives this transaction only once the commit succeeds.
  dbi_ = dbi;
  return Check(mdb_txn_commit(txn), "txn_commit");
}

bool LmdbSide::Append(const char* body, int length) {
  MDB_txn* txn = nullptr;
  if (!Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin")) return false;
  std::uint64_t id = next_key_;
  MDB_val key{sizeof id, &id};
  MDB_val value{static_cast<std::size_t>(length), const_cast<char*>(body)};
  // MDB_APPEND refuses a key that is not above the last one.
  if (!Check(mdb_put(txn, dbi_, &key, &value, MDB_APPEND), "put")) {
    mdb_txn_abort(txn);
    return false;
  }
  if (!Check(mdb_txn_commit(txn), "txn_commit")) return false;
  // Counted only after the commit, so a failed append can be retried under the same key.
  ++next_key_;
  return true;
}

int LmdbSide::Take(char* body, int* length) {
  MDB_txn* txn = nullptr;
  if (!Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin")) return -1;
  MDB_cursor* cursor = nullptr;
  if (!Check(mdb_cursor_open(txn, dbi_, &cursor), "cursor_open")) {
    mdb_txn_abort(txn);
    return -1;
  }
  MDB_val key{}, value{};
  const int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
  int result = -1;
  if (rc == MDB_NOTFOUND) {
    result = -3;
  } else if (rc == MDB_SUCCESS && value.mv_size <= static_cast<std::size_t>(kMaxBody)) {
    // value points into the map, so it is copied before the delete.
    std::memcpy(body, value.mv_data, value.mv_size);
    *length = static_cast<int>(value.mv_size);
    result = Check(mdb_cursor_del(cursor, 0), "cursor_del") ? 0 : -1;
  }
  mdb_cursor_close(cursor);
  // An oversized entry also ends here with -1 and stays first in the database.
  if (result != 0) {
    mdb_txn_abort(txn);
    return result;
  }
  return Check(mdb_txn_commit(txn), "txn_commit") ? 0 : -1;
}

}  // namespace bench
}  // namespace quorvel
