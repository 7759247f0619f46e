// Read-only inspection of a queue directory for `quorvel status` and
// `quorvel check`: the control files, the live and archived file sets, the
// attachment folder, and the records of a DATA file as a reader sees them.
// Nothing here opens a side of the queue or writes a byte.
#ifndef QUORVEL_TOOLS_QUORVEL_STORE_READER_H_
#define QUORVEL_TOOLS_QUORVEL_STORE_READER_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvel {
namespace tool {

// A file-number file (NOIN.DAT, NOOUT.DAT).
struct FileNoFile {
  bool present = false;
  bool readable = false;  // present, and its bytes could be read
  std::string bytes;      // the whole content
  std::string file_no;    // what the library takes from it (12 bytes)
  bool valid = false;     // exactly twelve digits
};

// A pointer file (PTRIN..., PTROUT...).
struct PtrFile {
  bool present = false;
  bool readable = false;
  std::string bytes;
  std::int32_t offset = 0;  // as the library converts the first ten bytes
  int flag = 0;             // and the last two
  bool valid = false;       // twelve bytes: a right-aligned offset >= 0, a flag of 0 or 1
};

// One file set that is still in the queue directory.
struct LiveSet {
  std::string file_no;
  PtrFile in;
  PtrFile out;
  bool has_data = false;
  std::int64_t data_size = -1;
};

struct StoreSnapshot {
  FileNoFile writer;               // NOIN.DAT
  FileNoFile reader;               // NOOUT.DAT
  std::vector<LiveSet> live;       // oldest first
  std::set<std::string> archived;  // file numbers with at least one file in Archive
  // Names in the directory that match a store pattern but carry no proper
  // twelve-digit file number.
  std::vector<std::string> strays;
  int attachment_files = 0;
  std::int64_t attachment_bytes = 0;

  const LiveSet* Find(const std::string& file_no) const;
};

// Reads the control files and lists the directory. Call it with the queue's
// lock held (QueueLock) to get a consistent picture of a queue in use.
StoreSnapshot ReadSnapshot(const std::string& dir);

// Where the next Dequeue reads, as the library places a reader: the set in
// NOOUT.DAT at its PTROUT offset; the start of that set when it has no
// PTROUT file yet; the start of the oldest set for a reader without state.
// False (and nothing set) when the reader's files do not give a position.
bool ReaderStart(const StoreSnapshot& snapshot, std::string* file_no, std::int64_t* offset);

// The reader's position as its two files say now, read without the listing
// of the directory: cheap enough for the tool's own consumer to look after
// every message. False when either file is missing or malformed.
bool ReaderPosition(const std::string& dir, std::string* file_no, std::int64_t* offset);

// The published end of a set as its PTRIN file says, live or archived
// (looked for in Archive when the archiver has moved it already); -1 when
// neither can be read.
std::int64_t PublishedEnd(const std::string& dir, const std::string& file_no);

// Holds the queue's cross-process lock for as long as it lives, so that no
// producer or consumer changes the store in the middle of an inspection.
class QueueLock {
 public:
  // Waits up to `patience_ms` for the lock.
  QueueLock(const std::string& dir, int patience_ms);
  ~QueueLock();
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

  bool held() const { return held_; }
  // The lock could not be made or opened at all (rather than being held by
  // someone else for too long): a permission problem, most likely.
  bool failed() const { return failed_; }

 private:
  platform::LockHandle lock_ = platform::kNoLock;
  bool held_ = false;
  bool failed_ = false;
};

// Whether this process can list `folder` (with its trailing separator).
bool CanList(const std::string& folder);

// The one-consumer lock of the output side (an exclusive lock on a byte
// range of NOIN.DAT that an open output side holds for as long as it is
// open). Taking it tells whether a consumer is attached, and holding it
// keeps any consumer from opening while the tool changes the reader's files.
class OutputSideHold {
 public:
  explicit OutputSideHold(const std::string& dir);
  ~OutputSideHold();
  OutputSideHold(const OutputSideHold&) = delete;
  OutputSideHold& operator=(const OutputSideHold&) = delete;

  // NOIN.DAT could be opened and the range was free: no consumer is
  // attached, and none can attach until this is released.
  bool held() const { return held_; }
  // NOIN.DAT could be opened but the range is taken: a consumer is attached.
  bool refused() const { return file_ != platform::kInvalidFile && !held_; }
  // Lets go of the range at once.
  void Release();

 private:
  platform::FileHandle file_ = platform::kInvalidFile;
  bool held_ = false;
};

// Whether a consumer has the output side open now: "yes", "no", or
// "unknown" (no NOIN.DAT yet, or it cannot be opened). The look takes the
// one-consumer lock and lets it go at once, so an attached consumer never
// notices it.
std::string ConsumerAttached(const std::string& dir);

// A stretch of a DATA file as a reader sees it: a record it accepts, or
// bytes it passes over one by one looking for the next record.
struct Segment {
  enum Kind { kRecord, kDamage };
  Kind kind;
  std::int64_t begin;
  std::int64_t end;  // one past the last byte
  int body_length = 0;
  bool attachment = false;
};

// One message as a reader gets it, with where it lies in the store.
struct StoredMessage {
  std::string file_set;
  std::int64_t offset = 0;  // where its record begins in the DATA file
  std::string body;
  std::string attach_field;  // the 54-byte name field as stored; empty without one
};

// The messages of one DATA file's bytes, read with the reader's rule up to
// `limit` (its published end), from `from` on; `passed_over` grows by the
// bytes of damage between them.
std::vector<StoredMessage> MessagesOf(const std::string& file_set, const std::string& data,
                                      std::int64_t from, std::int64_t limit,
                                      std::int64_t* passed_over);

// The bytes of a set's DATA file, live or archived (DATA*.ARC), and its
// published end (the PTRIN file's offset, live or archived; the data's size
// when that cannot be read). False when the data file is in neither place.
bool ReadSetData(const std::string& dir, const std::string& file_no, std::string* data,
                 std::int64_t* end);

// Seconds since 1970: of a file's last write (-1 when it cannot be told),
// and of now.
std::int64_t LastWritten(const std::string& path);
std::int64_t WallClockNow();

// A place in the store: a file set and an offset in its DATA file.
struct StorePosition {
  std::string file_set;
  std::int64_t offset = 0;
};

// The records a reader delivers from `from` up to `to` (both places in the
// store, `from` not after `to`), across the sets between them, live or
// archived; `bytes` receives the bytes they take.
long RecordsBetween(const std::string& dir, const StorePosition& from, const StorePosition& to,
                    std::int64_t* bytes);

// Splits data[from, size) into records and damage, with the reader's own
// rule for accepting a record (store/record_scanner.h).
std::vector<Segment> ScanRecords(const std::string& data, std::int64_t from);

// The number of records a reader delivers between `from` and `end`.
long CountRecords(const std::vector<Segment>& segments, std::int64_t end);

// Where a reader can stand in a file set: the offsets at which it commits
// (the start of the set and the start and end of each record), ascending.
std::vector<std::int64_t> RecordBoundaries(const std::vector<Segment>& segments);

// How far a reader reads a live set: the published end in its PTRIN file,
// or the data file's physical end when that file cannot be read or
// publishes more than the data file holds.
std::int64_t ReadableEnd(const LiveSet& set);

}  // namespace tool
}  // namespace quorvel

#endif  // QUORVEL_TOOLS_QUORVEL_STORE_READER_H_
