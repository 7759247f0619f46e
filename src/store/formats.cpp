#include "store/formats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quorvel {
namespace store {

const char kInFileNoName[] = "NOIN.DAT";
const char kOutFileNoName[] = "NOOUT.DAT";
const char kInPtrPrefix[] = "PTRIN";
const char kOutPtrPrefix[] = "PTROUT";
const char kDataPrefix[] = "DATA";
const char kInPtrPattern[] = "PTRIN*.DAT";
const char kOutPtrPattern[] = "PTROUT*.DAT";
const char kDataPattern[] = "DATA*.DAT";
const char kMutexPrefix[] = "MUTEX_MSG_QUEUE";
const char kSparePtrName[] = "PTRSPARE.DAT";
const char kSpareNoName[] = "NOSPARE.DAT";

namespace {

const char kStoreExtension[] = ".DAT";
const char kArchiveExtension[] = ".ARC";

// Right-aligns `text` in `width` characters, padding with blanks on the left;
// a longer text is kept whole, as a printf field width would.
std::string RightAligned(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return std::string(width - text.size(), ' ') + text;
}

// The fixed-width fields are written by hand rather than through printf:
// they are made on every Enqueue and every commit, and the C library's
// formatting machinery cost more than the rest of the call's own work.
// Each writer gives exactly the bytes of the printf format it names.

// The longest text of a 64-bit number with its sign character.
constexpr std::size_t kNumberRoom = 24;

// "% <width>lld": a blank (or the minus sign) in front of the digits, the
// whole right-aligned in `width` with blanks, never cut. Writes into `out`
// (room for max(width, kNumberRoom) bytes) and returns the length.
std::size_t WriteBlankSigned(long long value, std::size_t width, char* out) {
  char reversed[kNumberRoom];
  std::size_t count = 0;
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  reversed[count++] = value < 0 ? '-' : ' ';
  const std::size_t padding = width > count ? width - count : 0;
  std::memset(out, ' ', padding);
  for (std::size_t i = 0; i < count; ++i) out[padding + i] = reversed[count - 1 - i];
  return padding + count;
}

// "%0<width>d" for a value that fits: `width` digits with leading zeros.
// False (nothing written) for a negative value or one with more digits,
// which the caller formats the slow way.
bool WriteZeroPadded(int value, int width, char* out) {
  if (value < 0) return false;
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return value == 0;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

// The digits of `text` from `begin`, `count` of them, as a number; the date
// part of a file number is all digits, but a damaged one must not crash.
int DigitsAt(const std::string& text, std::size_t begin, std::size_t count) {
  if (begin >= text.size()) return 0;
  return ParseDecimal(text.data() + begin, std::min(count, text.size() - begin));
}

}  // namespace

std::string ArchiveDir(const std::string& root) {
  return root + "Archive" + platform::PathSeparator();
}

std::string AttachmentDir(const std::string& root) {
  return root + "Attachment" + platform::PathSeparator();
}

std::string FileNoPath(const std::string& root, int side) {
  return root + (side == kInSide ? kInFileNoName : kOutFileNoName);
}

std::string PtrPath(const std::string& root, int side, const std::string& file_no) {
  return root + (side == kInSide ? kInPtrPrefix : kOutPtrPrefix) + file_no + kStoreExtension;
}

std::string DataPath(const std::string& root, const std::string& file_no) {
  return root + kDataPrefix + file_no + kStoreExtension;
}

std::string ArchivedPtrInPath(const std::string& archive, const std::string& file_no) {
  return archive + kInPtrPrefix + file_no + kArchiveExtension;
}

std::string ArchivedDataPath(const std::string& archive, const std::string& file_no) {
  return archive + kDataPrefix + file_no + kArchiveExtension;
}

std::string ArchivedPtrOutPath(const std::string& archive, const std::string& file_no) {
  return archive + kOutPtrPrefix + file_no + kArchiveExtension;
}

std::string FileNoOfListedName(const std::string& name, int side) {
  const std::size_t prefix = side == kInSide ? sizeof kInPtrPrefix - 1 : sizeof kOutPtrPrefix - 1;
  if (name.size() <= prefix) return std::string();
  return name.substr(prefix, kFileNoLength);
}

std::string MutexName(const std::string& root) {
  const std::string last_five = root.size() > 5 ? root.substr(root.size() - 5) : root;
  return std::string(kMutexPrefix) + last_five.substr(0, 4);
}

std::string FormatDate(const platform::Date& date) {
  char text[32];
  if (WriteZeroPadded(date.year, 4, text) && WriteZeroPadded(date.month, 2, text + 4) &&
      WriteZeroPadded(date.day, 2, text + 6)) {
    return std::string(text, kDateLength);
  }
  std::snprintf(text, sizeof text, "%04d%02d%02d", date.year, date.month, date.day);
  return text;
}

std::string PlaceholderFileNo(int sequence) { return MakeFileNo("00000000", sequence); }

std::string MakeFileNo(const std::string& date, int sequence) {
  char text[16];
  if (WriteZeroPadded(sequence, 4, text)) {
    text[4] = '\0';
  } else {
    std::snprintf(text, sizeof text, "%04d", sequence);
  }
  return date + text;
}

bool IsFileNo(const std::string& text) {
  return text.size() == static_cast<std::size_t>(kFileNoLength) &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown += c;
    } else {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    }
  }
  return shown;
}

int SequenceOf(const std::string& file_no) {
  const std::size_t begin = file_no.size() > 4 ? file_no.size() - 4 : 0;
  return ParseDecimal(file_no.data() + begin, file_no.size() - begin);
}

platform::Date NextDay(const platform::Date& date) {
  platform::Date next = date;
  if (next.day < DaysInMonth(next.year, next.month)) {
    ++next.day;
    return next;
  }
  next.day = 1;
  if (++next.month > 12) {
    next.month = 1;
    ++next.year;
  }
  return next;
}

std::string NextFileNo(const std::string& current, const platform::Date& today) {
  const std::string today_text = FormatDate(today);
  const std::string date_part = current.substr(0, kDateLength);
  if (CompareNoCase(today_text, date_part) > 0) return MakeFileNo(today_text, 0);
  const int next_sequence = (SequenceOf(current) + 1) % kSequenceModulus;
  if (next_sequence != 0) return MakeFileNo(date_part, next_sequence);
  const platform::Date current_date{DigitsAt(date_part, 0, 4), DigitsAt(date_part, 4, 2),
                                    DigitsAt(date_part, 6, 2)};
  return MakeFileNo(FormatDate(NextDay(current_date)), 0);
}

int CompareNoCase(const std::string& a, const std::string& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Equal bytes are equal whatever the folding; file numbers and offsets,
    // compared on every call, are mostly equal bytes.
    if (a[i] == b[i]) continue;
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string FormatOffset(long offset) {
  char text[kNumberRoom];
  return std::string(text, WriteBlankSigned(offset, kOffsetLength, text));
}

bool ToOffset(std::int64_t position, std::int32_t* offset) {
  if (position < 0 || position > kMaxOffset) return false;
  *offset = static_cast<std::int32_t>(position);
  return true;
}

std::string FormatFlag(int flag) {
  char text[kNumberRoom];
  return std::string(text, WriteBlankSigned(flag, kFlagLength, text));
}

PtrRecord ParsePtrRecord(const char* record) {
  const std::int32_t offset = ParseDecimal(record, kOffsetLength);
  return {offset > kMaxOffset ? -1 : offset, ParseDecimal(record + kOffsetLength, kFlagLength)};
}

std::int32_t ParseDecimal(const char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) value = limit;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) {
    value = std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

std::string FormatDataHeader(const std::string& type, int length, const std::string& name) {
  if (type.size() == static_cast<std::size_t>(kTypeLength) &&
      name.size() <= static_cast<std::size_t>(kAttachNameLength) && length >= 0 &&
      length <= 9999999) {
    char header[kHeaderLength];
    WriteDataHeader(type.data(), length, name.data(), name.size(), header);
    return std::string(header, kHeaderLength);
  }
  char length_text[kNumberRoom];
  const std::size_t length_size = WriteBlankSigned(length, kLengthFieldLength, length_text);
  return RightAligned(type, kTypeLength) + std::string(length_text, length_size) +
         RightAligned(name, kAttachNameLength);
}

void WriteDataHeader(const char* type, int length, const char* name, std::size_t name_length,
                     char* header) {
  header[0] = type[0];
  header[1] = type[1];
  WriteBlankSigned(length, kLengthFieldLength, header + kTypeLength);
  char* field = header + kTypeLength + kLengthFieldLength;
  const std::size_t padding = kAttachNameLength - name_length;
  std::memset(field, ' ', padding);
  if (name_length > 0) std::memcpy(field + padding, name, name_length);
}

bool IsRecordType(const char* header) {
  return header[0] == 'M' && (header[1] == 'A' || header[1] == 'N');
}

bool HasAttachment(const char* header) { return header[0] == 'M' && header[1] == 'A'; }

}  // namespace store
}  // namespace quorvel
