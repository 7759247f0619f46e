// Why a call failed: QueueLastError's code and text after each kind of
// failure of the exported functions, through the C API as a caller sees it.
// The texts name the step and the file; the system's own words differ
// between systems, so only what follows the file is left unchecked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "quorvel.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"

namespace quorvel {
namespace {

constexpr int kOtherUser = 65534;  // "nobody" on most systems

struct Reason {
  int code;
  std::string text;
};

Reason Last() {
  char text[QUORVEL_REASON_SIZE];
  std::memset(text, 'x', sizeof text);
  const int code = QueueLastError(text, sizeof text);
  return Reason{code, text};
}

std::string Sep() { return std::string(1, platform::PathSeparator()); }

// True when `text` is `pattern`, in which "*" stands for any text.
bool Matches(const std::string& text, const std::string& pattern) {
  std::string::size_type at = 0;
  std::string::size_type from = 0;
  for (;;) {
    const std::string::size_type star = pattern.find('*', from);
    const std::string piece = pattern.substr(from, star == std::string::npos ? star : star - from);
    if (from == 0) {
      if (text.compare(0, piece.size(), piece) != 0) return false;
      at = piece.size();
    } else if (star == std::string::npos && piece.empty()) {
      return true;
    } else {
      at = star == std::string::npos ? text.rfind(piece) : text.find(piece, at);
      if (at == std::string::npos) return false;
      at += piece.size();
    }
    if (star == std::string::npos) return at == text.size();
    from = star + 1;
  }
}

class FailureReasonTest : public test::QueueDirTest {
 protected:
  void TearDown() override {
    CloseQueue(QUORVEL_INPUT);
    CloseQueue(QUORVEL_OUTPUT);
  }
};

int OpenInput(const test::TempQueueDir& dir) {
  return OpenQueue(dir.path().c_str(), QUORVEL_INPUT);
}
int SendOne(const char* attachment) { return Enqueue("body", 4, 0, attachment); }

struct Case {
  const char* name;
  // Makes the situation and makes the failing call; returns its result.
  std::function<int(const test::TempQueueDir&)> call;
  int code;
  // The text expected, with {dir} standing for the queue folder and "*" for
  // any text.
  std::string text;
};

std::string Expand(std::string text, const std::string& dir) {
  const std::string mark = "{dir}";
  for (std::string::size_type at; (at = text.find(mark)) != std::string::npos;) {
    text.replace(at, mark.size(), dir);
  }
  return text;
}

TEST_F(FailureReasonTest, EveryFailureSaysWhyWithAStableCode) {
  const std::string sep = Sep();
  const std::vector<Case> cases = {
      {"type of OpenQueue", [](auto& d) { return OpenQueue(d.path().c_str(), 2); },
       QUORVEL_E_ARGUMENT, "OpenQueue: the type 2 is neither 0 (input) nor 1 (output)"},
      {"null directory", [](auto&) { return OpenQueue(nullptr, QUORVEL_INPUT); },
       QUORVEL_E_ARGUMENT, "OpenQueue: no queue directory (a null pointer)"},
      {"missing directory", [sep](auto& d) { return OpenQueue((d.File("gone") + sep).c_str(), 1); },
       QUORVEL_E_DIRECTORY,
       "OpenQueue: the queue directory {dir}gone" + sep + " does not exist or is not a directory"},
      {"no Attachment folder",
       [](auto& d) {
         host::RemoveTree(d.File("Attachment"));
         return OpenQueue(d.path().c_str(), QUORVEL_INPUT);
       },
       QUORVEL_E_DIRECTORY,
       "OpenQueue: the queue directory {dir} has no Attachment folder ({dir}Attachment" + sep +
           ")"},
      {"no Archive folder",
       [](auto& d) {
         host::RemoveTree(d.File("Archive"));
         return OpenQueue(d.path().c_str(), QUORVEL_OUTPUT);
       },
       QUORVEL_E_DIRECTORY,
       "OpenQueue: the queue directory {dir} has no Archive folder ({dir}Archive" + sep + ")"},
      {"no trailing separator",
       [](auto& d) {
         const std::string bare = d.path().substr(0, d.path().size() - 1);
         return OpenQueue(bare.c_str(), QUORVEL_INPUT);
       },
       QUORVEL_E_DIRECTORY, "OpenQueue: the queue directory * has no Attachment folder (*"},
      {"second consumer",
       [](auto& d) {
         // Another opening of the output side holds it, here in this
         // process as it would in another.
         CFileQueue holder;
         if (holder.Open(d.path(), 1) != 0) return 100;
         const int result = OpenQueue(d.path().c_str(), QUORVEL_OUTPUT);
         holder.Close(1);
         return result;
       },
       QUORVEL_E_CONSUMER, "OpenQueue: the output side is held by another consumer"},
      {"Enqueue on a closed side", [](auto&) { return SendOne(nullptr); }, QUORVEL_E_NOT_OPEN,
       "Enqueue: the side is not open"},
      {"body too long",
       [](auto& d) {
         OpenInput(d);
         return Enqueue("x", QUORVEL_MAX_BODY + 1, 0, nullptr);
       },
       QUORVEL_E_ARGUMENT, "Enqueue: the length 19935 is not between 0 and 19934"},
      {"null body",
       [](auto& d) {
         OpenInput(d);
         return Enqueue(nullptr, 3, 0, nullptr);
       },
       QUORVEL_E_ARGUMENT, "Enqueue: no body (a null pointer) for a length above 0"},
      {"missing attachment",
       [](auto& d) {
         OpenInput(d);
         return SendOne(d.File("absent.txt").c_str());
       },
       QUORVEL_E_ATTACHMENT, "Enqueue: attachment {dir}absent.txt: *"},
      {"attachment that is a folder",
       [](auto& d) {
         OpenInput(d);
         return SendOne(d.File("Archive").c_str());
       },
       QUORVEL_E_ATTACHMENT, "Enqueue: attachment {dir}Archive is not a regular file"},
      {"attachment name with a leading blank",
       [](auto& d) {
         OpenInput(d);
         test::WriteFileBytes(d.File(" lead.txt"), "lead");
         return SendOne(d.File(" lead.txt").c_str());
       },
       QUORVEL_E_ATTACHMENT,
       "Enqueue: attachment {dir} lead.txt: the file name begins or ends with a blank"},
      {"reader ahead of the writer",
       [](auto& d) {
         OpenInput(d);
         SendOne(nullptr);
         CloseQueue(QUORVEL_INPUT);
         OpenQueue(d.path().c_str(), QUORVEL_OUTPUT);
         CloseQueue(QUORVEL_OUTPUT);
         // The reader's pointer file set beyond everything the writer has.
         for (const std::string& name : platform::Default().FindFiles(d.path() + "PTROUT*")) {
           test::WriteFileBytes(d.File(name), "    999999 0");
         }
         return OpenQueue(d.path().c_str(), QUORVEL_OUTPUT);
       },
       QUORVEL_E_DAMAGED, "OpenQueue: the reader's position * lies beyond the writer's *"},
      {"null buffer of Dequeue",
       [](auto&) {
         int length = 0;
         char name[QUORVEL_ATTACH_NAME_SIZE];
         return Dequeue(nullptr, &length, 1, name);
       },
       QUORVEL_E_ARGUMENT,
       "Dequeue: a null pointer for the body, its length or the attachment name"},
      {"type of CloseQueue", [](auto&) { return CloseQueue(7); }, QUORVEL_E_ARGUMENT,
       "CloseQueue: the type 7 is neither 0 (input) nor 1 (output)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempQueueDir dir;
    EXPECT_EQ(c.call(dir), QUORVEL_ERROR);
    const Reason reason = Last();
    EXPECT_EQ(reason.code, c.code) << reason.text;
    const std::string expected = Expand(c.text, dir.path());
    EXPECT_TRUE(Matches(reason.text, expected)) << reason.text << "\n  expected " << expected;
    CloseQueue(QUORVEL_INPUT);
    CloseQueue(QUORVEL_OUTPUT);
  }
}

// A queue directory without one of its folders is refused before anything is
// written, with a console line saying which folder is missing; the library
// makes no folder.
TEST_F(FailureReasonTest, MissingFolderIsRefusedOnTheConsoleAndNothingIsWritten) {
  for (const char* folder : {"Attachment", "Archive"}) {
    for (int side : {QUORVEL_INPUT, QUORVEL_OUTPUT}) {
      SCOPED_TRACE(std::string(folder) + " side " + std::to_string(side));
      test::TempQueueDir dir;
      ASSERT_TRUE(host::RemoveTree(dir.File(folder)));
      platform::ScopedTestingPlatform tp;
      EXPECT_EQ(OpenQueue(dir.path().c_str(), side), QUORVEL_ERROR);
      EXPECT_EQ(Last().code, QUORVEL_E_DIRECTORY);
      const std::string console = tp->TakeConsole();
      EXPECT_NE(console.find(std::string("has no ") + folder + " folder"), std::string::npos)
          << console;
      EXPECT_FALSE(platform::Default().PathExists(dir.File(folder)));
      EXPECT_FALSE(platform::Default().PathExists(dir.File("NOIN.DAT")));
      EXPECT_FALSE(platform::Default().PathExists(dir.File(platform::kLockFileName)));
    }
  }
}

// Every call starts afresh: a success leaves no reason behind; the text is
// cut to the buffer given, and a null buffer still gets the code.
TEST_F(FailureReasonTest, SuccessClearsAndTheTextFitsTheBuffer) {
  ASSERT_EQ(SendOne(nullptr), QUORVEL_ERROR);
  ASSERT_EQ(Last().code, QUORVEL_E_NOT_OPEN);
  ASSERT_EQ(OpenInput(dir_), QUORVEL_OK);
  EXPECT_EQ(Last().code, QUORVEL_E_NONE);
  EXPECT_EQ(Last().text, "");

  ASSERT_EQ(Enqueue("x", -1, 0, nullptr), QUORVEL_ERROR);
  char small[8];
  EXPECT_EQ(QueueLastError(small, sizeof small), QUORVEL_E_ARGUMENT);
  EXPECT_STREQ(small, "Enqueue");
  EXPECT_EQ(QueueLastError(nullptr, 0), QUORVEL_E_ARGUMENT);
  char untouched[4] = "abc";
  EXPECT_EQ(QueueLastError(untouched, 0), QUORVEL_E_ARGUMENT);
  EXPECT_STREQ(untouched, "abc");

  ASSERT_EQ(SendOne(nullptr), QUORVEL_OK);
  EXPECT_EQ(Last().code, QUORVEL_E_NONE);
  // -3 is no failure either.
  ASSERT_EQ(OpenQueue(dir_.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);
  char body[QUORVEL_BUFFER_SIZE];
  char name[QUORVEL_ATTACH_NAME_SIZE];
  int length = 0;
  ASSERT_EQ(Dequeue(body, &length, 1, name), QUORVEL_OK);
  ASSERT_EQ(Enqueue("x", -1, 0, nullptr), QUORVEL_ERROR);
  EXPECT_EQ(Dequeue(body, &length, 1, name), QUORVEL_NO_MESSAGE);
  EXPECT_EQ(Last().code, QUORVEL_E_NONE);
}

// The reason belongs to the thread that failed: another thread's failure or
// success leaves it as it is.
TEST_F(FailureReasonTest, ReasonIsPerThread) {
  ASSERT_EQ(OpenInput(dir_), QUORVEL_OK);
  ASSERT_EQ(Enqueue("x", -1, 0, nullptr), QUORVEL_ERROR);
  Reason other;
  std::thread([&] {
    EXPECT_EQ(Last().code, QUORVEL_E_NONE);
    EXPECT_EQ(CloseQueue(9), QUORVEL_ERROR);
    other = Last();
    EXPECT_EQ(SendOne(nullptr), QUORVEL_OK);
  }).join();
  EXPECT_EQ(other.code, QUORVEL_E_ARGUMENT);
  EXPECT_EQ(Last().code, QUORVEL_E_ARGUMENT);
  EXPECT_EQ(Last().text, "Enqueue: the length -1 is not between 0 and 19934");
}

// Tries the queue folder args[0] as the other user and prints what
// QueueLastError says. Exit code 0: refused with a permission code; 1: it
// opened; 3: another code; 7: could not become the other user.
QUORVEL_HELPER(reason_as_other_user)(const std::vector<std::string>& args) {
  if (!host::BecomeUser(kOtherUser)) return 7;
  if (OpenQueue(args.at(0).c_str(), QUORVEL_OUTPUT) != QUORVEL_ERROR) return 1;
  const Reason reason = Last();
  std::printf("%d %s\n", reason.code, reason.text.c_str());
  return reason.code == QUORVEL_E_PERMISSION ? 0 : 3;
}

// Run by another user, a queue is refused as a permission error, not as a
// busy consumer or damage (root only: the helper becomes "nobody").
TEST_F(FailureReasonTest, AnotherUsersQueueIsAPermissionError) {
  if (platform::PathSeparator() != '/') GTEST_SKIP() << "a POSIX test of a second user";
  if (host::UserId() != 0) GTEST_SKIP() << "only root can run a helper as another user";
  // The other user may look into the folders, as on a shared machine.
  const std::string& path = dir_.path();
  ASSERT_TRUE(host::SetMode(path.substr(0, path.rfind('/', path.size() - 2) + 1), 0755));
  ASSERT_TRUE(host::SetMode(path, 0755));
  ASSERT_EQ(OpenInput(dir_), QUORVEL_OK);
  ASSERT_EQ(SendOne(nullptr), QUORVEL_OK);
  const std::string said = dir_.File("said.txt");
  host::Redirect redirect;
  redirect.output = said;
  host::Child child = host::Spawn(host::ExecutablePath(),
                                  {"--helper", "reason_as_other_user", dir_.path()}, redirect);
  ASSERT_NE(child.id, 0);
  EXPECT_EQ(host::Wait(child, test::kPatienceMs), 0) << test::ReadFileBytes(said);
  host::Release(&child);
  EXPECT_NE(
      test::ReadFileBytes(said).find("4 OpenQueue: " + dir_.path() + "NOIN.DAT: Permission denied"),
      std::string::npos)
      << test::ReadFileBytes(said);
}

}  // namespace
}  // namespace quorvel
