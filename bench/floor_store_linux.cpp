// Linux-only benchmark baseline: the floor store of floor_store.h.
//
// Beside src/platform/ (the library's) and src/host/ (the programs'), this
// file is the one place that calls the operating system directly. It is not
// part of the library and is built only into the Linux benchmarks: the point
// of the floor is to show the cost of the bare system calls, so it must not
// go through the queue's platform layer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "floor_store.h"

namespace quorvel {
namespace bench {
namespace {

constexpr int kHeaderLength = 64;
constexpr int kPointerLength = 12;
constexpr int kMaxBody = 19934;

std::string LockPath(const std::string& folder) { return folder + "floor.lock"; }
std::string DataPath(const std::string& folder) { return folder + "floor.data"; }
std::string WriterPointerPath(const std::string& folder) { return folder + "floor.ptrin"; }
std::string ReaderPointerPath(const std::string& folder) { return folder + "floor.ptrout"; }

int OpenReadWrite(const std::string& path) { return open(path.c_str(), O_RDWR | O_CLOEXEC); }

void CloseIfOpen(std::intptr_t* fd) {
  if (*fd >= 0) close(static_cast<int>(*fd));
  *fd = -1;
}

// The 12-byte pointer record: the offset right-aligned in ten characters and
// the flag in two, as the queue's pointer files hold them.
void FormatPointer(std::int64_t offset, char* record) {
  char text[32];
  std::snprintf(text, sizeof text, "%10lld%2d", static_cast<long long>(offset), 0);
  std::memcpy(record, text, kPointerLength);
}

std::int64_t ParsePointer(const char* record) {
  char text[11];
  std::memcpy(text, record, 10);
  text[10] = '\0';
  return std::strtoll(text, nullptr, 10);
}

bool WriteWholeFile(const std::string& path, const char* bytes, std::size_t length) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = length == 0 || write(fd, bytes, length) == static_cast<ssize_t>(length);
  close(fd);
  return written;
}

}  // namespace

bool CreateFloorStore(const std::string& folder) {
  char pointer[kPointerLength];
  FormatPointer(0, pointer);
  return WriteWholeFile(LockPath(folder), nullptr, 0) &&
         WriteWholeFile(DataPath(folder), nullptr, 0) &&
         WriteWholeFile(WriterPointerPath(folder), pointer, kPointerLength) &&
         WriteWholeFile(ReaderPointerPath(folder), pointer, kPointerLength);
}

FloorProducer::~FloorProducer() {
  CloseIfOpen(&lock_);
  CloseIfOpen(&data_);
  CloseIfOpen(&pointer_);
}

bool FloorProducer::Open(const std::string& folder, bool lock) {
  lock_writes_ = lock;
  lock_ = OpenReadWrite(LockPath(folder));
  data_ = OpenReadWrite(DataPath(folder));
  pointer_ = OpenReadWrite(WriterPointerPath(folder));
  if (lock_ < 0 || data_ < 0 || pointer_ < 0) return false;
  end_ = lseek(data_, 0, SEEK_END);
  return end_ >= 0;
}

bool FloorProducer::Append(const char* body, int length) {
  if (length < 0 || length > kMaxBody) return false;
  // The record is assembled before the lock is taken, as the queue does.
  char record[kHeaderLength + kMaxBody + 2 + 1];
  std::snprintf(record, kHeaderLength + 1, "%2s%8d%54s", "MN", length, "");
  std::memcpy(record + kHeaderLength, body, static_cast<std::size_t>(length));
  record[kHeaderLength + length] = '\r';
  record[kHeaderLength + length + 1] = '\n';
  const ssize_t size = kHeaderLength + length + 2;
  char pointer[kPointerLength];
  FormatPointer(end_ + size, pointer);

  if (lock_writes_ && flock(lock_, LOCK_EX) != 0) return false;
  bool ok = pwrite(data_, record, static_cast<std::size_t>(size), end_) == size;
  ok = ok && pwrite(pointer_, pointer, kPointerLength, 0) == kPointerLength;
  if (lock_writes_) flock(lock_, LOCK_UN);
  if (ok) end_ += size;
  return ok;
}

FloorConsumer::~FloorConsumer() {
  CloseIfOpen(&lock_);
  CloseIfOpen(&data_);
  CloseIfOpen(&writer_pointer_);
  CloseIfOpen(&reader_pointer_);
}

bool FloorConsumer::Open(const std::string& folder, bool lock_reads) {
  lock_reads_ = lock_reads;
  lock_ = OpenReadWrite(LockPath(folder));
  data_ = OpenReadWrite(DataPath(folder));
  writer_pointer_ = OpenReadWrite(WriterPointerPath(folder));
  reader_pointer_ = OpenReadWrite(ReaderPointerPath(folder));
  if (lock_ < 0 || data_ < 0 || writer_pointer_ < 0 || reader_pointer_ < 0) return false;
  char pointer[kPointerLength];
  if (pread(reader_pointer_, pointer, kPointerLength, 0) != kPointerLength) return false;
  offset_ = ParsePointer(pointer);
  return true;
}

int FloorConsumer::Take(char* body, int* length) {
  char pointer[kPointerLength];
  if (lock_reads_ && flock(lock_, LOCK_EX) != 0) return -1;
  const bool read = pread(writer_pointer_, pointer, kPointerLength, 0) == kPointerLength;
  if (lock_reads_) flock(lock_, LOCK_UN);
  if (!read) return -1;
  if (ParsePointer(pointer) <= offset_) return -3;

  // A published record is complete and never changes, so it is read without
  // the lock: the header, then body and trailer in one call.
  char header[kHeaderLength + 1];
  if (pread(data_, header, kHeaderLength, offset_) != kHeaderLength) return -1;
  header[kHeaderLength] = '\0';
  if (header[0] != 'M' || (header[1] != 'N' && header[1] != 'A')) return -1;
  char digits[9];
  std::memcpy(digits, header + 2, 8);
  digits[8] = '\0';
  const int size = std::atoi(digits);
  if (size < 0 || size > kMaxBody) return -1;
  char trailer[2];
  iovec parts[2] = {{body, static_cast<std::size_t>(size)}, {trailer, sizeof trailer}};
  if (preadv(data_, parts, 2, offset_ + kHeaderLength) != size + 2) return -1;
  if (trailer[0] != '\r' || trailer[1] != '\n') return -1;

  const std::int64_t next = offset_ + kHeaderLength + size + 2;
  FormatPointer(next, pointer);
  if (pwrite(reader_pointer_, pointer, kPointerLength, 0) != kPointerLength) return -1;
  offset_ = next;
  *length = size;
  return 0;
}

}  // namespace bench
}  // namespace quorvel
