// The store's formats as pure functions: file numbers and their succession
// across days, months and years, the pointer record's texts and how they are
// read back, the data record header, path joining, the lock's name and the
// file number cut out of a listed name.
#include "store/formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/record_scanner.h"

namespace quorvel {
namespace {

using platform::Date;

struct NextFileNoCase {
  const char* current;
  Date today;
  const char* next;
};

// The file set after `current` when the clock says `today`.
const NextFileNoCase kNextFileNoCases[] = {
    // A later day starts its own numbering, whatever the old sequence was.
    {"200503140005", {2005, 3, 15}, "200503150000"},
    {"200503149998", {2005, 3, 20}, "200503200000"},
    {"200412310017", {2005, 1, 1}, "200501010000"},
    // The same day counts on.
    {"200503140000", {2005, 3, 14}, "200503140001"},
    {"200503140041", {2005, 3, 14}, "200503140042"},
    {"200503149997", {2005, 3, 14}, "200503149998"},
    // 9999 is never used: after 9998 the date moves on one calendar day.
    {"200503149998", {2005, 3, 14}, "200503150000"},
    {"200512319998", {2005, 12, 31}, "200601010000"},
    {"200402289998", {2004, 2, 28}, "200402290000"},
    {"200502289998", {2005, 2, 28}, "200503010000"},
    {"200402299998", {2004, 2, 29}, "200403010000"},
    {"200002289998", {2000, 2, 28}, "200002290000"},
    {"190002289998", {1900, 2, 28}, "190003010000"},
    {"200501319998", {2005, 1, 31}, "200502010000"},
    {"200504309998", {2005, 4, 30}, "200505010000"},
    {"200506309998", {2005, 6, 30}, "200507010000"},
    {"200507319998", {2005, 7, 31}, "200508010000"},
    {"200509309998", {2005, 9, 30}, "200510010000"},
    {"200511309998", {2005, 11, 30}, "200512010000"},
    // A date part later than today (a wrap moved it ahead of the clock, or
    // the clock went back) keeps counting under that date.
    {"200503160003", {2005, 3, 14}, "200503160004"},
    {"200503169998", {2005, 3, 14}, "200503170000"},
    {"200503150000", {2005, 3, 14}, "200503150001"},
};

TEST(FileNoTest, NextFileNoFollowsTheDateAndSequenceRules) {
  for (const NextFileNoCase& c : kNextFileNoCases) {
    EXPECT_EQ(store::NextFileNo(c.current, c.today), c.next)
        << c.current << " on " << c.today.year << "-" << c.today.month << "-" << c.today.day;
  }
}

// However the clock stands, the file numbers that follow one another grow
// strictly as text and keep their twelve digits; the listing's order and
// the comparison of the two sides' positions rest on this.
TEST(FileNoTest, SuccessiveFileNumbersGrowStrictlyAsText) {
  const Date clocks[] = {{2005, 12, 31}, {2005, 12, 30}, {2006, 1, 2}};
  for (const Date& today : clocks) {
    std::string file_no = "200512309990";
    for (int i = 0; i < 25000; ++i) {
      const std::string next = store::NextFileNo(file_no, today);
      ASSERT_EQ(next.size(), 12u) << "after " << file_no;
      ASSERT_LT(store::CompareNoCase(file_no, next), 0) << file_no << " then " << next;
      file_no = next;
    }
  }
}

TEST(FileNoTest, PlaceholderSequenceAndAssembly) {
  EXPECT_EQ(store::PlaceholderFileNo(), "000000000000");
  EXPECT_EQ(store::PlaceholderFileNo(7), "000000000007");
  EXPECT_EQ(store::MakeFileNo("20050314", 1), "200503140001");
  EXPECT_EQ(store::FormatDate(Date{2005, 3, 14}), "20050314");
  EXPECT_EQ(store::FormatDate(Date{2005, 12, 1}), "20051201");
  EXPECT_EQ(store::SequenceOf("200503140042"), 42);
  EXPECT_EQ(store::SequenceOf("200503149998"), 9998);
  EXPECT_EQ(store::SequenceOf("000000000000"), 0);
}

// Walks a whole year a day at a time: every month must have exactly its
// number of days, and the walk must end on 1 January of the next year.
TEST(NextDayTest, WalksEveryDayOfLeapAndCommonYears) {
  struct Year {
    int year;
    int february;
  };
  const Year years[] = {{2004, 29}, {2005, 28}, {2000, 29}, {1900, 28}, {2100, 28}};
  for (const Year& y : years) {
    const int days_in_month[] = {31, y.february, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    Date date{y.year, 1, 1};
    int days_seen[12] = {};
    while (date.year == y.year) {
      ASSERT_GE(date.month, 1);
      ASSERT_LE(date.month, 12);
      ++days_seen[date.month - 1];
      ASSERT_EQ(date.day, days_seen[date.month - 1]) << y.year << "-" << date.month;
      date = store::NextDay(date);
    }
    EXPECT_EQ(date.year, y.year + 1);
    EXPECT_EQ(date.month, 1);
    EXPECT_EQ(date.day, 1);
    for (int m = 0; m < 12; ++m) {
      EXPECT_EQ(days_seen[m], days_in_month[m]) << y.year << " month " << m + 1;
    }
  }
}

TEST(PtrRecordTest, OffsetAndFlagTexts) {
  struct OffsetCase {
    long offset;
    const char* text;
  };
  const OffsetCase cases[] = {
      {0, "         0"},
      {71, "        71"},
      {139, "       139"},
      {1399999, "   1399999"},
      {999999999, " 999999999"},
      {-1, "        -1"},
      // The space flag keeps its blank before a ten-digit number, so the
      // field widens to eleven bytes; the data file limit keeps offsets far
      // below that.
      {1000000000, " 1000000000"},
  };
  for (const OffsetCase& c : cases) {
    EXPECT_EQ(store::FormatOffset(c.offset), c.text) << c.offset;
  }
  EXPECT_EQ(store::FormatFlag(0), " 0");
  EXPECT_EQ(store::FormatFlag(1), " 1");
  EXPECT_EQ(store::FormatOffset(71) + store::FormatFlag(0), "        71 0");
}

TEST(PtrRecordTest, TextsReadBackAsTheirNumbers) {
  for (long offset : {0L, 1L, 9L, 71L, 139L, 65536L, 1399999L, 999999999L, -1L, -12L}) {
    const std::string text = store::FormatOffset(offset);
    EXPECT_EQ(store::ParseDecimal(text.data(), text.size()), offset) << "'" << text << "'";
  }
  for (int flag : {0, 1}) {
    const std::string text = store::FormatFlag(flag);
    EXPECT_EQ(store::ParseDecimal(text.data(), text.size()), flag);
  }
}

// The one reading of a pointer record's twelve bytes, used by the library,
// the tool and the tests: an offset the record cannot have been written
// with (more than nine digits) is damage and reads as -1.
TEST(PtrRecordTest, ParsePtrRecordReadsOffsetAndFlag) {
  struct Case {
    const char* record;
    std::int32_t offset;
    int flag;
  };
  const Case cases[] = {
      {"         0 0", 0, 0},  {"        71 1", 71, 1},  {" 999999999 1", 999999999, 1},
      {"1000000000 0", -1, 0}, {"2147483647 1", -1, 1},  {"9999999999 0", -1, 0},
      {"        -1 0", -1, 0}, {"       -12 1", -12, 1}, {"garbage!!!!!", 0, 0},
  };
  for (const Case& c : cases) {
    const store::PtrRecord parsed = store::ParsePtrRecord(c.record);
    EXPECT_EQ(parsed.offset, c.offset) << "'" << c.record << "'";
    EXPECT_EQ(parsed.flag, c.flag) << "'" << c.record << "'";
  }
}

TEST(PtrRecordTest, ParseDecimalReadsAsTheCLibraryDoes) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct ParseCase {
    std::string text;
    std::int32_t value;
  };
  const ParseCase cases[] = {
      {"        71", 71},
      {" 1", 1},
      {"\t\n 42", 42},
      {"12abc", 12},
      {"  12 34", 12},
      {"7\r\n", 7},
      {"-5", -5},
      {"  -12", -12},
      {"+7", 7},
      {"- 5", 0},
      {"", 0},
      {"   ", 0},
      {"abc", 0},
      {"MN", 0},
      {"2147483647", kMax},
      {"2147483648", kMax},
      {"99999999999999999999", kMax},
      {"-2147483648", kMin},
      {"-99999999999999999999", kMin},
      // A NUL ends the digits like any other character.
      {std::string("12\0"
                   "34",
                   5),
       12},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(store::ParseDecimal(c.text.data(), c.text.size()), c.value) << "'" << c.text << "'";
  }
  // Only the given length is read, even where digits go on behind it.
  EXPECT_EQ(store::ParseDecimal("12345", 3), 123);
  const char* record = "        71 1";
  EXPECT_EQ(store::ParseDecimal(record, 10), 71);
  EXPECT_EQ(store::ParseDecimal(record + 10, 2), 1);
}

// The reader decides whether data waits by comparing the two offset texts as
// text; for every offset below 1,000,000,000 that must agree with the numbers.
TEST(PtrRecordTest, OffsetTextsCompareAsTheirNumbers) {
  const std::vector<long> offsets = {0,       1,       9,        10,        71,       99,
                                     100,     139,     999,      1000,      65535,    1399999,
                                     1400000, 9999999, 10000000, 123456789, 999999999};
  EXPECT_LT(store::CompareNoCase(store::FormatOffset(99), store::FormatOffset(100)), 0);
  for (long a : offsets) {
    for (long b : offsets) {
      const int by_text = store::CompareNoCase(store::FormatOffset(a), store::FormatOffset(b));
      const int by_number = a < b ? -1 : (a > b ? 1 : 0);
      EXPECT_EQ(by_text < 0 ? -1 : (by_text > 0 ? 1 : 0), by_number) << a << " vs " << b;
    }
  }
}

TEST(DataHeaderTest, HeaderBytes) {
  struct HeaderCase {
    const char* type;
    int length;
    std::string name;
    std::string header;
  };
  const std::string name54(54, 'n');
  const HeaderCase cases[] = {
      {"MN", 5, "", "MN       5" + std::string(54, ' ')},
      {"MN", 0, "", "MN       0" + std::string(54, ' ')},
      {"MA", 2, "report.txt", "MA       2" + std::string(44, ' ') + "report.txt"},
      // A name of the field's full width has no blank in front of it.
      {"MA", 3, name54, "MA       3" + name54},
      {"MN", 12345, "", "MN   12345" + std::string(54, ' ')},
      {"MN", 19934, "", "MN   19934" + std::string(54, ' ')},
      {"MA", 9999999, "a", "MA 9999999" + std::string(53, ' ') + "a"},
  };
  for (const HeaderCase& c : cases) {
    const std::string header = store::FormatDataHeader(c.type, c.length, c.name);
    EXPECT_EQ(header.size(), 64u) << c.length << " '" << c.name << "'";
    EXPECT_EQ(header, c.header);
  }
  EXPECT_EQ(store::RecordSize(5), 71);
  EXPECT_EQ(store::RecordSize(2), 68);
  EXPECT_EQ(store::RecordSize(0), 66);
  EXPECT_EQ(store::kMaxBody, 19934);
}

// The fixed-width texts are written by hand; every one must be byte for byte
// what the C library's format gives, also for values the store never holds
// (a negative offset, a number wider than its field), which the callers
// rely on to refuse a record rather than write a wrong one.
TEST(FormatsTest, HandWrittenFieldsMatchTheirPrintfFormats) {
  const auto printed = [](const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return std::string(text);
  };
  const long kLongMin = std::numeric_limits<long>::min();
  const long kLongMax = std::numeric_limits<long>::max();
  for (long offset : {0L, 1L, 9L, 10L, 71L, 99L, 100L, 1399999L, 1400002L, 999999999L, 1000000000L,
                      kLongMax, -1L, -9L, -123456789L, -1234567890L, kLongMin}) {
    EXPECT_EQ(store::FormatOffset(offset), printed("% 10ld", offset)) << offset;
  }
  const int kIntMin = std::numeric_limits<int>::min();
  const int kIntMax = std::numeric_limits<int>::max();
  for (int flag : {0, 1, 9, 10, 99, 12345, kIntMax, -1, -10, kIntMin}) {
    EXPECT_EQ(store::FormatFlag(flag), printed("% 2d", flag)) << flag;
  }
  for (int sequence : {0, 1, 9, 10, 999, 1000, 9998, 9999, 10000, 123456, -1, -123, kIntMin}) {
    EXPECT_EQ(store::MakeFileNo("20050314", sequence), "20050314" + printed("%04d", sequence))
        << sequence;
  }
  const Date dates[] = {{2005, 3, 14}, {1, 1, 1},     {9999, 12, 31}, {0, 0, 0},
                        {10000, 1, 1}, {-1, 13, 100}, {2026, 12, 25}};
  for (const Date& date : dates) {
    EXPECT_EQ(store::FormatDate(date), printed("%04d%02d%02d", date.year, date.month, date.day))
        << date.year << "-" << date.month << "-" << date.day;
  }
  struct HeaderCase {
    std::string type;
    int length;
    std::string name;
  };
  const HeaderCase headers[] = {
      {"MN", 0, ""},
      {"MN", 5, ""},
      {"MA", 2, "report.txt"},
      {"MA", 3, std::string(54, 'n')},
      {"MN", 19934, ""},
      {"MN", 9999999, ""},
      {"MN", 10000000, ""},
      {"MN", 123456789, "x"},
      {"MN", -1, ""},
      {"MN", kIntMin, "a b"},
      {"M", 1, ""},
      {"", 1, ""},
      {"MAX", 1, "n"},
      {"MA", 1, std::string(55, 'n')},
  };
  for (const HeaderCase& c : headers) {
    EXPECT_EQ(store::FormatDataHeader(c.type, c.length, c.name),
              printed("% 2s% 8d% 54s", c.type.c_str(), c.length, c.name.c_str()))
        << "'" << c.type << "' " << c.length << " '" << c.name << "'";
  }
  // The append writes its header into the record in place; the bytes are
  // those of the text form, and nothing beyond the 64 bytes is touched.
  for (const HeaderCase& c : {headers[0], headers[2], headers[3], headers[4], headers[5]}) {
    std::string record(70, '#');
    store::WriteDataHeader(c.type.data(), c.length, c.name.data(), c.name.size(), &record[0]);
    EXPECT_EQ(record, store::FormatDataHeader(c.type, c.length, c.name) + "######")
        << c.length << " '" << c.name << "'";
  }
}

TEST(DataHeaderTest, RecordTypesAndTrailers) {
  struct TypeCase {
    const char* bytes;
    bool record;
    bool attachment;
  };
  const TypeCase cases[] = {
      {"MA", true, true},   {"MN", true, false},  {"ma", false, false},
      {"mn", false, false}, {"MX", false, false}, {"AM", false, false},
      {" M", false, false}, {"NM", false, false}, {"M\0", false, false},
  };
  for (const TypeCase& c : cases) {
    EXPECT_EQ(store::IsRecordType(c.bytes), c.record) << c.bytes;
    EXPECT_EQ(store::HasAttachment(c.bytes), c.attachment) << c.bytes;
  }
  // Only a real CR LF ends a record: ordinary text supplies a lone CR or
  // LF far too easily for a damaged region to be resynchronised on one.
  EXPECT_TRUE(store::IsRecordTrailer('\r', '\n'));
  EXPECT_FALSE(store::IsRecordTrailer('\r', 'x'));
  EXPECT_FALSE(store::IsRecordTrailer('x', '\n'));
  EXPECT_FALSE(store::IsRecordTrailer('\n', '\r'));
  EXPECT_FALSE(store::IsRecordTrailer('x', 'x'));
}

// Every store path is the root's text with a name appended: a root that
// lacks its trailing separator is joined just as verbatim.
TEST(PathTest, NamesAreJoinedToTheRootVerbatim) {
  const std::string sep(1, platform::PathSeparator());
  const std::string file_no = "200503140000";
  for (const std::string& root : {"X" + sep + "DATA01" + sep, "X" + sep + "DATA01"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(store::ArchiveDir(root), root + "Archive" + sep);
    EXPECT_EQ(store::AttachmentDir(root), root + "Attachment" + sep);
    EXPECT_EQ(store::FileNoPath(root, store::kInSide), root + "NOIN.DAT");
    EXPECT_EQ(store::FileNoPath(root, store::kOutSide), root + "NOOUT.DAT");
    EXPECT_EQ(store::PtrPath(root, store::kInSide, file_no), root + "PTRIN200503140000.DAT");
    EXPECT_EQ(store::PtrPath(root, store::kOutSide, file_no), root + "PTROUT200503140000.DAT");
    EXPECT_EQ(store::DataPath(root, file_no), root + "DATA200503140000.DAT");
  }
  const std::string bare = "X" + sep + "DATA01";
  EXPECT_EQ(store::ArchiveDir(bare), "X" + sep + "DATA01Archive" + sep);
  EXPECT_EQ(store::FileNoPath(bare, store::kInSide), "X" + sep + "DATA01NOIN.DAT");

  const std::string archive = store::ArchiveDir("X" + sep + "DATA01" + sep);
  EXPECT_EQ(store::ArchivedPtrInPath(archive, file_no), archive + "PTRIN200503140000.ARC");
  EXPECT_EQ(store::ArchivedDataPath(archive, file_no), archive + "DATA200503140000.ARC");
  EXPECT_EQ(store::ArchivedPtrOutPath(archive, file_no), archive + "PTROUT200503140000.ARC");
}

TEST(MutexNameTest, FirstFourOfTheLastFiveCharacters) {
  struct NameCase {
    const char* root;
    const char* name;
  };
  const NameCase cases[] = {
      {"D:\\QUEUE\\DATA01\\", "MUTEX_MSG_QUEUETA01"},
      {"D:\\QUEUE\\DATA02\\", "MUTEX_MSG_QUEUETA02"},
      // Another directory ending in the same four characters shares the lock.
      {"E:\\DATA01\\", "MUTEX_MSG_QUEUETA01"},
      {"/var/queue/DATA01/", "MUTEX_MSG_QUEUETA01"},
      {"", "MUTEX_MSG_QUEUE"},
      // A last component shorter than four characters brings a separator in.
      {"C:\\Q\\IN\\", "MUTEX_MSG_QUEUEQ\\IN"},
      {"/tmp/q/", "MUTEX_MSG_QUEUEmp/q"},
      // Short roots: taken whole, then at most four characters of them.
      {"ABCDEF", "MUTEX_MSG_QUEUEBCDE"},
      {"ABCDE", "MUTEX_MSG_QUEUEABCD"},
      {"ABCD", "MUTEX_MSG_QUEUEABCD"},
      {"ABC", "MUTEX_MSG_QUEUEABC"},
      {"A", "MUTEX_MSG_QUEUEA"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(store::MutexName(c.root), c.name) << "'" << c.root << "'";
  }
}

TEST(ListedNameTest, FileNoIsTheTwelveCharactersAfterThePrefix) {
  struct ListedCase {
    const char* name;
    int side;
    const char* file_no;
  };
  const ListedCase cases[] = {
      {"PTRIN200503140000.DAT", store::kInSide, "200503140000"},
      {"PTROUT200503140001.DAT", store::kOutSide, "200503140001"},
      {"ptrin200503149998.dat", store::kInSide, "200503149998"},
      // Nothing checks the rest of the name: this names no file set.
      {"PTRINX.DAT", store::kInSide, "X.DAT"},
      {"PTROUTX.DAT", store::kOutSide, "X.DAT"},
      {"PTRIN", store::kInSide, ""},
  };
  for (const ListedCase& c : cases) {
    EXPECT_EQ(store::FileNoOfListedName(c.name, c.side), c.file_no) << c.name;
  }
}

TEST(CompareNoCaseTest, FoldsLettersAndOrdersByBytes) {
  struct CompareCase {
    const char* a;
    const char* b;
    int sign;
  };
  const CompareCase cases[] = {
      {"PTRIN200503140000.DAT", "ptrin200503140000.dat", 0},
      {"PTRIN200503140000.DAT", "PTRIN200503140001.DAT", -1},
      {"ptrin200503140001.dat", "PTRIN200503150000.DAT", -1},
      {"PTRINX.DAT", "PTRIN200503150000.DAT", 1},
      {"200503140000", "200503140000", 0},
      {"20050314", "200503140000", -1},
      {"", "", 0},
      {"", "A", -1},
      {" 99", "100", -1},
  };
  for (const CompareCase& c : cases) {
    const int result = store::CompareNoCase(c.a, c.b);
    EXPECT_EQ(result < 0 ? -1 : (result > 0 ? 1 : 0), c.sign) << c.a << " vs " << c.b;
    const int reverse = store::CompareNoCase(c.b, c.a);
    EXPECT_EQ(reverse < 0 ? -1 : (reverse > 0 ? 1 : 0), -c.sign) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace quorvel
