// Windows-only benchmark baseline: the floor store of floor_store.h.
//
// The Windows twin of floor_store_linux.cpp, and like it one of the two
// places outside src/platform/ and src/host/ that call the operating system
// directly. It is not part of the library and is built only into the
// Windows pipeline benchmark: the point of the floor is to show the cost of
// the bare system calls (under wine, of the bare round trips to its server), so it must not
// go through the queue's platform layer. The lock is a byte-range lock on a
// lock file (LockFileEx), the reads and writes name their offset in an
// OVERLAPPED (under wine each also offers its completion to the server, a
// round trip the library's backend no longer makes).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

HANDLE AsHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

std::intptr_t OpenFileAt(const std::string& path, DWORD disposition) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(file);
}

std::intptr_t OpenReadWrite(const std::string& path) { return OpenFileAt(path, OPEN_EXISTING); }

void CloseIfOpen(std::intptr_t* file) {
  if (*file != -1) CloseHandle(AsHandle(*file));
  *file = -1;
}

OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return position;
}

int ReadAt(std::intptr_t file, std::int64_t offset, void* buffer, int count) {
  OVERLAPPED position = At(offset);
  DWORD done = 0;
  if (!ReadFile(AsHandle(file), buffer, static_cast<DWORD>(count), &done, &position)) return -1;
  return static_cast<int>(done);
}

int WriteAt(std::intptr_t file, std::int64_t offset, const void* buffer, int count) {
  OVERLAPPED position = At(offset);
  DWORD done = 0;
  if (!WriteFile(AsHandle(file), buffer, static_cast<DWORD>(count), &done, &position)) return -1;
  return static_cast<int>(done);
}

bool Lock(std::intptr_t file) {
  OVERLAPPED position = At(0);
  return LockFileEx(AsHandle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &position) != 0;
}

void Unlock(std::intptr_t file) {
  OVERLAPPED position = At(0);
  UnlockFileEx(AsHandle(file), 0, 1, 0, &position);
}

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

bool WriteWholeFile(const std::string& path, const char* bytes, int length) {
  std::intptr_t file = OpenFileAt(path, CREATE_ALWAYS);
  if (file == -1) return false;
  const bool written = length == 0 || WriteAt(file, 0, bytes, length) == length;
  CloseIfOpen(&file);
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
  if (lock_ == -1 || data_ == -1 || pointer_ == -1) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(AsHandle(data_), &size)) return false;
  end_ = size.QuadPart;
  return true;
}

bool FloorProducer::Append(const char* body, int length) {
  if (length < 0 || length > kMaxBody) return false;
  // The record is assembled before the lock is taken, as the queue does.
  static char record[kHeaderLength + kMaxBody + 2 + 1];
  std::snprintf(record, kHeaderLength + 1, "%2s%8d%54s", "MN", length, "");
  std::memcpy(record + kHeaderLength, body, static_cast<std::size_t>(length));
  record[kHeaderLength + length] = '\r';
  record[kHeaderLength + length + 1] = '\n';
  const int size = kHeaderLength + length + 2;
  char pointer[kPointerLength];
  FormatPointer(end_ + size, pointer);

  if (lock_writes_ && !Lock(lock_)) return false;
  bool ok = WriteAt(data_, end_, record, size) == size;
  ok = ok && WriteAt(pointer_, 0, pointer, kPointerLength) == kPointerLength;
  if (lock_writes_) Unlock(lock_);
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
  if (lock_ == -1 || data_ == -1 || writer_pointer_ == -1 || reader_pointer_ == -1) return false;
  char pointer[kPointerLength];
  if (ReadAt(reader_pointer_, 0, pointer, kPointerLength) != kPointerLength) return false;
  offset_ = ParsePointer(pointer);
  return true;
}

int FloorConsumer::Take(char* body, int* length) {
  char pointer[kPointerLength];
  if (lock_reads_ && !Lock(lock_)) return -1;
  const bool read = ReadAt(writer_pointer_, 0, pointer, kPointerLength) == kPointerLength;
  if (lock_reads_) Unlock(lock_);
  if (!read) return -1;
  if (ParsePointer(pointer) <= offset_) return -3;

  // A published record is complete and never changes, so it is read without
  // the lock: the header, then body and trailer in one call (the caller's
  // buffer holds 20000 bytes, room for both).
  char header[kHeaderLength + 1];
  if (ReadAt(data_, offset_, header, kHeaderLength) != kHeaderLength) return -1;
  header[kHeaderLength] = '\0';
  if (header[0] != 'M' || (header[1] != 'N' && header[1] != 'A')) return -1;
  char digits[9];
  std::memcpy(digits, header + 2, 8);
  digits[8] = '\0';
  const int size = std::atoi(digits);
  if (size < 0 || size > kMaxBody) return -1;
  if (ReadAt(data_, offset_ + kHeaderLength, body, size + 2) != size + 2) return -1;
  if (body[size] != '\r' || body[size + 1] != '\n') return -1;

  const std::int64_t next = offset_ + kHeaderLength + size + 2;
  FormatPointer(next, pointer);
  if (WriteAt(reader_pointer_, 0, pointer, kPointerLength) != kPointerLength) return -1;
  offset_ = next;
  *length = size;
  return 0;
}

}  // namespace bench
}  // namespace quorvel
