// The reader over arbitrary bytes. The fuzz input is the DATA file of the
// queue's one file set; the writer's pointer record says all of it is
// published and the reader starts at offset 0. Every message the reader
// delivers must be a record that lies in the input exactly as the store's
// format defines one, the first acceptable one at or after where the reader
// stood; a commit must deliver the same message and store the offset
// behind it; and the reader must end, at the end of the bytes, saying that
// nothing more is waiting.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_store.h"

namespace {

using quorvel::CFileQueue;
using quorvel::platform::Disposition;
namespace store = quorvel::store;

// Whether a record starts at `at`, by the format's rules: the type "MA" or
// "MN", a length from 0 to 20000, the whole body in the file, and of the
// two bytes after it (missing bytes reading as zero) the first a CR or the
// second an LF.
bool Acceptable(const std::string& bytes, std::size_t at, std::int32_t* length) {
  const std::size_t size = bytes.size();
  if (at + store::kHeaderLength > size || !store::IsRecordType(bytes.data() + at)) return false;
  *length = store::ParseDecimal(bytes.data() + at + store::kTypeLength, store::kLengthFieldLength);
  if (*length < 0 || *length > store::kMaxReadBody) return false;
  const std::size_t trailer = at + store::kHeaderLength + static_cast<std::size_t>(*length);
  if (trailer >= size) return false;
  return bytes[trailer] == '\r' || (trailer + 1 < size && bytes[trailer + 1] == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::fuzz::Store& fixture = quorvel::fuzz::Store::Get();
  fixture.Reset();
  CFileQueue& queue = fixture.queue();
  const std::string& dir = fixture.dir();
  const std::string& no = fixture.file_no();
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  using quorvel::fuzz::WriteBytes;
  WriteBytes(store::FileNoPath(dir, store::kInSide), no);
  WriteBytes(store::FileNoPath(dir, store::kOutSide), no);
  WriteBytes(store::PtrPath(dir, store::kInSide, no),
             store::FormatOffset(static_cast<long>(size)) + store::FormatFlag(0));
  WriteBytes(store::PtrPath(dir, store::kOutSide, no),
             store::FormatOffset(0) + store::FormatFlag(0));
  WriteBytes(store::DataPath(dir, no), bytes);

  queue.m_strInFileNo = no;
  queue.m_strOutFileNo = no;
  queue.m_nOutPtr = 0;
  queue.m_strOutPtr = store::FormatOffset(0);
  queue.m_nOutFlag = 0;
  queue.m_strOutFlag = store::FormatFlag(0);
  QUORVEL_FUZZ_CHECK(queue.OpenFileNo(store::kInSide, queue.m_hInNo, Disposition::OpenExisting) ==
                     0);
  QUORVEL_FUZZ_CHECK(queue.OpenFileNo(store::kOutSide, queue.m_hOutNo, Disposition::OpenExisting) ==
                     0);
  QUORVEL_FUZZ_CHECK(
      queue.OpenFilePtr(store::kOutSide, queue.m_hOutPtr, Disposition::OpenExisting) == 0);
  QUORVEL_FUZZ_CHECK(
      queue.OpenFileData(store::kOutSide, queue.m_hOutData, Disposition::OpenExisting) == 0);

  static std::vector<char> peeked(store::kRecordBufferSize);
  static std::vector<char> taken(store::kRecordBufferSize);
  char peeked_name[store::kAttachNameLength + 1];
  char taken_name[store::kAttachNameLength + 1];
  std::size_t from = 0;  // where the reader stood before the call
  bool ended = false;
  for (std::size_t calls = 0; calls <= size + 2 && !ended; ++calls) {
    int length = -1;
    const int result = queue.Dequeue(peeked.data(), &length, 0, peeked_name);
    if (result != 0) {
      QUORVEL_FUZZ_CHECK(result == -3);
      ended = true;
      break;
    }
    // A peek leaves the reader on the record it delivered.
    const std::size_t at = static_cast<std::size_t>(queue.m_nOutPtr);
    QUORVEL_FUZZ_CHECK(at >= from && at < size);
    std::int32_t expected_length = 0;
    for (std::size_t skipped = from; skipped < at; ++skipped) {
      QUORVEL_FUZZ_CHECK(!Acceptable(bytes, skipped, &expected_length));
    }
    QUORVEL_FUZZ_CHECK(Acceptable(bytes, at, &expected_length));
    QUORVEL_FUZZ_CHECK(length == expected_length);
    QUORVEL_FUZZ_CHECK(std::memcmp(peeked.data(), bytes.data() + at + store::kHeaderLength,
                                   static_cast<std::size_t>(length)) == 0);
    if (store::HasAttachment(bytes.data() + at)) {
      const std::string field = bytes.substr(at + store::kTypeLength + store::kLengthFieldLength,
                                             store::kAttachNameLength);
      QUORVEL_FUZZ_CHECK(std::string(peeked_name) == field.substr(0, field.find('\0')));
    } else {
      QUORVEL_FUZZ_CHECK(peeked_name[0] == '\0');
    }

    int taken_length = -1;
    QUORVEL_FUZZ_CHECK(queue.Dequeue(taken.data(), &taken_length, 1, taken_name) == 0);
    QUORVEL_FUZZ_CHECK(taken_length == length);
    QUORVEL_FUZZ_CHECK(std::memcmp(taken.data(), peeked.data(), static_cast<std::size_t>(length)) ==
                       0);
    from = static_cast<std::size_t>(queue.m_nOutPtr);
    QUORVEL_FUZZ_CHECK(from > at && from <= size);
    QUORVEL_FUZZ_CHECK(from >= at + store::kHeaderLength + static_cast<std::size_t>(length) + 1);
    const std::string stored =
        quorvel::fuzz::ReadBytes(store::PtrPath(dir, store::kOutSide, no)).substr(0, 12);
    QUORVEL_FUZZ_CHECK(stored == store::FormatOffset(queue.m_nOutPtr) + store::FormatFlag(0));
  }
  QUORVEL_FUZZ_CHECK(ended);
  // Nothing acceptable was left behind, and the answer stays the same.
  std::int32_t unused = 0;
  for (std::size_t skipped = from; skipped < size; ++skipped) {
    QUORVEL_FUZZ_CHECK(!Acceptable(bytes, skipped, &unused));
  }
  int length = 0;
  QUORVEL_FUZZ_CHECK(queue.Dequeue(peeked.data(), &length, 0, peeked_name) == -3);
  return 0;
}
