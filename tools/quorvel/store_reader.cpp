/*
 * Reads a queue directory's control, pointer and data files and takes the queue's locks, turning
 * what lies on disk into plain structures. ReadSnapshot gathers one picture that ReaderStart then
 * works on without touching the disk again, while ReaderPosition, PublishedEnd, ReadSetData and
 * RecordsBetween read the files afresh on each call. MessagesOf and RecordsBetween find records
 * through ScanRecords, whose segments also feed CountRecords and RecordBoundaries. The reading
 * functions take no lock themselves, so a caller that needs several files to agree holds a
 * QueueLock around the calls. File numbers are compared as strings, which gives number order
 * because they have a fixed width.
 */
#include "store_reader.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>

#include "common.h"
#include "host/host.h"
#include "queue/queue_lock.h"
#include "store/formats.h"
#include "store/record_scanner.h"

namespace quorvel {
namespace tool {
namespace {

platform::Platform& Os() { return platform::Current(); }

// Empty text is refused, so a blank offset field or an empty file number never passes as a number.
// The plain character range keeps the test independent of the locale.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The writer's file takes its last twelve bytes, the reader's its first
// twelve, as the library's own reading does; for a proper file of exactly
// twelve bytes they agree.
FileNoFile ReadFileNoFile(const std::string& path, bool take_last) {
  FileNoFile file;
  file.readable = ReadWholeFile(path, &file.bytes);
  // The second test tells a file that exists but cannot be read from one that is missing;
  // ReaderStart treats the two differently.
  file.present = file.readable || Os().PathExists(path);
  if (!file.readable) return file;
  const std::size_t length = store::kFileNoLength;
  if (file.bytes.size() <= length) {
    file.file_no = file.bytes;
  } else {
    file.file_no =
        take_last ? file.bytes.substr(file.bytes.size() - length) : file.bytes.substr(0, length);
  }
  // Validity is judged on the whole content, not on the twelve bytes taken from it. "000000000007"
  // followed by a carriage return and a line feed gives the reader "000000000007" and the writer
  // "0000000007" plus the line end, yet both files count as invalid.
  file.valid = file.bytes.size() == length && AllDigits(file.bytes);
  return file;
}

// A proper offset field: blanks, then at least one digit, right-aligned.
bool IsOffsetField(const std::string& field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  return i < field.size() && AllDigits(field.substr(i));
}

PtrFile ReadPtrFile(const std::string& path) {
  PtrFile file;
  file.readable = ReadWholeFile(path, &file.bytes);
  file.present = file.readable || Os().PathExists(path);
  if (!file.readable) return file;
  // Bytes beyond one record are dropped for parsing only; the size test further down still marks a
  // longer file as invalid. The parsed offset and flag are filled in even then, so callers must
  // look at `valid` before they rely on them.
  const std::string record = file.bytes.substr(0, store::kPtrRecordLength);
  // A short record reads as far as it goes: the NUL bytes after it end
  // either number where the record ends.
  std::string padded = record;
  padded.resize(store::kPtrRecordLength, '\0');
  const store::PtrRecord parsed = store::ParsePtrRecord(padded.data());
  file.offset = parsed.offset;
  file.flag = parsed.flag;
  // The flag is cut out only from a full record, because substr throws when its start lies past
  // the end of the string.
  const std::string flag_field =
      record.size() == store::kPtrRecordLength ? record.substr(store::kOffsetLength) : "";
  // An offset too large for the record reads as -1, damage, as in the
  // library.
  file.valid = file.bytes.size() == store::kPtrRecordLength && file.offset >= 0 &&
               IsOffsetField(record.substr(0, store::kOffsetLength)) &&
               (flag_field == " 0" || flag_field == " 1");
  return file;
}

// The file number in a listed name "<prefix><12 digits><ending>", or empty
// when the name does not have that shape.
std::string FileNoOfName(const std::string& name, const std::string& prefix,
                         const std::string& ending) {
  // The exact length is checked first, which keeps every substr below inside the name.
  // "DATA000000000012.DAT" has 4 + 12 + 4 = 20 characters and yields "000000000012".
  const std::size_t expected = prefix.size() + store::kFileNoLength + ending.size();
  if (name.size() != expected) return "";
  if (store::CompareNoCase(name.substr(0, prefix.size()), prefix) != 0) return "";
  if (store::CompareNoCase(name.substr(name.size() - ending.size()), ending) != 0) return "";
  const std::string file_no = name.substr(prefix.size(), store::kFileNoLength);
  return AllDigits(file_no) ? file_no : "";
}

}  // namespace

// The search is linear, and the pointer leads into `live`, so it holds only as long as the
// snapshot exists and that vector is not changed. An unknown number gives null.
const LiveSet* StoreSnapshot::Find(const std::string& file_no) const {
  for (const LiveSet& set : live) {
    if (set.file_no == file_no) return &set;
  }
  return nullptr;
}

StoreSnapshot ReadSnapshot(const std::string& dir) {
  StoreSnapshot snapshot;
  snapshot.writer = ReadFileNoFile(store::FileNoPath(dir, store::kInSide), true);
  snapshot.reader = ReadFileNoFile(store::FileNoPath(dir, store::kOutSide), false);

  // Every file number that names at least one PTRIN, DATA or PTROUT file.
  std::map<std::string, LiveSet> sets;
  struct Kind {
    const char* prefix;
    const char* pattern;
  };
  const Kind kinds[] = {{store::kInPtrPrefix, "PTRIN*.DAT"},
                        {store::kDataPrefix, "DATA*.DAT"},
                        {store::kOutPtrPrefix, "PTROUT*.DAT"}};
  for (const Kind& kind : kinds) {
    for (const std::string& name : Os().FindFiles(dir + kind.pattern)) {
      const std::string file_no = FileNoOfName(name, kind.prefix, ".DAT");
      // "PTRIN*.DAT" does not match PTROUT names, but "DATA*.DAT" would
      // match a stray name like DATAX.DAT.
      if (file_no.empty()) {
        snapshot.strays.push_back(name);
        continue;
      }
      sets[file_no].file_no = file_no;
    }
  }
  for (auto& entry : sets) {
    LiveSet& set = entry.second;
    // Both pointer files are read even if the listing found only one file of the set; a missing
    // one simply comes back with `present` false.
    set.in = ReadPtrFile(store::PtrPath(dir, store::kInSide, set.file_no));
    set.out = ReadPtrFile(store::PtrPath(dir, store::kOutSide, set.file_no));
    const std::string data = store::DataPath(dir, set.file_no);
    set.has_data = Os().PathExists(data);
    set.data_size = host::FileSize(data);
    snapshot.live.push_back(set);
  }

  const std::string archive = store::ArchiveDir(dir);
  for (const std::string& name : Os().FindFiles(archive + "*.ARC")) {
    // One file of any kind is enough to enter the number, and the set drops the repeats from the
    // others. Names of another shape are ignored here, not listed as strays.
    for (const Kind& kind : kinds) {
      const std::string file_no = FileNoOfName(name, kind.prefix, ".ARC");
      if (!file_no.empty()) snapshot.archived.insert(file_no);
    }
  }

  const std::string attachments = store::AttachmentDir(dir);
  for (const std::string& name : Os().FindFiles(attachments + "*")) {
    // A listing with "*" can include the two directory entries themselves.
    if (name == "." || name == "..") continue;
    const std::string path = attachments + name;
    if (host::IsDirectory(path)) continue;
    const std::int64_t size = host::FileSize(path);
    ++snapshot.attachment_files;
    // A file whose size comes back negative still counts as a file but must not lower the byte
    // total.
    if (size > 0) snapshot.attachment_bytes += size;
  }
  return snapshot;
}

// A reader file or PTROUT file that is present but malformed ends the search with false instead of
// falling back to an older position. The outputs are written only just before a true return.
bool ReaderStart(const StoreSnapshot& snapshot, std::string* file_no, std::int64_t* offset) {
  const FileNoFile& reader = snapshot.reader;
  if (reader.present) {
    if (!reader.valid) return false;
    const LiveSet* set = snapshot.Find(reader.file_no);
    if (set != nullptr && set->out.present) {
      if (!set->out.valid) return false;
      *file_no = set->file_no;
      *offset = set->out.offset;
      return true;
    }
    if (set != nullptr && set->in.present) {
      *file_no = set->file_no;
      *offset = 0;
      return true;
    }
  }
  // Reached when there is no reader file, or when the set it names has neither pointer file here.
  // If it names set 5 and only sets 6 and 7 are live with PTRIN files, the answer is set 6 at
  // offset 0.
  for (const LiveSet& set : snapshot.live) {
    if (set.in.present) {
      *file_no = set.file_no;
      *offset = 0;
      return true;
    }
  }
  return false;
}

// Unlike ReaderStart this has no fallback: both files must be valid, which implies that they are
// present and readable.
bool ReaderPosition(const std::string& dir, std::string* file_no, std::int64_t* offset) {
  const FileNoFile reader = ReadFileNoFile(store::FileNoPath(dir, store::kOutSide), false);
  if (!reader.valid) return false;
  const PtrFile out = ReadPtrFile(store::PtrPath(dir, store::kOutSide, reader.file_no));
  if (!out.valid) return false;
  *file_no = reader.file_no;
  *offset = out.offset;
  return true;
}

std::int64_t PublishedEnd(const std::string& dir, const std::string& file_no) {
  PtrFile in = ReadPtrFile(store::PtrPath(dir, store::kInSide, file_no));
  // Archive is tried only when the live file cannot be read. A live file that is readable but
  // malformed gives -1 straight away.
  if (!in.readable) {
    in = ReadPtrFile(store::ArchivedPtrInPath(store::ArchiveDir(dir), file_no));
  }
  return in.valid ? in.offset : -1;
}

std::vector<StoredMessage> MessagesOf(const std::string& file_set, const std::string& data,
                                      std::int64_t from, std::int64_t limit,
                                      std::int64_t* passed_over) {
  std::vector<StoredMessage> messages;
  // The limit may exceed the bytes at hand or be -1. The early return below catches a negative
  // limit for any `from` of 0 or more, before the cast to an unsigned size would make it huge.
  limit = std::min<std::int64_t>(limit, static_cast<std::int64_t>(data.size()));
  if (limit <= from) return messages;
  // The reader reads only the published part: the rule is applied to it.
  const std::string published = data.substr(0, static_cast<std::size_t>(limit));
  for (const Segment& segment : ScanRecords(published, from)) {
    if (segment.kind == Segment::kDamage) {
      *passed_over += segment.end - segment.begin;
      continue;
    }
    StoredMessage message;
    message.file_set = file_set;
    // Offsets count from the start of the DATA file, not from `from`, because `published` begins
    // at byte 0.
    message.offset = segment.begin;
    const std::size_t begin = static_cast<std::size_t>(segment.begin);
    message.body = published.substr(begin + store::kHeaderLength,
                                    static_cast<std::size_t>(segment.body_length));
    // The name field is the last part of the record header, so it is found by stepping back from
    // where the body begins.
    if (segment.attachment) {
      message.attach_field = published.substr(
          begin + store::kHeaderLength - store::kAttachNameLength, store::kAttachNameLength);
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

std::int64_t LastWritten(const std::string& path) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(std::filesystem::path(path), error);
  if (error) return -1;
  // The file clock has no fixed epoch before C++20: the file's age on it is
  // carried over to the system clock.
  const auto age = std::filesystem::file_time_type::clock::now() - written;
  // A file last written 90 seconds ago gets the current system time less 90 seconds.
  const auto when = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// Uses the same clock and unit as LastWritten, so the two results can be subtracted to get an age.
std::int64_t WallClockNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ReadSetData(const std::string& dir, const std::string& file_no, std::string* data,
                 std::int64_t* end) {
  const std::string archive = store::ArchiveDir(dir);
  // The live folder is tried before Archive, so a file that is moved between the two attempts is
  // still found.
  if (!ReadWholeFile(store::DataPath(dir, file_no), data) &&
      !ReadWholeFile(store::ArchivedDataPath(archive, file_no), data)) {
    return false;
  }
  const std::int64_t size = static_cast<std::int64_t>(data->size());
  // The pointer is read after the data, so it may by then publish more than was loaded. The
  // smaller value keeps `end` inside `data`: 900 published with 800 bytes loaded gives 800.
  const std::int64_t published = PublishedEnd(dir, file_no);
  *end = published < 0 ? size : std::min(published, size);
  return true;
}

long RecordsBetween(const std::string& dir, const StorePosition& from, const StorePosition& to,
                    std::int64_t* bytes) {
  *bytes = 0;
  if (to.file_set < from.file_set) return 0;
  // Every set number between the two, from both folders: the reader's
  // finished sets move to Archive while they are counted.
  std::set<std::string> sets;
  const std::string archive = store::ArchiveDir(dir);
  // Live names are listed before archived ones, so a set that moves during the listing turns up in
  // at least one of them. The set container removes a number seen in both.
  for (const std::string& name : Os().FindFiles(dir + "DATA*.DAT")) {
    const std::string file_no = FileNoOfName(name, store::kDataPrefix, ".DAT");
    if (!file_no.empty()) sets.insert(file_no);
  }
  for (const std::string& name : Os().FindFiles(archive + "DATA*.ARC")) {
    const std::string file_no = FileNoOfName(name, store::kDataPrefix, ".ARC");
    if (!file_no.empty()) sets.insert(file_no);
  }
  long count = 0;
  // From set 1 at offset 300 to set 3 at offset 100, this counts set 1 from 300 to its end, the
  // whole of set 2, and set 3 from 0 to 100.
  for (auto it = sets.lower_bound(from.file_set); it != sets.end() && *it <= to.file_set; ++it) {
    std::string data;
    std::int64_t end = 0;
    // A set whose data can be read in neither folder adds nothing to the count.
    if (!ReadSetData(dir, *it, &data, &end)) continue;
    const std::int64_t low = *it == from.file_set ? from.offset : 0;
    const std::int64_t high = *it == to.file_set ? std::min(to.offset, end) : end;
    if (high <= low) continue;
    // This only ever shortens the data, since `high` is at most `end`, which is at most the size.
    data.resize(static_cast<std::size_t>(high));
    for (const Segment& segment : ScanRecords(data, low)) {
      if (segment.kind != Segment::kRecord) continue;
      ++count;
      *bytes += segment.end - segment.begin;
    }
  }
  return count;
}

QueueLock::QueueLock(const std::string& dir, int patience_ms) {
  platform::Platform& os = Os();
  // The lock is made as the library makes it, so that a process of the tool
  // that happens to create it leaves it usable for the queue.
  lock_ = OpenQueueLock(os, dir).lock;
  failed_ = lock_ == platform::kNoLock;
  if (failed_) return;
  // The multiplication is done in 64 bits because 3000 ms is already 3,000,000,000 ns, more than a
  // 32-bit int holds.
  const std::int64_t deadline = host::NowNs() + std::int64_t{patience_ms} * 1000000;
  for (;;) {
    // Waiting goes in slices of 200 ms and the deadline is checked only after each one. A patience
    // of 500 therefore ends after about 600 ms, and a patience of 0 still waits one slice. Running
    // out of time leaves both `held_` and `failed_` false.
    const int slice = 200;
    const platform::LockWait result = os.WaitLock(lock_, slice);
    // An abandoned lock is owned by this thread now, exactly as an acquired
    // one; a holder that crashed never blocks an inspection.
    if (result == platform::LockWait::Acquired || result == platform::LockWait::Abandoned) {
      held_ = true;
      return;
    }
    if (result == platform::LockWait::Failed) {
      failed_ = true;
      return;
    }
    if (host::NowNs() >= deadline) return;
  }
}

bool CanList(const std::string& folder) { return host::CanListFolder(folder); }

// The lock is released only if it was obtained, since after a timeout it belongs to someone else;
// the handle is closed in either case, and after the release.
QueueLock::~QueueLock() {
  if (lock_ == platform::kNoLock) return;
  if (held_) Os().ReleaseLock(lock_);
  Os().CloseLock(lock_);
}

OutputSideHold::OutputSideHold(const std::string& dir) {
  // Opening only an existing file keeps the look from creating NOIN.DAT in a directory that has
  // none.
  file_ =
      Os().OpenFile(store::FileNoPath(dir, store::kInSide), platform::Disposition::OpenExisting);
  if (file_ == platform::kInvalidFile) return;
  // The file stays open even when the range is taken, because refused() tells that case by a valid
  // handle without a hold.
  held_ = Os().TryLockRange(file_, store::kConsumerLockOffset, 1);
}

OutputSideHold::~OutputSideHold() { Release(); }

void OutputSideHold::Release() {
  // Closing the handle is what drops the range lock, on both systems.
  if (file_ != platform::kInvalidFile) Os().CloseFile(file_);
  // Resetting the handle makes a second call harmless, so the destructor can follow an explicit
  // Release without closing twice.
  file_ = platform::kInvalidFile;
  held_ = false;
}

std::string ConsumerAttached(const std::string& dir) {
  OutputSideHold hold(dir);
  if (hold.held()) return "no";
  return hold.refused() ? "yes" : "unknown";
}

// Expects segments in ascending order, as ScanRecords gives them. Records at 0-100 and 130-200
// with damage between them give 0, 100, 130, 200; where records touch, the shared offset is
// entered once.
std::vector<std::int64_t> RecordBoundaries(const std::vector<Segment>& segments) {
  std::vector<std::int64_t> boundaries{0};
  for (const Segment& segment : segments) {
    if (segment.kind != Segment::kRecord) continue;
    if (boundaries.back() != segment.begin) boundaries.push_back(segment.begin);
    boundaries.push_back(segment.end);
  }
  return boundaries;
}

std::int64_t ReadableEnd(const LiveSet& set) {
  // A negative size, the default in LiveSet, counts as an empty file, so the result is never below
  // 0 when the pointer is valid or absent.
  const std::int64_t size = std::max<std::int64_t>(set.data_size, 0);
  if (!set.in.valid) return size;
  return std::min<std::int64_t>(set.in.offset, size);
}

// The segments follow each other without gaps. In 300 bytes with a single 120-byte record at 40,
// the result is damage 0-40, record 40-160 and damage 160-300.
std::vector<Segment> ScanRecords(const std::string& data, std::int64_t from) {
  std::vector<Segment> segments;
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  std::int64_t offset = std::max<std::int64_t>(from, 0);
  while (offset < size) {
    // The reader's own rule decides what a record is.
    store::RecordHeader header;
    const std::int64_t found = store::FindRecord(data.data(), size, offset, &header);
    const std::int64_t damage_end = found < 0 ? size : found;
    // Skipped when a record starts right at `offset`, so that adjoining records have no empty
    // damage segment between them.
    if (damage_end > offset) segments.push_back(Segment{Segment::kDamage, offset, damage_end});
    if (found < 0) break;
    Segment record{Segment::kRecord, found, found + store::RecordSize(header.body_length)};
    record.body_length = header.body_length;
    record.attachment = header.attachment;
    segments.push_back(record);
    offset = record.end;
  }
  return segments;
}

// A record counts only if it ends at or before `end`: with records ending at 100, 200 and 300, an
// `end` of 250 gives 2. The starting point is whatever offset the segments were scanned from.
long CountRecords(const std::vector<Segment>& segments, std::int64_t end) {
  long count = 0;
  for (const Segment& segment : segments) {
    if (segment.kind == Segment::kRecord && segment.end <= end) ++count;
  }
  return count;
}

}  // namespace tool
}  // namespace quorvel
