// The endpoint object and the four exported functions that route to the
// process's two endpoints: initial values, the paths an opening stores, the
// store a first opening leaves, closing in any state, side types that are
// neither 0 nor 1, null arguments, calls on a side that is not open, and the
// independence of the two sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "quorvel.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"
#include "support/store_bytes.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::kInvalidFile;
using platform::kNoLock;

constexpr int kFailedWaitPause = 50;
const platform::Date kToday{2005, 3, 14};
const char kFileNo[] = "200503140000";
const char kZeroRecord[] = "         0 0";

const Call kFileCalls[] = {Call::Open,        Call::OpenRead, Call::Close,      Call::Read,
                           Call::Write,       Call::Seek,     Call::Exists,     Call::Move,
                           Call::Remove,      Call::FullPath, Call::CreateLock, Call::WaitLock,
                           Call::ReleaseLock, Call::BuildSD};

// Every field of an endpoint, as one text, so that "unchanged" can be checked
// in one comparison and a difference shows which field moved.
std::string Describe(const CFileQueue& q) {
  std::string text;
  const auto add = [&text](const char* name, const std::string& value) {
    text += std::string(name) + "=[" + value + "] ";
  };
  add("closed", std::to_string(test::Fields(q).bClosed.load()));
  add("worker", test::Fields(q).pWorker ? "yes" : "no");
  add("hOutData", std::to_string(test::Fields(q).hOutData));
  add("hInData", std::to_string(test::Fields(q).hInData));
  add("hOutPtr", std::to_string(test::Fields(q).hOutPtr));
  add("hInPtr", std::to_string(test::Fields(q).hInPtr));
  add("hOutNo", std::to_string(test::Fields(q).hOutNo));
  add("hInNo", std::to_string(test::Fields(q).hInNo));
  add("InFileNo", test::Fields(q).strInFileNo);
  add("InPtr", test::Fields(q).strInPtr);
  add("nInPtr", std::to_string(test::Fields(q).nInPtr));
  add("InFlag", test::Fields(q).strInFlag);
  add("nInFlag", std::to_string(test::Fields(q).nInFlag));
  add("OutFileNo", test::Fields(q).strOutFileNo);
  add("OutPtr", test::Fields(q).strOutPtr);
  add("nOutPtr", std::to_string(test::Fields(q).nOutPtr));
  add("OutFlag", test::Fields(q).strOutFlag);
  add("nOutFlag", std::to_string(test::Fields(q).nOutFlag));
  add("AttachDir", test::Fields(q).strAttachDir);
  add("ArchiveDir", test::Fields(q).strArchiveDir);
  add("RootDir", test::Fields(q).strRootDir);
  add("hMutex", std::to_string(test::Fields(q).hMutex));
  return text;
}

// The names in a folder (path with a trailing separator), sorted, without
// the POSIX lock file, which is there as soon as the queue's lock is.
std::vector<std::string> FolderNames(const std::string& path) {
  std::vector<std::string> names = platform::Default().FindFiles(path + "*");
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) {
                               return n == "." || n == ".." || n == platform::kLockFileName;
                             }),
              names.end());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Record(const std::string& body) { return test::DataRecord(body); }

TEST(EndpointObjectTest, ConstructorValues) {
  CFileQueue q;
  EXPECT_EQ(test::Fields(q).bClosed.load(), 0);
  EXPECT_EQ(test::Fields(q).pWorker, nullptr);
  EXPECT_TRUE(test::Fields(q).fileList.empty());
  for (platform::FileHandle handle :
       {test::Fields(q).hOutData, test::Fields(q).hInData, test::Fields(q).hOutPtr,
        test::Fields(q).hInPtr, test::Fields(q).hOutNo, test::Fields(q).hInNo}) {
    EXPECT_EQ(handle, kInvalidFile);
  }
  EXPECT_EQ(test::Fields(q).strInFileNo, "000000000000");
  EXPECT_EQ(test::Fields(q).strOutFileNo, "000000000000");
  EXPECT_EQ(test::Fields(q).strInPtr, "         0");
  EXPECT_EQ(test::Fields(q).strOutPtr, "         0");
  EXPECT_EQ(test::Fields(q).strInFlag, " 0");
  EXPECT_EQ(test::Fields(q).strOutFlag, " 0");
  EXPECT_EQ(test::Fields(q).nInPtr, 0);
  EXPECT_EQ(test::Fields(q).nOutPtr, 0);
  EXPECT_EQ(test::Fields(q).nInFlag, 0);
  EXPECT_EQ(test::Fields(q).nOutFlag, 0);
  EXPECT_EQ(test::Fields(q).strAttachDir, "");
  EXPECT_EQ(test::Fields(q).strArchiveDir, "");
  EXPECT_EQ(test::Fields(q).strRootDir, "");
  EXPECT_EQ(test::Fields(q).hMutex, kNoLock);
}

TEST(EndpointObjectTest, CloseOnANeverOpenedEndpointOnlySetsTheStopFlag) {
  platform::ScopedTestingPlatform tp;
  CFileQueue q;
  CFileQueue untouched;
  test::Fields(untouched).bClosed = 1;
  EXPECT_EQ(q.Close(0), 0);
  EXPECT_EQ(Describe(q), Describe(untouched));
  EXPECT_EQ(q.Close(1), 0);
  EXPECT_EQ(Describe(q), Describe(untouched));
  for (Call call : kFileCalls) EXPECT_EQ(tp->Calls(call), 0) << static_cast<int>(call);
}

class EndpointTest : public test::QueueDirTest {
 protected:
  EndpointTest() { tp_->PinToday(kToday); }
  ~EndpointTest() override {
    CloseQueue(QUORVEL_INPUT);
    CloseQueue(QUORVEL_OUTPUT);
  }

  std::string Bytes(const std::string& name) { return test::ReadFileBytes(dir_.File(name)); }
  std::string PtrIn() const { return std::string("PTRIN") + kFileNo + ".DAT"; }
  std::string PtrOut() const { return std::string("PTROUT") + kFileNo + ".DAT"; }
  std::string Data() const { return std::string("DATA") + kFileNo + ".DAT"; }

  // The store a first opening of the input side leaves.
  // A fresh store with the two spares that a consumer's first opening
  // takes its files from.
  void ExpectFreshInputStore() {
    EXPECT_EQ(FolderNames(dir_.path()),
              (std::vector<std::string>{"Archive", "Attachment", Data(), "NOIN.DAT", "NOSPARE.DAT",
                                        PtrIn(), "PTRSPARE.DAT"}));
    EXPECT_EQ(Bytes("NOSPARE.DAT"), kZeroRecord);
    EXPECT_EQ(Bytes("PTRSPARE.DAT"), kZeroRecord);
    EXPECT_EQ(Bytes("NOIN.DAT"), kFileNo);
    EXPECT_EQ(Bytes(PtrIn()), kZeroRecord);
    EXPECT_EQ(Bytes(Data()), "");
  }

  platform::ScopedTestingPlatform tp_;
  char buffer_[QUORVEL_BUFFER_SIZE];
  int length_ = -1;
  char name_[QUORVEL_ATTACH_NAME_SIZE];
};

TEST_F(EndpointTest, OpenStoresTheRootAndTheFoldersBelowIt) {
  CFileQueue in;
  ASSERT_EQ(in.Open(dir_.path(), 0), 0);
  EXPECT_EQ(test::Fields(in).strRootDir, dir_.path());
  EXPECT_EQ(test::Fields(in).strArchiveDir, dir_.Archive());
  EXPECT_EQ(test::Fields(in).strAttachDir, dir_.Attachment());
  EXPECT_NE(test::Fields(in).hMutex, kNoLock);
  ExpectFreshInputStore();

  CFileQueue out;
  ASSERT_EQ(out.Open(dir_.path(), 1), 0);
  EXPECT_EQ(test::Fields(out).strRootDir, dir_.path());
  EXPECT_EQ(test::Fields(out).strArchiveDir, dir_.Archive());
  EXPECT_EQ(test::Fields(out).strAttachDir, dir_.Attachment());
  EXPECT_EQ(FolderNames(dir_.path()),
            (std::vector<std::string>{"Archive", "Attachment", Data(), "NOIN.DAT", "NOOUT.DAT",
                                      PtrIn(), PtrOut(), "PTRSPARE.DAT"}));
  EXPECT_EQ(Bytes("NOOUT.DAT"), kFileNo);
  EXPECT_EQ(Bytes(PtrOut()), kZeroRecord);
  // Only the output side runs an archive worker; closing stops it.
  EXPECT_EQ(test::Fields(in).pWorker, nullptr);
  EXPECT_NE(test::Fields(out).pWorker, nullptr);
  EXPECT_EQ(test::Fields(out).bClosed.load(), 0);
  out.Close(1);
  EXPECT_EQ(test::Fields(out).pWorker, nullptr);
  EXPECT_EQ(test::Fields(out).bClosed.load(), 1);
  in.Close(0);
}

// Opening a side that is open starts it afresh without leaking the earlier
// handles or starting a second worker, and closing it leaves no handle open,
// the writer's handles that the output side's opening took included. A store
// file that any handle holds open cannot be moved, so every one of them must
// move once the side is closed.
TEST_F(EndpointTest, ReopeningAndClosingLeaveNoHandleOpen) {
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    CFileQueue q;
    for (int open = 0; open < 4; ++open) {
      ASSERT_EQ(q.Open(dir_.path(), type), 0);
      EXPECT_EQ(test::Fields(q).pWorker != nullptr, type == 1);
    }
    // While the side is open, its file-number file is held.
    const std::string no_file = dir_.File(type == 0 ? "NOIN.DAT" : "NOOUT.DAT");
    EXPECT_NE(platform::Default().MoveReplacing(no_file, no_file + ".moved"),
              platform::MoveResult::Ok);
    EXPECT_EQ(q.Close(type), 0);
    EXPECT_EQ(test::Fields(q).hMutex, kNoLock);
    for (const std::string& name : FolderNames(dir_.path())) {
      if (name.size() < 4 || name.substr(name.size() - 4) != ".DAT") continue;
      const std::string path = dir_.File(name);
      EXPECT_EQ(platform::Default().MoveReplacing(path, path + ".moved"), platform::MoveResult::Ok)
          << name;
      EXPECT_EQ(platform::Default().MoveReplacing(path + ".moved", path), platform::MoveResult::Ok)
          << name;
    }
  }
}

// A root without its trailing separator is joined just as verbatim: the
// store files land beside the folder, their names glued to its name, once
// the two folders exist under their glued names too (without them the
// opening is refused).
TEST_F(EndpointTest, RootWithoutTrailingSeparatorIsJoinedVerbatim) {
  const std::string sep(1, platform::PathSeparator());
  const std::string bare = dir_.path().substr(0, dir_.path().size() - 1);
  ASSERT_TRUE(host::MakeDirectory(bare + "Archive"));
  ASSERT_TRUE(host::MakeDirectory(bare + "Attachment"));
  CFileQueue in;
  ASSERT_EQ(in.Open(bare, 0), 0);
  EXPECT_EQ(test::Fields(in).strRootDir, bare);
  EXPECT_EQ(test::Fields(in).strArchiveDir, bare + "Archive" + sep);
  EXPECT_EQ(test::Fields(in).strAttachDir, bare + "Attachment" + sep);
  EXPECT_EQ(test::ReadFileBytes(bare + "NOIN.DAT"), kFileNo);
  EXPECT_EQ(test::ReadFileBytes(bare + PtrIn()), kZeroRecord);
  EXPECT_FALSE(platform::Default().PathExists(dir_.File("NOIN.DAT")));
  in.Close(0);
}

TEST_F(EndpointTest, OtherSideTypesReturnErrorAndTouchNothing) {
  const std::string in_before = Describe(theInQueue);
  const std::string out_before = Describe(theOutQueue);
  for (int type : {2, -1, 7, INT_MIN, INT_MAX}) {
    EXPECT_EQ(OpenQueue(dir_.path().c_str(), type), QUORVEL_ERROR) << type;
  }
  for (Call call : kFileCalls) EXPECT_EQ(tp_->Calls(call), 0) << static_cast<int>(call);
  EXPECT_EQ(Describe(theInQueue), in_before);
  EXPECT_EQ(Describe(theOutQueue), out_before);
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"Archive", "Attachment"}));

  // As if those calls had never been made.
  ASSERT_EQ(OpenQueue(dir_.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
  ExpectFreshInputStore();
}

TEST_F(EndpointTest, CloseQueueWithAnotherTypeClosesNothing) {
  ASSERT_EQ(OpenQueue(dir_.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
  const std::string in_before = Describe(theInQueue);
  const std::string out_before = Describe(theOutQueue);
  for (int type : {7, 2, -1}) EXPECT_EQ(CloseQueue(type), QUORVEL_ERROR) << type;
  EXPECT_EQ(Describe(theInQueue), in_before);
  EXPECT_EQ(Describe(theOutQueue), out_before);

  // The open side goes on working.
  EXPECT_EQ(Enqueue("hello", 5, 0, nullptr), QUORVEL_OK);
  EXPECT_EQ(Bytes(Data()), Record("hello"));
  EXPECT_EQ(Bytes(PtrIn()), "        71 0");
}

TEST_F(EndpointTest, CloseQueueOnASideThatIsNotOpenReturnsZero) {
  for (int type : {QUORVEL_INPUT, QUORVEL_OUTPUT}) {
    EXPECT_EQ(CloseQueue(type), QUORVEL_OK);
    EXPECT_EQ(CloseQueue(type), QUORVEL_OK);
  }
  EXPECT_EQ(test::Fields(theInQueue).hMutex, kNoLock);
  EXPECT_EQ(test::Fields(theOutQueue).hMutex, kNoLock);
  EXPECT_EQ(test::Fields(theOutQueue).pWorker, nullptr);
}

// A side that is not open has no lock to take: Enqueue gives up after the
// three failed waits (two 50 ms pauses) and writes nothing.
TEST_F(EndpointTest, EnqueueOnASideThatIsNotOpen) {
  ASSERT_EQ(OpenQueue(dir_.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
  ASSERT_EQ(CloseQueue(QUORVEL_INPUT), QUORVEL_OK);
  tp_->ResetCounts();
  EXPECT_EQ(Enqueue("hello", 5, 0, nullptr), QUORVEL_ERROR);
  EXPECT_EQ(tp_->Calls(Call::WaitLock), 3);
  EXPECT_EQ(tp_->Sleeps(kFailedWaitPause), 2);
  EXPECT_EQ(tp_->SleepsTotal(), 2);
  for (Call call : {Call::Open, Call::Read, Call::Write, Call::Seek, Call::Remove}) {
    EXPECT_EQ(tp_->Calls(call), 0) << static_cast<int>(call);
  }
  ExpectFreshInputStore();

  // The same on an endpoint that was never opened at all.
  CFileQueue never;
  tp_->ResetCounts();
  EXPECT_EQ(never.Enqueue("hello", 5, 0, nullptr), -1);
  EXPECT_EQ(tp_->Calls(Call::WaitLock), 3);
  EXPECT_EQ(tp_->Sleeps(kFailedWaitPause), 2);
  EXPECT_EQ(tp_->Calls(Call::Open), 0);
  EXPECT_EQ(tp_->Calls(Call::Write), 0);
}

// A side that is not open finds no writer's state, so it sees no message.
TEST_F(EndpointTest, DequeueOnASideThatIsNotOpenSeesNoMessage) {
  ASSERT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
  tp_->ResetCounts();
  EXPECT_EQ(Dequeue(buffer_, &length_, 1, name_), QUORVEL_NO_MESSAGE);
  CFileQueue never;
  EXPECT_EQ(never.Dequeue(buffer_, &length_, 1, name_), QUORVEL_NO_MESSAGE);
  for (Call call : kFileCalls) EXPECT_EQ(tp_->Calls(call), 0) << static_cast<int>(call);
}

TEST_F(EndpointTest, NullArgumentsAreRefusedBeforeAnythingIsTouched) {
  EXPECT_EQ(OpenQueue(nullptr, QUORVEL_INPUT), QUORVEL_ERROR);
  EXPECT_EQ(OpenQueue(nullptr, QUORVEL_OUTPUT), QUORVEL_ERROR);
  EXPECT_EQ(tp_->Calls(Call::CreateLock), 0);

  ASSERT_EQ(OpenQueue(dir_.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
  ASSERT_EQ(OpenQueue(dir_.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);
  ASSERT_EQ(Enqueue("hello", 5, 0, nullptr), QUORVEL_OK);
  tp_->ResetCounts();
  EXPECT_EQ(Dequeue(nullptr, &length_, 1, name_), QUORVEL_ERROR);
  EXPECT_EQ(Dequeue(buffer_, nullptr, 1, name_), QUORVEL_ERROR);
  EXPECT_EQ(Dequeue(buffer_, &length_, 1, nullptr), QUORVEL_ERROR);
  EXPECT_EQ(Enqueue(nullptr, 5, 0, nullptr), QUORVEL_ERROR);
  // The archive worker lists the folder meanwhile; nothing else happens.
  for (Call call : {Call::Open, Call::Read, Call::Write, Call::Seek, Call::WaitLock}) {
    EXPECT_EQ(tp_->Calls(call), 0) << static_cast<int>(call);
  }
  EXPECT_EQ(Bytes(Data()), Record("hello"));
  EXPECT_EQ(Bytes(PtrIn()), "        71 0");
  EXPECT_EQ(Bytes(PtrOut()), kZeroRecord);

  // The message is still there for a proper call.
  ASSERT_EQ(Dequeue(buffer_, &length_, 1, name_), QUORVEL_OK);
  EXPECT_EQ(std::string(buffer_, length_), "hello");
  EXPECT_EQ(Bytes(PtrOut()), "        71 0");
}

// Both sides open on one folder in one process are two separate objects:
// closing either leaves the other's fields, handles and lock as they were,
// and the other side goes on working.
TEST(EndpointSidesTest, ClosingOneSideLeavesTheOtherUntouched) {
  for (int closed : {QUORVEL_INPUT, QUORVEL_OUTPUT}) {
    SCOPED_TRACE(closed == QUORVEL_INPUT ? "input closed" : "output closed");
    platform::ScopedTestingPlatform tp;
    tp->PinToday(kToday);
    test::TempQueueDir dir;
    const std::string data = dir.File(std::string("DATA") + kFileNo + ".DAT");
    const std::string ptr_out = dir.File(std::string("PTROUT") + kFileNo + ".DAT");
    ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
    ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);
    ASSERT_EQ(Enqueue("hello", 5, 0, nullptr), QUORVEL_OK);

    CFileQueue& other = closed == QUORVEL_INPUT ? theOutQueue : theInQueue;
    const std::string before = Describe(other);
    EXPECT_EQ(CloseQueue(closed), QUORVEL_OK);
    EXPECT_EQ(Describe(other), before);

    char buffer[QUORVEL_BUFFER_SIZE];
    char name[QUORVEL_ATTACH_NAME_SIZE];
    int length = -1;
    if (closed == QUORVEL_INPUT) {
      EXPECT_EQ(Dequeue(buffer, &length, 1, name), QUORVEL_OK);
      EXPECT_EQ(std::string(buffer, length), "hello");
      EXPECT_EQ(test::ReadFileBytes(ptr_out), "        71 0");
      EXPECT_EQ(Enqueue("hi", 2, 0, nullptr), QUORVEL_ERROR);
      EXPECT_EQ(test::ReadFileBytes(data), Record("hello"));
    } else {
      EXPECT_EQ(Enqueue("hi", 2, 0, nullptr), QUORVEL_OK);
      EXPECT_EQ(test::ReadFileBytes(data), Record("hello") + Record("hi"));
      EXPECT_EQ(Dequeue(buffer, &length, 1, name), QUORVEL_NO_MESSAGE);
      EXPECT_EQ(test::ReadFileBytes(ptr_out), kZeroRecord);
    }
    EXPECT_EQ(CloseQueue(QUORVEL_INPUT), QUORVEL_OK);
    EXPECT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
  }
}

}  // namespace
}  // namespace quorvel
