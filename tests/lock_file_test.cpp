// Where the queue's lock lives and who may use it, and the publications it
// carries.
//
// On POSIX the lock is a file in the queue folder: private to the queue's
// owner, one per folder for good, never matched by the store's listings. A
// planted object at its name is refused with a reason, and so is a folder
// of another user; another local user can neither share the lock nor stop
// the owner's queue from opening (root only: a second user is made with
// setuid in a helper process). On every system an empty Dequeue waits for
// the producer's next publication, which producers of either pacing make,
// in this process or another.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "queue/file_queue.h"
#include "quorvel.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"

namespace quorvel {
namespace {

using platform::LockHandle;

constexpr int kOtherUser = 65534;  // "nobody" on most systems
const platform::Date kToday{2005, 3, 14};

bool IsPosix() { return platform::PathSeparator() == '/'; }

platform::Platform& Os() { return platform::Default(); }

std::string LockFile(const std::string& folder) { return folder + platform::kLockFileName; }

// The folder that holds a TempQueueDir's queue folder.
std::string ParentOf(const std::string& folder) {
  const std::string::size_type slash = folder.rfind('/', folder.size() - 2);
  return folder.substr(0, slash + 1);
}

// A queue folder `name` inside `dir`, with its two subfolders.
std::string MakeQueueFolder(const test::TempQueueDir& dir, const std::string& name) {
  const std::string folder = dir.File(name) + platform::PathSeparator();
  EXPECT_TRUE(host::MakeDirectory(folder));
  EXPECT_TRUE(host::MakeDirectory(folder + "Attachment"));
  EXPECT_TRUE(host::MakeDirectory(folder + "Archive"));
  return folder;
}

// Tries the queue folder args[0] as the other user: both sides through the
// C API, and the lock file itself, bypassing the library. Exit code 0: all
// refused; 1: the input side opened; 2: the output side opened; 4: the lock
// file opened; 7: could not become the other user.
QUORVEL_HELPER(open_as_other_user)(const std::vector<std::string>& args) {
  if (!host::BecomeUser(kOtherUser)) return 7;
  const std::string& folder = args.at(0);
  if (OpenQueue(folder.c_str(), QUORVEL_INPUT) != QUORVEL_ERROR) return 1;
  if (OpenQueue(folder.c_str(), QUORVEL_OUTPUT) != QUORVEL_ERROR) return 2;
  const platform::FileHandle file =
      Os().OpenFile(LockFile(folder), platform::Disposition::OpenExisting);
  if (file != platform::kInvalidFile) return 4;
  return 0;
}

// Publishes once on the lock of the folder args[0] when the file args[1]
// appears, through a producer of the library (an Enqueue of one message).
QUORVEL_HELPER(publish_when_told)(const std::vector<std::string>& args) {
  CFileQueue queue;
  if (queue.Open(args.at(0), 0) != 0) return 3;
  if (!test::WaitForFile(args.at(1))) return 4;
  const int result = queue.Enqueue("told", 4, 0, nullptr);
  queue.Close(0);
  return result == 0 ? 0 : 5;
}

// Sends args[2] messages "m0", "m1", ... to the queue folder args[0], each
// only once the file args[1] + its number has appeared, so that the message
// is published while the consumer is waiting for it. Runs with the pacing
// its parent put in its environment.
QUORVEL_HELPER(send_when_asked)(const std::vector<std::string>& args) {
  CFileQueue queue;
  if (queue.Open(args.at(0), 0) != 0) return 3;
  const int count = std::stoi(args.at(2));
  for (int seq = 0; seq < count; ++seq) {
    if (!test::WaitForFile(args.at(1) + std::to_string(seq))) return 4;
    const std::string body = "m" + std::to_string(seq);
    if (queue.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != 0) return 5;
  }
  queue.Close(0);
  return 0;
}

// Opens the input side of the queue folder args[0], takes the queue's lock,
// says so by creating the file args[1], and keeps the lock until killed.
QUORVEL_HELPER(keep_queue_lock)(const std::vector<std::string>& args) {
  CFileQueue writer;
  if (writer.Open(args.at(0), 0) != 0) return 3;
  if (writer.WaitQueueMutex(test::Fields(writer).hMutex) != 0) return 4;
  test::Signal(args.at(1));
  test::WaitForFile(args.at(1) + ".never");
  return 5;
}

// Sends one message to the queue folder args[0] and takes it out again.
QUORVEL_HELPER(send_and_receive_one)(const std::vector<std::string>& args) {
  CFileQueue writer, reader;
  if (writer.Open(args.at(0), 0) != 0) return 3;
  if (writer.Enqueue("after", 5, 0, nullptr) != 0) return 4;
  writer.Close(0);
  if (reader.Open(args.at(0), 1) != 0) return 5;
  char body[20000];
  char name[55];
  int length = 0;
  if (reader.Dequeue(body, &length, 1, name) != 0 || std::string(body, length) != "after") return 6;
  reader.Close(1);
  return 0;
}

class LockFileTest : public test::QueueDirTest {
 protected:
  LockFileTest() { tp_->PinToday(kToday); }

  // Opens the input side of `folder` and returns its result, with what the
  // library said meanwhile in `console`.
  int OpenInput(const std::string& folder, std::string* console = nullptr) {
    CFileQueue queue;
    const int result = queue.Open(folder, 0);
    queue.Close(0);
    const std::string said = tp_->TakeConsole();
    if (console != nullptr) *console = said;
    return result;
  }

  platform::ScopedTestingPlatform tp_;
};

TEST_F(LockFileTest, LockFileIsPrivateOneForGoodAndUnseenByTheStore) {
  if (!IsPosix()) GTEST_SKIP() << "Windows names its mutex and keeps no lock file";
  // A permissive creation mask changes nothing.
  const int mask = host::SetFileCreationMask(0);
  ASSERT_EQ(OpenInput(dir_.path()), 0);
  host::SetFileCreationMask(mask);
  EXPECT_EQ(host::FileMode(LockFile(dir_.path())), 0600);
  const std::int64_t size = host::FileSize(LockFile(dir_.path()));
  EXPECT_GT(size, 0);

  // Both sides, opened again and again, use the one file.
  for (int round = 0; round < 3; ++round) {
    CFileQueue writer, reader;
    ASSERT_EQ(writer.Open(dir_.path(), 0), 0);
    ASSERT_EQ(reader.Open(dir_.path(), 1), 0);
    ASSERT_EQ(writer.Enqueue("x", 1, 0, nullptr), 0);
    writer.Close(0);
    reader.Close(1);
  }
  std::vector<std::string> locks;
  for (const std::string& name : Os().FindFiles(dir_.path() + "*")) {
    if (name.find("lock") != std::string::npos) locks.push_back(name);
  }
  EXPECT_EQ(locks, std::vector<std::string>{platform::kLockFileName});
  EXPECT_EQ(host::FileSize(LockFile(dir_.path())), size);
  // Nothing in the system's shared memory either.
  if (host::IsDirectory("/dev/shm/")) {
    EXPECT_TRUE(Os().FindFiles("/dev/shm/quorvel-*" + dir_.tag()).empty());
  }
  // No listing of the store matches it, so neither the reader nor the
  // archiver ever takes it for a store file.
  for (const char* pattern : {store::kInPtrPattern, store::kOutPtrPattern, store::kDataPattern,
                              "NOIN.DAT", "NOOUT.DAT"}) {
    for (const std::string& name : Os().FindFiles(dir_.path() + pattern)) {
      EXPECT_NE(name, platform::kLockFileName) << pattern;
    }
  }
}

// Whatever is found at the lock file's name that is not a regular file
// private to this user is refused, with a line that says so, before any
// store file is made; the owner, once it is removed, opens the queue.
TEST_F(LockFileTest, PlantedObjectAtTheLockFilesNameIsRefusedWithAReason) {
  if (!IsPosix()) GTEST_SKIP() << "Windows names its mutex and keeps no lock file";
  const std::string precious = dir_.File("precious");
  ASSERT_TRUE(test::WriteFileBytes(precious, "keep me"));
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> plant;
    bool root_only;
  };
  const Case cases[] = {
      {"link to a file", [&](const std::string& p) { return host::MakeSymlink(precious, p); },
       false},
      {"dangling link", [&](const std::string& p) { return host::MakeSymlink(p + "-none", p); },
       false},
      {"FIFO", [](const std::string& p) { return host::MakeFifo(p); }, false},
      {"folder", [](const std::string& p) { return host::MakeDirectory(p); }, false},
      {"file others may read",
       [](const std::string& p) { return test::WriteFileBytes(p, "") && host::SetMode(p, 0644); },
       false},
      {"file of another size", [](const std::string& p) { return test::WriteFileBytes(p, "12"); },
       false},
      {"file of another user",
       [](const std::string& p) {
         return test::WriteFileBytes(p, "") && host::SetMode(p, 0600) &&
                host::ChangeOwner(p, kOtherUser);
       },
       true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && host::UserId() != 0) {
      std::printf("skipped \"%s\": only root can make a file of another user\n", c.name);
      continue;
    }
    const std::string folder = MakeQueueFolder(dir_, "queue" + std::to_string(index++));
    ASSERT_TRUE(c.plant(LockFile(folder)));
    std::string console;
    EXPECT_EQ(OpenInput(folder, &console), -1);
    EXPECT_NE(console.find("quorvel: the lock file " + LockFile(folder)), std::string::npos)
        << console;
    EXPECT_FALSE(Os().PathExists(folder + "NOIN.DAT"));
    EXPECT_EQ(test::ReadFileBytes(precious), "keep me");

    if (host::IsDirectory(LockFile(folder))) {
      host::RemoveTree(LockFile(folder));
    } else {
      host::RemoveFile(LockFile(folder));
    }
    EXPECT_EQ(OpenInput(folder), 0);
    EXPECT_EQ(host::FileMode(LockFile(folder)), 0600);
  }
}

// A queue belongs to one user: a process of another user is refused with a
// reason rather than racing the owner under a lock of its own.
TEST_F(LockFileTest, FolderOfAnotherUserIsRefusedWithAReason) {
  if (!IsPosix()) GTEST_SKIP() << "Windows names its mutex and keeps no lock file";
  if (host::UserId() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const std::string folder = MakeQueueFolder(dir_, "theirs");
  ASSERT_TRUE(host::ChangeOwner(folder, kOtherUser));
  std::string console;
  EXPECT_EQ(OpenInput(folder, &console), -1);
  EXPECT_NE(console.find("quorvel: the queue folder " + folder + " belongs to user " +
                         std::to_string(kOtherUser)),
            std::string::npos)
      << console;
  EXPECT_FALSE(Os().PathExists(LockFile(folder)));
  EXPECT_FALSE(Os().PathExists(folder + "NOIN.DAT"));
}

// A lock file captured while a call held the lock (a copy of a running
// queue, or the file as a machine that stopped in the middle of a call left
// it on disk) names an owner that is gone, and no one will ever release the
// mutex in it or report it abandoned. No process has that file open, so the
// next opening starts the mutex afresh instead of waiting for it forever;
// the original, whose holder was killed, opens as before.
TEST_F(LockFileTest, LockFileCapturedWhileHeldOpensOnceNoProcessHasItOpen) {
  if (!IsPosix()) GTEST_SKIP() << "Windows names its mutex and keeps no lock file";
  const std::string held = dir_.File("held");
  host::Child holder = test::StartHelper("keep_queue_lock", {dir_.path(), held});
  ASSERT_NE(holder.id, 0);
  ASSERT_TRUE(test::WaitForFile(held, &holder));
  const std::string captured = test::ReadFileBytes(LockFile(dir_.path()));
  host::Kill(holder);
  EXPECT_NE(host::Wait(holder, test::kPatienceMs), 0);
  host::Release(&holder);

  const std::string copy = MakeQueueFolder(dir_, "copy");
  ASSERT_TRUE(test::WriteFileBytes(LockFile(copy), captured));
  ASSERT_TRUE(host::SetMode(LockFile(copy), 0600));
  host::Child user = test::StartHelper("send_and_receive_one", {copy});
  ASSERT_NE(user.id, 0);
  const int code = host::Wait(user, test::kPatienceMs);
  if (code == -1000) host::Kill(user);
  EXPECT_EQ(code, 0) << "the copy of the queue did not open (-1000: still waiting for its lock)";
  host::Release(&user);

  host::Child again = test::StartHelper("send_and_receive_one", {dir_.path()});
  ASSERT_NE(again.id, 0);
  EXPECT_EQ(host::Wait(again, test::kPatienceMs), 0);
  host::Release(&again);
}

// A real second user, in a helper process: refused on the owner's queue
// with a reason, before the owner has ever opened it and while the owner
// has it open, unable to open the lock file, and leaving nothing behind
// that could stop the owner.
TEST_F(LockFileTest, AnotherUserCanNeitherShareNorBlockTheQueue) {
  if (!IsPosix()) GTEST_SKIP() << "Windows names its mutex and keeps no lock file";
  if (host::UserId() != 0) {
    GTEST_SKIP() << "only root can run a helper as another user (setuid to nobody)";
  }
  // The other user may look into the folders, as on a shared machine.
  ASSERT_TRUE(host::SetMode(ParentOf(dir_.path()), 0755));
  ASSERT_TRUE(host::SetMode(dir_.path(), 0755));
  const std::string said = dir_.File("said.txt");
  const auto other_user_opens = [&] {
    host::Redirect redirect;
    redirect.output = said;
    host::Child child = host::Spawn(host::ExecutablePath(),
                                    {"--helper", "open_as_other_user", dir_.path()}, redirect);
    EXPECT_NE(child.id, 0);
    const int code = host::Wait(child, test::kPatienceMs);
    host::Release(&child);
    return code;
  };
  const std::string reason = "quorvel: the queue folder " + dir_.path() + " belongs to user 0";
  EXPECT_EQ(other_user_opens(), 0);
  EXPECT_NE(test::ReadFileBytes(said).find(reason), std::string::npos) << test::ReadFileBytes(said);
  EXPECT_FALSE(Os().PathExists(LockFile(dir_.path())));
  EXPECT_FALSE(Os().PathExists(dir_.File("NOIN.DAT")));

  CFileQueue writer;
  ASSERT_EQ(writer.Open(dir_.path(), 0), 0);
  ASSERT_EQ(writer.WaitQueueMutex(test::Fields(writer).hMutex), 0);
  // Refused at once, not left waiting for the lock the owner holds.
  EXPECT_EQ(other_user_opens(), 0);
  EXPECT_NE(test::ReadFileBytes(said).find(reason), std::string::npos) << test::ReadFileBytes(said);
  EXPECT_TRUE(Os().ReleaseLock(test::Fields(writer).hMutex));
  EXPECT_EQ(writer.Enqueue("mine", 4, 0, nullptr), 0);
  writer.Close(0);
  CFileQueue reader;
  ASSERT_EQ(reader.Open(dir_.path(), 1), 0);
  reader.Close(1);
}

// A platform that notes the waits for a publication and can make one from
// another thread while the first wait is under way.
class WaitingPlatform : public platform::TestingPlatform {
 public:
  std::vector<int> waits;
  std::function<void()> during_wait;
  bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds) override {
    waits.push_back(milliseconds);
    if (during_wait) {
      std::thread other(during_wait);
      other.join();
      during_wait = nullptr;
    }
    return TestingPlatform::WaitForPublication(lock, mark, milliseconds);
  }
};

// An empty Dequeue waits up to 10 ms for the next publication and delivers
// the message that comes meanwhile in the same call; under the classic
// pacing it answers at once, as it always did.
TEST(PublicationTest, EmptyDequeueWaitsForTheNextPublicationUnlessPacedClassically) {
  for (platform::Pacing pacing : {platform::Pacing::Fast, platform::Pacing::Classic}) {
    const bool fast = pacing == platform::Pacing::Fast;
    SCOPED_TRACE(fast ? "fast" : "classic");
    platform::Settings settings;
    settings.pacing = pacing;
    platform::OverrideSettings(&settings);
    WaitingPlatform os;
    platform::Install(&os);
    os.PinToday(kToday);
    {
      test::TempQueueDir dir;
      CFileQueue writer, reader;
      ASSERT_EQ(writer.Open(dir.path(), 0), 0);
      ASSERT_EQ(reader.Open(dir.path(), 1), 0);
      std::vector<char> buffer(20001);
      char name[128];
      int length = 0;
      EXPECT_EQ(reader.Dequeue(buffer.data(), &length, 1, name), -3);
      EXPECT_EQ(os.waits, fast ? std::vector<int>{10} : std::vector<int>{});

      os.waits.clear();
      os.during_wait = [&] { EXPECT_EQ(writer.Enqueue("came", 4, 0, nullptr), 0); };
      const int result = reader.Dequeue(buffer.data(), &length, 1, name);
      if (fast) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::string(buffer.data(), length), "came");
      } else {
        EXPECT_EQ(result, -3);
        EXPECT_TRUE(os.waits.empty());
      }
      writer.Close(0);
      reader.Close(1);
    }
    platform::Install(nullptr);
    platform::OverrideSettings(nullptr);
  }
}

// The wake-up crosses processes, and a producer of the classic pacing gives
// it too. A mark taken before the publication is what makes it reliable:
// the wait then returns at once, however late it starts.
TEST(PublicationTest, ProducerInAnotherProcessOfEitherPacingWakesTheWaiter) {
  for (const char* pacing : {"fast", "classic"}) {
    SCOPED_TRACE(pacing);
    test::TempQueueDir dir;
    platform::LockSecurity security{};
    void* block = Os().BuildRestrictedSD(&security);
    const LockHandle lock = Os().CreateLock(store::MutexName(dir.path()), dir.path(), &security);
    Os().FreeRestrictedSD(block);
    ASSERT_NE(lock, platform::kNoLock);
    const std::uint32_t mark = Os().PublicationMark(lock);
    EXPECT_FALSE(Os().WaitForPublication(lock, mark, 20));

    host::Redirect redirect;
    redirect.environment.push_back(std::string("QUORVEL_PACING=") + pacing);
    host::Child producer =
        host::Spawn(host::ExecutablePath(),
                    {"--helper", "publish_when_told", dir.path(), dir.File("go")}, redirect);
    ASSERT_NE(producer.id, 0);
    ASSERT_TRUE(test::Signal(dir.File("go")));
    EXPECT_TRUE(Os().WaitForPublication(lock, mark, test::kPatienceMs));
    EXPECT_EQ(host::Wait(producer, test::kPatienceMs), 0);
    host::Release(&producer);
    // Long after it, the old mark still sees it.
    EXPECT_TRUE(Os().WaitForPublication(lock, mark, 0));
    EXPECT_FALSE(Os().WaitForPublication(lock, Os().PublicationMark(lock), 0));
    Os().CloseLock(lock);
  }
}

// A platform whose waits for a publication first ask the producer for the
// next message (by a file named after it) and then wait as long as the
// producer may take, so that every publication comes while the consumer
// waits. The time a Dequeue really waits is noted, not used.
class AskingPlatform : public platform::TestingPlatform {
 public:
  // Longer than a producer process can take to publish a message when asked.
  static constexpr int kPatienceMs = 10000;
  explicit AskingPlatform(std::string ask) : ask_(std::move(ask)) {}
  std::vector<int> waits;
  int woken = 0;
  bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds) override {
    waits.push_back(milliseconds);
    test::Signal(ask_ + std::to_string(asked_++));
    // Once a wait has gone without a wake-up, the rest keep their own time,
    // so that a fault costs one long wait rather than one per message.
    const bool all_woken = woken == static_cast<int>(waits.size()) - 1;
    const bool published =
        TestingPlatform::WaitForPublication(lock, mark, all_woken ? kPatienceMs : milliseconds);
    if (published) ++woken;
    return published;
  }

 private:
  std::string ask_;
  int asked_ = 0;
};

// A consumer that polls without any pause of its own, with a producer in
// another process of either pacing: every message is published while the
// consumer's Dequeue waits, wakes that call, and is delivered by it, in
// order, so that no call answers "nothing waiting" once the wait is over.
TEST(PublicationTest, PollingConsumerIsWokenByAProducerProcessOfEitherPacingInOrder) {
  constexpr int kMessages = 20;
  for (const char* pacing : {"classic", "fast"}) {
    SCOPED_TRACE(std::string("producer ") + pacing);
    platform::Settings settings;
    settings.pacing = platform::Pacing::Fast;
    platform::OverrideSettings(&settings);
    test::TempQueueDir dir;
    AskingPlatform os(dir.File("ask-"));
    platform::Install(&os);
    {
      CFileQueue reader;
      ASSERT_EQ(reader.Open(dir.path(), 1), 0);
      host::Redirect redirect;
      redirect.environment.push_back(std::string("QUORVEL_PACING=") + pacing);
      host::Child producer = host::Spawn(
          host::ExecutablePath(),
          {"--helper", "send_when_asked", dir.path(), dir.File("ask-"), std::to_string(kMessages)},
          redirect);
      ASSERT_NE(producer.id, 0);

      std::vector<std::string> delivered;
      std::vector<int> results;
      std::vector<char> buffer(20001);
      char name[128];
      while (delivered.size() < static_cast<std::size_t>(kMessages) && results.size() < 100) {
        int length = 0;
        const int result = reader.Dequeue(buffer.data(), &length, 1, name);
        results.push_back(result);
        if (result == 0) delivered.emplace_back(buffer.data(), static_cast<std::size_t>(length));
      }
      std::vector<std::string> expected;
      for (int seq = 0; seq < kMessages; ++seq) expected.push_back("m" + std::to_string(seq));
      EXPECT_EQ(delivered, expected);
      EXPECT_EQ(results, std::vector<int>(kMessages, 0)) << "a woken Dequeue found nothing";
      EXPECT_EQ(os.waits, std::vector<int>(kMessages, 10));
      EXPECT_EQ(os.woken, kMessages);
      EXPECT_EQ(host::Wait(producer, test::kPatienceMs), 0);
      host::Release(&producer);
      reader.Close(1);
    }
    platform::Install(nullptr);
    platform::OverrideSettings(nullptr);
  }
}

}  // namespace
}  // namespace quorvel
