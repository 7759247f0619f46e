// The archive worker: which file sets a pass moves into the Archive folder,
// that it loses nothing when a move cannot be made, and how its thread comes
// and goes with the output side. Single passes are run directly, so that
// those tests see one pass's effect and nothing else; the thread's tests open
// the output side for real and wait for what it does, with the worker's
// one-second pause between two passes shortened to a millisecond by the
// testing platform, which also counts the pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "consumer_store.h"
#include "quorvel.h"
#include "support/queue_fields.h"
#include "worker/queue_worker.h"

namespace quorvel {
namespace {

using platform::Call;
using test::DataRecord;
using test::FileNo;
using test::PtrRecord;

class ArchiveWorkerTest : public test::StoreTest {
 protected:
  ArchiveWorkerTest() {
    test::Fields(queue_).strRootDir = dir_.path();
    test::Fields(queue_).strArchiveDir = dir_.Archive();
    test::Fields(queue_).strAttachDir = dir_.Attachment();
    os_->ShortenPauses(1);
  }
  // A test that stops half-way must not leave the process's output side
  // open with its worker running on a removed folder.
  ~ArchiveWorkerTest() override { CloseQueue(QUORVEL_OUTPUT); }

  // A file set the reader has read to its end: PTRIN, DATA and PTROUT, each
  // with bytes of its own so that a mix-up shows.
  void MakeFullSet(int sequence) {
    const std::string record = DataRecord("message " + std::to_string(sequence));
    MakeSet(sequence, {record}, 1);
    Put(PtrOut(sequence), PtrRecord(static_cast<long>(record.size()), 1));
  }

  static std::string Arc(const std::string& name) {
    return name.substr(0, name.size() - 4) + ".ARC";
  }
  static std::vector<std::string> SetFiles(int sequence) {
    return {PtrIn(sequence), Data(sequence), PtrOut(sequence)};
  }

  // Expects the files of `sequence` in the Archive folder with `bytes`, and
  // gone from the queue folder.
  void ExpectArchived(int sequence, const std::map<std::string, std::string>& bytes) {
    for (const std::string& name : SetFiles(sequence)) {
      EXPECT_FALSE(Has(name)) << name;
      ASSERT_TRUE(HasArchived(Arc(name))) << name;
      EXPECT_EQ(Archived(Arc(name)), bytes.at(name)) << name;
    }
  }
  void ExpectInPlace(int sequence, const std::map<std::string, std::string>& bytes) {
    for (const std::string& name : SetFiles(sequence)) {
      ASSERT_TRUE(Has(name)) << name;
      EXPECT_EQ(Get(name), bytes.at(name)) << name;
      EXPECT_FALSE(HasArchived(Arc(name))) << name;
    }
  }

  // Polls until `done` holds, `pause_ms` apart (0: as fast as the thread
  // gets its turns); false after the safety limit.
  template <typename Done>
  static bool Eventually(Done done, int pause_ms = 5) {
    const std::int64_t deadline = host::NowNs() + std::int64_t{test::kPatienceMs} * 1000000;
    while (!done()) {
      if (host::NowNs() > deadline) return false;
      if (pause_ms > 0) {
        host::SleepMs(pause_ms);
      } else {
        std::this_thread::yield();
      }
    }
    return true;
  }

  CFileQueue queue_;
  CQueueWorker worker_{&queue_};
};

TEST_F(ArchiveWorkerTest, PassArchivesEverySetButTheOneWithTheNewestPointerFile) {
  struct Case {
    const char* what;
    int reader_sets;  // sets 0 .. n-1 have PTROUT files
  };
  for (const Case c : {Case{"one set", 1}, Case{"three sets", 3}}) {
    SCOPED_TRACE(c.what);
    test::TempQueueDir dir;
    CFileQueue queue;
    test::Fields(queue).strRootDir = dir.path();
    test::Fields(queue).strArchiveDir = dir.Archive();
    CQueueWorker worker(&queue);
    auto put = [&](const std::string& name, const std::string& bytes) {
      ASSERT_TRUE(test::WriteFileBytes(dir.File(name), bytes));
    };
    for (int sequence = 0; sequence < c.reader_sets; ++sequence) {
      put(Data(sequence), DataRecord("m" + std::to_string(sequence)));
      put(PtrIn(sequence), PtrRecord(68, sequence + 1 < c.reader_sets ? 1 : 0));
      put(PtrOut(sequence), PtrRecord(sequence + 1 < c.reader_sets ? 68 : 0, 0));
    }
    // A set the writer has begun and the reader not reached yet.
    put(Data(c.reader_sets), "");
    put(PtrIn(c.reader_sets), PtrRecord(0, 0));
    put("NOIN.DAT", FileNo(c.reader_sets));
    put("NOOUT.DAT", FileNo(c.reader_sets - 1));
    put("Attachment" + std::string(1, platform::PathSeparator()) + "copy.txt", "attached");
    std::map<std::string, std::string> before;
    for (const std::string& name : Names(dir.path())) {
      if (!host::IsDirectory(dir.File(name))) before[name] = test::ReadFileBytes(dir.File(name));
    }

    worker.ArchivePass();
    worker.ArchivePass();

    std::vector<std::string> archived;
    std::vector<std::string> kept = {"Archive", "Attachment"};
    for (const auto& file : before) {
      const std::string& name = file.first;
      const bool left = name.find(FileNo(c.reader_sets - 1)) == std::string::npos &&
                        name.find(FileNo(c.reader_sets)) == std::string::npos &&
                        name.find("NO") != 0;
      if (left) {
        archived.push_back(Arc(name));
        EXPECT_EQ(test::ReadFileBytes(dir.Archive() + Arc(name)), file.second) << name;
      } else {
        kept.push_back(name);
        EXPECT_EQ(test::ReadFileBytes(dir.File(name)), file.second) << name;
      }
    }
    std::sort(archived.begin(), archived.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(dir.Archive()), archived);
    EXPECT_EQ(Names(dir.path()), kept);
    EXPECT_EQ(archived.size(), 3u * static_cast<std::size_t>(c.reader_sets - 1));
    EXPECT_EQ(test::ReadFileBytes(dir.Attachment() + "copy.txt"), "attached");
  }
}

// A stray file named like a pointer file, whose number is not twelve digits,
// sorts after every set; taken for a set, it would make the reader's own set
// look left behind, and that set would be archived under the reader.
TEST_F(ArchiveWorkerTest, StrayNameLikeAPointerFileIsNoSetOfTheReaders) {
  MakeFullSet(0);
  MakeSet(1, {DataRecord("current")}, 0);
  Put(PtrOut(1), PtrRecord(0, 0));
  Put("PTROUTgarbage!!!.DAT", PtrRecord(0, 0));
  const std::map<std::string, std::string> current = {
      {PtrIn(1), Get(PtrIn(1))}, {Data(1), Get(Data(1))}, {PtrOut(1), Get(PtrOut(1))}};
  worker_.ArchivePass();
  EXPECT_FALSE(Has(PtrOut(0)));
  ExpectInPlace(1, current);
  EXPECT_TRUE(Has("PTROUTgarbage!!!.DAT"));
}

TEST_F(ArchiveWorkerTest, ArchiveFilesOfTheSameNameAreReplaced) {
  MakeFullSet(0);
  MakeFullSet(1);
  for (const std::string& name : SetFiles(0)) {
    ASSERT_TRUE(test::WriteFileBytes(dir_.Archive() + Arc(name), "from an earlier run"));
  }
  const auto bytes = Snapshot();
  worker_.ArchivePass();
  ExpectArchived(0, bytes);
  ExpectInPlace(1, bytes);
}

// The moves reach the disk one by one with QUORVEL_SYNC=1 (both folders
// flushed after each, so that the PTROUT file never lands in the Archive
// folder before the set's earlier files do), and are not flushed at all by
// default. A flush that fails stops the set, which keeps its PTROUT file and
// comes up again.
TEST_F(ArchiveWorkerTest, MovesReachTheDiskOneByOneOnlyWithTheSyncSetting) {
  struct SyncScope {
    explicit SyncScope(bool on) {
      settings.sync = on;
      platform::OverrideSettings(&settings);
    }
    ~SyncScope() { platform::OverrideSettings(nullptr); }
    platform::Settings settings;
  };
  for (int sequence = 0; sequence < 4; ++sequence) MakeFullSet(sequence);
  std::map<std::string, std::string> bytes;
  for (int sequence = 0; sequence < 4; ++sequence) {
    for (const std::string& name : SetFiles(sequence)) bytes[name] = Get(name);
  }
  {
    const SyncScope scope(false);
    os_->ResetCounts();
    ASSERT_EQ(worker_.ArchiveFileSet(FileNo(0)), 0);
    EXPECT_EQ(os_->Calls(Call::FlushFolder), 0);
    ExpectArchived(0, bytes);
  }
  {
    const SyncScope scope(true);
    os_->ResetCounts();
    ASSERT_EQ(worker_.ArchiveFileSet(FileNo(1)), 0);
    EXPECT_EQ(os_->Calls(Call::FlushFolder, "Archive"), 3);
    EXPECT_EQ(os_->Calls(Call::FlushFolder), 6);
    ExpectArchived(1, bytes);

    // The flush after the data file's move fails: PTROUT stays behind, and
    // the next try finishes the set.
    os_->Fail(Call::FlushFolder, "Archive", 1);
    EXPECT_EQ(worker_.ArchiveFileSet(FileNo(2)), -1);
    os_->ClearFailures();
    EXPECT_TRUE(Has(PtrOut(2)));
    EXPECT_FALSE(Has(Data(2)));
    ASSERT_EQ(worker_.ArchiveFileSet(FileNo(2)), 0);
    ExpectArchived(2, bytes);
  }
  ExpectInPlace(3, bytes);
}

TEST_F(ArchiveWorkerTest, SetWhosePtrInIsGoneStillHasItsOtherFilesMoved) {
  MakeFullSet(0);
  MakeFullSet(1);
  Remove(PtrIn(0));
  const auto bytes = Snapshot();
  EXPECT_EQ(worker_.ArchiveFileSet(FileNo(0)), 0);
  EXPECT_FALSE(HasArchived(Arc(PtrIn(0))));
  for (const std::string& name : {Data(0), PtrOut(0)}) {
    EXPECT_FALSE(Has(name)) << name;
    EXPECT_EQ(Archived(Arc(name)), bytes.at(name)) << name;
  }
  ExpectInPlace(1, bytes);
}

TEST_F(ArchiveWorkerTest, WithoutAnArchiveFolderNothingMovesAndNothingIsLost) {
  MakeFullSet(0);
  MakeFullSet(1);
  MakeFullSet(2);
  ASSERT_TRUE(host::RemoveTree(dir_.Archive()));
  const auto before = Snapshot();
  worker_.ArchivePass();
  worker_.ArchivePass();
  EXPECT_EQ(worker_.ArchiveFileSet(FileNo(0)), -1);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(host::IsDirectory(dir_.Archive())) << "the library creates no folder";
}

TEST_F(ArchiveWorkerTest, SetWithAnOpenDataFileWaitsForLaterPasses) {
  MakeFullSet(0);
  MakeFullSet(1);
  MakeFullSet(2);
  const auto bytes = Snapshot();
  platform::FileHandle held =
      platform::Default().OpenFile(Path(Data(0)), platform::Disposition::OpenExisting);
  ASSERT_NE(held, platform::kInvalidFile);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    worker_.ArchivePass();
    // PTRIN went; DATA cannot go while open, and PTROUT, last, is not tried,
    // so the set comes up again.
    EXPECT_EQ(Archived(Arc(PtrIn(0))), bytes.at(PtrIn(0)));
    EXPECT_FALSE(Has(PtrIn(0)));
    EXPECT_EQ(Get(Data(0)), bytes.at(Data(0)));
    EXPECT_EQ(Get(PtrOut(0)), bytes.at(PtrOut(0)));
    EXPECT_FALSE(HasArchived(Arc(Data(0))));
    EXPECT_FALSE(HasArchived(Arc(PtrOut(0))));
    // The sets behind it are not held up.
    ExpectArchived(1, bytes);
    ExpectInPlace(2, bytes);
  }
  EXPECT_EQ(worker_.ArchiveFileSet(FileNo(0)), -1);

  platform::Default().CloseFile(held);
  worker_.ArchivePass();
  ExpectArchived(0, bytes);
  ExpectArchived(1, bytes);
  ExpectInPlace(2, bytes);
}

TEST_F(ArchiveWorkerTest, OpenOutputSideArchivesTheSetTheReaderHasLeft) {
  test::Endpoint writer;
  test::Endpoint reader;
  ASSERT_EQ(writer.Open(dir_.path(), 0), 0);
  ASSERT_EQ(reader.Open(dir_.path(), 1), 0);
  ASSERT_NE(test::Fields(reader).pWorker, nullptr);
  ASSERT_EQ(writer.Enqueue("a", 1, 0, nullptr), 0);
  ASSERT_EQ(writer.Enqueue(nullptr, 0, 1, nullptr), 0);
  ASSERT_EQ(writer.Enqueue("b", 1, 0, nullptr), 0);
  const auto bytes = Snapshot();

  ASSERT_EQ(Take(reader, 1).rc, 0);
  // The call that moves the reader on delivers the next set's message.
  test::Taken taken = Take(reader, 1);
  ASSERT_EQ(taken.rc, 0);
  EXPECT_EQ(taken.body, "b");
  ASSERT_TRUE(Eventually([&] { return HasArchived(Arc(PtrOut(0))); }));
  EXPECT_EQ(Archived(Arc(PtrIn(0))), bytes.at(PtrIn(0)));
  EXPECT_EQ(Archived(Arc(Data(0))), bytes.at(Data(0)));
  // The reader's pointer file as it left the set: at the end of its one
  // record, finished.
  EXPECT_EQ(Archived(Arc(PtrOut(0))), PtrRecord(67, 1));
  for (const std::string& name : SetFiles(0)) EXPECT_FALSE(Has(name)) << name;

  // The reader's own set stays and goes on working.
  ASSERT_EQ(writer.Enqueue("c", 1, 0, nullptr), 0);
  taken = Take(reader, 1);
  ASSERT_EQ(taken.rc, 0);
  EXPECT_EQ(taken.body, "c");
  EXPECT_TRUE(Has(PtrIn(1)));
  EXPECT_TRUE(Has(Data(1)));
  EXPECT_TRUE(Has(PtrOut(1)));
}

// The worker must be gone when CloseQueue(1) returns, whether the close
// comes in the middle of a pass or in the pause after it: the pass in
// progress is completed, and nothing touches the folder afterwards.
TEST_F(ArchiveWorkerTest, CloseQueueReturnsOnlyAfterTheWorkerHasEnded) {
  constexpr int kOldSets = 40;
  for (const bool during_pass : {true, false}) {
    SCOPED_TRACE(during_pass ? "close during the first pass" : "close after the first pass");
    test::TempQueueDir dir;
    auto put = [&](const std::string& name, const std::string& bytes) {
      ASSERT_TRUE(test::WriteFileBytes(dir.File(name), bytes));
    };
    for (int sequence = 0; sequence < kOldSets; ++sequence) {
      put(Data(sequence), DataRecord("m"));
      put(PtrIn(sequence), PtrRecord(67, 1));
      put(PtrOut(sequence), PtrRecord(67, 1));
    }
    put(Data(kOldSets), "");
    put(PtrIn(kOldSets), PtrRecord(0, 0));
    put(PtrOut(kOldSets), PtrRecord(0, 0));
    put("NOIN.DAT", FileNo(kOldSets));
    put("NOOUT.DAT", FileNo(kOldSets));
    const auto archived = [&] {
      return platform::Default().PathExists(dir.Archive() + Arc(PtrOut(kOldSets - 1)));
    };

    os_->ResetCounts();
    ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);
    ASSERT_NE(test::Fields(theOutQueue).pWorker, nullptr);
    if (during_pass) {
      ASSERT_TRUE(Eventually([&] { return os_->Calls(Call::Move) > 0; }, 0));
    } else {
      ASSERT_TRUE(Eventually(archived));
    }
    ASSERT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
    EXPECT_EQ(test::Fields(theOutQueue).pWorker, nullptr);

    // The pass was completed before the close returned.
    EXPECT_TRUE(archived());
    for (int sequence = 0; sequence < kOldSets; ++sequence) {
      for (const std::string& name : SetFiles(sequence)) {
        EXPECT_TRUE(platform::Default().PathExists(dir.Archive() + Arc(name))) << name;
      }
    }
    // No thread is left in a pause, and none begins one or touches the
    // folder afterwards: a worker left running would make pass after pass,
    // a millisecond apart, while this test watches for fifty of them.
    EXPECT_EQ(os_->ThreadsInPause(), 0);
    const int pauses = os_->StoppablePauses();
    const int listings = os_->Calls(Call::Find);
    const int moves = os_->Calls(Call::Move);
    host::SleepMs(50);
    EXPECT_EQ(os_->StoppablePauses(), pauses);
    EXPECT_EQ(os_->Calls(Call::Find), listings);
    EXPECT_EQ(os_->Calls(Call::Move), moves);
  }
}

// Opening the output side again without closing it replaces its worker
// instead of adding a second one: after the second opening, pass after pass
// is made by one thread only, and after the close by none.
TEST_F(ArchiveWorkerTest, OpeningTwiceWithoutClosingKeepsOneWorker) {
  test::Endpoint reader;
  ASSERT_EQ(reader.Open(dir_.path(), 1), 0);
  ASSERT_NE(test::Fields(reader).pWorker, nullptr);
  ASSERT_EQ(reader.Open(dir_.path(), 1), 0);
  ASSERT_NE(test::Fields(reader).pWorker, nullptr);

  os_->ResetCounts();
  ASSERT_TRUE(Eventually([&] { return os_->StoppablePauses() >= 50; }, 0));
  EXPECT_EQ(os_->PausingThreads(), 1);
  // One listing per pass.
  EXPECT_LE(os_->Calls(Call::Find, "PTROUT*"), os_->StoppablePauses() + 1);

  ASSERT_EQ(reader.Close(1), 0);
  EXPECT_EQ(test::Fields(reader).pWorker, nullptr);
  EXPECT_EQ(os_->ThreadsInPause(), 0);
  const int pauses = os_->StoppablePauses();
  const int after_close = os_->Calls(Call::Find, "PTROUT*");
  host::SleepMs(50);
  EXPECT_EQ(os_->StoppablePauses(), pauses);
  EXPECT_EQ(os_->Calls(Call::Find, "PTROUT*"), after_close);
}

// Opening the output side on another folder while it is open on one moves
// the worker to the new folder: the old worker has ended before the side's
// folder changes, so no worker ever reads a folder name being replaced.
TEST_F(ArchiveWorkerTest, OpeningOnAnotherFolderMovesTheWorkerThere) {
  test::TempQueueDir other;
  auto put = [&](const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(test::WriteFileBytes(other.File(name), bytes));
  };
  for (int sequence = 0; sequence < 2; ++sequence) {
    put(Data(sequence), DataRecord("m"));
    put(PtrIn(sequence), PtrRecord(67, sequence == 0 ? 1 : 0));
  }
  put(PtrOut(0), PtrRecord(67, 1));
  put(PtrOut(1), PtrRecord(0, 0));
  put("NOIN.DAT", FileNo(1));
  put("NOOUT.DAT", FileNo(1));

  test::Endpoint reader;
  ASSERT_EQ(reader.Open(dir_.path(), 1), 0);
  ASSERT_EQ(reader.Open(other.path(), 1), 0);
  EXPECT_EQ(test::Fields(reader).strRootDir, other.path());
  ASSERT_TRUE(
      Eventually([&] { return platform::Default().PathExists(other.Archive() + Arc(PtrOut(0))); }));
  for (const std::string& name : SetFiles(0)) {
    EXPECT_TRUE(platform::Default().PathExists(other.Archive() + Arc(name))) << name;
  }
  ASSERT_EQ(reader.Close(1), 0);
}

// An exception inside a pass (an allocation that fails, say) stays inside the
// worker's thread: the host process goes on, and a later pass archives what
// the failed one could not.
TEST_F(ArchiveWorkerTest, ExceptionInAPassNeitherEndsTheProcessNorStopsArchiving) {
  MakeFullSet(0);
  MakeSet(1, {}, 0);
  SetWriter(1);
  SetReader(1, 0);
  const std::map<std::string, std::string> bytes = {
      {PtrIn(0), Get(PtrIn(0))}, {Data(0), Get(Data(0))}, {PtrOut(0), Get(PtrOut(0))}};
  os_->Fail(Call::Find, "PTROUT", 0, 2, platform::Fault::Throw);

  ASSERT_EQ(OpenQueue(dir_.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);
  ASSERT_TRUE(Eventually([&] { return HasArchived(Arc(PtrOut(0))); }));
  ASSERT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
  EXPECT_GE(os_->Calls(Call::Find, "PTROUT"), 3);
  ExpectArchived(0, bytes);
}

}  // namespace
}  // namespace quorvel
