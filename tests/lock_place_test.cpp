// What happens to the lock file and to the path of the queue folder while
// processes use the queue. The lock file is POSIX's (Windows names its
// mutex); the switches of the path run wherever a shell can make them, on
// POSIX and under wine.
//
// Whatever is done to the lock file, no two processes are inside the lock at
// once and no process dies: a newcomer that finds the file removed while
// others still use it is refused with a reason; the processes that use it
// move on to the file now at its name together, at their next call; one cut
// short or overwritten is given up by all and started afresh. When the path
// of the folder is switched to a copy (a link pointed elsewhere, a parent
// renamed and a copy put in its place), both sides go on at the path.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "traffic.h"

namespace quorvel {
namespace {

bool IsPosix() { return platform::PathSeparator() == '/'; }

std::string LockFile(const std::string& folder) { return folder + platform::kLockFileName; }

// Sends "m0", "m1", ... to the queue folder args[0] in rounds: round r
// begins when the file args[1] + r appears and sends args[2] messages, each
// sent again after a failed Enqueue until it is stored; the file args[1] + r
// + ".sent" says that the round is done. args[3] rounds in all.
QUORVEL_HELPER(send_in_rounds)(const std::vector<std::string>& args) {
  CFileQueue writer;
  if (writer.Open(args.at(0), 0) != 0) return 3;
  const int per_round = std::stoi(args.at(2));
  const int rounds = std::stoi(args.at(3));
  int seq = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string go = args.at(1) + std::to_string(round);
    if (!test::WaitForFile(go)) return 4;
    for (int sent = 0; sent < per_round; ++sent, ++seq) {
      const std::string body = "m" + std::to_string(seq);
      int attempts = 0;
      while (writer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != 0) {
        if (++attempts > 5000) return 5;
        host::SleepMs(1);
      }
    }
    test::Signal(go + ".sent");
  }
  writer.Close(0);
  return 0;
}

// Sends "m0", "m1", ... to the queue folder args[0] without a pause, each
// sent again after a failed Enqueue until it is stored, from the moment the
// file args[1] appears. Once the file args[2] has appeared it notes the
// number of the first message it sends after seeing it, sends args[3] more,
// and writes "first last" (the last number sent) into the file args[4].
QUORVEL_HELPER(send_through_a_switch)(const std::vector<std::string>& args) {
  CFileQueue writer;
  if (writer.Open(args.at(0), 0) != 0) return 3;
  if (!test::WaitForFile(args.at(1))) return 4;
  const int after = std::stoi(args.at(3));
  int first = -1;
  for (int seq = 0;; ++seq) {
    if (first < 0 && platform::Default().PathExists(args.at(2))) first = seq;
    const std::string body = "m" + std::to_string(seq);
    int attempts = 0;
    while (writer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != 0) {
      if (++attempts > 5000) return 5;
      host::SleepMs(1);
    }
    if (first >= 0 && seq - first + 1 >= after) {
      writer.Close(0);
      return test::WriteFileBytes(args.at(4), std::to_string(first) + " " + std::to_string(seq))
                 ? 0
                 : 6;
    }
  }
}

#ifndef _WIN32
// Opens the producer's side of the queue folder args[0] (which guards the
// lock's page against bus errors), then touches a mapped page of the empty
// file args[1], a bus error that is none of the queue's business. With
// args[2] "own", a handler of the program's own, installed first, ends the
// process with 42; with "bare" no queue is opened at all.
QUORVEL_HELPER(fault_outside_the_lock)(const std::vector<std::string>& args) {
  if (args.at(2) == "own") {
    struct sigaction action {};
    action.sa_handler = [](int) { _exit(42); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
  }
  CFileQueue writer;
  if (args.at(2) != "bare" && writer.Open(args.at(0), 0) != 0) return 3;
  const int fd = open(args.at(1).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 4;
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return 5;
  *static_cast<volatile char*>(page) = 1;
  return 6;
}
#endif

class LockPlaceTest : public test::QueueDirTest {
 protected:
  // Lets the producer send its round `r` (it waits for the file `round` +
  // r), while `reader` takes messages, until every message up to `until`
  // is in and the round is sent. A Dequeue that does not deliver (a lock
  // being given up, a side opened again) is tried again.
  void RunRound(CFileQueue& reader, const host::Child& producer, const std::string& round, int r,
                int until) {
    const std::string go = round + std::to_string(r);
    ASSERT_TRUE(test::Signal(go));
    char body[20000];
    char name[55];
    const std::int64_t deadline = host::NowNs() + test::kPatienceMs * 1000000LL;
    while (next_ < until && host::NowNs() < deadline) {
      int length = 0;
      if (reader.Dequeue(body, &length, 1, name) != 0) {
        host::SleepMs(1);
        continue;
      }
      ASSERT_EQ(std::string(body, length), "m" + std::to_string(next_));
      ++next_;
    }
    EXPECT_EQ(next_, until);
    ASSERT_TRUE(test::WaitForFile(go + ".sent", &producer));
  }

  static int Finish(host::Child* child) {
    const int code = host::Wait(*child, test::kPatienceMs);
    if (code == -1000) host::Kill(*child);
    host::Release(child);
    return code;
  }

  // The next message the reader expects.
  int next_ = 0;
};

// A process holds the lock; its lock file is removed. A newcomer must not
// make a second lock beside it: its opening is refused with a line saying
// why, and succeeds once the holder has gone.
TEST_F(LockPlaceTest, NewcomerIsRefusedWhileTheRemovedLockFileIsInUse) {
  if (!IsPosix()) GTEST_SKIP() << "Windows names its mutex and keeps no lock file";
  const std::string held = dir_.File("held");
  host::Child holder = test::StartHelper("keep_queue_lock", {dir_.path(), held});
  ASSERT_NE(holder.id, 0);
  ASSERT_TRUE(test::WaitForFile(held, &holder));
  ASSERT_TRUE(host::RemoveFile(LockFile(dir_.path())));

  {
    platform::ScopedTestingPlatform tp;
    CFileQueue newcomer;
    EXPECT_EQ(newcomer.Open(dir_.path(), 0), -1)
        << "a second lock was made while another process holds the first";
    newcomer.Close(0);
    const std::string console = tp->TakeConsole();
    EXPECT_NE(console.find("quorvel: the lock file " + LockFile(dir_.path()) +
                           " is not the one other processes of this queue use"),
              std::string::npos)
        << console;
  }

  host::Kill(holder);
  EXPECT_NE(Finish(&holder), 0);
  CFileQueue after;
  EXPECT_EQ(after.Open(dir_.path(), 0), 0);
  EXPECT_EQ(after.Enqueue("x", 1, 0, nullptr), 0);
  after.Close(0);
}

// The lock file is removed, or replaced by another file, between the calls
// of a producer process and a consumer: at their next calls both move on to
// the file now at the name, every message comes once and in order, and a
// newcomer then opens beside them (they no longer use the old file).
TEST_F(LockPlaceTest, RunningSidesMoveOnToTheLockFileNowAtItsName) {
  if (!IsPosix()) GTEST_SKIP() << "Windows names its mutex and keeps no lock file";
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& p) { return host::RemoveFile(p); }},
      {"replaced by an empty file",
       [](const std::string& p) {
         return test::WriteFileBytes(p + ".new", "") && host::SetMode(p + ".new", 0600) &&
                std::rename((p + ".new").c_str(), p.c_str()) == 0;
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempQueueDir dir;
    next_ = 0;
    const std::string round = dir_.File("round-" + std::to_string(index++) + "-");
    CFileQueue reader;
    ASSERT_EQ(reader.Open(dir.path(), 1), 0);
    host::Child producer =
        test::StartHelper("send_in_rounds", {dir.path(), round, "40", "2"}, /*quiet=*/true);
    ASSERT_NE(producer.id, 0);
    RunRound(reader, producer, round, 0, 40);
    ASSERT_TRUE(c.change(LockFile(dir.path())));
    RunRound(reader, producer, round, 1, 80);
    EXPECT_EQ(Finish(&producer), 0);
    EXPECT_TRUE(platform::Default().PathExists(LockFile(dir.path())));
    // Nobody is left on the old file: a newcomer opens and is served.
    CFileQueue newcomer;
    EXPECT_EQ(newcomer.Open(dir.path(), 0), 0);
    EXPECT_EQ(newcomer.Enqueue("m80", 3, 0, nullptr), 0);
    newcomer.Close(0);
    char body[20000];
    char name[55];
    int length = 0;
    EXPECT_EQ(reader.Dequeue(body, &length, 1, name), 0);
    EXPECT_EQ(std::string(body, length), "m80");
    reader.Close(1);
  }
}

// The lock file is cut to nothing (what copying a backup over the folder
// does) or overwritten with bytes of its size, between the calls of a
// producer process and a consumer. Neither process dies; calls fail with -1
// and a line saying why until both have given the file up, then the lock is
// started afresh and every message comes once and in order.
TEST_F(LockPlaceTest, LockFileCutShortOrOverwrittenBetweenCallsKillsNoOne) {
  if (!IsPosix()) GTEST_SKIP() << "Windows names its mutex and keeps no lock file";
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> damage;
  };
  const Case cases[] = {
      {"cut to nothing", [](const std::string& p) { return test::WriteFileBytes(p, ""); }},
      {"overwritten",
       [](const std::string& p) {
         const std::int64_t size = host::FileSize(p);
         return size > 0 &&
                test::WriteFileBytes(p, std::string(static_cast<std::size_t>(size), '!'));
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempQueueDir dir;
    next_ = 0;
    const std::string round = dir_.File("damage-" + std::to_string(index++) + "-");
    platform::ScopedTestingPlatform tp;
    CFileQueue reader;
    ASSERT_EQ(reader.Open(dir.path(), 1), 0);
    host::Child producer =
        test::StartHelper("send_in_rounds", {dir.path(), round, "30", "2"}, /*quiet=*/true);
    ASSERT_NE(producer.id, 0);
    RunRound(reader, producer, round, 0, 30);
    tp->TakeConsole();
    ASSERT_TRUE(c.damage(LockFile(dir.path())));
    RunRound(reader, producer, round, 1, 60);
    // The producer ended by itself, not by a signal.
    EXPECT_EQ(Finish(&producer), 0);
    reader.Close(1);
    const std::string console = tp->TakeConsole();
    EXPECT_NE(console.find("quorvel: the lock file " + LockFile(dir.path()) +
                           " was cut short or overwritten while the queue was open"),
              std::string::npos)
        << console;
    // The lock is whole again for whoever opens next.
    CFileQueue again;
    EXPECT_EQ(again.Open(dir.path(), 0), 0);
    EXPECT_EQ(again.Enqueue("x", 1, 0, nullptr), 0);
    again.Close(0);
  }
}

// The lock file is cut to nothing over and over while a producer process
// and a consumer process are in the middle of their calls, as a script that
// keeps copying a backup over the folder would. A cut under a call takes the
// mapped lock away from under the process; neither process dies of it (a
// bus error used to end them). Their calls fail until both have given the
// file up, the lock is then started afresh, and every acknowledged message
// is delivered once and in order.
TEST_F(LockPlaceTest, LockFileCutShortDuringCallsKillsNoOne) {
  if (!IsPosix()) GTEST_SKIP() << "Windows names its mutex and keeps no lock file";
  constexpr long kMessages = 4000;
  test::traffic::Fleet fleet(dir_.path(), test::traffic::SizeRule{}, /*roll_every=*/500,
                             /*real_sleep=*/true);
  host::Child producer = fleet.StartProducer(0, kMessages - 1, true, {"patient=1"});
  host::Child consumer = fleet.StartConsumer(0, true, {"patient=1"});
  const std::string lock = LockFile(dir_.path());
  for (int cut = 0; cut < 150 && producer.id != 0; ++cut) {
    ASSERT_TRUE(test::WriteFileBytes(lock, ""));
    host::SleepMs(3);
    if (host::Wait(producer, 0) != -1000) break;
  }
  EXPECT_EQ(test::traffic::Reap(&producer), 0) << "the producer did not end by itself";
  fleet.FinishConsumers(fleet.LastAcknowledged());
  EXPECT_EQ(test::traffic::Reap(&consumer), 0) << "the consumer did not end by itself";
  fleet.FinalDrain();
  const test::traffic::Figures figures = fleet.Reckon(0, 0);
  std::printf("%s\n", figures.Line("lock file cut during calls").c_str());
  EXPECT_EQ(figures.acknowledged, kMessages + 1);
  test::traffic::ExpectKillsLostNothing(figures, 0);
}

// The lock's guard against bus errors leaves every other one to the
// program: a fault outside the lock's page still ends a program that has no
// handler of its own with SIGBUS, and reaches the handler of one that has.
TEST_F(LockPlaceTest, BusErrorsOutsideTheLockAreLeftToTheProgram) {
#ifdef _WIN32
  GTEST_SKIP() << "bus errors are a POSIX signal";
#else
  const auto run = [&](const std::string& handler) {
    host::Child child = test::StartHelper("fault_outside_the_lock",
                                          {dir_.path(), dir_.File("empty-" + handler), handler},
                                          /*quiet=*/true);
    EXPECT_NE(child.id, 0);
    return child.id == 0 ? -1 : Finish(&child);
  };
  // The program's end without the library (SIGBUS, or a sanitizer's report
  // in the builds that have one) is what it must stay with it.
  const int bare = run("bare");
  EXPECT_NE(bare, 6) << "the fault did not end the program";
  EXPECT_EQ(run("none"), bare);
  EXPECT_EQ(run("own"), 42);
#endif
}

// True when a data file of the queue folder `folder` holds `bytes`.
bool DataHolds(const std::string& folder, const std::string& bytes) {
  for (const std::string& name : platform::Default().FindFiles(folder + store::kDataPattern)) {
    if (test::ReadFileBytes(folder + name).find(bytes) != std::string::npos) return true;
  }
  return false;
}

// Runs `commands` in `folder` with the shell of the system the files live
// on, as an operator would: true when they all succeeded.
bool Shell(const std::string& folder, const std::string& commands) {
  return host::RunHostShell(folder, commands) == 0;
}

// Whether such a shell is there: on Windows itself there is none, and a
// folder that holds open files cannot be renamed there either, so that the
// path can change only through junctions and links made by its own tools.
bool HaveHostShell(const std::string& folder) { return host::RunHostShell(folder, "true") == 0; }

// With a producer process and a consumer at work on the folder text, the
// path is switched to a copy of the queue: a link on the way pointed at the
// copy, or the parent folder renamed and the copy put in its place. The
// calls after the switch act on the files now at the path: the consumer
// takes every message at the path, the producer's later messages included,
// once and in order, and a reader opened at the path afterwards finds them
// consumed there.
TEST_F(LockPlaceTest, SidesFollowThePathWhenItIsSwitchedToACopy) {
  if (!HaveHostShell(dir_.path())) GTEST_SKIP() << "needs the shell of a POSIX system or wine's";
  struct Case {
    const char* name;
    // Makes the layout under `base` and returns the folder text to use.
    std::function<std::string(const std::string& base)> make;
    // Switches the text to a copy of the queue.
    std::function<bool(const std::string& base)> change;
    // The folder the text led to before the switch, once it is done.
    const char* old_folder;
  };
  const std::string sep(1, platform::PathSeparator());
  const auto make_queue = [&](const std::string& folder) {
    return host::MakeDirectory(folder) && host::MakeDirectory(folder + sep + "Attachment") &&
           host::MakeDirectory(folder + sep + "Archive");
  };
  const Case cases[] = {
      // The link is made and pointed elsewhere by the shell, since Windows
      // programs under wine cannot make one.
      {"link pointed at a copy",
       [&](const std::string& base) {
         EXPECT_TRUE(make_queue(base + "one"));
         EXPECT_TRUE(Shell(base, "ln -s one current"));
         return base + "current" + sep;
       },
       [](const std::string& base) {
         return Shell(base, "cp -a one two && ln -s two current.new && mv -T current.new current");
       },
       "one/"},
      // The renames are the system's own (MoveFileEx under wine, which
      // allows it while files in the folder are open).
      {"parent renamed and a copy put in its place",
       [&](const std::string& base) {
         EXPECT_TRUE(host::MakeDirectory(base + "parent"));
         EXPECT_TRUE(make_queue(base + "parent" + sep + "queue"));
         return base + "parent" + sep + "queue" + sep;
       },
       [](const std::string& base) {
         return Shell(base, "cp -a parent parent.copy") &&
                std::rename((base + "parent").c_str(), (base + "parent.old").c_str()) == 0 &&
                std::rename((base + "parent.copy").c_str(), (base + "parent").c_str()) == 0;
       },
       "parent.old/queue/"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir_.File("case" + std::to_string(index) + "/");
    ASSERT_TRUE(host::MakeDirectory(base));
    const std::string folder = c.make(base);
    next_ = 0;
    const std::string round = dir_.File("switch-" + std::to_string(index++) + "-");
    {
      CFileQueue reader;
      ASSERT_EQ(reader.Open(folder, 1), 0);
      host::Child producer =
          test::StartHelper("send_in_rounds", {folder, round, "30", "2"}, /*quiet=*/true);
      ASSERT_NE(producer.id, 0);
      RunRound(reader, producer, round, 0, 30);
      ASSERT_TRUE(c.change(base));
      RunRound(reader, producer, round, 1, 60);
      EXPECT_EQ(Finish(&producer), 0);
      reader.Close(1);
    }
    // The messages sent after the switch went to the files at the path, and
    // none of them to the folder the path led to before.
    EXPECT_TRUE(DataHolds(folder, "m59\r\n"));
    EXPECT_FALSE(DataHolds(base + c.old_folder, "m59\r\n"));
    // What was consumed after the switch was consumed at the path.
    CFileQueue later;
    ASSERT_EQ(later.Open(folder, 1), 0);
    char body[20000];
    char name[55];
    int length = 0;
    EXPECT_EQ(later.Dequeue(body, &length, 1, name), -3);
    later.Close(1);
  }
}

// The same switches while the producer process sends without a pause: every
// message whose Enqueue began after the switch and returned 0 is in the
// store at the path, and a consumer opened there gets them in order.
TEST_F(LockPlaceTest, MessagesSentAfterASwitchUnderWayAreAtThePath) {
  if (!HaveHostShell(dir_.path())) GTEST_SKIP() << "needs the shell of a POSIX system or wine's";
  struct Case {
    const char* name;
    const char* text;      // the folder text, under the case's base folder ('/' for the separator)
    const char* commands;  // the switch, run by the shell in the base folder
  };
  const Case cases[] = {
      {"link pointed at a copy", "current/",
       "cp -a one two && ln -s two current.new && mv -T current.new current"},
      {"parent renamed and a copy put in its place", "parent/queue/",
       "cp -a parent parent.copy && mv parent parent.old && mv parent.copy parent"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir_.File("running" + std::to_string(index++) + "/");
    ASSERT_TRUE(host::MakeDirectory(base));
    ASSERT_TRUE(Shell(base,
                      "mkdir -p one/Attachment one/Archive parent/queue/Attachment "
                      "parent/queue/Archive && ln -s one current"));
    std::string folder = base + c.text;
    for (char& ch : folder) {
      if (ch == '/') ch = platform::PathSeparator();
    }
    host::Child producer = test::StartHelper(
        "send_through_a_switch", {folder, base + "go", base + "switched", "200", base + "report"},
        /*quiet=*/true);
    ASSERT_NE(producer.id, 0);
    ASSERT_TRUE(test::Signal(base + "go"));
    // Some messages go to the folder before the switch.
    while (!DataHolds(folder, "m20\r\n") && host::Wait(producer, 0) == -1000) host::SleepMs(1);
    ASSERT_TRUE(Shell(base, c.commands));
    ASSERT_TRUE(test::Signal(base + "switched"));
    EXPECT_EQ(Finish(&producer), 0);
    const std::string report = test::ReadFileBytes(base + "report");
    const int first = std::stoi(report);
    const int last = std::stoi(report.substr(report.find(' ') + 1));

    CFileQueue reader;
    ASSERT_EQ(reader.Open(folder, 1), 0);
    char body[20000];
    char name[55];
    int length = 0;
    int expected = -1;
    int found = 0;
    while (reader.Dequeue(body, &length, 1, name) == 0) {
      const int seq = std::stoi(std::string(body + 1, length - 1));
      // The copy may lack messages stored while it was being made; from
      // the switch on, none is missing and all come in order.
      if (seq >= first) {
        EXPECT_EQ(seq, expected < first ? first : expected + 1);
        ++found;
      }
      expected = seq;
    }
    reader.Close(1);
    EXPECT_EQ(found, last - first + 1);
  }
}

}  // namespace
}  // namespace quorvel
