// SQLite used as a queue the way it usually is: one table, write-ahead
// logging, synchronous=OFF, one INSERT per message on the producer's side;
// on the consumer's side one immediate transaction per message that selects
// the oldest row and deletes it. A busy timeout lets each side wait for the
// other's write lock instead of failing.
#ifndef QUORVEL_BENCH_SQLITE_QUEUE_H_
#define QUORVEL_BENCH_SQLITE_QUEUE_H_

#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {
namespace bench {

// Creates the database file and its table, and switches it to write-ahead
// logging (which the file remembers).
bool CreateSqliteQueue(const std::string& path);

class SqliteSide {
 public:
  SqliteSide() = default;
  ~SqliteSide();
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;

  bool Open(const std::string& path);
  // Producer: one INSERT, in its own transaction.
  bool Append(const char* body, int length);
  // Consumer: 0 when the oldest row was taken into `body` (room for 20000
  // bytes) and deleted, -3 when the table is empty, -1 on an error.
  int Take(char* body, int* length);

 private:
  bool Exec(const char* sql);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* oldest_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
};

}  // namespace bench
}  // namespace quorvel

#endif  // QUORVEL_BENCH_SQLITE_QUEUE_H_
