// The floor: the least a store of this shape can cost. The same files in
// spirit as the queue's (an append-only data file of 64-byte header + body +
// CR LF records, and 12-byte pointer records rewritten at offset 0), kept
// open for the whole run, with nothing but the system calls the work needs:
//
//   producer, per message: lock, write the record at the end, write the
//                          12-byte pointer, unlock (four calls);
//   consumer, per message: read the writer's pointer, read the header, read
//                          body and trailer, write its own 12-byte pointer
//                          (four calls).
//
// The file lock keeps producers from each other. The consumer reads the
// writer's pointer without it: the pointer only grows, the record behind it
// is complete before the pointer is rewritten, and the consumer reads only
// the record at its own offset and reads the pointer again on every call,
// so a pointer read while it is being rewritten can only come from a moment
// when that record is whole already. A consumer that took the lock for each
// look held the producer up: polling flat out, it took the lock again before
// the woken producer ran, which halved the floor at every size (see
// docs/performance.md). The locked reader is kept for comparison
// (`lock_reads`), and a plain variant without any lock (`lock` false on the
// producer) checks that the floor is what a straightforward store of these
// files costs.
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

  // `lock` false leaves the file lock out (the plain variant).
  bool Open(const std::string& folder, bool lock = true);
  // Appends one record; false when a call failed.
  bool Append(const char* body, int length);

 private:
  std::intptr_t lock_ = -1;
  std::intptr_t data_ = -1;
  std::intptr_t pointer_ = -1;
  std::int64_t end_ = 0;
  bool lock_writes_ = true;
};

class FloorConsumer {
 public:
  FloorConsumer() = default;
  ~FloorConsumer();
  FloorConsumer(const FloorConsumer&) = delete;
  FloorConsumer& operator=(const FloorConsumer&) = delete;

  // `lock_reads` takes the file lock around each read of the writer's
  // pointer, as the floor did before.
  bool Open(const std::string& folder, bool lock_reads = false);
  // Takes the next record into `body` (room for 20000 bytes): 0 when one was
  // taken, -3 when none is waiting, -1 on a failed call or a damaged record.
  int Take(char* body, int* length);

 private:
  std::intptr_t lock_ = -1;
  std::intptr_t data_ = -1;
  std::intptr_t writer_pointer_ = -1;
  std::intptr_t reader_pointer_ = -1;
  std::int64_t offset_ = 0;
  bool lock_reads_ = false;
};

}  // namespace bench
}  // namespace quorvel

#endif  // QUORVEL_BENCH_FLOOR_STORE_H_
