// The eight control-file primitives on real files in a scratch queue folder,
// under the testing platform: how many attempts and pauses each makes, what
// it leaves in the handle slot and in the endpoint's fields, the exact bytes
// it writes, and how it fails when a call of the system fails, comes up
// short, or the lock cannot be taken.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::Disposition;
using platform::Fault;
using platform::FileHandle;
using platform::kInvalidFile;
using platform::SeekFrom;

// Pause lengths are in milliseconds and also serve as filters: Sleeps(kPause) counts the retry
// pauses, Sleeps(kFailedWaitPause) those of a lock that was not obtained. Comparing Sleeps(kPause)
// with SleepsTotal() therefore shows that no pause of another length slipped in.
constexpr int kPause = 10;
constexpr int kFailedWaitPause = 50;
// A failure count for Fail() that does not run out. The tables install a fault when the count is
// not 0, so this negative value installs one too; 0 stands for a case without faults.
constexpr int kForever = -1;
// Both sides start on this one number, so they share a data file but have separate pointer files.
// The open tests also use it as the content of NOIN.DAT and NOOUT.DAT, where twelve digits are a
// valid record.
const char kFileNo[] = "200503140000";

// The platform in force, which is the testing one while the fixture lives. Calls made through it
// are counted and can be made to fail, so helpers that use it have to reset the counts or run
// after the counts were checked.
platform::Platform& Os() { return platform::Current(); }

// Drives one CFileQueue through its fields without opening a queue, so that each primitive is
// tested alone. In the helpers side 0 is the input (writer's) side with the hIn and strIn fields,
// and side 1 the output (reader's) side with the hOut and strOut fields.
class ControlFilesTest : public test::QueueDirTest {
 protected:
  // The primitives take the queue's lock, so the mutex has to exist before a test calls one. The
  // counts are reset last, or the calls made here would add to the exact numbers the tests expect.
  // EXPECT is used because a constructor cannot hold a gtest ASSERT, which returns from its
  // function.
  ControlFilesTest() {
    test::Fields(q_).strRootDir = dir_.path();
    EXPECT_EQ(q_.CreateQueueMutex(), 0);
    test::Fields(q_).strInFileNo = kFileNo;
    test::Fields(q_).strOutFileNo = kFileNo;
    tp_->ResetCounts();
  }
  ~ControlFilesTest() override { q_.Close(1); }

  std::string NoName(int side) const { return side == 0 ? "NOIN.DAT" : "NOOUT.DAT"; }
  // Built from kFileNo, not from the side's current file number. A test that changes strInFileNo
  // or strOutFileNo has to spell out the names it expects.
  std::string PtrName(int side) const {
    return std::string(side == 0 ? "PTRIN" : "PTROUT") + kFileNo + ".DAT";
  }
  // Takes no side: the writer and the reader open the same data file, each through its own slot
  // and at its own offset.
  std::string DataName() const { return std::string("DATA") + kFileNo + ".DAT"; }

  // The slot helpers return references to the queue's own fields, so a primitive given one changes
  // the field itself. The tests can then see whether a failed call left a handle behind.
  FileHandle& NoSlot(int side) {
    return side == 0 ? test::Fields(q_).hInNo : test::Fields(q_).hOutNo;
  }
  FileHandle& PtrSlot(int side) {
    return side == 0 ? test::Fields(q_).hInPtr : test::Fields(q_).hOutPtr;
  }
  FileHandle& DataSlot(int side) {
    return side == 0 ? test::Fields(q_).hInData : test::Fields(q_).hOutData;
  }

  // Goes through platform::Default() instead of Os(), which keeps this look at the folder apart
  // from the calls and faults that a test is counting.
  bool Exists(const std::string& name) { return platform::Default().PathExists(dir_.File(name)); }

  // Creates `name` with `bytes` and opens it into `slot`, then forgets the
  // calls this made.
  void OpenWith(const std::string& name, const std::string& bytes, FileHandle& slot) {
    // An ASSERT that fails here leaves only this helper, and the calling test runs on. The failure
    // is still reported, but the checks after it may then fail as a consequence.
    ASSERT_TRUE(test::WriteFileBytes(dir_.File(name), bytes));
    // Overwrites the slot without closing it, so the slot must not hold an open handle. This is
    // why the table loops end each case with CloseFile.
    slot = Os().OpenFile(dir_.File(name), Disposition::OpenExisting);
    ASSERT_NE(slot, kInvalidFile) << name;
    // Resets the counts but not the faults. Tests that use faults install them after this helper,
    // so that the fault meets the primitive and not the opening done here.
    tp_->ResetCounts();
  }

  // Moving by 0 from the current place returns the position and leaves it unchanged. It is itself
  // a Seek on the counted platform, so the number of seeks has to be checked before this is
  // called.
  std::int64_t Position(FileHandle file) { return Os().Seek(file, 0, SeekFrom::Current); }

  // Sets a side's offset and flag and their texts as a read would.
  void SetPtr(int side, std::int32_t offset, int flag) {
    (side == 0 ? test::Fields(q_).nInPtr : test::Fields(q_).nOutPtr) = offset;
    (side == 0 ? test::Fields(q_).nInFlag : test::Fields(q_).nOutFlag) = flag;
    (side == 0 ? test::Fields(q_).strInPtr : test::Fields(q_).strOutPtr) =
        store::FormatOffset(offset);
    (side == 0 ? test::Fields(q_).strInFlag : test::Fields(q_).strOutFlag) =
        store::FormatFlag(flag);
  }

  // Compares numbers and texts separately because one does not follow from the other: after a read
  // of "    12abcd1x" the offset is 12 while its text is still "    12abcd".
  void ExpectPtr(int side, std::int32_t offset, int flag, const std::string& offset_text,
                 const std::string& flag_text) {
    EXPECT_EQ(side == 0 ? test::Fields(q_).nInPtr : test::Fields(q_).nOutPtr, offset);
    EXPECT_EQ(side == 0 ? test::Fields(q_).nInFlag : test::Fields(q_).nOutFlag, flag);
    EXPECT_EQ(side == 0 ? test::Fields(q_).strInPtr : test::Fields(q_).strOutPtr, offset_text);
    EXPECT_EQ(side == 0 ? test::Fields(q_).strInFlag : test::Fields(q_).strOutFlag, flag_text);
  }

  platform::ScopedTestingPlatform tp_;
  // The pauses counted here are those of the classic pacing unless a test
  // says otherwise.
  platform::ScopedPacing pacing_{platform::Pacing::Classic};
  // Declared last and so destroyed first: the queue goes away while the testing platform and the
  // pacing set above are still in force. Moving it above them would reverse that order.
  CFileQueue q_;
};

// Both pacings, for the tables that give the pauses of each.
const platform::Pacing kPacings[] = {platform::Pacing::Classic, platform::Pacing::Fast};

const char* PacingName(platform::Pacing pacing) {
  return pacing == platform::Pacing::Classic ? "classic pacing" : "fast pacing";
}

// ---------------------------------------------------------------------------
// CloseFile

TEST_F(ControlFilesTest, CloseFileOnAnInvalidSlotChangesNothing) {
  FileHandle slot = kInvalidFile;
  // Closing an empty slot counts as success, so a caller need not know whether the open before it
  // worked. The loops below rely on this when they close the slot after a case whose open failed.
  EXPECT_EQ(q_.CloseFile(slot), 0);
  EXPECT_EQ(slot, kInvalidFile);
  EXPECT_EQ(tp_->Calls(Call::Close), 0);
  EXPECT_EQ(tp_->Calls(Call::WaitLock), 0);
}

TEST_F(ControlFilesTest, CloseFileClosesWithoutTheLock) {
  OpenWith("NOIN.DAT", kFileNo, test::Fields(q_).hInNo);
  EXPECT_EQ(q_.CloseFile(test::Fields(q_).hInNo), 0);
  // The slot is made invalid along with the close, so a second CloseFile on it would find nothing
  // to close and could not reach a handle that has since been given out again.
  EXPECT_EQ(test::Fields(q_).hInNo, kInvalidFile);
  EXPECT_EQ(tp_->Calls(Call::Close, "NOIN.DAT"), 1);
  EXPECT_EQ(tp_->Calls(Call::WaitLock), 0);
}

// ---------------------------------------------------------------------------
// OpenFileNo

struct OpenCase {
  const char* label;
  int side;
  Disposition disposition;
  bool present;  // the file exists beforehand
  int failures;  // opens made to fail first (kForever: all of them)
  // 0 when the file was opened and -1 when the attempts ran out. The loops tie this to the slot:
  // it holds a valid handle exactly when the result is 0.
  int result;
  // Calls of Open, failed ones included. With two forced failures on a missing file that is to be
  // created, OpenFileNo makes 3: two that fail and one that works.
  int attempts;
  // Under the classic pacing. For OpenFileNo on a file that is there, five failures and a success
  // give 6 pauses here and 5 in fast_pauses, since only the fast pacing skips the one after
  // success.
  int pauses;
  int fast_pauses;  // under the fast pacing
};

// A missing file gets four attempts with three pauses; every other attempt,
// under the classic pacing the successful one included, is followed by a
// pause; a file that exists gets attempts past the fourth, up to a hundred.
const OpenCase kOpenFileNoCases[] = {
    {"missing, open existing", 0, Disposition::OpenExisting, false, 0, -1, 4, 3, 3},
    {"missing output side, open existing", 1, Disposition::OpenExisting, false, 0, -1, 4, 3, 3},
    {"missing, create always", 0, Disposition::CreateAlways, false, 0, 0, 1, 1, 0},
    {"missing output side, open always", 1, Disposition::OpenAlways, false, 0, 0, 1, 1, 0},
    {"present, open existing", 0, Disposition::OpenExisting, true, 0, 0, 1, 1, 0},
    {"present output side, open existing", 1, Disposition::OpenExisting, true, 0, 0, 1, 1, 0},
    {"missing, create fails twice", 0, Disposition::CreateAlways, false, 2, 0, 3, 3, 2},
    {"missing, create never succeeds", 0, Disposition::CreateAlways, false, kForever, -1, 4, 3, 3},
    {"present, fails five times", 0, Disposition::OpenExisting, true, 5, 0, 6, 6, 5},
    {"present, never opens", 0, Disposition::OpenExisting, true, kForever, -1, 100, 100, 100},
    {"present output side, never opens", 1, Disposition::OpenExisting, true, kForever, -1, 100, 100,
     100},
};

TEST_F(ControlFilesTest, OpenFileNoAttemptsAndPauses) {
  for (const platform::Pacing pacing : kPacings)
    for (const OpenCase& c : kOpenFileNoCases) {
      SCOPED_TRACE(std::string(c.label) + ", " + PacingName(pacing));
      const platform::ScopedPacing scoped_pacing(pacing);
      const int pauses = pacing == platform::Pacing::Classic ? c.pauses : c.fast_pauses;
      const std::string name = NoName(c.side);
      // A case that creates its file would leave it for the next one. Without this removal a
      // "missing" case could find the file present and get up to a hundred attempts instead of
      // four.
      host::RemoveFile(dir_.File(name));
      if (c.present) {
        ASSERT_TRUE(test::WriteFileBytes(dir_.File(name), kFileNo));
      }
      // The faults of the case before are still installed, and one set to kForever would make this
      // case fail as well.
      tp_->ClearFailures();
      if (c.failures != 0) tp_->Fail(Call::Open, name, 0, c.failures);
      tp_->ResetCounts();

      FileHandle& slot = NoSlot(c.side);
      EXPECT_EQ(q_.OpenFileNo(c.side, slot, c.disposition), c.result);
      EXPECT_EQ(slot != kInvalidFile, c.result == 0);
      EXPECT_EQ(tp_->Calls(Call::Open, name), c.attempts);
      EXPECT_EQ(tp_->Sleeps(kPause), pauses);
      // Equal to the count just above, so the pauses are of the one length and none comes from
      // waiting for the lock, which is obtained at the first try.
      EXPECT_EQ(tp_->SleepsTotal(), pauses);
      // One take and one release of the lock around it all.
      EXPECT_EQ(tp_->Calls(Call::WaitLock), 1);
      EXPECT_EQ(tp_->Calls(Call::ReleaseLock), 1);
      // A create that fails leaves no file behind, and a file that was there survives attempts
      // that never open it.
      EXPECT_EQ(Exists(name), c.present || c.result == 0);
      q_.CloseFile(slot);
    }
}

TEST_F(ControlFilesTest, OpeningClosesWhatTheSlotHeldFirst) {
  // A data file is put into the slot of NOIN.DAT on purpose. The close is counted by file name, so
  // the old handle's close cannot be confused with one of the newly opened file. The two blocks
  // below do the same with the pointer slots.
  OpenWith(DataName(), "", test::Fields(q_).hInNo);
  ASSERT_TRUE(test::WriteFileBytes(dir_.File("NOIN.DAT"), kFileNo));
  EXPECT_EQ(q_.OpenFileNo(0, test::Fields(q_).hInNo, Disposition::OpenExisting), 0);
  EXPECT_EQ(tp_->Calls(Call::Close, DataName()), 1);

  OpenWith(DataName(), "", test::Fields(q_).hInPtr);
  EXPECT_EQ(q_.OpenFilePtr(0, test::Fields(q_).hInPtr, Disposition::CreateAlways), 0);
  EXPECT_EQ(tp_->Calls(Call::Close, DataName()), 1);

  // Even an open that fails has closed the old handle.
  OpenWith(DataName(), "", test::Fields(q_).hOutPtr);
  EXPECT_EQ(q_.OpenFilePtr(1, test::Fields(q_).hOutPtr, Disposition::OpenExisting), -1);
  EXPECT_EQ(tp_->Calls(Call::Close, DataName()), 1);
  EXPECT_EQ(test::Fields(q_).hOutPtr, kInvalidFile);
}

// ---------------------------------------------------------------------------
// OpenFilePtr

// Three attempts at most; a pause after each failed one, the third included,
// and none after success, under either pacing.
const OpenCase kOpenFilePtrCases[] = {
    {"missing, open existing", 0, Disposition::OpenExisting, false, 0, -1, 3, 3, 3},
    {"missing output side, open existing", 1, Disposition::OpenExisting, false, 0, -1, 3, 3, 3},
    {"missing, create always", 0, Disposition::CreateAlways, false, 0, 0, 1, 0, 0},
    {"missing output side, create always", 1, Disposition::CreateAlways, false, 0, 0, 1, 0, 0},
    {"present, open existing", 0, Disposition::OpenExisting, true, 0, 0, 1, 0, 0},
    {"present, fails twice", 1, Disposition::OpenExisting, true, 2, 0, 3, 2, 2},
    {"present, never opens", 0, Disposition::OpenExisting, true, kForever, -1, 3, 3, 3},
};

TEST_F(ControlFilesTest, OpenFilePtrAttemptsAndPauses) {
  for (const platform::Pacing pacing : kPacings)
    for (const OpenCase& c : kOpenFilePtrCases) {
      SCOPED_TRACE(std::string(c.label) + ", " + PacingName(pacing));
      const platform::ScopedPacing scoped_pacing(pacing);
      const int pauses = pacing == platform::Pacing::Classic ? c.pauses : c.fast_pauses;
      const std::string name = PtrName(c.side);
      host::RemoveFile(dir_.File(name));
      if (c.present) {
        // A well-formed record, though its content plays no part in opening: the case needs the
        // file to exist.
        ASSERT_TRUE(test::WriteFileBytes(dir_.File(name), "         0 0"));
      }
      tp_->ClearFailures();
      if (c.failures != 0) tp_->Fail(Call::Open, name, 0, c.failures);
      tp_->ResetCounts();

      FileHandle& slot = PtrSlot(c.side);
      EXPECT_EQ(q_.OpenFilePtr(c.side, slot, c.disposition), c.result);
      EXPECT_EQ(slot != kInvalidFile, c.result == 0);
      EXPECT_EQ(tp_->Calls(Call::Open, name), c.attempts);
      // The total equals the count for this name, so the primitive tried to open no other file,
      // such as the pointer file of the other side.
      EXPECT_EQ(tp_->Calls(Call::Open), c.attempts);
      EXPECT_EQ(tp_->Sleeps(kPause), pauses);
      EXPECT_EQ(tp_->SleepsTotal(), pauses);
      EXPECT_EQ(tp_->Calls(Call::WaitLock), 1);
      EXPECT_EQ(tp_->Calls(Call::ReleaseLock), 1);
      EXPECT_EQ(Exists(name), c.present || c.result == 0);
      q_.CloseFile(slot);
    }
}

TEST_F(ControlFilesTest, OpenFilePtrNamesTheFileAfterTheSidesFileNo) {
  // The two sides get different days and sequences, so a name built from the wrong side's number
  // shows up as a missing file here and, for the output side, as the unwanted file checked below.
  test::Fields(q_).strInFileNo = "200503140007";
  test::Fields(q_).strOutFileNo = "200503130002";
  EXPECT_EQ(q_.OpenFilePtr(0, test::Fields(q_).hInPtr, Disposition::CreateAlways), 0);
  EXPECT_EQ(q_.OpenFilePtr(1, test::Fields(q_).hOutPtr, Disposition::CreateAlways), 0);
  EXPECT_TRUE(Exists("PTRIN200503140007.DAT"));
  EXPECT_TRUE(Exists("PTROUT200503130002.DAT"));
  EXPECT_FALSE(Exists("PTROUT200503140007.DAT"));
  // Opening creates the file but puts no record in it. Until WriteFilePtr has run, a read of it
  // falls short and fails.
  EXPECT_EQ(host::FileSize(dir_.File("PTRIN200503140007.DAT")), 0);
}

// ---------------------------------------------------------------------------
// OpenFileData

TEST_F(ControlFilesTest, OpenFileDataPositionsAtTheSidesOffset) {
  struct PositionCase {
    const char* label;
    int side;
    std::size_t size;  // of the data file
    std::int32_t offset;
    // Where the handle stands after the open. It is the side's offset when that is above 0, and
    // the start of the file when the offset is 0 or -1.
    std::int64_t position;
    int seeks;
  };
  // The offset alone decides whether there is a seek; the file's size is not consulted. At offset
  // 71 a file of 10 bytes is positioned at 71 just like one of 100.
  const PositionCase cases[] = {
      {"reader at 71", 1, 100, 71, 71, 1},
      {"reader at 0: no positioning", 1, 100, 0, 0, 0},
      {"reader past the end", 1, 10, 71, 71, 1},
      {"writer at 71", 0, 71, 71, 71, 1},
      {"writer at -1: no positioning", 0, 100, -1, 0, 0},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(test::WriteFileBytes(dir_.File(DataName()), std::string(c.size, 'd')));
    SetPtr(c.side, c.offset, 0);
    tp_->ResetCounts();
    FileHandle& slot = DataSlot(c.side);
    ASSERT_EQ(q_.OpenFileData(c.side, slot, Disposition::OpenExisting), 0);
    EXPECT_EQ(tp_->Calls(Call::Seek), c.seeks);
    EXPECT_EQ(tp_->Calls(Call::Open), 1);
    EXPECT_EQ(tp_->SleepsTotal(), 0);
    EXPECT_EQ(Position(slot), c.position);
    // Positioning past the end must not lengthen the file: the file of 10 bytes still has 10 after
    // the handle was moved to 71.
    EXPECT_EQ(host::FileSize(dir_.File(DataName())), static_cast<std::int64_t>(c.size));
    q_.CloseFile(slot);
  }
}

TEST_F(ControlFilesTest, OpenFileDataRetriesWithoutPauses) {
  // Missing: three attempts, no pause, nothing created.
  EXPECT_EQ(q_.OpenFileData(1, test::Fields(q_).hOutData, Disposition::OpenExisting), -1);
  EXPECT_EQ(test::Fields(q_).hOutData, kInvalidFile);
  EXPECT_EQ(tp_->Calls(Call::Open), 3);
  EXPECT_EQ(tp_->SleepsTotal(), 0);
  // The lock is given back on the failing path too. If it were kept, later calls of the other side
  // would wait for it in vain.
  EXPECT_EQ(tp_->Calls(Call::ReleaseLock), 1);
  EXPECT_FALSE(Exists(DataName()));

  // Two failures, then the third attempt opens.
  tp_->Fail(Call::Open, DataName(), 0, 2);
  tp_->ResetCounts();
  // The two failures use up the first attempts, so success on the third shows that the limit is
  // three and that the last attempt counts. CreateAlways is needed because the file does not exist
  // yet.
  EXPECT_EQ(q_.OpenFileData(0, test::Fields(q_).hInData, Disposition::CreateAlways), 0);
  EXPECT_NE(test::Fields(q_).hInData, kInvalidFile);
  EXPECT_EQ(tp_->Calls(Call::Open), 3);
  EXPECT_EQ(tp_->SleepsTotal(), 0);
  EXPECT_TRUE(Exists(DataName()));
}

TEST_F(ControlFilesTest, OpenFileDataPositioningFailureLeavesTheSlotInvalid) {
  ASSERT_TRUE(test::WriteFileBytes(dir_.File(DataName()), std::string(100, 'd')));
  SetPtr(1, 71, 0);
  tp_->Fail(Call::Seek, DataName(), 0, kForever);
  EXPECT_EQ(q_.OpenFileData(1, test::Fields(q_).hOutData, Disposition::OpenExisting), -1);
  EXPECT_EQ(test::Fields(q_).hOutData, kInvalidFile);
  // Positioning is retried by itself on the handle already open: three seeks go with a single
  // open. A failed seek does not use up an attempt at opening.
  EXPECT_EQ(tp_->Calls(Call::Seek), 3);
  // The handle it had opened is closed again, not leaked.
  EXPECT_EQ(tp_->Calls(Call::Open, DataName()), 1);
  EXPECT_EQ(tp_->Calls(Call::Close, DataName()), 1);
  EXPECT_EQ(tp_->Calls(Call::ReleaseLock), 1);
  EXPECT_EQ(tp_->SleepsTotal(), 0);

  // Two failed positionings and a third that works: opened at the offset.
  tp_->ClearFailures();
  tp_->Fail(Call::Seek, DataName(), 0, 2);
  tp_->ResetCounts();
  EXPECT_EQ(q_.OpenFileData(1, test::Fields(q_).hOutData, Disposition::OpenExisting), 0);
  EXPECT_EQ(tp_->Calls(Call::Seek), 3);
  // Shows that the third seek really took effect. A handle left at 0 would make the reader start
  // again at the beginning of the data file.
  EXPECT_EQ(Position(test::Fields(q_).hOutData), 71);
}

// ---------------------------------------------------------------------------
// ReadFileNo

TEST_F(ControlFilesTest, ReadFileNoTakesTheLastBytesForInputAndTheFirstForOutput) {
  struct ReadNoCase {
    const char* label;
    int side;
    std::string content;
    int result;
    const char* file_no;  // what the side holds afterwards
    int sequence;
    // 2 only for the input file of 72 bytes: the first read takes 64 of them, which cuts through
    // the last number, so the last twelve are read again. Shorter files are settled from the first
    // read.
    int reads;
    int pauses;
    int fast_pauses;
  };
  // The side starts out holding this, which a failed read must leave.
  const char kBefore[] = "199912310007";
  // With "200503140042" and CR LF the file has 14 bytes. The input side takes the last twelve,
  // "0503140042" and the CR LF, which is damage; the output side takes the first twelve and gets a
  // valid number.
  const ReadNoCase cases[] = {
      {"input, 12 bytes", 0, "200503140042", 0, "200503140042", 42, 1, 1, 0},
      {"output, 12 bytes", 1, "200503140042", 0, "200503140042", 42, 1, 1, 0},
      // Twelve bytes that are not twelve digits are damage, never a file
      // number: the side keeps what it held.
      {"input, file number and CR LF", 0, "200503140042\r\n", CFileQueue::kDamaged, kBefore, 7, 1,
       1, 0},
      {"output, file number and CR LF", 1, "200503140042\r\n", 0, "200503140042", 42, 1, 1, 0},
      {"input, two file numbers", 0, "200503140001200503140002", 0, "200503140002", 2, 1, 1, 0},
      {"output, two file numbers", 1, "200503140001200503140002", 0, "200503140001", 1, 1, 1, 0},
      {"input, garbage", 0, "garbage!!!\n\x01", CFileQueue::kDamaged, kBefore, 7, 1, 1, 0},
      {"output, garbage", 1, "garbage!!!\n\x01", CFileQueue::kDamaged, kBefore, 7, 1, 1, 0},
      {"output, a blank for a digit", 1, " 00503140042", CFileQueue::kDamaged, kBefore, 7, 1, 1, 0},
      {"input, a sign", 0, "+00503140042", CFileQueue::kDamaged, kBefore, 7, 1, 1, 0},
      // A file shorter than a file number fails every attempt, which pauses
      // all the same; under the fast pacing only the failed attempts pause.
      {"input, empty", 0, "", -1, kBefore, 7, 3, 3, 3},
      {"output, empty", 1, "", -1, kBefore, 7, 3, 3, 3},
      {"input, eight bytes", 0, "20050314", -1, kBefore, 7, 3, 3, 3},
      {"output, eight bytes", 1, "20050314", -1, kBefore, 7, 3, 3, 3},
      // The input side reads the first 64 bytes and, when the file is that
      // long or longer, its last twelve again.
      {"input, six file numbers", 0,
       "200503140001200503140002200503140003200503140004200503140005200503140006", 0,
       "200503140006", 6, 2, 1, 0},
  };
  for (const platform::Pacing pacing : kPacings)
    for (const ReadNoCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", " + PacingName(pacing));
      const platform::ScopedPacing scoped_pacing(pacing);
      std::string& file_no =
          c.side == 0 ? test::Fields(q_).strInFileNo : test::Fields(q_).strOutFileNo;
      file_no = kBefore;
      FileHandle& slot = NoSlot(c.side);
      OpenWith(NoName(c.side), c.content, slot);
      // Damage is a result of its own, apart from the -1 of a read that fell short. It is returned
      // after one read, since reading the same twelve bytes again would not help, while a short
      // file gets three attempts.
      EXPECT_EQ(q_.ReadFileNo(c.side, slot), c.result);
      EXPECT_EQ(file_no, c.file_no);
      // The sequence is the number behind the eight digits of the date: "200503140042" gives 42. A
      // damaged or failed read still gives 7, from the number held before.
      EXPECT_EQ(store::SequenceOf(file_no), c.sequence);
      EXPECT_EQ(tp_->Calls(Call::Read), c.reads);
      EXPECT_EQ(tp_->Sleeps(kPause),
                pacing == platform::Pacing::Classic ? c.pauses : c.fast_pauses);
      EXPECT_EQ(tp_->Calls(Call::WaitLock), 1);
      EXPECT_EQ(tp_->Calls(Call::ReleaseLock), 1);
      q_.CloseFile(slot);
    }
}

TEST_F(ControlFilesTest, ReadFileNoUnderFaults) {
  struct FaultCase {
    const char* label;
    int side;
    Call call;
    int failures;
    Fault fault;
    int result;
    int reads;
    int pauses;
    int fast_pauses;
  };
  // When positioning fails once on the long file, the first attempt reads and then fails to seek;
  // the second reads, seeks and reads the end. That makes 3 reads in two attempts, with 2 classic
  // pauses or 1 fast one.
  const FaultCase cases[] = {
      {"short every time", 1, Call::Read, kForever, Fault::Short, -1, 3, 3, 3},
      {"read fails every time", 1, Call::Read, kForever, Fault::Error, -1, 3, 3, 3},
      {"input side, read fails every time", 0, Call::Read, kForever, Fault::Error, -1, 3, 3, 3},
      {"short twice", 1, Call::Read, 2, Fault::Short, 0, 3, 3, 2},
      // On a file longer than the first read, a failed positioning at its
      // end is a failed attempt: nothing is read from a wrong place.
      {"positioning fails once", 0, Call::Seek, 1, Fault::Error, 0, 3, 2, 1},
      {"positioning always fails", 0, Call::Seek, kForever, Fault::Error, -1, 3, 3, 3},
  };
  // Long enough that the input side has to look for the end of the file.
  const std::string kLong = std::string(60, '9') + "200503140042";
  for (const platform::Pacing pacing : kPacings)
    for (const FaultCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", " + PacingName(pacing));
      const platform::ScopedPacing scoped_pacing(pacing);
      std::string& file_no =
          c.side == 0 ? test::Fields(q_).strInFileNo : test::Fields(q_).strOutFileNo;
      file_no = "199912310007";
      FileHandle& slot = NoSlot(c.side);
      // Only the positioning cases need the long file. With twelve bytes the input side gets its
      // number from the first read, and the failing seek would never be reached.
      OpenWith(NoName(c.side), c.call == Call::Seek ? kLong : "200503140042", slot);
      tp_->ClearFailures();
      tp_->Fail(c.call, NoName(c.side), 0, c.failures, c.fault);
      EXPECT_EQ(q_.ReadFileNo(c.side, slot), c.result);
      // The number is replaced only by a complete read. After short or failed reads the side still
      // holds its old one, so no half-read number can get into a file name.
      EXPECT_EQ(file_no, c.result == 0 ? "200503140042" : "199912310007");
      EXPECT_EQ(store::SequenceOf(file_no), c.result == 0 ? 42 : 7);
      EXPECT_EQ(tp_->Calls(Call::Read), c.reads);
      EXPECT_EQ(tp_->Sleeps(kPause),
                pacing == platform::Pacing::Classic ? c.pauses : c.fast_pauses);
      tp_->ClearFailures();
      q_.CloseFile(slot);
    }
}

// ---------------------------------------------------------------------------
// ReadFilePtr

TEST_F(ControlFilesTest, ReadFilePtrParsesTheRecord) {
  struct ReadPtrCase {
    const char* label;
    int side;
    std::string content;
    std::int32_t offset;
    int flag;
    // The first ten bytes of the record, blanks included; flag_text is the two bytes after them.
    // The numbers are parsed from these two pieces.
    const char* offset_text;
    const char* flag_text;
  };
  const ReadPtrCase cases[] = {
      {"input", 0, "        71 1", 71, 1, "        71", " 1"},
      {"output", 1, "        71 1", 71, 1, "        71", " 1"},
      {"zero", 0, "         0 0", 0, 0, "         0", " 0"},
      {"damaged negative offset", 0, "       -12 0", -12, 0, "       -12", " 0"},
      {"longer file: only the first 12 bytes", 1, "       139 0XXXX", 139, 0, "       139", " 0"},
      // The texts are kept as read; the numbers stop at the first non-digit.
      {"text after the digits", 0, "    12abcd1x", 12, 1, "    12abcd", "1x"},
  };
  for (const ReadPtrCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Starting values that differ from the offsets in the table, so a read that reported success
    // without storing anything would be noticed.
    SetPtr(c.side, 5, 0);
    FileHandle& slot = PtrSlot(c.side);
    OpenWith(PtrName(c.side), c.content, slot);
    // The result is 0 for the negative offset as well: the record is parsed, not judged. A caller
    // that needs an offset of at least 0 has to check it afterwards.
    EXPECT_EQ(q_.ReadFilePtr(c.side, slot), 0);
    ExpectPtr(c.side, c.offset, c.flag, c.offset_text, c.flag_text);
    EXPECT_EQ(tp_->Calls(Call::Read), 1);
    EXPECT_EQ(tp_->SleepsTotal(), 0);
    EXPECT_EQ(tp_->Calls(Call::WaitLock), 1);
    EXPECT_EQ(tp_->Calls(Call::ReleaseLock), 1);
    q_.CloseFile(slot);
  }
}

TEST_F(ControlFilesTest, ReadFilePtrShortReads) {
  struct ShortCase {
    const char* label;
    std::string content;
    int failures;
    Fault fault;
    int result;
    int reads;
    int pauses;  // only after a read that returned nothing at all
  };
  // Six bytes are too few for a record but more than nothing, so the three attempts follow each
  // other without a pause. An empty file returns nothing each time and gets a pause after each
  // attempt, the third included.
  const ShortCase cases[] = {
      {"empty file", "", 0, Fault::Error, -1, 3, 3},
      {"six bytes", "      ", 0, Fault::Error, -1, 3, 0},
      {"short every time", "        71 1", kForever, Fault::Short, -1, 3, 0},
      {"fails every time", "        71 1", kForever, Fault::Error, -1, 3, 3},
      {"short once", "        71 1", 1, Fault::Short, 0, 2, 0},
      {"fails twice", "        71 1", 2, Fault::Error, 0, 3, 2},
  };
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(c.label);
    SetPtr(0, 5, 0);
    OpenWith(PtrName(0), c.content, test::Fields(q_).hInPtr);
    tp_->ClearFailures();
    if (c.failures != 0) tp_->Fail(Call::Read, PtrName(0), 0, c.failures, c.fault);
    EXPECT_EQ(q_.ReadFilePtr(0, test::Fields(q_).hInPtr), c.result);
    if (c.result == 0) {
      ExpectPtr(0, 71, 1, "        71", " 1");
    } else {
      // Offset, flag and both texts keep their values after a failed read; part of a record is not
      // taken over.
      ExpectPtr(0, 5, 0, "         5", " 0");
    }
    EXPECT_EQ(tp_->Calls(Call::Read), c.reads);
    EXPECT_EQ(tp_->Sleeps(kPause), c.pauses);
    tp_->ClearFailures();
    q_.CloseFile(test::Fields(q_).hInPtr);
  }
}

// ---------------------------------------------------------------------------
// WriteFilePtr

TEST_F(ControlFilesTest, WriteFilePtrWritesTwelveBytesAtTheStart) {
  struct WriteCase {
    const char* label;
    int side;
    std::int32_t offset;
    int flag;
    std::string before;
    std::string after;
  };
  const WriteCase cases[] = {
      {"new file", 0, 71, 0, "", "        71 0"},
      {"over a record", 0, 71, 0, "         0 0", "        71 0"},
      {"output side, finished", 1, 139, 1, "        71 0", "       139 1"},
      // Never truncated: what lies behind the record stays.
      {"over a longer file", 0, 71, 0, std::string(20, 'A'), "        71 0AAAAAAAA"},
      {"large offset", 1, 1399999, 0, "", "   1399999 0"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    FileHandle& slot = PtrSlot(c.side);
    OpenWith(PtrName(c.side), c.before, slot);
    (c.side == 0 ? test::Fields(q_).nInPtr : test::Fields(q_).nOutPtr) = c.offset;
    (c.side == 0 ? test::Fields(q_).nInFlag : test::Fields(q_).nOutFlag) = c.flag;
    // Stale texts: the write regenerates them from the numbers.
    (c.side == 0 ? test::Fields(q_).strInPtr : test::Fields(q_).strOutPtr) = "stale";
    (c.side == 0 ? test::Fields(q_).strInFlag : test::Fields(q_).strOutFlag) = "?";
    EXPECT_EQ(q_.WriteFilePtr(c.side, slot), 0);
    // Read back by name while the slot is still open, so the bytes have to reach the file without
    // waiting for the handle to be closed.
    EXPECT_EQ(test::ReadFileBytes(dir_.File(PtrName(c.side))), c.after);
    // The expected texts are cut from the expected bytes, ten for the offset and two for the flag:
    // "       139 1" gives "       139" and " 1". Memory and file must agree after a write.
    ExpectPtr(c.side, c.offset, c.flag, c.after.substr(0, 10), c.after.substr(10, 2));
    // Offset and flag go out in one call, so the finished mark is not written separately from the
    // offset it belongs to.
    EXPECT_EQ(tp_->Calls(Call::Write), 1);
    EXPECT_EQ(tp_->SleepsTotal(), 0);
    EXPECT_EQ(tp_->Calls(Call::WaitLock), 1);
    EXPECT_EQ(tp_->Calls(Call::ReleaseLock), 1);
    q_.CloseFile(slot);
  }
}

TEST_F(ControlFilesTest, WriteFilePtrUnderFaults) {
  struct FaultCase {
    const char* label;
    Call call;
    int failures;
    Fault fault;
    int result;
    int writes;
    int pauses;
    const char* after;
  };
  // A short write puts down six of the twelve bytes, here six blanks, and the A's behind them
  // stay. Each retry begins at the start of the file again; otherwise "short once" would not end
  // in a whole record.
  const FaultCase cases[] = {
      {"fails twice", Call::Write, 2, Fault::Error, 0, 3, 2, "        71 1"},
      {"fails three times", Call::Write, kForever, Fault::Error, -1, 3, 3, "AAAAAAAAAAAA"},
      // What part of the record reached the file stays there.
      {"short three times", Call::Write, kForever, Fault::Short, -1, 3, 3, "      AAAAAA"},
      {"short once", Call::Write, 1, Fault::Short, 0, 2, 1, "        71 1"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.label);
    OpenWith(PtrName(0), "AAAAAAAAAAAA", test::Fields(q_).hInPtr);
    test::Fields(q_).nInPtr = 71;
    test::Fields(q_).nInFlag = 1;
    tp_->ClearFailures();
    tp_->Fail(c.call, PtrName(0), 0, c.failures, c.fault);
    EXPECT_EQ(q_.WriteFilePtr(0, test::Fields(q_).hInPtr), c.result);
    tp_->ClearFailures();
    EXPECT_EQ(test::ReadFileBytes(dir_.File(PtrName(0))), c.after);
    // The values in memory are never rolled back, and the texts are the
    // regenerated ones either way.
    ExpectPtr(0, 71, 1, "        71", " 1");
    EXPECT_EQ(tp_->Calls(Call::Write), c.writes);
    EXPECT_EQ(tp_->Sleeps(kPause), c.pauses);
    q_.CloseFile(test::Fields(q_).hInPtr);
  }
}

TEST_F(ControlFilesTest, WriteFilePtrOnAnInvalidSlotStillRegeneratesTheTexts) {
  test::Fields(q_).nOutPtr = 139;
  test::Fields(q_).nOutFlag = 1;
  test::Fields(q_).strOutPtr = "stale";
  test::Fields(q_).strOutFlag = "?";
  EXPECT_EQ(q_.WriteFilePtr(1, test::Fields(q_).hOutPtr), -1);
  ExpectPtr(1, 139, 1, "       139", " 1");
  // The lock is taken and released although there is nothing to write to, so the slot is looked at
  // only once the lock is held. WriteFileNo differs: it turns an invalid slot away before the
  // lock.
  EXPECT_EQ(tp_->Calls(Call::WaitLock), 1);
  EXPECT_EQ(tp_->Calls(Call::ReleaseLock), 1);
  EXPECT_EQ(tp_->Calls(Call::Write), 0);
  EXPECT_EQ(tp_->SleepsTotal(), 0);
}

// ---------------------------------------------------------------------------
// WriteFileNo

TEST_F(ControlFilesTest, WriteFileNoWritesTheFileNoAtTheStart) {
  struct WriteNoCase {
    const char* label;
    int side;
    std::string before;
    std::string after;
  };
  // The tail kept in the last case does no harm on the output side, which reads the first twelve
  // bytes and so still finds "200503140042".
  const WriteNoCase cases[] = {
      {"new input file", 0, "", "200503140042"},
      {"new output file", 1, "", "200503140042"},
      {"over a file number", 0, "200503140041", "200503140042"},
      {"over a longer file", 1, "999999999999\r\n", "200503140042\r\n"},
  };
  for (const WriteNoCase& c : cases) {
    SCOPED_TRACE(c.label);
    (c.side == 0 ? test::Fields(q_).strInFileNo : test::Fields(q_).strOutFileNo) = "200503140042";
    FileHandle& slot = NoSlot(c.side);
    OpenWith(NoName(c.side), c.before, slot);
    EXPECT_EQ(q_.WriteFileNo(c.side, slot), 0);
    EXPECT_EQ(test::ReadFileBytes(dir_.File(NoName(c.side))), c.after);
    EXPECT_EQ(tp_->Calls(Call::Write), 1);
    EXPECT_EQ(tp_->SleepsTotal(), 0);
    EXPECT_EQ(tp_->Calls(Call::WaitLock), 1);
    q_.CloseFile(slot);
  }
}

TEST_F(ControlFilesTest, WriteFileNoUnderFaults) {
  struct FaultCase {
    const char* label;
    int failures;
    Fault fault;
    int result;
    int pauses;
    const char* after;
  };
  // In the short case the file ends up as "200503" from the new number and "999999" from the old
  // one. It is twelve digits long, so its form does not give it away; the result of -1 is what
  // tells the caller.
  const FaultCase cases[] = {
      {"fails twice", 2, Fault::Error, 0, 2, "200503140042"},
      {"fails three times", kForever, Fault::Error, -1, 3, "999999999999"},
      // What part of the record reached the file stays there.
      {"short three times", kForever, Fault::Short, -1, 3, "200503999999"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.label);
    test::Fields(q_).strInFileNo = "200503140042";
    OpenWith("NOIN.DAT", "999999999999", test::Fields(q_).hInNo);
    tp_->ClearFailures();
    tp_->Fail(Call::Write, "NOIN.DAT", 0, c.failures, c.fault);
    EXPECT_EQ(q_.WriteFileNo(0, test::Fields(q_).hInNo), c.result);
    tp_->ClearFailures();
    EXPECT_EQ(test::ReadFileBytes(dir_.File("NOIN.DAT")), c.after);
    EXPECT_EQ(test::Fields(q_).strInFileNo, "200503140042");
    // Three in each case: two failures and a success, or three failures. The result and the pauses
    // tell them apart, as no pause follows the write that works.
    EXPECT_EQ(tp_->Calls(Call::Write), 3);
    EXPECT_EQ(tp_->Sleeps(kPause), c.pauses);
    q_.CloseFile(test::Fields(q_).hInNo);
  }
}

TEST_F(ControlFilesTest, WriteFileNoOnAnInvalidSlotTakesNoLock) {
  EXPECT_EQ(q_.WriteFileNo(0, test::Fields(q_).hInNo), -1);
  EXPECT_EQ(q_.WriteFileNo(1, test::Fields(q_).hOutNo), -1);
  EXPECT_EQ(tp_->Calls(Call::WaitLock), 0);
  EXPECT_EQ(tp_->Calls(Call::ReleaseLock), 0);
  EXPECT_EQ(tp_->SleepsTotal(), 0);
}

TEST_F(ControlFilesTest, ReadsOnAnInvalidSlotTakeNoLock) {
  test::Fields(q_).strInFileNo = "199912310007";
  SetPtr(1, 5, 0);
  // An invalid slot gives -1, not the -2 these reads return when the lock cannot be had, so a
  // caller can tell the two apart.
  EXPECT_EQ(q_.ReadFileNo(0, test::Fields(q_).hInNo), -1);
  EXPECT_EQ(q_.ReadFilePtr(1, test::Fields(q_).hOutPtr), -1);
  EXPECT_EQ(test::Fields(q_).strInFileNo, "199912310007");
  ExpectPtr(1, 5, 0, "         5", " 0");
  EXPECT_EQ(tp_->Calls(Call::WaitLock), 0);
  EXPECT_EQ(tp_->SleepsTotal(), 0);
}

// ---------------------------------------------------------------------------
// The lock not obtained

// With every wait for the lock failing, each primitive gives up after the
// three failed waits of the lock (two 50 ms pauses) and touches no file:
// the two reads say -2, all others -1.
TEST_F(ControlFilesTest, WithoutTheLockNoFileIsTouched) {
  struct Primitive {
    const char* name;
    int result;
    // A plain function pointer, which a lambda converts to only when it captures nothing. The
    // queue is therefore handed in as a parameter.
    int (*run)(CFileQueue& q);
  };
  const Primitive primitives[] = {
      {"OpenFileNo", -1,
       [](CFileQueue& q) {
         return q.OpenFileNo(0, test::Fields(q).hInNo, Disposition::OpenExisting);
       }},
      {"OpenFilePtr", -1,
       [](CFileQueue& q) {
         return q.OpenFilePtr(1, test::Fields(q).hOutPtr, Disposition::CreateAlways);
       }},
      {"OpenFileData", -1,
       [](CFileQueue& q) {
         return q.OpenFileData(0, test::Fields(q).hInData, Disposition::CreateAlways);
       }},
      {"ReadFileNo", -2, [](CFileQueue& q) { return q.ReadFileNo(0, test::Fields(q).hInNo); }},
      {"ReadFilePtr", -2, [](CFileQueue& q) { return q.ReadFilePtr(1, test::Fields(q).hOutPtr); }},
      {"WriteFilePtr", -1,
       [](CFileQueue& q) { return q.WriteFilePtr(1, test::Fields(q).hOutPtr); }},
      {"WriteFileNo", -1, [](CFileQueue& q) { return q.WriteFileNo(0, test::Fields(q).hInNo); }},
  };
  for (const Primitive& p : primitives) {
    SCOPED_TRACE(p.name);
    // The slots are open and valid on purpose. With an invalid one, ReadFileNo, ReadFilePtr and
    // WriteFileNo would return before they tried the lock, and the case would show nothing about
    // it.
    OpenWith("NOIN.DAT", "200503140042", test::Fields(q_).hInNo);
    OpenWith(PtrName(1), "        71 1", test::Fields(q_).hOutPtr);
    OpenWith(DataName(), "", test::Fields(q_).hInData);
    const FileHandle no = test::Fields(q_).hInNo;
    const FileHandle ptr = test::Fields(q_).hOutPtr;
    const FileHandle data = test::Fields(q_).hInData;
    test::Fields(q_).strInFileNo = "199912310007";
    SetPtr(1, 5, 0);
    // Installed after the three files were opened and the counts reset, so the numbers below
    // belong to the primitive alone.
    tp_->Fail(Call::WaitLock, "", 0, kForever);

    EXPECT_EQ(p.run(q_), p.result);
    // No pause follows the last failed wait, hence three waits and two pauses. The retries of the
    // primitive itself do not begin, so there is no pause of the other length.
    EXPECT_EQ(tp_->Calls(Call::WaitLock), 3);
    EXPECT_EQ(tp_->Sleeps(kFailedWaitPause), 2);
    EXPECT_EQ(tp_->Sleeps(kPause), 0);
    // Close is in the list because the opening primitives close what their slot holds. Without the
    // lock even that must not happen, so the old handle stays usable.
    for (Call call : {Call::Open, Call::Close, Call::Read, Call::Write, Call::Seek, Call::Exists}) {
      EXPECT_EQ(tp_->Calls(call), 0) << static_cast<int>(call);
    }
    EXPECT_EQ(test::Fields(q_).hInNo, no);
    EXPECT_EQ(test::Fields(q_).hOutPtr, ptr);
    EXPECT_EQ(test::Fields(q_).hInData, data);
    EXPECT_EQ(test::Fields(q_).strInFileNo, "199912310007");
    ExpectPtr(1, 5, 0, "         5", " 0");
    EXPECT_EQ(test::ReadFileBytes(dir_.File("NOIN.DAT")), "200503140042");
    // Two of the primitives are run with CreateAlways, which would empty an existing file. The
    // untouched record shows that OpenFilePtr did not get that far.
    EXPECT_EQ(test::ReadFileBytes(dir_.File(PtrName(1))), "        71 1");
    // Lifted before the next case, whose own fault is installed only after its files are open.
    tp_->ClearFailures();
    q_.CloseFile(test::Fields(q_).hInNo);
    q_.CloseFile(test::Fields(q_).hOutPtr);
    q_.CloseFile(test::Fields(q_).hInData);
  }
}

}  // namespace
}  // namespace quorvel
