// The writer's move to a new file set: the numbering of the new set, the
// three reasons for a move (a request, the size limit, a new day), what the
// old and new sets hold afterwards, what the move prints, and what a move
// that fails or is cut short by a stop leaves for the next call or opening.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "input_side_fixture.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::Date;
using test::DataName;
using test::DataRecord;
using test::kBanner;
using test::PtrInName;
using test::PtrRecord;
using test::RolloverConsole;

const std::string kFirst = "200503140000";
const std::string kSecond = "200503140001";

class RolloverTest : public test::InputSideTest {
 protected:
  // The old set left with `offset` and the finished flag, the new one
  // `file_no` current, empty and named by NOIN.DAT.
  void ExpectRolledOver(const std::string& old_file_no, long offset, const std::string& file_no) {
    EXPECT_EQ(Bytes("NOIN.DAT"), file_no);
    EXPECT_EQ(Bytes(PtrInName(old_file_no)), PtrRecord(offset, 1));
    EXPECT_EQ(Bytes(PtrInName(file_no)), "         0 0");
    EXPECT_EQ(Bytes(DataName(file_no)), "");
  }
};

// ---------------------------------------------------------------------------
// The number of the next file set, through requested rollovers.

struct NumberCase {
  const char* current;
  Date today;
  const char* next;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.current << " -> " << c.next; }

class RolloverNumberTest : public RolloverTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(RolloverNumberTest, RequestedRolloverNumbersTheNextSet) {
  const NumberCase& c = GetParam();
  os_->PinToday(c.today);
  PutStore(c.current, 71, 0, DataRecord("hello"));
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(os_->TakeConsole(), kBanner);

  ASSERT_EQ(RequestRollover(), 0);
  ExpectRolledOver(c.current, 71, c.next);
  EXPECT_EQ(Bytes(DataName(c.current)), DataRecord("hello"));
  EXPECT_EQ(os_->TakeConsole(), RolloverConsole(71, c.next));
  EXPECT_EQ(test::Fields(queue_).strInFileNo, c.next);
  EXPECT_EQ(store::SequenceOf(test::Fields(queue_).strInFileNo),
            std::stoi(std::string(c.next).substr(8)));

  // The new set is the writer's current one from now on.
  ASSERT_EQ(Enqueue("next"), 0);
  EXPECT_EQ(Bytes(DataName(c.next)), DataRecord("next"));
  EXPECT_EQ(Bytes(PtrInName(c.next)), PtrRecord(70, 0));
}

INSTANTIATE_TEST_SUITE_P(Numbers, RolloverNumberTest,
                         ::testing::Values(
                             // Same day: the next sequence number.
                             NumberCase{"200503140005", {2005, 3, 14}, "200503140006"},
                             // An older set: today's date and 0000.
                             NumberCase{"200503130005", {2005, 3, 14}, "200503140000"},
                             NumberCase{"200412310005", {2005, 1, 1}, "200501010000"},
                             // 9998 is the last sequence of a day: the next is 0000 of the day
                             // after the set's date, whatever today is.
                             NumberCase{"200503149998", {2005, 3, 14}, "200503150000"},
                             NumberCase{"200412319998", {2004, 12, 31}, "200501010000"},
                             NumberCase{"200402289998", {2004, 2, 28}, "200402290000"},
                             NumberCase{"200502289998", {2005, 2, 28}, "200503010000"},
                             NumberCase{"200503279998", {2005, 3, 27}, "200503280000"},
                             NumberCase{"200510309998", {2005, 10, 30}, "200510310000"},
                             // A date part later than today (after such a carry, or a clock set
                             // back) keeps its date until the calendar catches up.
                             NumberCase{"200503160003", {2005, 3, 14}, "200503160004"},
                             NumberCase{"200503169998", {2005, 3, 14}, "200503170000"},
                             NumberCase{"200503140000", {2005, 3, 13}, "200503140001"}));

// ---------------------------------------------------------------------------
// Requested rollovers.

TEST_F(RolloverTest, TwoRequestedRolloversLeaveAnEmptyFinishedSetBetween) {
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("hello"), 0);
  os_->TakeConsole();
  ASSERT_EQ(RequestRollover(), 0);
  ASSERT_EQ(RequestRollover(), 0);
  EXPECT_EQ(os_->TakeConsole(),
            RolloverConsole(71, "200503140001") + RolloverConsole(0, "200503140002"));
  EXPECT_EQ(Bytes(PtrInName(kFirst)), "        71 1");
  EXPECT_EQ(Bytes(DataName(kFirst)), DataRecord("hello"));
  EXPECT_EQ(Bytes(PtrInName(kSecond)), "         0 1");
  EXPECT_EQ(Bytes(DataName(kSecond)), "");
  ExpectRolledOver(kSecond, 0, "200503140002");
}

TEST_F(RolloverTest, ExistingDataFileOfTheNewNumberIsKept) {
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("hello"), 0);
  Put(DataName(kSecond), "leftover");
  ASSERT_EQ(RequestRollover(), 0);
  EXPECT_EQ(Bytes("NOIN.DAT"), kSecond);
  // What the file holds is published, so that no append cuts it away; the
  // next record goes behind it.
  EXPECT_EQ(Bytes(PtrInName(kSecond)), "         8 0");
  EXPECT_EQ(Bytes(DataName(kSecond)), "leftover");
  ASSERT_EQ(Enqueue("hello"), 0);
  EXPECT_EQ(Bytes(DataName(kSecond)), "leftover" + DataRecord("hello"));
  EXPECT_EQ(Bytes(PtrInName(kSecond)), PtrRecord(8 + 71, 0));
}

TEST_F(RolloverTest, BannerIsPrintedOncePerInitialisation) {
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(os_->TakeConsole(), kBanner);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(os_->TakeConsole(), kBanner);
  ASSERT_EQ(Enqueue("hello"), 0);
  ASSERT_EQ(RequestRollover(), 0);
  EXPECT_EQ(os_->TakeConsole(), RolloverConsole(71, kSecond));
  // The re-initialisation after a failed append prints it once more.
  os_->Fail(Call::Write, "DATA", 0, 3);
  EXPECT_EQ(Enqueue("lost"), -1);
  os_->ClearFailures();
  EXPECT_EQ(os_->TakeConsole(), kBanner);
  ASSERT_EQ(Enqueue("kept"), 0);
  EXPECT_EQ(os_->TakeConsole(), "");
}

// ---------------------------------------------------------------------------
// The size limit: stored offset + body length + 64 may reach 1,400,000.

struct SizeCase {
  const char* name;
  long offset;  // the stored offset, and the DATA file's size before `extra`
  long extra;   // bytes beyond the stored offset (an unacknowledged append)
  int length;   // of the new body
  int flag;     // of the current set
  bool rolls;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SizeLimitTest : public RolloverTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeLimitTest, RecordThatWouldPassTheLimitGoesToANewSet) {
  const SizeCase& c = GetParam();
  const std::string old_data(static_cast<std::size_t>(c.offset + c.extra), 'x');
  PutStore(kFirst, c.offset, 0, old_data);
  // Opening a finished set would roll over at once: it is marked while open.
  ASSERT_EQ(Open(), 0);
  if (c.flag != 0) Put(PtrInName(kFirst), PtrRecord(c.offset, c.flag));
  os_->TakeConsole();

  const std::string body(static_cast<std::size_t>(c.length), 'b');
  ASSERT_EQ(Enqueue(body), 0);
  const std::string record = DataRecord(body);
  const std::string data = Bytes(DataName(kFirst));
  // Bytes beyond the published end are what an unacknowledged append left;
  // they are cut off, never counted, never kept in front of a record.
  const std::string kept = old_data.substr(0, static_cast<std::size_t>(c.offset));
  if (c.rolls) {
    EXPECT_EQ(os_->TakeConsole(), RolloverConsole(c.offset, kSecond));
    EXPECT_EQ(Bytes("NOIN.DAT"), kSecond);
    EXPECT_EQ(Bytes(PtrInName(kFirst)), PtrRecord(c.offset, 1));
    EXPECT_EQ(data.size(), kept.size());
    EXPECT_TRUE(data == kept) << "the old DATA file changed";
    EXPECT_TRUE(Bytes(DataName(kSecond)) == record) << "the record is not alone in the new set";
    EXPECT_EQ(Bytes(PtrInName(kSecond)), PtrRecord(static_cast<long>(record.size()), 0));
  } else {
    EXPECT_EQ(os_->TakeConsole(), "");
    EXPECT_EQ(Bytes("NOIN.DAT"), kFirst);
    EXPECT_FALSE(Exists(PtrInName(kSecond)));
    EXPECT_FALSE(Exists(DataName(kSecond)));
    ASSERT_EQ(data.size(), kept.size() + record.size());
    EXPECT_TRUE(data.compare(0, kept.size(), kept) == 0) << "the old bytes changed";
    EXPECT_TRUE(data.compare(kept.size(), record.size(), record) == 0)
        << "the record is not at the published end";
    EXPECT_EQ(Bytes(PtrInName(kFirst)), PtrRecord(static_cast<long>(data.size()), c.flag));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SizeLimitTest,
    ::testing::Values(SizeCase{"reaches the limit exactly", 1399000, 0, 936, 0, false},
                      SizeCase{"one byte past the limit", 1399000, 0, 937, 0, true},
                      SizeCase{"longest body reaching the limit", 1380002, 0, 19934, 0, false},
                      SizeCase{"longest body one byte past", 1380003, 0, 19934, 0, true},
                      SizeCase{"file already at the limit", 1400000, 0, 1, 0, true},
                      // The limit counts the stored offset, not bytes beyond it.
                      SizeCase{"unpublished bytes beyond the offset", 1399000, 100, 936, 0, false},
                      // A finished set is rolled over first, whatever its size.
                      SizeCase{"finished set past the limit", 1399000, 0, 937, 1, true},
                      SizeCase{"finished set under the limit", 1000, 0, 10, 1, true}),
    [](const ::testing::TestParamInfo<SizeCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---------------------------------------------------------------------------
// A new calendar day.

struct DayCase {
  Date first;
  Date next;
  const char* first_file_no;
  const char* next_file_no;
};

void PrintTo(const DayCase& c, std::ostream* os) {
  *os << c.first_file_no << " -> " << c.next_file_no;
}

class NewDayTest : public RolloverTest, public ::testing::WithParamInterface<DayCase> {};

TEST_P(NewDayTest, FirstEnqueueOfANewDayStartsTheDaysFirstSet) {
  const DayCase& c = GetParam();
  os_->PinToday(c.first);
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("a"), 0);
  os_->TakeConsole();

  os_->PinToday(c.next);
  ASSERT_EQ(Enqueue("b"), 0);
  EXPECT_EQ(os_->TakeConsole(), RolloverConsole(67, c.next_file_no));
  EXPECT_EQ(Bytes("NOIN.DAT"), c.next_file_no);
  EXPECT_EQ(Bytes(PtrInName(c.first_file_no)), "        67 1");
  EXPECT_EQ(Bytes(DataName(c.first_file_no)), DataRecord("a"));
  EXPECT_EQ(Bytes(DataName(c.next_file_no)), DataRecord("b"));
  EXPECT_EQ(Bytes(PtrInName(c.next_file_no)), "        67 0");

  // Later messages of the same day stay in that set.
  ASSERT_EQ(Enqueue("c"), 0);
  EXPECT_EQ(Bytes(DataName(c.next_file_no)), DataRecord("b") + DataRecord("c"));
  EXPECT_EQ(os_->TakeConsole(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Days, NewDayTest,
    ::testing::Values(DayCase{{2005, 3, 14}, {2005, 3, 15}, "200503140000", "200503150000"},
                      DayCase{{2005, 3, 31}, {2005, 4, 1}, "200503310000", "200504010000"},
                      DayCase{{2004, 12, 31}, {2005, 1, 1}, "200412310000", "200501010000"},
                      DayCase{{2005, 3, 14}, {2005, 3, 20}, "200503140000", "200503200000"}));

TEST_F(RolloverTest, ClockSetBackCausesNoMove) {
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("a"), 0);
  os_->PinToday({2005, 3, 13});
  ASSERT_EQ(Enqueue("b"), 0);
  EXPECT_EQ(Bytes("NOIN.DAT"), kFirst);
  EXPECT_EQ(Bytes(DataName(kFirst)), DataRecord("a") + DataRecord("b"));
  EXPECT_EQ(Bytes(PtrInName(kFirst)), "       134 0");
  EXPECT_FALSE(Exists(PtrInName("200503130000")));
  EXPECT_EQ(os_->TakeConsole(), kBanner);
}

TEST_F(RolloverTest, SetDatedAfterTodayTakesRecordsUntilTheCalendarCatchesUp) {
  PutStore("200503160003", 0, 0, "");
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("a"), 0);
  EXPECT_EQ(Bytes("NOIN.DAT"), "200503160003");
  EXPECT_EQ(Bytes(DataName("200503160003")), DataRecord("a"));
  os_->PinToday({2005, 3, 16});
  ASSERT_EQ(Enqueue("b"), 0);
  EXPECT_EQ(Bytes("NOIN.DAT"), "200503160003");
  os_->PinToday({2005, 3, 17});
  ASSERT_EQ(Enqueue("c"), 0);
  EXPECT_EQ(Bytes("NOIN.DAT"), "200503170000");
  EXPECT_EQ(Bytes(DataName("200503160003")), DataRecord("a") + DataRecord("b"));
  EXPECT_EQ(Bytes(DataName("200503170000")), DataRecord("c"));
}

// ---------------------------------------------------------------------------
// Rollovers that fail part-way, injected through the testing platform.

// Whatever step fails, the running producer's next Enqueue succeeds without
// a reopen: a set marked finished is rolled over first, and a new set whose
// pointer or data file is missing or empty is repaired as the opening would.
TEST_F(RolloverTest, RolloverFailingPartWayLeavesAStoreTheNextCallsCanUse) {
  struct Case {
    const char* name;
    Call call;
    const char* path_part;
    const char* old_ptrin;  // the old set's pointer record afterwards
    const char* noin;       // NOIN.DAT afterwards
    const char* new_ptrin;  // the new set's pointer record, null: missing
    bool new_data;          // whether the new set's DATA file exists
    bool stays;             // whether the next message still goes to the old set
  };
  const Case cases[] = {
      {"old pointer record not written", Call::Write, "PTRIN200503140000", "        71 0",
       "200503140000", nullptr, false, true},
      {"file number not written", Call::Write, "NOIN", "        71 1", "200503140000", nullptr,
       false, false},
      {"new pointer file not created", Call::Open, "PTRIN200503140001", "        71 1",
       "200503140001", nullptr, false, false},
      {"new pointer record not written", Call::Write, "PTRIN200503140001", "        71 1",
       "200503140001", "", false, false},
      {"new data file not created", Call::Open, "DATA200503140001", "        71 1", "200503140001",
       "         0 0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempQueueDir fresh;
    CFileQueue queue;
    const auto bytes = [&](const std::string& name) {
      return platform::Default().PathExists(fresh.File(name))
                 ? test::ReadFileBytes(fresh.File(name))
                 : "<missing>";
    };
    ASSERT_EQ(queue.Open(fresh.path(), 0), 0);
    ASSERT_EQ(queue.Enqueue("hello", 5, 0, nullptr), 0);
    os_->Fail(c.call, c.path_part, 0, -1);
    EXPECT_EQ(queue.Enqueue(nullptr, 0, 1, nullptr), -1);
    os_->ClearFailures();

    EXPECT_EQ(bytes(PtrInName(kFirst)), c.old_ptrin);
    EXPECT_EQ(bytes("NOIN.DAT"), c.noin);
    EXPECT_EQ(bytes(PtrInName(kSecond)), c.new_ptrin ? c.new_ptrin : "<missing>");
    EXPECT_EQ(platform::Default().PathExists(fresh.File(DataName(kSecond))), c.new_data);
    EXPECT_EQ(bytes(DataName(kFirst)), DataRecord("hello"));

    ASSERT_EQ(queue.Enqueue("next", 4, 0, nullptr), 0);
    if (c.stays) {
      EXPECT_EQ(bytes(DataName(kFirst)), DataRecord("hello") + DataRecord("next"));
      EXPECT_EQ(bytes(PtrInName(kFirst)), "       141 0");
    } else {
      EXPECT_EQ(bytes("NOIN.DAT"), kSecond);
      EXPECT_EQ(bytes(DataName(kFirst)), DataRecord("hello"));
      EXPECT_EQ(bytes(PtrInName(kFirst)), "        71 1");
      EXPECT_EQ(bytes(DataName(kSecond)), DataRecord("next"));
      EXPECT_EQ(bytes(PtrInName(kSecond)), "        70 0");
    }
    queue.Close(0);
  }
}

// ---------------------------------------------------------------------------
// A producer stopped inside a rollover.

// A real producer process is ended right after each write of a requested
// rollover; the next opening completes the move from whatever it finds.
TEST_F(RolloverTest, ProducerStoppedAfterEachWriteOfARolloverIsResumed) {
  struct Stop {
    int writes;
    int exit_code;
    const char* old_ptrin;  // what the stop leaves
    const char* noin;
    const char* new_ptrin;  // null: missing
    bool new_data;
  };
  const Stop stops[] = {
      {1, 77, "        71 1", "200503140000", nullptr, false},
      {2, 77, "        71 1", "200503140001", nullptr, false},
      {3, 77, "        71 1", "200503140001", "         0 0", false},
      {4, 0, "        71 1", "200503140001", "         0 0", true},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE("stop after write " + std::to_string(s.writes));
    for (const std::string& name : Listing()) {
      if (!host::IsDirectory(dir_.File(name))) {
        ASSERT_TRUE(host::RemoveFile(dir_.File(name)));
      }
    }
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Enqueue("hello"), 0);
    queue_.Close(0);

    ASSERT_EQ(StopAfterWrite(s.writes, "rollover"), s.exit_code);
    EXPECT_EQ(Bytes(PtrInName(kFirst)), s.old_ptrin);
    EXPECT_EQ(Bytes("NOIN.DAT"), s.noin);
    EXPECT_EQ(Exists(PtrInName(kSecond)), s.new_ptrin != nullptr);
    if (s.new_ptrin != nullptr) {
      EXPECT_EQ(Bytes(PtrInName(kSecond)), s.new_ptrin);
    }
    EXPECT_EQ(Exists(DataName(kSecond)), s.new_data);

    ASSERT_EQ(Open(), 0);
    ExpectRolledOver(kFirst, 71, kSecond);
    EXPECT_EQ(Bytes(DataName(kFirst)), DataRecord("hello"));
    ASSERT_EQ(Enqueue("hi"), 0);
    EXPECT_EQ(Bytes(DataName(kSecond)), DataRecord("hi"));
    EXPECT_EQ(ConsumeAll(), (std::vector<std::string>{"hello", "hi"}));
    queue_.Close(0);
  }
}

// The state between creating the new pointer file and writing its record,
// built by hand: the empty file is rewritten with offset 0 and flag 0.
TEST_F(RolloverTest, NewPointerFileLeftEmptyIsRepairedAtOpen) {
  PutStore(kFirst, 71, 1, DataRecord("hello"));
  Put("NOIN.DAT", kSecond);
  Put(PtrInName(kSecond), "");
  ASSERT_EQ(Open(), 0);
  ExpectRolledOver(kFirst, 71, kSecond);
}

}  // namespace
}  // namespace quorvel
