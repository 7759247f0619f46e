#include "store/formats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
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

namespace {

const char kStoreExtension[] = ".DAT";
const char kArchiveExtension[] = ".ARC";

// Right-aligns `text` in `width` characters, padding with blanks on the left;
// a longer text is kept whole, as a printf field width would.
std::string RightAligned(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return std::string(width - text.size(), ' ') + text;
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
  std::snprintf(text, sizeof text, "%04d%02d%02d", date.year, date.month, date.day);
  return text;
}

std::string PlaceholderFileNo(int sequence) { return MakeFileNo("00000000", sequence); }

std::string MakeFileNo(const std::string& date, int sequence) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d", sequence);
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
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string FormatOffset(long offset) {
  char text[32];
  std::snprintf(text, sizeof text, "% 10ld", offset);
  return text;
}

bool ToOffset(std::int64_t position, std::int32_t* offset) {
  if (position < 0 || position > kMaxOffset) return false;
  *offset = static_cast<std::int32_t>(position);
  return true;
}

std::string FormatFlag(int flag) {
  char text[16];
  std::snprintf(text, sizeof text, "% 2d", flag);
  return text;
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
  char length_text[32];
  std::snprintf(length_text, sizeof length_text, "% 8d", length);
  return RightAligned(type, kTypeLength) + length_text + RightAligned(name, kAttachNameLength);
}

bool IsRecordType(const char* header) {
  return header[0] == 'M' && (header[1] == 'A' || header[1] == 'N');
}

bool HasAttachment(const char* header) { return header[0] == 'M' && header[1] == 'A'; }

}  // namespace store
}  // namespace quorvel
