// LMDB used as a queue the way it usually is: one environment in a folder of
// its own, one database keyed by a 64-bit sequence number, commits without
// flushing (MDB_NOSYNC, as SQLite's synchronous=OFF beside it). The producer
// appends one key per message in a write transaction of its own; the
// consumer takes the first key and deletes it in one write transaction per
// message. LMDB allows one writer at a time, so the two sides take turns at
// its writer lock, as they take turns at the queue's lock.
#ifndef QUORVEL_BENCH_LMDB_QUEUE_H_
#define QUORVEL_BENCH_LMDB_QUEUE_H_

#include <cstdint>
#include <string>

struct MDB_env;

namespace quorvel {
namespace bench {

// Makes the environment's folder (a path ending with a separator) and its
// files.
bool CreateLmdbQueue(const std::string& folder);

class LmdbSide {
 public:
  LmdbSide() = default;
  ~LmdbSide();
  LmdbSide(const LmdbSide&) = delete;
  LmdbSide& operator=(const LmdbSide&) = delete;

  bool Open(const std::string& folder);
  // Producer: one put behind the last key, in its own transaction.
  bool Append(const char* body, int length);
  // Consumer: 0 when the first entry was taken into `body` (room for 20000
  // bytes) and deleted, -3 when the database is empty, -1 on an error.
  int Take(char* body, int* length);

 private:
  MDB_env* env_ = nullptr;
  unsigned int dbi_ = 0;
  std::uint64_t next_key_ = 0;
};

}  // namespace bench
}  // namespace quorvel

#endif  // QUORVEL_BENCH_LMDB_QUEUE_H_
