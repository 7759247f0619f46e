// The readers of the control files and the record header, over arbitrary
// bytes. The first byte of the input chooses what the rest is:
//   0: the content of NOIN.DAT (or NOOUT.DAT), read as either side reads it;
//   1: the content of a pointer file, read, written back and read again;
//   2: the parts of a record header (type, length, name), formatted and
//      parsed again;
//   3: a text for the decimal conversion, checked against the C library.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz_store.h"
#include "support/queue_fields.h"

namespace {

using quorvel::CFileQueue;
using quorvel::platform::Disposition;
namespace store = quorvel::store;

void FileNumbers(const std::string& bytes) {
  quorvel::fuzz::Store& fixture = quorvel::fuzz::Store::Get();
  CFileQueue& queue = fixture.queue();
  const std::string& dir = fixture.dir();
  for (int side : {store::kInSide, store::kOutSide}) {
    quorvel::fuzz::WriteBytes(store::FileNoPath(dir, side), bytes);
    std::string& file_no = side == store::kInSide ? quorvel::test::Fields(queue).strInFileNo
                                                  : quorvel::test::Fields(queue).strOutFileNo;
    quorvel::platform::FileHandle& handle = side == store::kInSide
                                                ? quorvel::test::Fields(queue).hInNo
                                                : quorvel::test::Fields(queue).hOutNo;
    file_no = store::PlaceholderFileNo(0);
    QUORVEL_FUZZ_CHECK(queue.OpenFileNo(side, handle, Disposition::OpenExisting) == 0);
    const int result = queue.ReadFileNo(side, handle);
    if (bytes.size() < 12) {
      QUORVEL_FUZZ_CHECK(result == -1);
      QUORVEL_FUZZ_CHECK(file_no == store::PlaceholderFileNo(0));
    } else {
      // The input side takes the last twelve bytes, the output side the first;
      // what is not twelve digits is damage and never becomes the file number.
      const std::string expected =
          side == store::kInSide ? bytes.substr(bytes.size() - 12) : bytes.substr(0, 12);
      if (store::IsFileNo(expected)) {
        QUORVEL_FUZZ_CHECK(result == 0);
        QUORVEL_FUZZ_CHECK(file_no == expected);
        QUORVEL_FUZZ_CHECK(store::SequenceOf(file_no) ==
                           store::ParseDecimal(expected.data() + 8, 4));
      } else {
        QUORVEL_FUZZ_CHECK(result == CFileQueue::kDamaged);
        QUORVEL_FUZZ_CHECK(file_no == store::PlaceholderFileNo(0));
      }
    }
    queue.CloseFile(handle);
  }
}

void PointerRecord(const std::string& bytes) {
  quorvel::fuzz::Store& fixture = quorvel::fuzz::Store::Get();
  CFileQueue& queue = fixture.queue();
  const std::string path = store::PtrPath(fixture.dir(), store::kInSide, fixture.file_no());
  quorvel::fuzz::WriteBytes(path, bytes);
  quorvel::test::Fields(queue).strInFileNo = fixture.file_no();
  quorvel::test::Fields(queue).nInPtr = 0;
  quorvel::test::Fields(queue).nInFlag = 0;
  quorvel::test::Fields(queue).strInPtr = store::FormatOffset(0);
  quorvel::test::Fields(queue).strInFlag = store::FormatFlag(0);
  QUORVEL_FUZZ_CHECK(queue.OpenFilePtr(store::kInSide, quorvel::test::Fields(queue).hInPtr,
                                       Disposition::OpenExisting) == 0);
  const int result = queue.ReadFilePtr(store::kInSide, quorvel::test::Fields(queue).hInPtr);
  if (bytes.size() < 12) {
    QUORVEL_FUZZ_CHECK(result == -1);
    QUORVEL_FUZZ_CHECK(quorvel::test::Fields(queue).nInPtr == 0 &&
                       quorvel::test::Fields(queue).nInFlag == 0);
    queue.CloseFile(quorvel::test::Fields(queue).hInPtr);
    return;
  }
  QUORVEL_FUZZ_CHECK(result == 0);
  QUORVEL_FUZZ_CHECK(quorvel::test::Fields(queue).strInPtr == bytes.substr(0, 10));
  QUORVEL_FUZZ_CHECK(quorvel::test::Fields(queue).strInFlag == bytes.substr(10, 2));
  // An offset beyond the largest a record can hold is damage, read as the
  // negative offset that every caller treats as such.
  const std::int32_t parsed = store::ParseDecimal(bytes.data(), 10);
  QUORVEL_FUZZ_CHECK(quorvel::test::Fields(queue).nInPtr ==
                     (parsed > store::kMaxOffset ? -1 : parsed));
  QUORVEL_FUZZ_CHECK(quorvel::test::Fields(queue).nInFlag ==
                     store::ParseDecimal(bytes.data() + 10, 2));

  // Written back, the record is the fixed-width form of the numbers; for
  // every offset the store can hold and every flag of one digit it reads
  // back as the same numbers.
  const std::int32_t offset = quorvel::test::Fields(queue).nInPtr;
  const int flag = quorvel::test::Fields(queue).nInFlag;
  const std::string record = store::FormatOffset(offset) + store::FormatFlag(flag);
  // A record whose numbers do not fit their fields is never written.
  if (record.size() != 12) {
    QUORVEL_FUZZ_CHECK(queue.WriteFilePtr(store::kInSide, quorvel::test::Fields(queue).hInPtr) !=
                       0);
    QUORVEL_FUZZ_CHECK(quorvel::fuzz::ReadBytes(path) == bytes);
    queue.CloseFile(quorvel::test::Fields(queue).hInPtr);
    return;
  }
  QUORVEL_FUZZ_CHECK(queue.WriteFilePtr(store::kInSide, quorvel::test::Fields(queue).hInPtr) == 0);
  const std::string written = quorvel::fuzz::ReadBytes(path);
  QUORVEL_FUZZ_CHECK(written.compare(0, record.size(), record) == 0);
  if (offset >= 0 && offset < 1000000000 && flag >= 0 && flag <= 9) {
    QUORVEL_FUZZ_CHECK(record.size() == 12);
    QUORVEL_FUZZ_CHECK(queue.ReadFilePtr(store::kInSide, quorvel::test::Fields(queue).hInPtr) == 0);
    QUORVEL_FUZZ_CHECK(quorvel::test::Fields(queue).nInPtr == offset &&
                       quorvel::test::Fields(queue).nInFlag == flag);
  }
  queue.CloseFile(quorvel::test::Fields(queue).hInPtr);
}

void Header(const std::string& bytes) {
  if (bytes.size() < 5) return;
  const std::string type = (bytes[0] & 1) ? "MA" : "MN";
  std::int32_t length = 0;
  std::memcpy(&length, bytes.data() + 1, sizeof length);
  // The writer's lengths: 0 to the longest body. A name without NUL bytes
  // of at most 54 bytes, for "MA" only.
  length = static_cast<std::int32_t>(static_cast<std::uint32_t>(length) %
                                     (static_cast<std::uint32_t>(store::kMaxBody) + 1));
  std::string name = type == "MA" ? bytes.substr(5, store::kAttachNameLength) : std::string();
  name = name.substr(0, name.find('\0'));
  const std::string header = store::FormatDataHeader(type, length, name);
  QUORVEL_FUZZ_CHECK(header.size() == static_cast<std::size_t>(store::kHeaderLength));
  QUORVEL_FUZZ_CHECK(store::IsRecordType(header.data()));
  QUORVEL_FUZZ_CHECK(store::HasAttachment(header.data()) == (type == "MA"));
  QUORVEL_FUZZ_CHECK(store::ParseDecimal(header.data() + 2, 8) == length);
  const std::string field = header.substr(10);
  QUORVEL_FUZZ_CHECK(field.compare(field.size() - name.size(), name.size(), name) == 0);
  QUORVEL_FUZZ_CHECK(field.find_first_not_of(' ') >= field.size() - name.size());
}

void Decimal(const std::string& bytes) {
  const std::int32_t parsed = store::ParseDecimal(bytes.data(), bytes.size());
  // The C library's reading of the same text up to its first NUL,
  // saturated to 32 bits.
  const std::string text = bytes.substr(0, bytes.find('\0'));
  long long reference = std::strtoll(text.c_str(), nullptr, 10);
  if (reference > std::numeric_limits<std::int32_t>::max()) {
    reference = std::numeric_limits<std::int32_t>::max();
  }
  if (reference < -std::int64_t{std::numeric_limits<std::int32_t>::max()} - 1) {
    reference = std::numeric_limits<std::int32_t>::min();
  }
  QUORVEL_FUZZ_CHECK(parsed == reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  quorvel::fuzz::Store::Get().Reset();
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      FileNumbers(bytes);
      break;
    case 1:
      PointerRecord(bytes);
      break;
    case 2:
      Header(bytes);
      break;
    default:
      Decimal(bytes);
      break;
  }
  return 0;
}
