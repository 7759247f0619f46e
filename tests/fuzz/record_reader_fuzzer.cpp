// The reader over arbitrary bytes. The fuzz input is the DATA file of the
// queue's one file set; the writer's pointer record says all of it is
// published and the reader starts at offset 0. Every message the reader
// delivers must be a record that lies in the input exactly as the store's
// one rule (store/record_scanner.h) defines one, the first acceptable one
// at or after where the reader stood; a commit must deliver the same message and store the offset
// behind it; and the reader must end, at the end of the bytes, saying that
// nothing more is waiting.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_store.h"
#include "store/record_scanner.h"
#include "support/queue_fields.h"

namespace {

using quorvel::CFileQueue;
using quorvel::platform::Disposition;
namespace store = quorvel::store;

// Whether a record starts at `at`, by the store's one rule for a record
// (store/record_scanner.h), over the whole input, which is all published.
bool Acceptable(const std::string& bytes, std::size_t at, std::int32_t* length) {
  store::RecordHeader header;
  if (!store::RecordAt(bytes.data(), static_cast<std::int64_t>(bytes.size()),
                       static_cast<std::int64_t>(at), &header)) {
    return false;
  }
  *length = header.body_length;
  return true;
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

  quorvel::test::Fields(queue).strInFileNo = no;
  quorvel::test::Fields(queue).strOutFileNo = no;
  quorvel::test::Fields(queue).nOutPtr = 0;
  quorvel::test::Fields(queue).strOutPtr = store::FormatOffset(0);
  quorvel::test::Fields(queue).nOutFlag = 0;
  quorvel::test::Fields(queue).strOutFlag = store::FormatFlag(0);
  QUORVEL_FUZZ_CHECK(queue.OpenFileNo(store::kInSide, quorvel::test::Fields(queue).hInNo,
                                      Disposition::OpenExisting) == 0);
  QUORVEL_FUZZ_CHECK(queue.OpenFileNo(store::kOutSide, quorvel::test::Fields(queue).hOutNo,
                                      Disposition::OpenExisting) == 0);
  QUORVEL_FUZZ_CHECK(queue.OpenFilePtr(store::kOutSide, quorvel::test::Fields(queue).hOutPtr,
                                       Disposition::OpenExisting) == 0);
  QUORVEL_FUZZ_CHECK(queue.OpenFileData(store::kOutSide, quorvel::test::Fields(queue).hOutData,
                                        Disposition::OpenExisting) == 0);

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
    const std::size_t at = static_cast<std::size_t>(quorvel::test::Fields(queue).nOutPtr);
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
      // The field as stored, which the rule only accepts without a NUL byte
      // and with a plain file name in it.
      const std::string field = bytes.substr(at + store::kTypeLength + store::kLengthFieldLength,
                                             store::kAttachNameLength);
      QUORVEL_FUZZ_CHECK(std::string(peeked_name) == field);
      const std::string name = field.substr(field.find_first_not_of(' '));
      QUORVEL_FUZZ_CHECK(name.find_first_of("/\\:") == std::string::npos && name != "..");
    } else {
      QUORVEL_FUZZ_CHECK(peeked_name[0] == '\0');
    }

    int taken_length = -1;
    QUORVEL_FUZZ_CHECK(queue.Dequeue(taken.data(), &taken_length, 1, taken_name) == 0);
    QUORVEL_FUZZ_CHECK(taken_length == length);
    QUORVEL_FUZZ_CHECK(std::memcmp(taken.data(), peeked.data(), static_cast<std::size_t>(length)) ==
                       0);
    from = static_cast<std::size_t>(quorvel::test::Fields(queue).nOutPtr);
    QUORVEL_FUZZ_CHECK(from > at && from <= size);
    QUORVEL_FUZZ_CHECK(from >= at + store::kHeaderLength + static_cast<std::size_t>(length) + 1);
    const std::string stored =
        quorvel::fuzz::ReadBytes(store::PtrPath(dir, store::kOutSide, no)).substr(0, 12);
    QUORVEL_FUZZ_CHECK(stored == store::FormatOffset(quorvel::test::Fields(queue).nOutPtr) +
                                     store::FormatFlag(0));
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
