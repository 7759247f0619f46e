// The formats of the store: file names and paths, the file number of a file
// set, the pointer record and the data record header. Pure functions only;
// nothing here touches a file.
#ifndef QUORVEL_STORE_FORMATS_H_
#define QUORVEL_STORE_FORMATS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace quorvel {
namespace store {

// Sides of the queue, as passed to the store primitives.
constexpr int kInSide = 0;
constexpr int kOutSide = 1;

// Widths of the fixed-width texts.
constexpr int kFileNoLength = 12;
constexpr int kDateLength = 8;
constexpr int kOffsetLength = 10;
constexpr int kFlagLength = 2;
constexpr int kPtrRecordLength = kOffsetLength + kFlagLength;
constexpr int kHeaderLength = 64;
constexpr int kTypeLength = 2;
constexpr int kLengthFieldLength = 8;
constexpr int kAttachNameLength = 54;
constexpr int kTrailerLength = 2;

// The record buffer and the limits that follow from it.
constexpr int kRecordBufferSize = 20000;
constexpr int kMaxBody = kRecordBufferSize - kHeaderLength - kTrailerLength;  // 19934
constexpr int kMaxReadBody = kRecordBufferSize;  // the longest body a reader accepts
constexpr std::uint32_t kDataFileLimit = 1400000;
// The largest offset a pointer record can hold: "% 10ld" puts a blank in
// front of a positive number, which leaves nine digits.
constexpr std::int64_t kMaxOffset = 999999999;
constexpr int kFullPathBufferSize = 128;

// Where the output side's exclusive range lock lies in NOIN.DAT: far
// beyond any bytes the file holds.
constexpr std::int64_t kConsumerLockOffset = std::int64_t{1} << 40;

// Sequence numbers run from 0000 to 9998: the next one is taken modulo this.
constexpr int kSequenceModulus = 9999;

// File names and the texts around them.
extern const char kInFileNoName[];   // "NOIN.DAT"
extern const char kOutFileNoName[];  // "NOOUT.DAT"
extern const char kInPtrPrefix[];    // "PTRIN"
extern const char kOutPtrPrefix[];   // "PTROUT"
extern const char kDataPrefix[];     // "DATA"
extern const char kInPtrPattern[];   // "PTRIN*.DAT"
extern const char kOutPtrPattern[];  // "PTROUT*.DAT"
extern const char kDataPattern[];    // "DATA*.DAT"
extern const char kMutexPrefix[];    // "MUTEX_MSG_QUEUE"
// The reader's spare pointer file: twelve bytes made while there is room, so
// that a pointer file or NOOUT.DAT can be given its record in one step (the
// spare written, then moved to the name) also on a disk that is full. No
// store pattern matches it.
extern const char kSparePtrName[];  // "PTRSPARE.DAT"
// A second spare, made by the producer while the reader has no files yet:
// the reader's first opening makes two files (its pointer file, then
// NOOUT.DAT), and with the two spares it can make them on a full disk.
extern const char kSpareNoName[];  // "NOSPARE.DAT"

// Paths: the queue directory's text with a name appended verbatim.
std::string ArchiveDir(const std::string& root);     // root + "Archive" + separator
std::string AttachmentDir(const std::string& root);  // root + "Attachment" + separator
std::string FileNoPath(const std::string& root, int side);
std::string PtrPath(const std::string& root, int side, const std::string& file_no);
std::string DataPath(const std::string& root, const std::string& file_no);
std::string ArchivedPtrInPath(const std::string& archive, const std::string& file_no);
std::string ArchivedDataPath(const std::string& archive, const std::string& file_no);
std::string ArchivedPtrOutPath(const std::string& archive, const std::string& file_no);
// The file number cut out of a listed PTRIN or PTROUT name: the twelve
// characters after the prefix (fewer when the name is shorter).
std::string FileNoOfListedName(const std::string& name, int side);

// The lock's name: the prefix and four characters of the root, taken as the
// first four of its last five.
std::string MutexName(const std::string& root);

// File numbers.
std::string FormatDate(const platform::Date& date);  // "%Y%m%d"
// The placeholder before anything is read: "00000000" and "%04d" of seq.
std::string PlaceholderFileNo(int sequence = 0);
std::string MakeFileNo(const std::string& date, int sequence);
// True when `text` is a file number: exactly twelve ASCII digits. Anything
// else found where a file number belongs is damage, and is never built into
// a file name.
bool IsFileNo(const std::string& text);
// `text` with every byte that is not printable ASCII shown as \xNN, for a
// console line that names what a damaged file holds.
std::string Printable(const std::string& text);
// The number in the last four characters, converted as atoi does.
int SequenceOf(const std::string& file_no);
// The calendar day after `date`.
platform::Date NextDay(const platform::Date& date);
// The file number of the file set that follows `current` when today is
// `today`: today and 0000 when today is later than the current date part;
// else the same date and the next sequence, which after 9998 wraps to 0000
// on the day after the current date part.
std::string NextFileNo(const std::string& current, const platform::Date& today);

// Case-insensitive comparison of whole texts (for these digit and ASCII
// texts, byte order with letters folded). Negative, 0 or positive.
int CompareNoCase(const std::string& a, const std::string& b);

// Pointer records.
std::string FormatOffset(long offset);  // "% 10ld"
// Narrows a file position to a pointer record's offset. A position below 0
// or beyond kMaxOffset is refused (false, `offset` untouched): no data file
// of the store comes near it, so it is damage, and its text would not fit
// the record's ten characters but run into the flag.
bool ToOffset(std::int64_t position, std::int32_t* offset);
std::string FormatFlag(int flag);  // "% 2d"
// A decimal number as the C library's atol reads it: leading white space
// skipped, an optional sign, digits up to the first other character; no
// digits give 0. Saturates at the 32-bit range. Reads at most `length`
// bytes.
std::int32_t ParseDecimal(const char* text, std::size_t length);

// What a pointer record's twelve bytes say: the offset in the first ten and
// the flag in the last two, each read as ParseDecimal reads it. An offset
// beyond kMaxOffset is damage (the record cannot have been written so) and
// reads as -1, the negative offset that every reader already takes for
// damage, so that it is never carried on or written back.
struct PtrRecord {
  std::int32_t offset;
  int flag;
};
PtrRecord ParsePtrRecord(const char* record);  // kPtrRecordLength bytes

// Data records.
// The 64-byte header "% 2s% 8d% 54s": type, body length and attachment name,
// each right-aligned and padded with blanks. `name` is at most 54 bytes.
std::string FormatDataHeader(const std::string& type, int length, const std::string& name);
// The same 64 bytes written into `header` without allocating, for the
// append: `type` is two characters, `length` from 0 to 9,999,999 (it fills
// its eight characters with the blank in front), `name` at most 54 bytes.
void WriteDataHeader(const char* type, int length, const char* name, std::size_t name_length,
                     char* header);
// True when the first two bytes are exactly "MA" or "MN".
bool IsRecordType(const char* header);
bool HasAttachment(const char* header);  // type "MA"
// The record's whole size for a body of `length` bytes.
constexpr std::int64_t RecordSize(int length) { return kHeaderLength + length + kTrailerLength; }
// Whether a record starts at an offset is decided in store/record_scanner.h.

}  // namespace store
}  // namespace quorvel

#endif  // QUORVEL_STORE_FORMATS_H_
