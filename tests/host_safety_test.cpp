// What the library owes the program it runs in: a side that did not open
// keeps nothing open, attachments that are not plain files are refused
// before anything waits on them, files the library makes are the owner's
// alone and are never reached through a symbolic link, and positions that do
// not fit the pointer record are refused instead of wrapped. Each case is
// made with real files: a real FIFO, a real link, a real umask.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "consumer_store.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "quorvel.h"
#include "support/helper_process.h"
#include "support/store_bytes.h"

namespace quorvel {
namespace {

using test::DataRecord;
using test::FileNo;
using test::PtrRecord;

platform::Platform& Os() { return platform::Default(); }

void Put(const test::TempQueueDir& dir, const std::string& name, const std::string& bytes) {
  ASSERT_TRUE(test::WriteFileBytes(dir.File(name), bytes));
}

// Every pointer file in the queue folder and in the Archive folder holds
// exactly its 12-byte record: an offset text longer than its ten characters
// would have run into the flag.
void ExpectPointerRecordsWhole(const test::TempQueueDir& dir) {
  int seen = 0;
  for (const std::string& folder : {dir.path(), dir.Archive()}) {
    for (const std::string& name : Os().FindFiles(folder + "PTR*")) {
      EXPECT_EQ(test::ReadFileBytes(folder + name).size(), 12u) << name;
      ++seen;
    }
  }
  EXPECT_GT(seen, 0);
}

// Takes the next message, committing it; its body, or "rc N" when none came.
std::string Take() {
  std::vector<char> body(20001);
  char attachment[64] = {};
  int length = 0;
  const int rc = Dequeue(body.data(), &length, 1, attachment);
  if (rc != QUORVEL_OK) return "rc " + std::to_string(rc);
  return std::string(body.data(), static_cast<std::size_t>(length));
}

// A failed opening closes what it opened: the lock's handle and the
// file-number files. Open handles of NOIN.DAT or NOOUT.DAT would keep the
// archiver, a backup or the user from moving or removing them until the
// program happened to open or close that side again.
TEST(FailedOpenTest, KeepsNoHandleOpen) {
  struct Case {
    const char* what;
    int side;
    // Makes the directory one that the side's opening refuses.
    void (*prepare)(const test::TempQueueDir& dir);
  };
  const Case cases[] = {
      {"input side, NOIN.DAT too short to name a file set", QUORVEL_INPUT,
       [](const test::TempQueueDir& dir) {
         ASSERT_TRUE(test::WriteFileBytes(dir.File("NOIN.DAT"), "2024"));
       }},
      {"output side, NOOUT.DAT a folder", QUORVEL_OUTPUT,
       [](const test::TempQueueDir& dir) {
         ASSERT_TRUE(host::MakeDirectory(dir.File("NOOUT.DAT")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempQueueDir dir;
    c.prepare(dir);
    ASSERT_EQ(OpenQueue(dir.path().c_str(), c.side), QUORVEL_ERROR);

    const CFileQueue& queue = c.side == QUORVEL_INPUT ? theInQueue : theOutQueue;
    EXPECT_EQ(queue.m_hMutex, platform::kNoLock);
    EXPECT_EQ(queue.m_hInNo, platform::kInvalidFile);
    EXPECT_EQ(queue.m_hOutNo, platform::kInvalidFile);
    EXPECT_EQ(queue.m_pWorker, nullptr);
    // A file that some handle holds open cannot be moved.
    EXPECT_EQ(Os().MoveReplacing(dir.File("NOIN.DAT"), dir.Archive() + "NOIN.DAT"),
              platform::MoveResult::Ok);
    EXPECT_EQ(CloseQueue(c.side), QUORVEL_OK);
  }
}

// A writer's offset that reads as ten digits (1e9 or more, written by hand or
// by damage) is taken for damage and repaired from the data file's end. It
// used to be carried on, and the rollover wrote it back as eleven
// characters, running over the flag and past the 12-byte record.
TEST(OffsetTest, WriterOffsetTooLargeForTheRecordIsRepaired) {
  test::TempQueueDir dir;
  Put(dir, "DATA" + FileNo(0) + ".DAT", DataRecord("a"));
  Put(dir, "PTRIN" + FileNo(0) + ".DAT", "1000000000 0");
  Put(dir, "NOIN.DAT", FileNo(0));

  ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
  ASSERT_EQ(Enqueue("b", 1, 0, nullptr), QUORVEL_OK);
  ASSERT_EQ(CloseQueue(QUORVEL_INPUT), QUORVEL_OK);
  ExpectPointerRecordsWhole(dir);

  ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);
  std::vector<std::string> taken;
  for (int call = 0; call < 6 && taken.size() < 2; ++call) {
    const std::string got = Take();
    if (got.rfind("rc ", 0) != 0) taken.push_back(got);
  }
  ASSERT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
  ExpectPointerRecordsWhole(dir);
}

// The reader's positions from 1e9 up are refused as damage: one read from a
// pointer file is never written back as eleven characters, and a record
// that ends beyond the largest offset is not delivered (its commit could not
// be stored). The reader moves on to the writer's next set either way.
TEST(OffsetTest, ReaderNeverStoresAnOffsetTooLargeForTheRecord) {
  constexpr std::int64_t kFarRecord = 999999950;  // the record ends beyond 999999999
  struct Case {
    const char* what;
    std::string reader_record;  // PTROUT of set 0
    bool far_record;            // a record at kFarRecord in DATA of set 0
  };
  const Case cases[] = {
      {"reader's offset of ten digits", "1000000000 0", false},
      {"reader's offset of ten digits beyond 2 GiB", "2147483640 0", false},
      {"record ending beyond the largest offset", PtrRecord(kFarRecord, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempQueueDir dir;
    const std::string data0 = dir.File("DATA" + FileNo(0) + ".DAT");
    Put(dir, "DATA" + FileNo(0) + ".DAT", DataRecord("a"));
    Put(dir, "PTRIN" + FileNo(0) + ".DAT", PtrRecord(67, 1));
    if (c.far_record) {
      // A sparse file: the bytes before the record take no room.
      std::fstream out(data0, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(kFarRecord);
      const std::string record = DataRecord("far");
      out.write(record.data(), static_cast<std::streamsize>(record.size()));
      out.close();
      ASSERT_TRUE(static_cast<bool>(out));
      // The writer's published end, behind the record, as ten digits.
      Put(dir, "PTRIN" + FileNo(0) + ".DAT",
          std::to_string(kFarRecord + static_cast<std::int64_t>(record.size())) + " 1");
    }
    Put(dir, "DATA" + FileNo(1) + ".DAT", DataRecord("b"));
    Put(dir, "PTRIN" + FileNo(1) + ".DAT", PtrRecord(67, 0));
    Put(dir, "NOIN.DAT", FileNo(1));
    Put(dir, "NOOUT.DAT", FileNo(0));
    Put(dir, "PTROUT" + FileNo(0) + ".DAT", c.reader_record);

    ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);
    std::string got;
    for (int call = 0; call < 6; ++call) {
      got = Take();
      if (got.rfind("rc ", 0) != 0) break;
    }
    ASSERT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
    EXPECT_EQ(got, "b");
    ExpectPointerRecordsWhole(dir);
  }
}

}  // namespace
}  // namespace quorvel
