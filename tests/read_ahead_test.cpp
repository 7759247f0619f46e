// The read-ahead (queue/read_ahead.h): messages beyond the head with their
// positions, commits up to a position, the stop at the end of a file set,
// and the queue id kept in the directory. Real files, a real producer.
#include "queue/read_ahead.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"
#include "support/queue_fields.h"
#include "worker/queue_worker.h"

namespace quorvel {
namespace {

class Producer : public CFileQueue {
 public:
  ~Producer() override { Close(0); }
  void Send(const std::string& body, const char* attach = nullptr) {
    ASSERT_EQ(Enqueue(body.data(), static_cast<int>(body.size()), 0, attach), 0) << body;
  }
  void NewSet() { ASSERT_EQ(Enqueue(nullptr, 0, 1, nullptr), 0); }
};

class Consumer : public CFileQueue {
 public:
  ~Consumer() override { Close(1); }
};

class ReadAheadTest : public test::QueueDirTest {
 protected:
  void SetUp() override { ASSERT_EQ(producer_.Open(dir_.path(), 0), 0); }

  // Everything the read-ahead hands out now, until it says -3.
  std::vector<AheadRecord> Drain(ReadAhead& ahead) {
    std::vector<AheadRecord> records;
    AheadRecord record;
    int rc;
    while ((rc = ahead.Next(&record)) == 0) records.push_back(record);
    EXPECT_EQ(rc, -3);
    return records;
  }
  std::string PtrOut(const std::string& file_no) {
    return test::ReadFileBytes(dir_.File("PTROUT" + file_no + ".DAT"));
  }
  static std::string Offset(long offset) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld", offset);
    return text;
  }

  Producer producer_;
};

TEST_F(ReadAheadTest, HandsOutMessagesBeyondTheHeadAndCommitsOnlyUpToAPosition) {
  const std::string source = host::MakeTempDirectory("qra-");
  ASSERT_FALSE(source.empty());
  const std::string attached = source + "invoice.pdf";
  ASSERT_TRUE(test::WriteFileBytes(attached, "%PDF bytes"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) {
    bodies.push_back(std::string(static_cast<std::size_t>(1 + i * 997 % 19934), 'a' + i % 26));
    producer_.Send(bodies.back(), i == 5 ? attached.c_str() : nullptr);
  }
  {
    ReadAhead ahead;
    ASSERT_EQ(ahead.Open(dir_.path()), 0);
    const std::vector<AheadRecord> records = Drain(ahead);
    ASSERT_EQ(records.size(), bodies.size());
    std::int32_t expected_offset = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(records[i].strBody, bodies[i]);
      EXPECT_EQ(records[i].strFileNo, records[0].strFileNo);
      // Positions are consecutive records: 64 bytes of header, the body,
      // two of trailer.
      EXPECT_EQ(records[i].nOffset, expected_offset);
      EXPECT_EQ(records[i].nNext,
                expected_offset + 64 + static_cast<std::int32_t>(bodies[i].size()) + 2);
      EXPECT_EQ(records[i].strAttachName, i == 5 ? "invoice.pdf" : "");
      expected_offset = records[i].nNext;
    }
    // Looking ahead wrote nothing: the reader's stored position is still 0.
    EXPECT_EQ(PtrOut(records[0].strFileNo).substr(0, 10), Offset(0));
    ASSERT_EQ(ahead.CommitThrough(records[6].strFileNo, records[6].nNext), 0);
    EXPECT_EQ(PtrOut(records[0].strFileNo).substr(0, 10), Offset(records[6].nNext));
    EXPECT_EQ(ahead.Outstanding(), 5u);
    // A position that was never handed out is refused, and changes nothing.
    EXPECT_EQ(ahead.CommitThrough(records[6].strFileNo, records[6].nNext + 1), -1);
    EXPECT_EQ(ahead.CommitThrough("209901010001", records[8].nNext), -1);
    EXPECT_EQ(PtrOut(records[0].strFileNo).substr(0, 10), Offset(records[6].nNext));
  }
  // What was handed out and not committed is delivered again, to any
  // consumer.
  Consumer consumer;
  ASSERT_EQ(consumer.Open(dir_.path(), 1), 0);
  std::vector<char> buffer(20000);
  char name[55];
  int length = 0;
  ASSERT_EQ(consumer.Dequeue(buffer.data(), &length, 1, name), 0);
  EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(length)), bodies[7]);
  host::RemoveTree(source);
}

TEST_F(ReadAheadTest, RewindAndReopenHandOutTheUncommittedMessagesAgain) {
  for (const char* body : {"one", "two", "three", "four"}) producer_.Send(body);
  ReadAhead ahead;
  ASSERT_EQ(ahead.Open(dir_.path()), 0);
  std::vector<AheadRecord> records = Drain(ahead);
  ASSERT_EQ(records.size(), 4u);
  ASSERT_EQ(ahead.CommitThrough(records[0].strFileNo, records[0].nNext), 0);
  ahead.Rewind();
  EXPECT_EQ(ahead.Outstanding(), 0u);
  records = Drain(ahead);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].strBody, "two");
  ahead.Close();
  ASSERT_EQ(ahead.Open(dir_.path()), 0);
  records = Drain(ahead);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].strBody, "two");
  EXPECT_EQ(records[2].strBody, "four");
}

TEST_F(ReadAheadTest, StopsAtTheEndOfAFileSetUntilItsMessagesAreCommitted) {
  producer_.Send("a1");
  producer_.Send("a2");
  producer_.NewSet();
  producer_.Send("b1");
  ReadAhead ahead;
  ASSERT_EQ(ahead.Open(dir_.path()), 0);
  std::vector<AheadRecord> first = Drain(ahead);
  ASSERT_EQ(first.size(), 2u);
  // However often it is asked, the next set waits for the commit.
  AheadRecord record;
  EXPECT_EQ(ahead.Next(&record), -3);
  EXPECT_EQ(ahead.Next(&record), -3);
  ASSERT_EQ(ahead.CommitThrough(first[1].strFileNo, first[1].nNext), 0);
  // The head's look moves the reader on (it may answer -3 once for the move).
  int rc = ahead.Next(&record);
  if (rc == -3) rc = ahead.Next(&record);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(record.strBody, "b1");
  EXPECT_GT(record.strFileNo, first[1].strFileNo);
  EXPECT_EQ(record.nOffset, 0);
  // The finished set's reader position is its end, in its PTROUT file or,
  // once the archiver has taken the set, in the archived copy. The side is
  // closed first, which stops the archiver.
  ahead.Close();
  const std::string live = dir_.File("PTROUT" + first[1].strFileNo + ".DAT");
  const std::string archived = dir_.Archive() + "PTROUT" + first[1].strFileNo + ".ARC";
  const std::string ptr = test::ReadFileBytes(host::FileSize(live) >= 0 ? live : archived);
  EXPECT_EQ(ptr.substr(0, 10), Offset(first[1].nNext));
}

TEST_F(ReadAheadTest, SeesWhatTheWriterPublishesAfterItReachedTheEnd) {
  producer_.Send("early");
  ReadAhead ahead;
  ASSERT_EQ(ahead.Open(dir_.path()), 0);
  ASSERT_EQ(Drain(ahead).size(), 1u);
  producer_.Send("late 1");
  producer_.Send("late 2");
  const std::vector<AheadRecord> late = Drain(ahead);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].strBody, "late 1");
  EXPECT_EQ(late[1].strBody, "late 2");
  EXPECT_EQ(ahead.Outstanding(), 3u);
}

TEST_F(ReadAheadTest, ASecondConsumerIsRefused) {
  ReadAhead ahead;
  ASSERT_EQ(ahead.Open(dir_.path()), 0);
  Consumer consumer;
  EXPECT_EQ(consumer.Open(dir_.path(), 1), -1);
  ReadAhead second;
  EXPECT_EQ(second.Open(dir_.path()), -1);
}

TEST(QueueIdTest, IsMadeOnceKeptOnDiskAndDiffersBetweenDirectories) {
  test::TempQueueDir dir;
  test::TempQueueDir other;
  std::string id;
  EXPECT_EQ(ReadQueueId(dir.path(), &id), 1);
  ASSERT_EQ(ReadOrMakeQueueId(dir.path(), &id), 0);
  EXPECT_TRUE(IsQueueId(id)) << id;
  EXPECT_EQ(test::ReadFileBytes(dir.File("QUEUEID.DAT")), id + "\n");
  std::string again;
  ASSERT_EQ(ReadOrMakeQueueId(dir.path(), &again), 0);
  EXPECT_EQ(again, id);
  std::string others;
  ASSERT_EQ(ReadOrMakeQueueId(other.path(), &others), 0);
  EXPECT_NE(others, id);
  // No temporary file is left beside it.
  EXPECT_FALSE(host::FileSize(dir.File("QUEUEID.NEW")) >= 0);
}

TEST(QueueIdTest, ADamagedFileIsRefusedAndNeverReplaced) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  for (const std::string& bytes : {std::string(""), std::string("abc\n"), good, good + "0\n",
                                   good + "\n\n", std::string("0123456789ABCDEF0123456789ABCDEF\n"),
                                   std::string("0123456789abcdef0123456789abcdeg\n")}) {
    SCOPED_TRACE(bytes);
    test::TempQueueDir dir;
    ASSERT_TRUE(test::WriteFileBytes(dir.File("QUEUEID.DAT"), bytes));
    std::string id;
    EXPECT_EQ(ReadQueueId(dir.path(), &id), -1);
    EXPECT_EQ(ReadOrMakeQueueId(dir.path(), &id), -1);
    EXPECT_EQ(test::ReadFileBytes(dir.File("QUEUEID.DAT")), bytes);
  }
  test::TempQueueDir dir;
  ASSERT_TRUE(test::WriteFileBytes(dir.File("QUEUEID.DAT"), good + "\r\n"));
  std::string id;
  EXPECT_EQ(ReadQueueId(dir.path(), &id), 0);
  EXPECT_EQ(id, good);
}

// The id's file lives through rollovers and the archiver's passes, which
// move every file set they take for done and nothing else.
TEST_F(ReadAheadTest, TheQueueIdStaysThroughRolloversAndArchiving) {
  std::string id;
  ASSERT_EQ(ReadOrMakeQueueId(dir_.path(), &id), 0);
  for (int set = 0; set < 3; ++set) {
    producer_.Send("in set " + std::to_string(set));
    producer_.NewSet();
  }
  {
    ReadAhead ahead;
    ASSERT_EQ(ahead.Open(dir_.path()), 0);
    for (int taken = 0, tries = 0; taken < 3 && tries < 100; ++tries) {
      AheadRecord record;
      if (ahead.Next(&record) != 0) continue;
      ASSERT_EQ(ahead.CommitThrough(record.strFileNo, record.nNext), 0);
      ++taken;
    }
  }
  Consumer reader;
  test::Fields(reader).strRootDir = dir_.path();
  test::Fields(reader).strArchiveDir = dir_.Archive();
  CQueueWorker worker(&reader);
  worker.ArchivePass();
  EXPECT_EQ(test::ReadFileBytes(dir_.File("QUEUEID.DAT")), id + "\n");
  std::set<std::string> archived;
  for (const std::string& name : platform::Current().FindFiles(dir_.Archive() + "*")) {
    archived.insert(name);
  }
  EXPECT_FALSE(archived.empty());
  EXPECT_EQ(archived.count("QUEUEID.DAT"), 0u);
}

}  // namespace
}  // namespace quorvel
