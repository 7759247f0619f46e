// What the library owes the program it runs in: a side that did not open
// keeps nothing open, attachments that are not plain files are refused
// before anything waits on them, files the library makes are the owner's
// alone and are never reached through a symbolic link, and positions that do
// not fit the pointer record are refused instead of wrapped. Each case is
// made with real files: a real FIFO, a real link, a real umask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "quorvel.h"
#include "support/helper_process.h"
#include "support/store_bytes.h"

namespace quorvel {
namespace {

platform::Platform& Os() { return platform::Default(); }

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

}  // namespace
}  // namespace quorvel
