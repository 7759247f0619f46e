// The floor: the least a store of this shape can cost. The same files in
// spirit as the queue's (an append-only data file of 64-byte header + body +
// CR LF records, and 12-byte pointer records rewritten at offset 0), kept
// open for the whole run, with one file lock around each pointer access and
// nothing but the system calls the work needs:
//
//   producer, per message: lock, write the record at the end, write the
//                          12-byte pointer, unlock (four calls);
//   consumer, per message: lock, read the writer's pointer, unlock, read the
//                          header, read body and trailer, write its own
//                          12-byte pointer (six calls).
//
// It keeps no state on disk that the queue would need for restarts, crashes
// or rollovers; it is a yardstick, not a store. The implementations
// (floor_store_linux.cpp, floor_store_win32.cpp) talk to the system directly
// and are benchmark baselines, not part of the library. Handles are kept as
// integers wide enough for a descriptor or a Windows handle; -1 is none.
#ifndef QUORVEL_BENCH_FLOOR_STORE_H_
#define QUORVEL_BENCH_FLOOR_STORE_H_

#include <cstdint>
#include <string>

namespace quorvel {
namespace bench {

// Creates the floor's files in `folder` (a path ending with a separator):
// an empty data file and both pointer records at offset 0.
bool CreateFloorStore(const std::string& folder);

class FloorProducer {
 public:
  FloorProducer() = default;
  ~FloorProducer();
  FloorProducer(const FloorProducer&) = delete;
  FloorProducer& operator=(const FloorProducer&) = delete;

  bool Open(const std::string& folder);
  // Appends one record; false when a call failed.
  bool Append(const char* body, int length);

 private:
  std::intptr_t lock_ = -1;
  std::intptr_t data_ = -1;
  std::intptr_t pointer_ = -1;
  std::int64_t end_ = 0;
};

class FloorConsumer {
 public:
  FloorConsumer() = default;
  ~FloorConsumer();
  FloorConsumer(const FloorConsumer&) = delete;
  FloorConsumer& operator=(const FloorConsumer&) = delete;

  bool Open(const std::string& folder);
  // Takes the next record into `body` (room for 20000 bytes): 0 when one was
  // taken, -3 when none is waiting, -1 on a failed call or a damaged record.
  int Take(char* body, int* length);

 private:
  std::intptr_t lock_ = -1;
  std::intptr_t data_ = -1;
  std::intptr_t writer_pointer_ = -1;
  std::intptr_t reader_pointer_ = -1;
  std::int64_t offset_ = 0;
};

}  // namespace bench
}  // namespace quorvel

#endif  // QUORVEL_BENCH_FLOOR_STORE_H_
