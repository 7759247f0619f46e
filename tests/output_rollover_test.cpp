// The reader moving from a file set it has read to its end on to the next
// one: which set it chooses, what its files hold afterwards, and that a
// reader with no later set to go to keeps working on its own set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consumer_store.h"
#include "support/queue_fields.h"

namespace quorvel {
namespace {

using platform::Call;
using test::DataRecord;
using test::FileNo;
using test::PtrRecord;

class OutputRolloverTest : public test::StoreTest {
 protected:
  int OpenReader() { return StoreTest::OpenReader(reader_); }
  test::Taken Take(int commit) { return StoreTest::Take(reader_, commit); }
  void ExpectNext(const std::string& body) { StoreTest::ExpectNext(reader_, body); }

  // Sets 0, 1 and 2 with one message each ("x", "y", "z"), the writer on
  // set 2 and finished with the others.
  void MakeThreeSets() {
    MakeSet(0, {DataRecord("x")}, 1);
    MakeSet(1, {DataRecord("y")}, 1);
    MakeSet(2, {DataRecord("z")}, 0);
    SetWriter(2);
  }

  test::Endpoint writer_;
  test::Endpoint reader_;
};

TEST_F(OutputRolloverTest, NextSetIsTheFirstAfterTheReadersOwnOrNone) {
  struct Case {
    const char* what;
    std::vector<int> listed;  // sequences that have a PTRIN file
    int current;
    int expected;
  };
  const Case cases[] = {
      {"first of three", {0, 1, 2}, 0, 1},
      {"middle of three", {0, 1, 2}, 1, 2},
      {"a gap in the numbers: the first after it", {0, 3, 5}, 0, 3},
      {"last of three: no later set", {0, 1, 2}, 2, 2},
      {"own set gone, older than all: the first after it", {1, 2, 3}, 0, 1},
      {"own set gone between others: the first after it", {0, 2, 3}, 1, 2},
      {"own set gone, newer than all: none", {0, 1}, 2, 2},
      {"nothing listed", {}, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempQueueDir dir;
    for (int sequence : c.listed) {
      ASSERT_TRUE(test::WriteFileBytes(dir.File(PtrIn(sequence)), PtrRecord(0, 0)));
    }
    CFileQueue queue;
    test::Fields(queue).strRootDir = dir.path();
    test::Fields(queue).strOutFileNo = FileNo(c.current);
    EXPECT_EQ(queue.GetNexOutFilePtr(), FileNo(c.expected));
  }
}

// The call that moves the reader on delivers the first message of the next
// set in the default pacing; the classic pacing answers -3 for the move and
// delivers it with the next call, as it always did.
TEST_F(OutputRolloverTest, ReaderOnTheFirstOfThreeSetsMovesToTheSecond) {
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic pacing" : "default pacing");
    platform::Settings settings;
    settings.pacing = classic ? platform::Pacing::Classic : platform::Pacing::Fast;
    platform::OverrideSettings(&settings);
    MakeThreeSets();
    SetReader(0, 67);
    ASSERT_EQ(OpenReader(), 0);
    if (classic) {
      EXPECT_EQ(Take(1).rc, -3);
      EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
      EXPECT_EQ(Get(PtrOut(1)), PtrRecord(0, 0));
    }
    ExpectNext("y");
    platform::OverrideSettings(nullptr);
    EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
    // The finished set keeps the reader's last offset, marked as left.
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(67, 1));
    EXPECT_FALSE(Has(PtrOut(2)));
    EXPECT_EQ(test::Fields(reader_).strOutFileNo, FileNo(1));
    EXPECT_EQ(Get(PtrOut(1)), PtrRecord(67, 0));
    // The same store again for the other pacing: the reader back on set 0.
    reader_.Close(1);
    Remove(PtrOut(1));
  }
}

// The writer has marked the reader's set finished but no later set exists
// (a producer stopped half-way through its rollover). The reader stays on
// its set, and must go on delivering and committing what the writer adds to
// it later, without the output side being opened again.
TEST_F(OutputRolloverTest, ReaderOnTheLastSetStaysAndKeepsWorkingThere) {
  ASSERT_EQ(writer_.Open(dir_.path(), 0), 0);
  ASSERT_EQ(OpenReader(), 0);
  ASSERT_EQ(writer_.Enqueue("one", 3, 0, nullptr), 0);
  ExpectNext("one");
  Put(PtrIn(0), PtrRecord(69, 1));

  EXPECT_EQ(Take(1).rc, -3);
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(0));
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(69, 1));
  EXPECT_FALSE(Has(PtrOut(1)));
  EXPECT_EQ(test::Fields(reader_).strOutFileNo, FileNo(0));
  EXPECT_NE(test::Fields(reader_).hOutData, platform::kInvalidFile);
  EXPECT_NE(test::Fields(reader_).hOutPtr, platform::kInvalidFile);

  // The open producer completes the rollover it finds half done instead of
  // appending to the finished set, and the reader follows it there.
  ASSERT_EQ(writer_.Enqueue("two", 3, 0, nullptr), 0);
  EXPECT_EQ(Get(PtrIn(0)), PtrRecord(69, 1));
  EXPECT_EQ(Get("NOIN.DAT"), FileNo(1));
  test::Taken peeked = Take(0);
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
  ASSERT_EQ(peeked.rc, 0);
  EXPECT_EQ(peeked.body, "two");
  ExpectNext("two");
  EXPECT_EQ(Get(PtrOut(1)), PtrRecord(69, 0));
  EXPECT_EQ(Take(1).rc, -3);
}

TEST_F(OutputRolloverTest, StayingReaderThatCannotReopenItsDataFileFailsUntilItCan) {
  MakeSet(0, {DataRecord("one")}, 0);
  SetWriter(0);
  SetReader(0, 69);
  ASSERT_EQ(OpenReader(), 0);
  // The writer marks the set finished without starting another.
  Put(PtrIn(0), PtrRecord(69, 1));

  os_->Fail(Call::Open, Data(0), 0, -1);
  EXPECT_EQ(Take(1).rc, -1);
  os_->ClearFailures();
  // Equal positions with the writer's flag still 1: the next call tries
  // again, and this time the reader stays on its set with its files open.
  EXPECT_EQ(Take(1).rc, -3);
  EXPECT_NE(test::Fields(reader_).hOutData, platform::kInvalidFile);
  Append(Data(0), DataRecord("two"));
  Put(PtrIn(0), PtrRecord(138, 1));
  ExpectNext("two");
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(138, 1));
}

TEST_F(OutputRolloverTest, ReaderWhoseSetIsNoLongerListedMovesToTheFirstSetAfterIt) {
  MakeThreeSets();
  // The reader's own set 0 has lost its PTRIN file; sets 1, 2 and 3 are
  // listed. The reader goes to 1, the first after its own, and reads every
  // later set in turn: jumping to the newest would leave 1 and 2 unread.
  MakeSet(3, {DataRecord("w")}, 0);
  Put(PtrIn(2), PtrRecord(67, 1));
  SetWriter(3);
  Remove(PtrIn(0));
  SetReader(0, 67);
  ASSERT_EQ(OpenReader(), 0);
  ExpectNext("y");
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
  ExpectNext("z");
  ExpectNext("w");
  EXPECT_EQ(Take(1).rc, -3);
}

TEST_F(OutputRolloverTest, WithNoWriterSetListedTheReaderStays) {
  MakeSet(0, {DataRecord("x")}, 0);
  SetWriter(0);
  SetReader(0, 67);
  ASSERT_EQ(OpenReader(), 0);
  // The reader keeps the writer's pointer file open from call to call, and
  // on Windows nobody can delete it meanwhile: it lets go first.
  reader_.CloseFile(test::Fields(reader_).hInPtr);
  Remove(PtrIn(0));

  EXPECT_EQ(reader_.ShiftFileOut(), 0);
  EXPECT_EQ(test::Fields(reader_).strOutFileNo, FileNo(0));
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(0));
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(67, 1));
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"Archive", "Attachment", Data(0), "NOIN.DAT", "NOOUT.DAT",
                                      PtrOut(0), "PTRSPARE.DAT"}));

  // The writer's pointer file comes back with a further message: the reader
  // delivers it from where it stayed.
  Append(Data(0), DataRecord("more"));
  Put(PtrIn(0), PtrRecord(67 + 70, 0));
  ExpectNext("more");
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(67 + 70, 1));
}

TEST_F(OutputRolloverTest, WriterRollingOverWhileTheReaderWaitsAtTheEnd) {
  ASSERT_EQ(writer_.Open(dir_.path(), 0), 0);
  ASSERT_EQ(OpenReader(), 0);
  ASSERT_EQ(writer_.Enqueue("old", 3, 0, nullptr), 0);
  ExpectNext("old");
  EXPECT_EQ(Take(1).rc, -3);

  ASSERT_EQ(writer_.Enqueue(nullptr, 0, 1, nullptr), 0);
  ASSERT_EQ(Get("NOIN.DAT"), FileNo(1));
  ASSERT_EQ(writer_.Enqueue("new1", 4, 0, nullptr), 0);
  ASSERT_EQ(writer_.Enqueue("new2", 4, 0, nullptr), 0);

  ExpectNext("new1");
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(69, 1));
  EXPECT_EQ(Get(PtrOut(1)), PtrRecord(70, 0));
  ExpectNext("new2");
  EXPECT_EQ(Get(PtrOut(1)), PtrRecord(70 + 70, 0));
  EXPECT_EQ(Take(1).rc, -3);
}

// A rollover that fails part-way answers -1 and leaves the store in a state
// from which the next open of the output side goes on without losing a
// message. Where the new set's pointer file never came into being, the
// reader starts the set NOOUT.DAT names from its beginning, as the rollover
// would have, and the finished set's message does not come again.
TEST_F(OutputRolloverTest, FailedRolloverAnswersErrorAndTheNextOpenLosesNothing) {
  struct Case {
    const char* what;
    Call call;
    std::string path_part;
    std::string noout_after;
    std::string ptrout0_after;
    bool ptrout1_exists;
    std::string ptrout1_after;
    std::vector<std::string> after_reopen;
  };
  const Case cases[] = {
      {"finished set's PTROUT not writable",
       Call::Write,
       PtrOut(0),
       FileNo(0),
       PtrRecord(67, 0),
       false,
       "",
       {"b"}},
      // The new set's pointer file has its record before NOOUT.DAT names
      // the set; the reader that stopped in between moves on again.
      {"NOOUT.DAT not writable",
       Call::Write,
       "NOOUT.DAT",
       FileNo(0),
       PtrRecord(67, 1),
       true,
       PtrRecord(0, 0),
       {"b"}},
      // The new pointer file is the spare, written and then moved to its
      // name: when either step fails, no pointer file of the new set exists
      // and NOOUT.DAT still names the finished one.
      {"spare not writable",
       Call::Write,
       "PTRSPARE",
       FileNo(0),
       PtrRecord(67, 1),
       false,
       "",
       {"b"}},
      {"spare not movable to the new PTROUT",
       Call::Move,
       "PTRSPARE",
       FileNo(0),
       PtrRecord(67, 1),
       false,
       "",
       {"b"}},
      {"new PTROUT not openable",
       Call::Open,
       PtrOut(1),
       FileNo(1),
       PtrRecord(67, 1),
       true,
       PtrRecord(0, 0),
       {"b"}},
      {"new DATA not openable",
       Call::Open,
       Data(1),
       FileNo(1),
       PtrRecord(67, 1),
       true,
       PtrRecord(0, 0),
       {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempQueueDir dir;
    auto get = [&](const std::string& name) { return test::ReadFileBytes(dir.File(name)); };
    PutReaderAtEndOfFinishedSet(dir);
    auto open = [&](CFileQueue& queue) {
      test::Fields(queue).strRootDir = dir.path();
      test::Fields(queue).strArchiveDir = dir.Archive();
      test::Fields(queue).strAttachDir = dir.Attachment();
      return queue.InitOutQueue();
    };
    {
      test::Endpoint reader;
      ASSERT_EQ(open(reader), 0);
      os_->Fail(c.call, c.path_part, 0, -1);
      EXPECT_EQ(StoreTest::Take(reader, 1).rc, -1);
      os_->ClearFailures();
    }
    EXPECT_EQ(get("NOOUT.DAT"), c.noout_after);
    EXPECT_EQ(get(PtrOut(0)), c.ptrout0_after);
    ASSERT_EQ(platform::Default().PathExists(dir.File(PtrOut(1))), c.ptrout1_exists);
    if (c.ptrout1_exists) {
      EXPECT_EQ(get(PtrOut(1)), c.ptrout1_after);
    }

    test::Endpoint reader;
    ASSERT_EQ(open(reader), 0);
    std::vector<std::string> bodies;
    for (int idle = 0, call = 0; idle < 2 && call < 10; ++call) {
      test::Taken taken = StoreTest::Take(reader, 1);
      ASSERT_NE(taken.rc, -1);
      if (taken.rc == 0) bodies.push_back(taken.body);
      idle = taken.rc == -3 ? idle + 1 : 0;
    }
    EXPECT_EQ(bodies, c.after_reopen);
  }
}

}  // namespace
}  // namespace quorvel
