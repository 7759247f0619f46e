// The consumer's side on real files: opening the output side, taking
// messages out with and without consuming them, passing over damaged bytes,
// following the writer into its next file set, and what the reader's files
// hold after each step. Store states that the producer would rarely leave
// are written byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "consumer_store.h"
#include "quorvel.h"
#include "store/formats.h"
#include "support/queue_fields.h"

namespace quorvel {
namespace {

using platform::Call;
using test::DataRecord;
using test::FileNo;
using test::PadLeft;
using test::PtrRecord;
using test::RawRecord;

class ConsumerTest : public test::StoreTest {
 protected:
  int OpenWriter() { return writer_.Open(dir_.path(), 0); }
  int OpenReader() { return StoreTest::OpenReader(reader_); }
  test::Taken Take(int commit) { return StoreTest::Take(reader_, commit); }

  void ExpectNext(const std::string& body) { StoreTest::ExpectNext(reader_, body); }

  test::Endpoint writer_;
  test::Endpoint reader_;
};

TEST_F(ConsumerTest, PeekedMessageComesAgainUntilCommitted) {
  ASSERT_EQ(OpenWriter(), 0);
  ASSERT_EQ(OpenReader(), 0);
  ASSERT_EQ(writer_.Enqueue("first", 5, 0, nullptr), 0);
  ASSERT_EQ(writer_.Enqueue("second", 6, 0, nullptr), 0);

  for (int peek = 0; peek < 2; ++peek) {
    test::Taken taken = Take(0);
    ASSERT_EQ(taken.rc, 0);
    EXPECT_EQ(taken.body, "first");
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(0, 0)) << "a peek stores nothing";
  }
  ExpectNext("first");
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(71, 0));
  ExpectNext("second");
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(71 + 72, 0));
  EXPECT_EQ(Take(1).rc, -3);
}

TEST_F(ConsumerTest, MessagesArriveInOrderAndEachCommitStoresTheOffsetBehindIt) {
  ASSERT_EQ(OpenWriter(), 0);
  ASSERT_EQ(OpenReader(), 0);
  // Bytes that would mean something in a header or a trailer are body
  // bytes like any other: the length field alone says where the body ends.
  const std::vector<std::string> bodies = {"one", std::string("bin\0ary\r\nMN       1", 19),
                                           std::string(19934, 'c')};
  for (const std::string& body : bodies) {
    ASSERT_EQ(writer_.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
  }
  long offset = 0;
  for (const std::string& body : bodies) {
    test::Taken taken = Take(1);
    ASSERT_EQ(taken.rc, 0);
    EXPECT_EQ(taken.body, body);
    EXPECT_EQ(taken.attachment, "");
    offset += 64 + static_cast<long>(body.size()) + 2;
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(offset, 0));
  }
  EXPECT_EQ(Take(1).rc, -3);
}

TEST_F(ConsumerTest, DeliversABodyOfTheLongestLengthAReaderAccepts) {
  const std::string body(20000, 'L');
  MakeSet(0, {DataRecord(body)}, 0);
  SetWriter(0);
  SetReader(0, 0);
  ASSERT_EQ(OpenReader(), 0);
  test::Taken taken = Take(1);
  ASSERT_EQ(taken.rc, 0);
  EXPECT_EQ(taken.body.size(), 20000u);
  EXPECT_EQ(taken.body, body);
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(20066, 0));
}

TEST_F(ConsumerTest, LengthFieldsOutOfRangeArePassedOverAsDamage) {
  for (const std::string field : {"   20001", "      -1", "  -20000", "99999999"}) {
    SCOPED_TRACE("length field '" + field + "'");
    test::Endpoint reader;
    const std::string damaged = RawRecord("MN", field, std::string(54, ' '), "abc", "\r\n");
    const std::string good = DataRecord("ok");
    MakeSet(0, {damaged, good}, 0);
    SetWriter(0);
    SetReader(0, 0);
    ASSERT_EQ(StoreTest::OpenReader(reader), 0);
    test::Taken taken = StoreTest::Take(reader, 1);
    ASSERT_EQ(taken.rc, 0);
    EXPECT_EQ(taken.body, "ok");
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(static_cast<long>(damaged.size() + good.size()), 0));
    EXPECT_EQ(StoreTest::Take(reader, 1).rc, -3);
    reader.Close(1);
  }
}

TEST_F(ConsumerTest, RecordBehindGarbageIsDeliveredAndTheGarbageNotReadAgain) {
  const std::string good = DataRecord("payload");
  const std::string garbages[] = {"x", "\r\n", "garbage from a torn write", std::string(300, '\0'),
                                  // Near misses: record types without a record.
                                  "MNMAMN", "mnMa"};
  for (const std::string& garbage : garbages) {
    SCOPED_TRACE("garbage of " + std::to_string(garbage.size()) + " bytes");
    test::Endpoint reader;
    MakeSet(0, {garbage, good}, 0);
    SetWriter(0);
    SetReader(0, 0);
    ASSERT_EQ(StoreTest::OpenReader(reader), 0);
    test::Taken peeked = StoreTest::Take(reader, 0);
    ASSERT_EQ(peeked.rc, 0);
    EXPECT_EQ(peeked.body, "payload");
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(0, 0));
    test::Taken taken = StoreTest::Take(reader, 1);
    ASSERT_EQ(taken.rc, 0);
    EXPECT_EQ(taken.body, "payload");
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(static_cast<long>(garbage.size() + good.size()), 0));
    EXPECT_EQ(StoreTest::Take(reader, 1).rc, -3);
    reader.Close(1);
  }
}

// Only a real CR LF ends a record. A lone CR or LF is too common in
// ordinary text: resynchronising on one over damaged bytes would invent
// messages out of bodies.
TEST_F(ConsumerTest, TrailerMustBeCarriageReturnThenLineFeed) {
  struct Case {
    std::string trailer;
    bool accepted;
  };
  const Case cases[] = {
      {"\r\n", true}, {"\rx", false}, {"x\n", false}, {"xy", false}, {"\n\r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("trailer " + std::to_string(static_cast<unsigned char>(c.trailer[0])) + " " +
                 std::to_string(static_cast<unsigned char>(c.trailer[1])));
    test::Endpoint reader;
    const std::string first = RawRecord("MN", "       5", std::string(54, ' '), "first", c.trailer);
    const std::string second = DataRecord("second");
    MakeSet(0, {first, second}, 0);
    SetWriter(0);
    SetReader(0, 0);
    ASSERT_EQ(StoreTest::OpenReader(reader), 0);
    test::Taken taken = StoreTest::Take(reader, 1);
    ASSERT_EQ(taken.rc, 0);
    if (c.accepted) {
      EXPECT_EQ(taken.body, "first");
      EXPECT_EQ(Get(PtrOut(0)), PtrRecord(71, 0));
      taken = StoreTest::Take(reader, 1);
      ASSERT_EQ(taken.rc, 0);
    }
    EXPECT_EQ(taken.body, "second");
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(71 + 72, 0));
    EXPECT_EQ(StoreTest::Take(reader, 1).rc, -3);
    reader.Close(1);
  }
}

TEST_F(ConsumerTest, AttachmentFieldIsDeliveredAsStored) {
  const std::string name54(54, 'n');
  MakeSet(0, {DataRecord("a", "report.txt"), DataRecord("b", name54), DataRecord("c")}, 0);
  SetWriter(0);
  SetReader(0, 0);
  ASSERT_EQ(OpenReader(), 0);
  test::Taken taken = Take(1);
  ASSERT_EQ(taken.rc, 0);
  EXPECT_EQ(taken.attachment, std::string(44, ' ') + "report.txt");
  taken = Take(1);
  ASSERT_EQ(taken.rc, 0);
  EXPECT_EQ(taken.attachment, name54);
  taken = Take(1);
  ASSERT_EQ(taken.rc, 0);
  EXPECT_EQ(taken.attachment, "");
}

// The reader stands at the end of set 0, which the writer has finished; set
// 1 holds the next message. The writer's NOIN.DAT either names set 1 already
// or, as when its rollover stopped half-way, still names set 0.
TEST_F(ConsumerTest, ReaderAtTheEndOfAFinishedSetMovesOnThenDeliversTheNextSet) {
  for (const bool writer_lags : {false, true}) {
    SCOPED_TRACE(writer_lags ? "NOIN.DAT still names the finished set" : "NOIN.DAT moved on");
    test::TempQueueDir dir;
    test::Endpoint reader;
    auto put = [&](const std::string& name, const std::string& bytes) {
      ASSERT_TRUE(test::WriteFileBytes(dir.File(name), bytes));
    };
    PutReaderAtEndOfFinishedSet(dir);
    test::Fields(reader).strRootDir = dir.path();
    test::Fields(reader).strArchiveDir = dir.Archive();
    test::Fields(reader).strAttachDir = dir.Attachment();
    ASSERT_EQ(reader.InitOutQueue(), 0);
    if (writer_lags) put("NOIN.DAT", FileNo(0));

    // While NOIN.DAT still names the finished set, the reader moves on and
    // finds the writer's file number behind its own: it waits there.
    if (writer_lags) {
      EXPECT_EQ(StoreTest::Take(reader, 1).rc, -1);
      EXPECT_EQ(test::ReadFileBytes(dir.File("NOOUT.DAT")), FileNo(1));
      EXPECT_EQ(test::ReadFileBytes(dir.File(PtrOut(0))), PtrRecord(67, 1));
      EXPECT_EQ(test::ReadFileBytes(dir.File(PtrOut(1))), PtrRecord(0, 0));
      // The writer completes its rollover.
      put("NOIN.DAT", FileNo(1));
    }

    // The call that moves the reader on delivers the next set's message.
    test::Taken taken = StoreTest::Take(reader, 1);
    ASSERT_EQ(taken.rc, 0);
    EXPECT_EQ(taken.body, "b");
    EXPECT_EQ(test::ReadFileBytes(dir.File(PtrOut(1))), PtrRecord(67, 0));
    EXPECT_EQ(StoreTest::Take(reader, 1).rc, -3);
  }
}

TEST_F(ConsumerTest, ReaderWithoutStateStartsAtTheOldestSetAndReadsThroughAll) {
  MakeSet(0, {DataRecord("a1"), DataRecord("a2")}, 1);
  MakeSet(1, {DataRecord("b1")}, 1);
  MakeSet(2, {DataRecord("c1")}, 0);
  SetWriter(2);
  ASSERT_EQ(OpenReader(), 0);
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(0));
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(0, 0));
  EXPECT_FALSE(Has(PtrOut(1)));
  EXPECT_FALSE(Has(PtrOut(2)));

  ExpectNext("a1");
  ExpectNext("a2");
  ExpectNext("b1");
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
  ExpectNext("c1");
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(2));
  EXPECT_EQ(Take(1).rc, -3);
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(2));
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(2 * 68, 1));
  EXPECT_EQ(Get(PtrOut(1)), PtrRecord(68, 1));
  EXPECT_EQ(Get(PtrOut(2)), PtrRecord(68, 0));
}

TEST_F(ConsumerTest, ReaderWhosePointerFileIsGoneStartsTheSetNoOutNamesAgain) {
  // NOOUT.DAT names set 1, whose PTROUT file is missing: what a reader
  // leaves when it stops while moving on to set 1. It starts set 1 from its
  // beginning; set 0, which it has finished, does not come again.
  MakeSet(0, {DataRecord("a1")}, 1);
  MakeSet(1, {DataRecord("b1")}, 1);
  MakeSet(2, {DataRecord("c1")}, 0);
  SetWriter(2);
  Put("NOOUT.DAT", FileNo(1));
  ASSERT_EQ(OpenReader(), 0);
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
  EXPECT_EQ(Get(PtrOut(1)), PtrRecord(0, 0));
  ExpectNext("b1");
}

TEST_F(ConsumerTest, ReaderNamingASetThatIsGoneRestartsAtTheOldestSet) {
  // NOOUT.DAT names a set of which neither PTROUT nor PTRIN file is left:
  // the reader starts at the oldest set the writer still has.
  MakeSet(1, {DataRecord("b1")}, 1);
  MakeSet(2, {DataRecord("c1")}, 0);
  SetWriter(2);
  Put("NOOUT.DAT", FileNo(0));
  ASSERT_EQ(OpenReader(), 0);
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
  EXPECT_EQ(Get(PtrOut(1)), PtrRecord(0, 0));
  ExpectNext("b1");
}

TEST_F(ConsumerTest, ShortReaderPointerFileIsReadAsZeroAndWrittenBack) {
  for (const std::string content : {"", "7", "        71 "}) {
    SCOPED_TRACE("PTROUT of " + std::to_string(content.size()) + " bytes");
    test::Endpoint reader;
    MakeSet(0, {DataRecord("hello")}, 0);
    SetWriter(0);
    Put("NOOUT.DAT", FileNo(0));
    Put(PtrOut(0), content);
    ASSERT_EQ(StoreTest::OpenReader(reader), 0);
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(0, 0));
    EXPECT_EQ(Get("NOOUT.DAT"), FileNo(0));
    test::Taken taken = StoreTest::Take(reader, 1);
    ASSERT_EQ(taken.rc, 0);
    EXPECT_EQ(taken.body, "hello");
    reader.Close(1);
  }
}

TEST_F(ConsumerTest, ReaderStateThatCannotBeOpenedFailsTheOpenAndIsKept) {
  MakeSet(0, {DataRecord("a")}, 1);
  MakeSet(1, {DataRecord("b")}, 0);
  SetWriter(1);
  SetReader(1, 0);
  Put(PtrOut(0), PtrRecord(67, 1));
  const auto before = Snapshot();
  os_->Fail(Call::Open, "NOOUT.DAT", 0, -1);
  EXPECT_EQ(reader_.Open(dir_.path(), 1), -1);
  EXPECT_EQ(test::Fields(reader_).pWorker, nullptr);
  os_->ClearFailures();
  // Never replaced by a fresh reader at the oldest set.
  EXPECT_EQ(Snapshot(), before);

  ASSERT_EQ(OpenReader(), 0);
  ExpectNext("b");
}

TEST_F(ConsumerTest, ReaderBeyondTheWriterFailsTheOpenAndLeavesTheSideClosed) {
  struct Case {
    const char* what;
    int writer_set;
    long writer_end;  // the PTRIN offset of the writer's set
    int reader_set;
    long reader_offset;
  };
  const Case cases[] = {
      {"writer's set number below the reader's", 0, 67, 1, 0},
      {"same set, writer's offset below the reader's", 0, 67, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempQueueDir dir;
    test::Endpoint reader;
    auto put = [&](const std::string& name, const std::string& bytes) {
      ASSERT_TRUE(test::WriteFileBytes(dir.File(name), bytes));
    };
    put(Data(c.writer_set), DataRecord("a"));
    put(PtrIn(c.writer_set), PtrRecord(c.writer_end, 0));
    put("NOIN.DAT", FileNo(c.writer_set));
    put(Data(c.reader_set), DataRecord("a"));
    put("NOOUT.DAT", FileNo(c.reader_set));
    put(PtrOut(c.reader_set), PtrRecord(c.reader_offset, 0));

    EXPECT_EQ(reader.Open(dir.path(), 1), -1);
    EXPECT_EQ(test::Fields(reader).pWorker, nullptr) << "no worker for a side that did not open";
    // A side that did not open is closed: it delivers nothing and changes
    // nothing, as before any opening.
    EXPECT_EQ(StoreTest::Take(reader, 1).rc, -3);
    EXPECT_EQ(StoreTest::Take(reader, 0).rc, -3);
    EXPECT_EQ(test::ReadFileBytes(dir.File("NOOUT.DAT")), FileNo(c.reader_set));
    EXPECT_EQ(test::ReadFileBytes(dir.File(PtrOut(c.reader_set))), PtrRecord(c.reader_offset, 0));
  }
}

TEST_F(ConsumerTest, WriterStateRecreatedBehindAnOpenReaderGivesErrorsAndChangesNothing) {
  MakeSet(0, {DataRecord("a")}, 1);
  MakeSet(1, {DataRecord("b")}, 0);
  SetWriter(1);
  SetReader(1, 67);
  ASSERT_EQ(OpenReader(), 0);
  // The writer starts again from an older set number.
  Put(Data(0), "");
  Put(PtrIn(0), PtrRecord(0, 0));
  SetWriter(0);
  const auto before = Snapshot();
  EXPECT_EQ(Take(1).rc, -1);
  EXPECT_EQ(Take(0).rc, -1);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ConsumerTest, DequeueWithoutAnOpenOutputSideAnswersNoMessageAndChangesNothing) {
  MakeSet(0, {DataRecord("waiting")}, 0);
  SetWriter(0);
  SetReader(0, 0);
  auto before = Snapshot();
  {
    test::Endpoint never_opened;
    EXPECT_EQ(StoreTest::Take(never_opened, 1).rc, -3);
    EXPECT_EQ(StoreTest::Take(never_opened, 0).rc, -3);
  }
  EXPECT_EQ(Snapshot(), before);

  ASSERT_EQ(OpenReader(), 0);
  before = Snapshot();
  ASSERT_EQ(reader_.Close(1), 0);
  EXPECT_EQ(Take(1).rc, -3);
  EXPECT_EQ(Take(0).rc, -3);
  EXPECT_EQ(Snapshot(), before);

  // The exported function on the process's own output side, closed.
  ASSERT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  char name[QUORVEL_ATTACH_NAME_SIZE];
  int length = 0;
  EXPECT_EQ(Dequeue(buffer.data(), &length, 1, name), QUORVEL_NO_MESSAGE);
  EXPECT_EQ(Snapshot(), before);

  // The message was never lost.
  ASSERT_EQ(OpenReader(), 0);
  ExpectNext("waiting");
}

TEST_F(ConsumerTest, FailedCommitKeepsTheMessageForTheNextCall) {
  struct Case {
    const char* what;
    Call call;
    std::string path_part;
    int after;
  };
  const Case cases[] = {
      {"PTROUT write fails", Call::Write, "PTROUT200503140000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Endpoint reader;
    MakeSet(0, {DataRecord("first"), DataRecord("second")}, 0);
    SetWriter(0);
    SetReader(0, 0);
    ASSERT_EQ(StoreTest::OpenReader(reader), 0);
    os_->Fail(c.call, c.path_part, c.after, -1);
    EXPECT_EQ(StoreTest::Take(reader, 1).rc, -1);
    os_->ClearFailures();
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(0, 0));

    test::Taken taken = StoreTest::Take(reader, 1);
    ASSERT_EQ(taken.rc, 0);
    EXPECT_EQ(taken.body, "first");
    EXPECT_EQ(Get(PtrOut(0)), PtrRecord(71, 0));
    taken = StoreTest::Take(reader, 1);
    ASSERT_EQ(taken.rc, 0);
    EXPECT_EQ(taken.body, "second");
    reader.Close(1);
  }
}

// The reader's data and pointer files and the writer's pointer file stay
// open from call to call. One of them that another program deletes, moves
// away or replaces is noticed before the next Dequeue uses it: a replacement
// is used in its place, and a file that is gone fails the call with nothing
// consumed. Windows refuses all three while the consumer holds the file.
TEST_F(ConsumerTest, KeptFileDeletedMovedOrReplacedIsNoticedBeforeUse) {
  using Change = test::FileChange;
  const struct {
    const char* label;
    std::string name;
    Change change;
    int rc;  // of the Dequeue after the change
  } cases[] = {
      {"reader's DATA deleted", Data(0), Change::Delete, -1},
      {"reader's DATA moved away", Data(0), Change::MoveAway, -1},
      {"reader's DATA replaced by a copy", Data(0), Change::Replace, 0},
      {"PTROUT deleted", PtrOut(0), Change::Delete, -1},
      {"PTROUT moved away", PtrOut(0), Change::MoveAway, -1},
      {"PTROUT replaced by a copy", PtrOut(0), Change::Replace, 0},
      {"writer's PTRIN replaced by a copy", PtrIn(0), Change::Replace, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::Endpoint reader;
    MakeSet(0, {DataRecord("first"), DataRecord("second")}, 0);
    SetWriter(0);
    SetReader(0, 0);
    ASSERT_EQ(StoreTest::OpenReader(reader), 0);
    StoreTest::ExpectNext(reader, "first");
    const std::string path = Path(c.name);
    const bool changed = test::ChangeUnderneath(path, c.change);
    if (!changed) {
      EXPECT_EQ(platform::PathSeparator(), '\\') << "only Windows protects an open file";
      StoreTest::ExpectNext(reader, "second");
    } else if (c.rc == 0) {
      StoreTest::ExpectNext(reader, "second");
      EXPECT_EQ(Get(PtrOut(0)), PtrRecord(71 + 72, 0));
    } else {
      for (int i = 0; i < 2; ++i) EXPECT_EQ(StoreTest::Take(reader, 1).rc, -1);
      // Nothing consumed: the reader's pointer file, where it is still there
      // or was moved to, holds the position behind the first message.
      if (c.name != PtrOut(0)) {
        EXPECT_EQ(Get(PtrOut(0)), PtrRecord(71, 0));
      } else if (c.change == Change::MoveAway) {
        EXPECT_EQ(Get(PtrOut(0) + ".away"), PtrRecord(71, 0));
      }
    }
    reader.Close(1);
    for (const std::string& name : Names(dir_.path())) {
      if (!host::IsDirectory(Path(name))) host::RemoveFile(Path(name));
    }
  }
}

TEST_F(ConsumerTest, EmptyQueueAnswersNoMessageOnEveryCallAndChangesNothing) {
  ASSERT_EQ(OpenWriter(), 0);
  ASSERT_EQ(OpenReader(), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "fresh store" : "after one message consumed");
    const auto before = Snapshot();
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(Take(1).rc, -3);
      EXPECT_EQ(Take(0).rc, -3);
    }
    EXPECT_EQ(Snapshot(), before);
    ASSERT_EQ(writer_.Enqueue("one", 3, 0, nullptr), 0);
    ExpectNext("one");
  }
}

// An empty Dequeue waits a little for the producer's next publication. The
// mark it waits from is taken before it looks, so a message published
// between the look and the wait ends the wait at once and comes with this
// same call; a mark taken after the look would already count that
// publication, and the call would wait out its time and answer "nothing".
// The consumer is held right after its look, outside the lock, while the
// producer publishes.
TEST_F(ConsumerTest, PublicationBetweenTheLookAndTheWaitIsNotMissed) {
  const platform::ScopedPacing pacing(platform::Pacing::Fast);
  ASSERT_EQ(OpenWriter(), 0);
  ASSERT_EQ(OpenReader(), 0);

  // The look ends with the first release of the lock that the call makes.
  platform::SyncPoint looked;
  looked.name = "looked";
  looked.thread = "consumer";
  looked.call = Call::ReleaseLock;
  looked.after = true;
  os_->AddSyncPoint(looked);
  os_->SyncAfter("looked", "published");
  os_->SyncAfter("send", "looked");

  test::Taken taken;
  std::thread consumer([&] {
    const platform::TestingPlatform::ThreadTag tag("consumer");
    taken = Take(1);
  });
  os_->Process("send");
  const int sent = writer_.Enqueue("woken", 5, 0, nullptr);
  os_->Process("published");
  consumer.join();
  os_->ClearSyncPoints();

  ASSERT_EQ(sent, 0);
  EXPECT_FALSE(os_->SyncTimedOut()) << os_->RecentCalls();
  EXPECT_EQ(taken.rc, 0) << "the publication during the look was missed";
  EXPECT_EQ(taken.body, "woken");
}

TEST_F(ConsumerTest, MissingWriterPointerFileAnswersNoMessageAndLosesNothing) {
  MakeSet(0, {DataRecord("hello")}, 0);
  SetWriter(0);
  SetReader(0, 0);
  ASSERT_EQ(OpenReader(), 0);
  const std::string ptrin = Get(PtrIn(0));
  // The reader keeps the writer's pointer file open from call to call, and
  // on Windows nobody can delete it meanwhile: it lets go first, as it does
  // whenever NOIN.DAT names another set.
  reader_.CloseFile(test::Fields(reader_).hInPtr);
  Remove(PtrIn(0));
  const auto before = Snapshot();
  EXPECT_EQ(Take(1).rc, -3);
  EXPECT_EQ(Take(1).rc, -3);
  EXPECT_EQ(Snapshot(), before);
  Put(PtrIn(0), ptrin);
  ExpectNext("hello");
}

TEST_F(ConsumerTest, NullArgumentsAreRefusedBeforeAnythingIsTouched) {
  MakeSet(0, {DataRecord("kept")}, 0);
  SetWriter(0);
  SetReader(0, 0);
  ASSERT_EQ(OpenReader(), 0);
  std::vector<char> buffer(20000);
  char name[55];
  int length = 0;
  os_->ResetCounts();
  EXPECT_EQ(reader_.Dequeue(nullptr, &length, 1, name), -1);
  EXPECT_EQ(reader_.Dequeue(buffer.data(), nullptr, 1, name), -1);
  EXPECT_EQ(reader_.Dequeue(buffer.data(), &length, 1, nullptr), -1);
  for (Call call : {Call::Open, Call::Read, Call::Write, Call::Seek, Call::WaitLock}) {
    EXPECT_EQ(os_->Calls(call), 0);
  }
  ExpectNext("kept");

  os_->ResetCounts();
  EXPECT_EQ(OpenQueue(nullptr, QUORVEL_OUTPUT), QUORVEL_ERROR);
  EXPECT_EQ(OpenQueue(nullptr, QUORVEL_INPUT), QUORVEL_ERROR);
  for (Call call : {Call::Open, Call::Exists, Call::Find, Call::CreateLock, Call::BuildSD}) {
    EXPECT_EQ(os_->Calls(call), 0);
  }
}

// When the listing of the writer's sets comes back empty although the
// writer's initialisation has just made sure of its own set, the reader
// takes the writer's set rather than a file number that names nothing.
TEST_F(ConsumerTest, EmptyListingMakesTheReaderTakeTheWritersSet) {
  os_->Fail(Call::Find, "PTRIN*", 0, 1);
  ASSERT_EQ(OpenReader(), 0);
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(0));
  EXPECT_EQ(Get(PtrOut(0)), PtrRecord(0, 0));
  EXPECT_FALSE(Has("PTROUT000000000000.DAT"));
  ASSERT_EQ(OpenWriter(), 0);
  ASSERT_EQ(writer_.Enqueue("flows", 5, 0, nullptr), 0);
  ExpectNext("flows");
}

TEST_F(ConsumerTest, CloseLeavesNoHandleOnAnyStoreFile) {
  ASSERT_EQ(OpenWriter(), 0);
  ASSERT_EQ(writer_.Enqueue("x", 1, 0, nullptr), 0);
  ASSERT_EQ(writer_.Close(0), 0);
  // Opening twice without a close in between must not leave the first
  // open's handles behind.
  ASSERT_EQ(reader_.Open(dir_.path(), 1), 0);
  ASSERT_EQ(reader_.Open(dir_.path(), 1), 0);
  ExpectNext("x");
  ASSERT_EQ(reader_.Close(1), 0);

  for (platform::FileHandle handle :
       {test::Fields(reader_).hOutData, test::Fields(reader_).hOutPtr, test::Fields(reader_).hOutNo,
        test::Fields(reader_).hInData, test::Fields(reader_).hInPtr, test::Fields(reader_).hInNo}) {
    EXPECT_EQ(handle, platform::kInvalidFile);
  }
  EXPECT_EQ(test::Fields(reader_).hMutex, platform::kNoLock);
  EXPECT_EQ(test::Fields(reader_).pWorker, nullptr);
  // A file that is open anywhere cannot be moved, so every store file
  // moving away and back shows that nothing holds it.
  for (const std::string name : {"NOIN.DAT", "NOOUT.DAT", "PTRIN200503140000.DAT",
                                 "PTROUT200503140000.DAT", "DATA200503140000.DAT"}) {
    EXPECT_EQ(platform::Default().MoveReplacing(Path(name), Path(name + ".moved")),
              platform::MoveResult::Ok)
        << name;
    EXPECT_EQ(platform::Default().MoveReplacing(Path(name + ".moved"), Path(name)),
              platform::MoveResult::Ok)
        << name;
  }
}

TEST_F(ConsumerTest, ReopenResumesBehindWhatWasConsumed) {
  ASSERT_EQ(OpenWriter(), 0);
  ASSERT_EQ(reader_.Open(dir_.path(), 1), 0);
  ASSERT_EQ(writer_.Enqueue("a", 1, 0, nullptr), 0);
  // The producer asks for a new file set.
  ASSERT_EQ(writer_.Enqueue(nullptr, 0, 1, nullptr), 0);
  ASSERT_EQ(writer_.Enqueue("b", 1, 0, nullptr), 0);
  ASSERT_EQ(writer_.Enqueue("c", 1, 0, nullptr), 0);

  ExpectNext("a");
  ExpectNext("b");
  test::Taken peeked = Take(0);
  ASSERT_EQ(peeked.rc, 0);
  EXPECT_EQ(peeked.body, "c");
  ASSERT_EQ(reader_.Close(1), 0);
  EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
  EXPECT_EQ(Get(PtrOut(1)), PtrRecord(67, 0));

  ASSERT_EQ(reader_.Open(dir_.path(), 1), 0);
  ExpectNext("c");
  EXPECT_EQ(Take(1).rc, -3);
  ASSERT_EQ(reader_.Close(1), 0);

  ASSERT_EQ(reader_.Open(dir_.path(), 1), 0);
  EXPECT_EQ(Take(1).rc, -3);
  ASSERT_EQ(writer_.Enqueue("d", 1, 0, nullptr), 0);
  ExpectNext("d");
}

}  // namespace
}  // namespace quorvel
