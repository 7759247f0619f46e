// What the library owes the program it runs in: a side that did not open
// keeps nothing open, attachments that are not plain files are refused
// before anything waits on them, files the library makes are the owner's
// alone and are never reached through a symbolic link, and positions that do
// not fit the pointer record are refused instead of wrapped. Each case is
// made with real files: a real FIFO, a real link, a real umask.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "consumer_store.h"
#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "quorvel.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"
#include "support/store_bytes.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::Fault;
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
    EXPECT_EQ(test::Fields(queue).hMutex, platform::kNoLock);
    EXPECT_EQ(test::Fields(queue).hInNo, platform::kInvalidFile);
    EXPECT_EQ(test::Fields(queue).hOutNo, platform::kInvalidFile);
    EXPECT_EQ(test::Fields(queue).pWorker, nullptr);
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

// The name under which the library makes an attachment's copy before it
// takes its own name.
const char kCopyInProgress[] = "~attachment-copy-in-progress-never-a-delivered-name.tmp";

bool IsPosix() { return platform::PathSeparator() == '/'; }

// The names in a folder, without "." and "..".
std::vector<std::string> Names(const std::string& folder) { return Os().FindFiles(folder + "*"); }

// Nothing of a message reached the store: every data file is empty and the
// Attachment folder holds nothing.
void ExpectNothingStored(const test::TempQueueDir& dir) {
  for (const std::string& name : Os().FindFiles(dir.path() + "DATA*")) {
    EXPECT_EQ(host::FileSize(dir.File(name)), 0) << name;
  }
  EXPECT_EQ(Names(dir.Attachment()), std::vector<std::string>{});
}

// Opens the input side of args[0] and enqueues one message with the
// attachment args[1]; exits with 10 when Enqueue returned 0, 11 for -1.
QUORVEL_HELPER(enqueue_with_attachment)(const std::vector<std::string>& args) {
  if (OpenQueue(args.at(0).c_str(), QUORVEL_INPUT) != QUORVEL_OK) return 3;
  const int rc = Enqueue("m", 1, 0, args.at(1).c_str());
  CloseQueue(QUORVEL_INPUT);
  return rc == QUORVEL_OK ? 10 : rc == QUORVEL_ERROR ? 11 : 12;
}

// An attachment that is not a regular file is refused with -1 before the
// lock is taken, and nothing is stored. A FIFO used to block the copy's open
// for good with the lock held (the consumer stopped with it), and /dev/zero
// was copied until the disk was full; each runs in a helper process, so that
// a call that never returns fails the test instead of hanging it.
TEST(AttachmentTest, ThatIsNotARegularFileIsRefusedBeforeTheLock) {
  struct Case {
    const char* what;
    bool posix_only;
    // Makes the attachment in `scratch` (with a trailing separator) and
    // returns its path.
    std::string (*make)(const std::string& scratch);
  };
  const Case cases[] = {
      {"a folder", false,
       [](const std::string& scratch) {
         const std::string folder = scratch + "folder";
         EXPECT_TRUE(host::MakeDirectory(folder));
         return folder;
       }},
      {"a FIFO without a writer", true,
       [](const std::string& scratch) {
         const std::string fifo = scratch + "fifo";
         EXPECT_TRUE(host::MakeFifo(fifo));
         return fifo;
       }},
      {"/dev/zero", true, [](const std::string&) { return std::string("/dev/zero"); }},
      {"a link to /dev/zero", true,
       [](const std::string& scratch) {
         const std::string link = scratch + "zero";
         EXPECT_TRUE(host::MakeSymlink("/dev/zero", link));
         return link;
       }},
  };
  int skipped = 0;
  for (const Case& c : cases) {
    if (c.posix_only && !IsPosix()) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE(c.what);
    test::TempQueueDir dir;
    const std::string scratch = host::MakeTempDirectory("quorvel-special-");
    const std::string attachment = c.make(scratch);
    host::Child child = test::StartHelper("enqueue_with_attachment", {dir.path(), attachment});
    ASSERT_NE(child.id, 0);
    int code = host::Wait(child, 20000);
    if (code == -1000) {
      host::Kill(child);
      host::Wait(child, test::kPatienceMs);
    }
    host::Release(&child);
    EXPECT_EQ(code, 11) << "Enqueue did not refuse it (10: stored, -1000: never returned)";
    ExpectNothingStored(dir);
    host::RemoveTree(scratch);
  }
  if (skipped > 0) {
    GTEST_SKIP() << skipped << " cases need a FIFO or /dev/zero, which this system does not have";
  }
}

// The attachment field is padded with blanks, and the consumer strips them
// to find the copy: a name that begins or ends with a blank would be stored
// under one name and looked for under another, so it is refused. (Windows
// itself drops the trailing blanks of a path, so there a name that ends with
// blanks is the name without them, stored and copied as such.)
TEST(AttachmentTest, NameWithALeadingOrTrailingBlankIsRefused) {
  test::TempQueueDir dir;
  const std::string scratch = host::MakeTempDirectory("quorvel-blank-");
  ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
  struct Case {
    const char* name;
    bool refused_on_windows;
  };
  const Case cases[] = {{" leading.txt", true}, {"  both.txt  ", true}, {"trailing.txt ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.name + "\"");
    const std::string source = scratch + c.name;
    test::WriteFileBytes(source, "attached");
    if (!IsPosix() && !c.refused_on_windows) {
      EXPECT_EQ(Enqueue("m", 1, 0, source.c_str()), QUORVEL_OK);
      EXPECT_EQ(Names(dir.Attachment()), std::vector<std::string>{"trailing.txt"});
      continue;
    }
    EXPECT_EQ(Enqueue("m", 1, 0, source.c_str()), QUORVEL_ERROR);
    ExpectNothingStored(dir);
  }
  // A plain name goes in, and arrives right-aligned as always.
  const std::string plain = scratch + "plain.txt";
  ASSERT_TRUE(test::WriteFileBytes(plain, "attached"));
  EXPECT_EQ(Enqueue("m", 1, 0, plain.c_str()), QUORVEL_OK);
  EXPECT_EQ(test::ReadFileBytes(dir.Attachment() + "plain.txt"), "attached");
  ASSERT_EQ(CloseQueue(QUORVEL_INPUT), QUORVEL_OK);
  host::RemoveTree(scratch);
}

// A copy that fails part of the way leaves the earlier copy of the same name
// as it was (the new one is made under another name and takes the name only
// when whole), leaves no partial file behind, and stores no record; once the
// fault is gone the next message brings its own copy.
TEST(AttachmentTest, FailedCopyLeavesTheEarlierCopyIntact) {
  struct Case {
    const char* what;
    Call call;
    const char* path_part;
    int after;
  };
  const Case cases[] = {
      {"write of the copy failing after its first part", Call::Write, kCopyInProgress, 1},
      {"read of the source failing after its first part", Call::Read, "report.txt", 1},
      {"move of the finished copy to its name failing", Call::Move, kCopyInProgress, 0},
  };
  // Bigger than one piece of the copy, so that a failure after the first
  // piece leaves a partial copy.
  const std::string earlier = "the earlier copy";
  const std::string later(300 * 1024, 'L');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ScopedTestingPlatform os;
    test::TempQueueDir dir;
    const std::string scratch = host::MakeTempDirectory("quorvel-copy-");
    const std::string source = scratch + "report.txt";
    const std::string copy = dir.Attachment() + "report.txt";
    ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
    ASSERT_TRUE(test::WriteFileBytes(source, earlier));
    ASSERT_EQ(Enqueue("first", 5, 0, source.c_str()), QUORVEL_OK);
    ASSERT_TRUE(test::WriteFileBytes(source, later));

    os->Fail(c.call, c.path_part, c.after, -1);
    EXPECT_EQ(Enqueue("second", 6, 0, source.c_str()), QUORVEL_ERROR);
    os->ClearFailures();
    EXPECT_EQ(test::ReadFileBytes(copy), earlier);
    EXPECT_EQ(Names(dir.Attachment()), std::vector<std::string>{"report.txt"});

    EXPECT_EQ(Enqueue("third", 5, 0, source.c_str()), QUORVEL_OK);
    EXPECT_EQ(test::ReadFileBytes(copy), later);
    EXPECT_EQ(Names(dir.Attachment()), std::vector<std::string>{"report.txt"});
    ASSERT_EQ(CloseQueue(QUORVEL_INPUT), QUORVEL_OK);

    ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);
    EXPECT_EQ(Take(), "first");
    EXPECT_EQ(Take(), "third");
    EXPECT_EQ(Take(), "rc -3");
    ASSERT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
    host::RemoveTree(scratch);
  }
}

// Producer and consumer both at work on `dir`: two messages with an
// attachment whose content changes, a requested rollover between them, and
// everything taken out. Every kind of file the library writes is written.
void RunBothSides(const test::TempQueueDir& dir, const std::string& attachment) {
  if (OpenQueue(dir.path().c_str(), QUORVEL_INPUT) == QUORVEL_OK) {
    test::WriteFileBytes(attachment, "second content");
    Enqueue("b", 1, 0, attachment.c_str());
    Enqueue(nullptr, 0, 1, nullptr);
    Enqueue("c", 1, 0, nullptr);
  }
  CloseQueue(QUORVEL_INPUT);
  if (OpenQueue(dir.path().c_str(), QUORVEL_OUTPUT) == QUORVEL_OK) {
    for (int call = 0; call < 8; ++call) Take();
  }
  CloseQueue(QUORVEL_OUTPUT);
}

// A symbolic link planted at the name of a file that the library writes is
// never written through: the file it points to stays as it was, whatever
// the call then returns. Before, the library opened every store file and
// the attachment's copy through a link, and wrote its records into the
// link's target.
TEST(StoreFileTest, SymbolicLinkAtAWrittenNameIsNeverFollowed) {
  if (!IsPosix()) GTEST_SKIP() << "needs symbolic links made by an ordinary user (POSIX)";
  // Names relative to the queue folder; <in>, <out> stand for the file
  // numbers that the writer and the reader are on.
  const std::string names[] = {
      "NOIN.DAT",
      "NOOUT.DAT",
      "PTRIN<in>.DAT",
      "DATA<in>.DAT",
      "PTROUT<out>.DAT",
      "Attachment/report.txt",
      std::string("Attachment/") + kCopyInProgress,
  };
  for (const std::string& pattern : names) {
    SCOPED_TRACE(pattern);
    test::TempQueueDir dir;
    const std::string scratch = host::MakeTempDirectory("quorvel-link-");
    const std::string attachment = scratch + "report.txt";
    ASSERT_TRUE(test::WriteFileBytes(attachment, "first content"));
    ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
    ASSERT_EQ(Enqueue("a", 1, 0, attachment.c_str()), QUORVEL_OK);
    ASSERT_EQ(CloseQueue(QUORVEL_INPUT), QUORVEL_OK);
    ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);
    std::vector<char> body(20001);
    char name[64] = {};
    int length = 0;
    ASSERT_EQ(Dequeue(body.data(), &length, 0, name), QUORVEL_OK);
    ASSERT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);

    std::string relative = pattern;
    const auto fill = [&relative](const std::string& key, const std::string& value) {
      const std::string::size_type at = relative.find(key);
      if (at != std::string::npos) relative.replace(at, key.size(), value);
    };
    fill("<in>", test::ReadFileBytes(dir.File("NOIN.DAT")));
    fill("<out>", test::ReadFileBytes(dir.File("NOOUT.DAT")));
    const std::string at = dir.File(relative);
    // The link's target holds what the file held (or a text of its own for
    // the copy's temporary name, which does not exist between calls).
    const std::string victim = scratch + "victim";
    const std::string bytes =
        Os().PathExists(at) ? test::ReadFileBytes(at) : std::string("not the library's");
    ASSERT_TRUE(test::WriteFileBytes(victim, bytes));
    ASSERT_TRUE(host::RemoveFile(at) || !Os().PathExists(at));
    ASSERT_TRUE(host::MakeSymlink(victim, at));

    RunBothSides(dir, attachment);
    EXPECT_EQ(test::ReadFileBytes(victim), bytes);
    host::RemoveTree(scratch);
  }
}

// Files the library creates are readable and writable by their owner only,
// whatever the umask: message bodies and attachments are nobody else's
// business, and an umask that takes away the owner's write bit would leave
// store files that the next open cannot write.
TEST(StoreFileTest, FilesTheLibraryCreatesAreTheOwnersAlone) {
  if (!IsPosix()) GTEST_SKIP() << "file modes are POSIX's; Windows files inherit the folder's ACL";
  for (int mask : {022, 0, 0277}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    test::TempQueueDir dir;
    const std::string scratch = host::MakeTempDirectory("quorvel-mode-");
    const std::string attachment = scratch + "report.txt";
    ASSERT_TRUE(test::WriteFileBytes(attachment, "first content"));
    const int previous = host::SetFileCreationMask(mask);
    RunBothSides(dir, attachment);
    host::SetFileCreationMask(previous);

    int files = 0;
    for (const std::string& folder : {dir.path(), dir.Attachment(), dir.Archive()}) {
      for (const std::string& file : Names(folder)) {
        if (host::IsDirectory(folder + file)) continue;
        EXPECT_EQ(host::FileMode(folder + file), 0600) << folder + file;
        ++files;
      }
    }
    // The lock file, NOIN, NOOUT, two sets' pointer and data files, the
    // attachment.
    EXPECT_GE(files, 9);
    host::RemoveTree(scratch);
  }
}

}  // namespace
}  // namespace quorvel
