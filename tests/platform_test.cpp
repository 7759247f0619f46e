// The platform services the queue relies on, through the Platform interface
// of the real backend, on real files. The same tests run on every system, so
// they pin down the one behaviour the queue may expect everywhere.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"

namespace quorvel {
namespace {

using platform::Disposition;
using platform::FileHandle;
using platform::kInvalidFile;
using platform::MoveResult;
using platform::SeekFrom;

// The real backend, looked up at each call. Tests that need counted, pinned or failing calls build
// a TestingPlatform of their own and leave this one alone.
platform::Platform& Os() { return platform::Default(); }

// Holds a file open until it is killed (or, as a safety net, until a release
// file appears): args are the file, the file to create once it is open, and
// the release file.
QUORVEL_HELPER(hold_open)(const std::vector<std::string>& args) {
  FileHandle file = platform::Default().OpenFile(args.at(0), Disposition::OpenExisting);
  if (file == kInvalidFile) return 3;
  // The signal goes out only after the open has succeeded, so a parent that sees the ready file
  // knows the handle is already held.
  test::Signal(args.at(1));
  test::WaitForFile(args.at(2));
  platform::Default().CloseFile(file);
  return 0;
}

// Writes "1", "2" and "3" to a file through a testing platform that ends the
// process after the second write.
QUORVEL_HELPER(exit_after_write)(const std::vector<std::string>& args) {
  platform::TestingPlatform testing;
  FileHandle file = testing.OpenFile(args.at(0), Disposition::CreateAlways);
  if (file == kInvalidFile) return 3;
  // 42 is the exit code of the forced end. The normal return gives 0 and a failed open gives 3, so
  // the parent can tell from the code which way the process ended.
  testing.ExitAfterWrite(2, 42);
  for (const char* digit : {"1", "2", "3"}) testing.WriteFile(file, digit, 1);
  return 0;
}

// Waits for a file, then exits with the code given. Args: code, file.
QUORVEL_HELPER(exit_with)(const std::vector<std::string>& args) {
  // Waiting comes first, so that the parent can look at a child that is certainly still running
  // before it lets it go.
  test::WaitForFile(args.at(1));
  return std::stoi(args.at(0));
}

class PlatformTest : public test::QueueDirTest {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }

  // An ASSERT inside a void helper leaves only the helper, not the test that called it: the
  // failure is recorded, but the test goes on.
  void Make(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(test::WriteFileBytes(Path(name), bytes));
  }

  bool Exists(const std::string& name) { return Os().PathExists(Path(name)); }

  std::string Read(const std::string& name) { return test::ReadFileBytes(Path(name)); }

  // Reads from the current position and moves it on. The result is cut to what was delivered, so
  // the end of the file gives "" while a failed read gives "<failed>", and a comparison can tell
  // the two apart.
  std::string ReadAt(FileHandle file, int count) {
    std::string bytes(count, '\0');
    int n = Os().ReadFile(file, &bytes[0], count);
    return n < 0 ? "<failed>" : bytes.substr(0, n);
  }
};

TEST_F(PlatformTest, OpenFollowsTheDisposition) {
  struct Case {
    Disposition disposition;
    bool exists_before;
    bool opens;
    std::string content_after;  // of an existing file holding "abc"
  };
  // OpenExisting must not create a missing file, CreateAlways empties one that holds "abc", and
  // OpenAlways keeps its bytes.
  const Case cases[] = {
      {Disposition::OpenExisting, false, false, ""}, {Disposition::OpenExisting, true, true, "abc"},
      {Disposition::CreateAlways, false, true, ""},  {Disposition::CreateAlways, true, true, ""},
      {Disposition::OpenAlways, false, true, ""},    {Disposition::OpenAlways, true, true, "abc"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index));
    // A file name for each case, so that nothing an earlier case created can upset exists_before.
    // The index moves on here, after the trace has used it.
    std::string name = "file" + std::to_string(index++) + ".dat";
    if (c.exists_before) Make(name, "abc");
    FileHandle file = Os().OpenFile(Path(name), c.disposition);
    EXPECT_EQ(file != kInvalidFile, c.opens);
    if (file != kInvalidFile) Os().CloseFile(file);
    // Holds for a refused open as well: the one case that does not open is a missing file, and the
    // attempt must not leave one behind.
    ASSERT_EQ(Exists(name), c.opens);
    if (c.opens) {
      EXPECT_EQ(Read(name), c.content_after);
    }
  }
}

TEST_F(PlatformTest, ReadsWritesAndSeeksFromEachOrigin) {
  FileHandle file = Os().OpenFile(Path("data"), Disposition::CreateAlways);
  ASSERT_NE(file, kInvalidFile);
  EXPECT_EQ(Os().WriteFile(file, "0123456789", 10), 10);

  // Seek answers the new position counted from the start of the file, whichever origin was used.
  EXPECT_EQ(Os().Seek(file, 2, SeekFrom::Begin), 2);
  EXPECT_EQ(ReadAt(file, 3), "234");
  // The read of three bytes from 2 left the position at 5, so one further is 6.
  EXPECT_EQ(Os().Seek(file, 1, SeekFrom::Current), 6);
  EXPECT_EQ(ReadAt(file, 1), "6");
  EXPECT_EQ(Os().Seek(file, -3, SeekFrom::End), 7);
  // A read past the end delivers what there is, then nothing.
  EXPECT_EQ(ReadAt(file, 5), "789");
  EXPECT_EQ(ReadAt(file, 5), "");

  // A seek before the start fails and leaves the position alone.
  EXPECT_EQ(Os().Seek(file, -1, SeekFrom::Begin), -1);
  EXPECT_EQ(Os().Seek(file, -11, SeekFrom::Current), -1);
  EXPECT_EQ(Os().Seek(file, -11, SeekFrom::End), -1);
  // A move by nothing from the current position reports where the file stands: still 10, the end
  // reached by the reads, after three refused seeks.
  EXPECT_EQ(Os().Seek(file, 0, SeekFrom::Current), 10);

  // Writing beyond the end fills the gap with zeros.
  EXPECT_EQ(Os().Seek(file, 2, SeekFrom::End), 12);
  // The file had 10 bytes and the position is 12, so bytes 10 and 11 become zeros and the size
  // grows to 13.
  EXPECT_EQ(Os().WriteFile(file, "x", 1), 1);
  EXPECT_EQ(Os().Seek(file, 4, SeekFrom::Begin), 4);
  EXPECT_EQ(Os().WriteFile(file, "AB", 2), 2);
  Os().CloseFile(file);
  // The length is given because the expected bytes contain zeros, at which a plain C string would
  // end: ten characters, two zeros and the "x" make 13.
  EXPECT_EQ(Read("data"), std::string("0123AB6789\0\0x", 13));
}

// The archiver must not move a store file that is still open, wherever it
// is open; this is what keeps a slow reader's file in place.
TEST_F(PlatformTest, OpenFileCannotBeMovedUntilEveryHandleIsClosed) {
  Make("open.dat", "kept");
  // Two handles in one process are a case of their own: a POSIX record lock belongs to the process
  // and is lost as soon as any descriptor of the file is closed.
  FileHandle first = Os().OpenFile(Path("open.dat"), Disposition::OpenExisting);
  FileHandle second = Os().OpenFile(Path("open.dat"), Disposition::OpenAlways);
  ASSERT_NE(first, kInvalidFile);
  ASSERT_NE(second, kInvalidFile);

  EXPECT_EQ(Os().MoveReplacing(Path("open.dat"), Path("moved.dat")), MoveResult::Failed);
  Os().CloseFile(first);
  // Closing one handle must not drop the protection the other one gives.
  EXPECT_EQ(Os().MoveReplacing(Path("open.dat"), Path("moved.dat")), MoveResult::Failed);
  // The refused moves must have changed neither name.
  EXPECT_TRUE(Exists("open.dat"));
  EXPECT_FALSE(Exists("moved.dat"));

  Os().CloseFile(second);
  EXPECT_EQ(Os().MoveReplacing(Path("open.dat"), Path("moved.dat")), MoveResult::Ok);
  EXPECT_FALSE(Exists("open.dat"));
  EXPECT_EQ(Read("moved.dat"), "kept");
}

TEST_F(PlatformTest, FileOpenInAnotherProcessCannotBeMovedUntilThatProcessDies) {
  Make("shared.dat", "theirs");
  const std::string ready = Path("ready");
  host::Child child = test::StartHelper("hold_open", {Path("shared.dat"), ready, Path("never")});
  ASSERT_NE(child.id, 0);
  // Without this wait the move could run before the child has opened the file, and would then
  // succeed.
  ASSERT_TRUE(test::WaitForFile(ready, &child));

  EXPECT_EQ(Os().MoveReplacing(Path("shared.dat"), Path("moved.dat")), MoveResult::Failed);

  host::Kill(child);
  // The move has to wait for the real end of the process, since its handle is only gone then. The
  // code is not 0, because the helper returns 0 only when it is released, and this test never
  // creates the release file.
  EXPECT_NE(host::Wait(child, test::kPatienceMs), 0);
  host::Release(&child);
  EXPECT_EQ(Os().MoveReplacing(Path("shared.dat"), Path("moved.dat")), MoveResult::Ok);
  EXPECT_EQ(Read("moved.dat"), "theirs");
}

TEST_F(PlatformTest, MoveReplacesAClosedTargetButNotAnOpenOne) {
  Make("new.dat", "new");
  Make("old.dat", "old");
  FileHandle target = Os().OpenFile(Path("old.dat"), Disposition::OpenExisting);
  ASSERT_NE(target, kInvalidFile);
  // Here the source is closed and only the target is open; that alone must stop the move, and the
  // target keeps its old content.
  EXPECT_EQ(Os().MoveReplacing(Path("new.dat"), Path("old.dat")), MoveResult::Failed);
  Os().CloseFile(target);
  EXPECT_EQ(Read("old.dat"), "old");

  EXPECT_EQ(Os().MoveReplacing(Path("new.dat"), Path("old.dat")), MoveResult::Ok);
  EXPECT_FALSE(Exists("new.dat"));
  EXPECT_EQ(Read("old.dat"), "new");
}

TEST_F(PlatformTest, MoveIntoASubfolder) {
  Make("0001.dat", "record");
  EXPECT_EQ(Os().MoveReplacing(Path("0001.dat"), dir_.Archive() + "0001.dat"), MoveResult::Ok);
  EXPECT_EQ(test::ReadFileBytes(dir_.Archive() + "0001.dat"), "record");
}

TEST_F(PlatformTest, MoveOfAMissingFileIsNotFound) {
  // A missing source has an answer of its own, distinct from the Failed that an open file gives.
  EXPECT_EQ(Os().MoveReplacing(Path("missing.dat"), Path("moved.dat")), MoveResult::NotFound);
  EXPECT_FALSE(Exists("moved.dat"));
}

TEST_F(PlatformTest, FindFilesMatchesWildcardsWithoutRegardToCase) {
  for (const char* name : {"Queue.dat", "queue.idx", "a1.dat", "a22.dat", "README", "x.DAT.bak"}) {
    Make(name, "");
  }
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  };
  // Names stand in byte order, capitals before small letters, because the result is sorted that
  // way before the comparison. A pattern must cover the whole name: "*.dat" leaves out x.DAT.bak,
  // and "a?.dat" takes a1.dat but not a22.dat. "*" also finds folders, but no "." or ".." entries.
  const Case cases[] = {
      {"*.dat", {"Queue.dat", "a1.dat", "a22.dat"}},
      {"*.DAT", {"Queue.dat", "a1.dat", "a22.dat"}},
      {"a?.dat", {"a1.dat"}},
      {"A*.Dat", {"a1.dat", "a22.dat"}},
      {"QUEUE.*", {"Queue.dat", "queue.idx"}},
      {"readme", {"README"}},
      {"*.bak", {"x.DAT.bak"}},
      {"*",
       {"Archive", "Attachment", "Queue.dat", "README", "a1.dat", "a22.dat", "queue.idx",
        "x.DAT.bak"}},
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The pattern goes in with its folder, but the names come back without it.
    std::vector<std::string> found = Os().FindFiles(Path(c.pattern));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.names);
  }
  // A folder that does not exist gives an empty list, just like a pattern without a match.
  EXPECT_TRUE(Os().FindFiles(Path("missing") + platform::PathSeparator() + "*").empty());
}

TEST_F(PlatformTest, PathExistsForFilesAndFolders) {
  Make("here.dat", "");
  EXPECT_TRUE(Os().PathExists(Path("here.dat")));
  EXPECT_TRUE(Os().PathExists(Path("Archive")));
  EXPECT_FALSE(Os().PathExists(Path("gone.dat")));
}

TEST_F(PlatformTest, CreateNewRefusesAnExistingName) {
  Make("there.dat", "old");
  EXPECT_EQ(Os().OpenFile(Path("there.dat"), platform::Disposition::CreateNew),
            platform::kInvalidFile);
  EXPECT_EQ(Read("there.dat"), "old");
  const platform::FileHandle fresh =
      Os().OpenFile(Path("fresh.dat"), platform::Disposition::CreateNew);
  ASSERT_NE(fresh, platform::kInvalidFile);
  EXPECT_EQ(Os().WriteFile(fresh, "new", 3), 3);
  Os().CloseFile(fresh);
  EXPECT_EQ(Read("fresh.dat"), "new");
}

TEST_F(PlatformTest, OpenForReadingTakesRegularFilesOnly) {
  // Ten bytes with a zero, a line end and 0xff among them: a read that stopped at the zero or
  // translated line ends would not give them back unchanged.
  const std::string bytes("bin\0ary\r\n\xff", 10);
  Make("source.dat", bytes);
  const platform::FileHandle file = Os().OpenForReading(Path("source.dat"));
  ASSERT_NE(file, platform::kInvalidFile);
  char buffer[32];
  EXPECT_EQ(Os().ReadFile(file, buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(buffer, 10), bytes);
  Os().CloseFile(file);
  EXPECT_EQ(Os().OpenForReading(Path("missing.dat")), platform::kInvalidFile);
  // On POSIX systems a plain read-only open of a folder succeeds, so the refusal needs a check of
  // its own.
  EXPECT_EQ(Os().OpenForReading(Path("Archive")), platform::kInvalidFile);
}

TEST_F(PlatformTest, RemoveFileTakesTheNameAndAcceptsAMissingOne) {
  Make("gone.dat", "x");
  EXPECT_TRUE(Os().RemoveFile(Path("gone.dat")));
  EXPECT_FALSE(Os().PathExists(Path("gone.dat")));
  // True means that the name is gone afterwards, not that this call removed it. A folder is
  // refused and stays.
  EXPECT_TRUE(Os().RemoveFile(Path("gone.dat")));
  EXPECT_FALSE(Os().RemoveFile(Path("Archive")));
}

TEST_F(PlatformTest, FullPathNameResolvesAgainstTheCurrentFolder) {
  const std::string s(1, platform::PathSeparator());
  const std::string cwd = host::CurrentDirectory();
  struct Case {
    std::string path;
    std::string full;
    std::string name;
  };
  // The expected values join cwd and a name directly, so the current folder must come with its
  // closing separator. A path that ends in a separator names a folder: it keeps the separator and
  // its name part is empty. The test creates none of the files named here, so resolving must not
  // depend on their existence.
  const Case cases[] = {
      {"file.txt", cwd + "file.txt", "file.txt"},
      {"." + s + "file.txt", cwd + "file.txt", "file.txt"},
      {"sub" + s + ".." + s + "file.txt", cwd + "file.txt", "file.txt"},
      {"queue" + s, cwd + "queue" + s, ""},
      {dir_.File("a.dat"), dir_.File("a.dat"), "a.dat"},
      {dir_.Archive() + ".." + s + "b.dat", dir_.File("b.dat"), "b.dat"},
      {dir_.path(), dir_.path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string full;
    std::string name;
    ASSERT_TRUE(Os().FullPathName(c.path, &full, &name));
    EXPECT_EQ(full, c.full);
    EXPECT_EQ(name, c.name);
  }
  std::string full;
  std::string name;
  EXPECT_FALSE(Os().FullPathName("", &full, &name));
}

TEST_F(PlatformTest, TodayIsAPlausibleDate) {
  // The date comes from the real clock, so only its bounds can be checked.
  platform::Date today = Os().Today();
  EXPECT_GE(today.year, 2024);
  EXPECT_GE(today.month, 1);
  EXPECT_LE(today.month, 12);
  EXPECT_GE(today.day, 1);
  EXPECT_LE(today.day, 31);
}

TEST_F(PlatformTest, TestingPlatformCountsPinsAndFails) {
  // Used directly and not installed as the default, so Os() stays the real backend. Its file calls
  // still reach real files, which Read looks at below.
  platform::TestingPlatform testing;

  // Pauses are counted by length without taking any time.
  testing.Sleep(3600 * 1000);
  testing.Sleep(3600 * 1000);
  testing.Sleep(5);
  EXPECT_EQ(testing.Sleeps(3600 * 1000), 2);
  EXPECT_EQ(testing.Sleeps(5), 1);
  EXPECT_EQ(testing.SleepsTotal(), 3);

  testing.PinToday({2005, 12, 31});
  platform::Date pinned = testing.Today();
  // Packing the date into one number compares year, month and day at once: 2005 * 10000 + 12 * 100
  // + 31.
  EXPECT_EQ(pinned.year * 10000 + pinned.month * 100 + pinned.day, 20051231);

  // The second write to b.dat fails and the third comes up short; a.dat is
  // never touched by the rules.
  testing.Fail(platform::Call::Write, "b.dat", 1, 1);
  // The numbers are the matching calls to let pass and the calls to hit. Both rules count every
  // write to b.dat, including one that the other rule fails: this one passes over "1111" and
  // "2222" and hits "3333".
  testing.Fail(platform::Call::Write, "b.dat", 2, 1, platform::Fault::Short);
  FileHandle a = testing.OpenFile(Path("a.dat"), Disposition::CreateAlways);
  FileHandle b = testing.OpenFile(Path("b.dat"), Disposition::CreateAlways);
  ASSERT_NE(a, kInvalidFile);
  ASSERT_NE(b, kInvalidFile);
  EXPECT_EQ(testing.WriteFile(b, "1111", 4), 4);
  EXPECT_EQ(testing.WriteFile(a, "a", 1), 1);
  EXPECT_EQ(testing.WriteFile(b, "2222", 4), -1);
  // A short write stores half of the four bytes and says so.
  EXPECT_EQ(testing.WriteFile(b, "3333", 4), 2);
  EXPECT_EQ(testing.WriteFile(b, "4444", 4), 4);
  testing.CloseFile(a);
  testing.CloseFile(b);
  // "1111" whole, nothing of "2222", "33" from the short write, then "4444" whole.
  EXPECT_EQ(Read("b.dat"), "1111334444");
  // Failed and short calls count too: four writes to b.dat and one to a.dat.
  EXPECT_EQ(testing.Calls(platform::Call::Write), 5);
  EXPECT_EQ(testing.Calls(platform::Call::Write, "b.dat"), 4);
  EXPECT_EQ(testing.Calls(platform::Call::Open, "a.dat"), 1);

  // A rule for every call from now on, then cleared.
  testing.Fail(platform::Call::Move, "a.dat", 0, -1);
  EXPECT_EQ(testing.MoveReplacing(Path("a.dat"), Path("c.dat")), MoveResult::Failed);
  // Asked twice because a count of -1 must not wear off after the first hit.
  EXPECT_EQ(testing.MoveReplacing(Path("a.dat"), Path("c.dat")), MoveResult::Failed);
  testing.ClearFailures();
  EXPECT_EQ(testing.MoveReplacing(Path("a.dat"), Path("c.dat")), MoveResult::Ok);

  testing.ConsoleWrite("one ");
  testing.ConsoleWrite("two");
  EXPECT_EQ(testing.TakeConsole(), "one two");
  // Taking the console text also empties it.
  EXPECT_EQ(testing.TakeConsole(), "");
}

TEST_F(PlatformTest, TestingPlatformEndsTheProcessRightAfterTheChosenWrite) {
  host::Child child = test::StartHelper("exit_after_write", {Path("crash.dat")});
  ASSERT_NE(child.id, 0);
  // The helper would return 0 after its third write, so 42 shows that it ended before that.
  EXPECT_EQ(host::Wait(child, test::kPatienceMs), 42);
  host::Release(&child);
  // The second write reached the file before the process ended, and the third never happened.
  EXPECT_EQ(Read("crash.dat"), "12");
}

// The host services that tools and tests build on.
TEST(PlatformHostTest, ChildProcessReportsItsEndAndCodeRepeatedly) {
  test::TempQueueDir dir;
  host::Child child = test::StartHelper("exit_with", {"7", dir.File("go")});
  ASSERT_NE(child.id, 0);
  // A wait of 0 ms only looks: -1000 means still running, which is certain here because the child
  // waits for a file not yet created.
  EXPECT_EQ(host::Wait(child, 0), -1000);
  ASSERT_TRUE(test::Signal(dir.File("go")));
  EXPECT_EQ(host::Wait(child, test::kPatienceMs), 7);
  // Asking again must give the same code, although POSIX hands out the status of an ended child
  // only once.
  EXPECT_EQ(host::Wait(child, 0), 7);
  host::Release(&child);
  // An id of 0 marks a child that holds nothing, the same value the tests check for after a start.
  EXPECT_EQ(child.id, 0);
}

TEST(PlatformHostTest, FoldersAndFiles) {
  const char s = platform::PathSeparator();
  const std::string root = host::MakeTempDirectory("quorvel-host-");
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), s);
  EXPECT_TRUE(host::IsDirectory(root));

  const std::string sub = root + "sub" + s;
  EXPECT_TRUE(host::MakeDirectory(sub));
  EXPECT_TRUE(host::MakeDirectory(sub));  // it exists afterwards either way
  ASSERT_TRUE(test::WriteFileBytes(sub + "five", "12345"));
  EXPECT_EQ(host::FileSize(sub + "five"), 5);
  // -1 keeps a missing file apart from an empty one, whose size is 0.
  EXPECT_EQ(host::FileSize(sub + "none"), -1);
  EXPECT_FALSE(host::IsDirectory(sub + "five"));

  ASSERT_TRUE(test::WriteFileBytes(root + "gone", ""));
  EXPECT_TRUE(host::RemoveFile(root + "gone"));
  EXPECT_FALSE(platform::Default().PathExists(root + "gone"));

  // The folder still holds sub with a file in it, so the removal has to work through the contents
  // first.
  EXPECT_TRUE(host::RemoveTree(root));
  EXPECT_FALSE(host::IsDirectory(root));
}

}  // namespace
}  // namespace quorvel
