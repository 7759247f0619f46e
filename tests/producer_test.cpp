// The producer's side: opening the input side on every state a store can be
// found in, and Enqueue with its arguments, its records and its failures.
// Every expectation is on the bytes of the store's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/host.h"
#include "input_side_fixture.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::Fault;
using test::DataName;
using test::DataRecord;
using test::kBanner;
using test::PtrInName;
using test::PtrRecord;

const std::string kFileNo = "200503140000";
const std::string kPtrIn = PtrInName(kFileNo);
const std::string kData = DataName(kFileNo);
// Part of the name under which an attachment's copy is made before it takes
// its own name.
const char kCopyName[] = "~attachment-copy-in-progress";

// Opens the input side of the folder args[0] on 14 March 2005, then ends the
// process right after the args[1]-th write of args[2]: "open" (the opening
// itself), "append" (an Enqueue of "second"), "rollover" (a requested
// rollover). Exits with 0 when the action completes before that write.
QUORVEL_HELPER(input_stop_after_write)(const std::vector<std::string>& args) {
  platform::ScopedTestingPlatform os;
  os->PinToday(test::kMarch14);
  CFileQueue queue;
  const int writes = std::stoi(args.at(1));
  const std::string& action = args.at(2);
  if (action == "open") os->ExitAfterWrite(writes);
  if (queue.Open(args.at(0), 0) != 0) return 3;
  if (action != "open") os->ExitAfterWrite(writes);
  int result = 0;
  if (action == "append") result = queue.Enqueue("second", 6, 0, nullptr);
  if (action == "rollover") result = queue.Enqueue(nullptr, 0, 1, nullptr);
  queue.Close(0);
  return result == 0 ? 0 : 4;
}

class ProducerTest : public test::InputSideTest {
 protected:
  // The store after opening an empty folder on 14 March 2005.
  // The two spares are the room a consumer's first opening takes its files
  // from, made while there is room.
  void ExpectFreshStore() {
    EXPECT_EQ(Listing(), (std::vector<std::string>{"Archive", "Attachment", kData, "NOIN.DAT",
                                                   "NOSPARE.DAT", kPtrIn, "PTRSPARE.DAT"}));
    EXPECT_EQ(Bytes("NOSPARE.DAT"), "         0 0");
    EXPECT_EQ(Bytes("PTRSPARE.DAT"), "         0 0");
    EXPECT_EQ(Bytes("NOIN.DAT"), kFileNo);
    EXPECT_EQ(Bytes(kPtrIn), "         0 0");
    EXPECT_EQ(Bytes(kData), "");
  }
};

// ---------------------------------------------------------------------------
// The worked example, on the producer's side.

TEST_F(ProducerTest, WorkedExampleByteForByte) {
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(os_->TakeConsole(), kBanner);
  ExpectFreshStore();
  // A fresh store leaves all three of its files open on the object.
  EXPECT_NE(test::Fields(queue_).hInNo, platform::kInvalidFile);
  EXPECT_NE(test::Fields(queue_).hInPtr, platform::kInvalidFile);
  EXPECT_NE(test::Fields(queue_).hInData, platform::kInvalidFile);

  ASSERT_EQ(Enqueue("hello"), 0);
  const std::string hello = "MN" + std::string(7, ' ') + "5" + std::string(54, ' ') + "hello\r\n";
  ASSERT_EQ(hello.size(), 71u);
  EXPECT_EQ(Bytes(kData), hello);
  EXPECT_EQ(Bytes(kPtrIn), "        71 0");

  // An older copy of the same name in the Attachment folder is replaced.
  ASSERT_TRUE(test::WriteFileBytes(dir_.Attachment() + "report.txt", "stale copy"));
  const std::string report = MakeAttachment("report.txt", "figures of the first quarter\r\n");
  ASSERT_EQ(Enqueue("hi", report.c_str()), 0);
  const std::string hi =
      "MA" + std::string(7, ' ') + "2" + std::string(44, ' ') + "report.txt" + "hi\r\n";
  ASSERT_EQ(hi.size(), 68u);
  EXPECT_EQ(Bytes(kData), hello + hi);
  EXPECT_EQ(Bytes(kPtrIn), "       139 0");
  EXPECT_EQ(test::ReadFileBytes(dir_.Attachment() + "report.txt"),
            "figures of the first quarter\r\n");
  EXPECT_EQ(Bytes("NOIN.DAT"), kFileNo);
  EXPECT_EQ(os_->TakeConsole(), "");
}

TEST_F(ProducerTest, AttachmentPathIsResolvedBeforeItsNameIsTaken) {
  ASSERT_EQ(Open(), 0);
  MakeAttachment("notes.txt", "n");
  const char sep = platform::PathSeparator();
  const std::string winding = SourceFolder() + "elsewhere" + sep + ".." + sep + "notes.txt";
  ASSERT_EQ(Enqueue("body", winding.c_str()), 0);
  EXPECT_EQ(Bytes(kData), DataRecord("body", "notes.txt"));
  EXPECT_EQ(test::ReadFileBytes(dir_.Attachment() + "notes.txt"), "n");
}

// ---------------------------------------------------------------------------
// Opening the input side.

TEST_F(ProducerTest, OpensTheSameStoreAgainWithoutWriting) {
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("hello"), 0);
  queue_.Close(0);
  const auto before = Snapshot();
  os_->TakeConsole();
  os_->ResetCounts();
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(os_->Calls(Call::Write), 0);
  EXPECT_EQ(os_->TakeConsole(), kBanner);
  // Between operations only NOIN.DAT stays open.
  EXPECT_NE(test::Fields(queue_).hInNo, platform::kInvalidFile);
  EXPECT_EQ(test::Fields(queue_).hInPtr, platform::kInvalidFile);
  EXPECT_EQ(test::Fields(queue_).hInData, platform::kInvalidFile);
  EXPECT_EQ(test::Fields(queue_).strInFileNo, kFileNo);
  EXPECT_EQ(test::Fields(queue_).nInPtr, 71);
}

// A pointer file that is missing or short is started at the data file's
// physical end: appends cut a data file back to its published end, and a
// repair must never make them cut what the file holds.
TEST_F(ProducerTest, MissingPointerFileIsCreatedAndDataKept) {
  Put("NOIN.DAT", "200503140003");
  Put(DataName("200503140003"), DataRecord("kept"));
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Bytes(PtrInName("200503140003")), "        70 0");
  EXPECT_EQ(Bytes(DataName("200503140003")), DataRecord("kept"));
  EXPECT_EQ(Bytes("NOIN.DAT"), "200503140003");
}

TEST_F(ProducerTest, ShortPointerFileIsRewritten) {
  Put("NOIN.DAT", kFileNo);
  Put(kPtrIn, "   71");
  Put(kData, DataRecord("hello"));
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Bytes(kPtrIn), "        71 0");
  EXPECT_EQ(Bytes(kData), DataRecord("hello"));
}

// The next record goes to the published end, even past the physical end of
// a data file that lost its bytes: a reader that had consumed up to that
// end must still find the record, and the gap reads as damage it skips.
TEST_F(ProducerTest, MissingDataFileIsCreatedAndNextRecordGoesToThePublishedEnd) {
  Put("NOIN.DAT", kFileNo);
  Put(kPtrIn, PtrRecord(71, 0));
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Bytes(kData), "");
  EXPECT_EQ(Bytes(kPtrIn), "        71 0");
  ASSERT_EQ(Enqueue("hello"), 0);
  EXPECT_EQ(Bytes(kData), std::string(71, '\0') + DataRecord("hello"));
  EXPECT_EQ(Bytes(kPtrIn), "       142 0");
}

TEST_F(ProducerTest, FinishedSetFoundAtOpenIsRolledOver) {
  PutStore("200503140005", 71, 1, DataRecord("hello"));
  os_->TakeConsole();
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(os_->TakeConsole(), kBanner + test::RolloverConsole(71, "200503140006"));
  EXPECT_EQ(Bytes("NOIN.DAT"), "200503140006");
  EXPECT_EQ(Bytes(PtrInName("200503140005")), "        71 1");
  EXPECT_EQ(Bytes(DataName("200503140005")), DataRecord("hello"));
  EXPECT_EQ(Bytes(PtrInName("200503140006")), "         0 0");
  EXPECT_EQ(Bytes(DataName("200503140006")), "");
  EXPECT_EQ(test::Fields(queue_).nInFlag, 0);
  EXPECT_EQ(test::Fields(queue_).hInPtr, platform::kInvalidFile);
  EXPECT_EQ(test::Fields(queue_).hInData, platform::kInvalidFile);
}

TEST_F(ProducerTest, FlagTwoIsNoRolloverAtOpenButFinishedForEnqueue) {
  PutStore(kFileNo, 71, 2, DataRecord("hello"));
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Bytes("NOIN.DAT"), kFileNo);
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{"Archive", "Attachment", kData, "NOIN.DAT", kPtrIn}));
  // Enqueue treats any flag but 0 as a finished set: it completes the
  // rollover before it appends, and an empty body stores nothing.
  ASSERT_EQ(Enqueue("more"), 0);
  ASSERT_EQ(queue_.Enqueue(nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(Bytes("NOIN.DAT"), "200503140001");
  EXPECT_EQ(Bytes(kData), DataRecord("hello"));
  EXPECT_EQ(Bytes(kPtrIn), PtrRecord(71, 1));
  EXPECT_EQ(Bytes(DataName("200503140001")), DataRecord("more"));
  EXPECT_EQ(Bytes(PtrInName("200503140001")), PtrRecord(70, 0));
}

TEST_F(ProducerTest, FileNumberFileShorterThanTwelveBytesIsRefused) {
  for (const std::string& content :
       {std::string(), std::string("2005031"), std::string("20050314000")}) {
    SCOPED_TRACE("NOIN.DAT of " + std::to_string(content.size()) + " bytes");
    Put("NOIN.DAT", content);
    Put(kPtrIn, PtrRecord(71, 0));
    Put(kData, DataRecord("hello"));
    const auto before = Snapshot();
    EXPECT_EQ(Open(), -1);
    EXPECT_EQ(Snapshot(), before);
    queue_.Close(0);
  }
}

struct DamagedOffsetCase {
  const char* name;
  const char* stored;      // the pointer record as found
  bool data_exists;        // a DATA file of 71 bytes beside it
  const char* repaired;    // the pointer record after opening
  const char* noin_after;  // NOIN.DAT after opening
};

// A negative offset cannot be used to position the DATA file. The data is
// never emptied for it: the pointer is repaired from the file's physical end
// and keeps its flag.
TEST_F(ProducerTest, NegativeOffsetIsRepairedFromDataFileEnd) {
  const DamagedOffsetCase cases[] = {
      {"offset -50", "       -50 0", true, "        71 0", "200503140000"},
      {"offset -1", "        -1 0", true, "        71 0", "200503140000"},
      {"offset -50, flag 2", "       -50 2", true, "        71 2", "200503140000"},
      {"offset -50, flag 1, then rolled over", "       -50 1", true, "        71 1",
       "200503140001"},
      {"offset -50 without a DATA file", "       -50 0", false, "         0 0", "200503140000"},
  };
  for (const DamagedOffsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempQueueDir fresh;
    CFileQueue queue;
    ASSERT_TRUE(test::WriteFileBytes(fresh.File("NOIN.DAT"), kFileNo));
    ASSERT_TRUE(test::WriteFileBytes(fresh.File(kPtrIn), c.stored));
    if (c.data_exists) {
      ASSERT_TRUE(test::WriteFileBytes(fresh.File(kData), DataRecord("hello")));
    }
    EXPECT_EQ(queue.Open(fresh.path(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kPtrIn)), c.repaired);
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kData)), c.data_exists ? DataRecord("hello") : "");
    EXPECT_EQ(test::ReadFileBytes(fresh.File("NOIN.DAT")), c.noin_after);
    queue.Close(0);
  }
}

// States a producer leaves when it stops part-way through starting a fresh
// store, built by hand: each is completed by the next opening.
TEST_F(ProducerTest, FreshStoreLeftPartWayIsCompletedAtOpen) {
  struct State {
    const char* name;
    bool empty_ptrin;  // PTRIN created, its record not yet written
    bool ptrin;        // PTRIN holding offset 0 and flag 0
  };
  const State states[] = {
      {"NOIN.DAT written, nothing else", false, false},
      {"PTRIN created empty", true, false},
      {"PTRIN written, no DATA file", false, true},
  };
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    test::TempQueueDir fresh;
    CFileQueue queue;
    ASSERT_TRUE(test::WriteFileBytes(fresh.File("NOIN.DAT"), kFileNo));
    if (s.empty_ptrin) {
      ASSERT_TRUE(test::WriteFileBytes(fresh.File(kPtrIn), ""));
    }
    if (s.ptrin) {
      ASSERT_TRUE(test::WriteFileBytes(fresh.File(kPtrIn), "         0 0"));
    }
    ASSERT_EQ(queue.Open(fresh.path(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(fresh.File("NOIN.DAT")), kFileNo);
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kPtrIn)), "         0 0");
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kData)), "");
    ASSERT_EQ(queue.Enqueue("hello", 5, 0, nullptr), 0);
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kData)), DataRecord("hello"));
    queue.Close(0);
  }
}

// The same, with a real producer process ended right after each write.
TEST_F(ProducerTest, ProducerStoppedAfterEachWriteOfAFreshStoreIsResumed) {
  // Writes 3 and 4 are the two spares: a store resumed without them, or
  // with one, is whole all the same, and a spare that is there is whole.
  const struct {
    int writes;
    int exit_code;
  } stops[] = {{1, 77}, {2, 77}, {3, 77}, {4, 77}, {5, 0}};
  for (const auto& stop : stops) {
    SCOPED_TRACE("stop after write " + std::to_string(stop.writes));
    ASSERT_EQ(StopAfterWrite(stop.writes, "open"), stop.exit_code);
    ASSERT_EQ(Open(), 0);
    if (stop.exit_code == 0) ExpectFreshStore();
    std::vector<std::string> names;
    for (const std::string& name : Listing()) {
      if (name.find("SPARE") == std::string::npos) {
        names.push_back(name);
      } else {
        EXPECT_EQ(Bytes(name), "         0 0") << name;
      }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Archive", "Attachment", kData, "NOIN.DAT", kPtrIn}));
    EXPECT_EQ(Bytes("NOIN.DAT"), kFileNo);
    EXPECT_EQ(Bytes(kPtrIn), "         0 0");
    EXPECT_EQ(Bytes(kData), "");
    queue_.Close(0);
    for (const std::string& name : {kPtrIn, kData, std::string("NOIN.DAT"),
                                    std::string("PTRSPARE.DAT"), std::string("NOSPARE.DAT")}) {
      ASSERT_TRUE(host::RemoveFile(dir_.File(name)));
    }
  }
}

// A record whose Enqueue never returned 0 is never delivered: the next
// opening cuts it, and so would the next append. A producer that sends the
// message again stores it once.
TEST_F(ProducerTest, RecordWrittenButNotPublishedByAStoppedProducerIsCutByTheNext) {
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("first"), 0);
  queue_.Close(0);
  ASSERT_EQ(StopAfterWrite(1, "append"), 77);
  EXPECT_EQ(Bytes(kData), DataRecord("first") + DataRecord("second"));
  EXPECT_EQ(Bytes(kPtrIn), "        71 0");

  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Bytes(kData), DataRecord("first"));
  ASSERT_EQ(Enqueue("second"), 0);
  ASSERT_EQ(Enqueue("third"), 0);
  const std::string all = DataRecord("first") + DataRecord("second") + DataRecord("third");
  EXPECT_EQ(Bytes(kData), all);
  EXPECT_EQ(Bytes(kPtrIn), PtrRecord(static_cast<long>(all.size()), 0));
  EXPECT_EQ(ConsumeAll(), (std::vector<std::string>{"first", "second", "third"}));
}

// Bytes beyond the published end that appear while the producer is open (a
// producer of the same queue killed inside its append, or one whose write
// failed half-way) are cut off by the next append itself, not only by the
// next opening: the file holds exactly the published records afterwards.
// A fragment longer than the record that follows is the case that shows a
// missing cut, since the new record covers only its beginning.
TEST_F(ProducerTest, UnpublishedBytesBehindThePublishedEndAreGoneAfterTheNextEnqueue) {
  struct Case {
    const char* what;
    std::string behind;
  };
  const std::vector<Case> cases = {
      {"a torn record longer than the next one", DataRecord(std::string(300, 't')).substr(0, 200)},
      {"a whole record that was never published", DataRecord("never published, never delivered")},
      {"a fragment shorter than the next record", "MN"},
  };
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("first"), 0);
  std::string published = DataRecord("first");
  std::vector<std::string> sent = {"first"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(dir_.File(kData), std::ios::binary | std::ios::app);
      out.write(c.behind.data(), static_cast<std::streamsize>(c.behind.size()));
      out.close();
      ASSERT_TRUE(static_cast<bool>(out));
    }
    ASSERT_EQ(Bytes(kData), published + c.behind);

    const std::string body = "message " + std::to_string(sent.size());
    ASSERT_EQ(Enqueue(body), 0);
    sent.push_back(body);
    published += DataRecord(body);
    EXPECT_EQ(Bytes(kData), published);
    EXPECT_EQ(Bytes(kPtrIn), PtrRecord(static_cast<long>(published.size()), 0));
  }
  queue_.Close(0);
  EXPECT_EQ(ConsumeAll(), sent);
}

// ---------------------------------------------------------------------------
// Enqueue: what it stores.

TEST_F(ProducerTest, EmptyBodyWithoutRolloverRequestChangesNothing) {
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("hello"), 0);
  const auto before = Snapshot();
  os_->ResetCounts();
  for (int flag : {0, 2, -1}) {
    SCOPED_TRACE("flag " + std::to_string(flag));
    EXPECT_EQ(queue_.Enqueue(nullptr, 0, flag, nullptr), 0);
    EXPECT_EQ(queue_.Enqueue("ignored", 0, flag, nullptr), 0);
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(os_->Calls(Call::Write), 0);
}

// Marked finished while the producer runs (what another producer killed
// between the first two writes of its rollover leaves): Enqueue rereads the
// mark at every call and completes that rollover before anything else, so
// a finished set never takes another record and never grows past its
// limit. A call with no body never stores a record.
TEST_F(ProducerTest, FinishedSetIsRolledOverBeforeTheCallGoesOn) {
  const std::string second = "200503140001";
  const std::string third = "200503140002";
  struct Case {
    const char* name;
    int length;
    int flag;
    const char* noin;         // NOIN.DAT afterwards
    const char* second_data;  // the new set's DATA file afterwards
  };
  const Case cases[] = {
      {"a message", 3, 0, "200503140001", "abc"},
      {"an empty body", 0, 0, "200503140001", ""},
      {"an empty body asking for a new set", 0, 1, "200503140002", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempQueueDir fresh;
    CFileQueue queue;
    const auto bytes = [&](const std::string& name) {
      return test::ReadFileBytes(fresh.File(name));
    };
    ASSERT_EQ(queue.Open(fresh.path(), 0), 0);
    ASSERT_EQ(queue.Enqueue("hello", 5, 0, nullptr), 0);
    ASSERT_TRUE(test::WriteFileBytes(fresh.File(kPtrIn), PtrRecord(71, 1)));

    ASSERT_EQ(queue.Enqueue(c.length > 0 ? "abc" : nullptr, c.length, c.flag, nullptr), 0);
    EXPECT_EQ(bytes("NOIN.DAT"), c.noin);
    EXPECT_EQ(bytes(kData), DataRecord("hello"));
    EXPECT_EQ(bytes(kPtrIn), PtrRecord(71, 1));
    const std::string expected = c.length > 0 ? DataRecord(c.second_data) : "";
    EXPECT_EQ(bytes(DataName(second)), expected);
    EXPECT_EQ(bytes(PtrInName(second)),
              PtrRecord(static_cast<long>(expected.size()), c.flag == 1 ? 1 : 0));
    EXPECT_EQ(platform::Default().PathExists(fresh.File(DataName(third))), c.flag == 1);
    queue.Close(0);
  }
}

TEST_F(ProducerTest, BodyIsStoredByteForByte) {
  const std::string bodies[] = {
      std::string("a\0b\0\0c", 6),
      std::string("\0", 1),
      std::string("line\r\nMN      12\xff\x80", 18),
      std::string(19934, 'z'),
  };
  ASSERT_EQ(Open(), 0);
  std::string data;
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.size());
    ASSERT_EQ(Enqueue(body), 0);
    data += DataRecord(body);
    EXPECT_EQ(Bytes(kData), data);
    EXPECT_EQ(Bytes(kPtrIn), PtrRecord(static_cast<long>(data.size()), 0));
  }
  EXPECT_EQ(ConsumeAll(), std::vector<std::string>(std::begin(bodies), std::end(bodies)));
}

TEST_F(ProducerTest, ArgumentsAtTheirLimitsAreAccepted) {
  ASSERT_EQ(Open(), 0);
  const char sep = platform::PathSeparator();

  // A file name of exactly 54 characters fills its field with no blank.
  const std::string name54(54, 'n');
  const std::string path54 = MakeAttachment(name54, "54");
  ASSERT_LT(path54.size(), 128u);
  ASSERT_EQ(Enqueue("x", path54.c_str()), 0);
  std::string data = "MA       1" + name54 + "x\r\n";
  EXPECT_EQ(Bytes(kData), data);

  // A full path of exactly 127 characters.
  const std::string name = "long-path-attachment";
  const long folder_length = 127 - static_cast<long>(SourceFolder().size() + 1 + name.size());
  ASSERT_GE(folder_length, 1);
  const std::string folder = SourceFolder() + std::string(folder_length, 'd') + sep;
  ASSERT_TRUE(host::MakeDirectory(folder));
  ASSERT_TRUE(test::WriteFileBytes(folder + name, "127"));
  ASSERT_EQ((folder + name).size(), 127u);
  ASSERT_EQ(Enqueue("y", (folder + name).c_str()), 0);
  data += DataRecord("y", name);
  EXPECT_EQ(Bytes(kData), data);
  EXPECT_EQ(test::ReadFileBytes(dir_.Attachment() + name), "127");
  EXPECT_EQ(test::ReadFileBytes(dir_.Attachment() + name54), "54");
}

// A path of `length` characters under a short root whose file name has 40.
std::string PathOfLength(std::size_t length) {
  const char sep = platform::PathSeparator();
  const std::string root = sep == '/' ? "/" : "C:\\";
  return root + std::string(length - root.size() - 41, 'd') + sep + std::string(40, 'f');
}

// Every argument that would overflow the record or mislead the reader is
// refused with -1 before anything is touched, the lock included.
TEST_F(ProducerTest, BadArgumentsAreRefusedBeforeAnythingIsTouched) {
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("hello"), 0);
  const std::string body(20000, 'b');
  const std::string root = platform::PathSeparator() == '/' ? "/" : "C:\\";
  const std::string existing = MakeAttachment("exists.txt", "e");
  struct Case {
    const char* name;
    const char* data;
    int length;
    int flag;
    std::string attach;  // "-" for none
    bool fail_resolving;
  };
  const Case cases[] = {
      {"negative length", body.data(), -1, 0, "-", false},
      {"negative length with rollover flag", body.data(), -1, 1, "-", false},
      {"length 19935", body.data(), 19935, 0, "-", false},
      {"length far too big", body.data(), 1 << 30, 0, "-", false},
      {"null body with a length", nullptr, 5, 0, "-", false},
      {"empty attachment path", body.data(), 5, 0, "", false},
      {"attachment path that cannot be resolved", body.data(), 5, 0, existing, true},
      {"full path of 128 characters", body.data(), 5, 0, PathOfLength(128), false},
      {"full path of 300 characters", body.data(), 5, 0, PathOfLength(300), false},
      {"file name of 55 characters", body.data(), 5, 0, root + std::string(55, 'n'), false},
      {"attachment path naming a folder", body.data(), 5, 0, dir_.Attachment(), false},
      {"empty attachment path with an empty body", body.data(), 0, 1, "", false},
  };
  const auto before = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_->ResetCounts();
    if (c.fail_resolving) os_->Fail(Call::FullPath, "exists.txt", 0, -1);
    EXPECT_EQ(
        queue_.Enqueue(c.data, c.length, c.flag, c.attach == "-" ? nullptr : c.attach.c_str()), -1);
    os_->ClearFailures();
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(os_->Calls(Call::WaitLock), 0);
    EXPECT_EQ(os_->Calls(Call::Open), 0);
    EXPECT_EQ(os_->Calls(Call::Write), 0);
    EXPECT_EQ(os_->Calls(Call::Remove), 0);
  }
  // Nothing was left behind that stops the next message.
  ASSERT_EQ(Enqueue("after"), 0);
  EXPECT_EQ(Bytes(kData), DataRecord("hello") + DataRecord("after"));
}

// ---------------------------------------------------------------------------
// Enqueue: failures, injected through the testing platform.

// A record that cannot be stored is reported with -1; the input side is
// closed and initialised again (one banner), and once the fault is gone the
// next message goes in as if nothing had happened.
TEST_F(ProducerTest, AppendThatFailsThreeTimesIsReportedAndSideReinitialised) {
  struct Case {
    const char* name;
    Call call;
    const char* path_part;
    int failures;
    Fault fault;
    bool stored;
  };
  const Case cases[] = {
      {"copy fails twice", Call::Open, kCopyName, 2, Fault::Error, true},
      {"copy fails three times", Call::Open, kCopyName, 3, Fault::Error, false},
      {"copy's write fails three times", Call::Write, kCopyName, 3, Fault::Error, false},
      {"record write fails twice", Call::Write, "DATA", 2, Fault::Error, true},
      {"record write fails three times", Call::Write, "DATA", 3, Fault::Error, false},
      {"record write short three times", Call::Write, "DATA", 3, Fault::Short, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempQueueDir fresh;
    CFileQueue queue;
    ASSERT_EQ(queue.Open(fresh.path(), 0), 0);
    ASSERT_EQ(queue.Enqueue("hello", 5, 0, nullptr), 0);
    const std::string report = MakeAttachment("report.txt", "r");
    os_->TakeConsole();
    os_->ResetCounts();
    os_->Fail(c.call, c.path_part, 0, c.failures, c.fault);
    const int result = queue.Enqueue("hi", 2, 0, report.c_str());
    os_->ClearFailures();

    std::string data = DataRecord("hello");
    if (c.stored) {
      EXPECT_EQ(result, 0);
      data += DataRecord("hi", "report.txt");
      EXPECT_EQ(os_->TakeConsole(), "");
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(os_->TakeConsole(), kBanner);
      EXPECT_NE(test::Fields(queue).hMutex, platform::kNoLock);
    }
    if (c.path_part == std::string(kCopyName) && c.call == Call::Open) {
      EXPECT_EQ(os_->Calls(Call::Open, kCopyName), std::min(c.failures + 1, 3));
    }
    // No copy in progress is left behind, failed or not.
    EXPECT_EQ(platform::Default().FindFiles(fresh.Attachment() + "~*"), std::vector<std::string>{});
    // A short write is cut back at once: nothing of it stays beyond the
    // published end.
    const std::string found = test::ReadFileBytes(fresh.File(kData));
    EXPECT_EQ(found, data);
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kPtrIn)),
              PtrRecord(static_cast<long>(data.size()), 0));

    // The fault has cleared: the next message is stored at the published
    // end.
    ASSERT_EQ(queue.Enqueue("next", 4, 0, report.c_str()), 0);
    const std::string after = found + DataRecord("next", "report.txt");
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kData)), after);
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kPtrIn)),
              PtrRecord(static_cast<long>(after.size()), 0));
    queue.Close(0);
  }
}

TEST_F(ProducerTest, MissingAttachmentFolderFailsTheMessage) {
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("hello"), 0);
  const std::string report = MakeAttachment("report.txt", "r");
  ASSERT_TRUE(host::RemoveTree(dir_.File("Attachment")));
  os_->ResetCounts();
  EXPECT_EQ(Enqueue("hi", report.c_str()), -1);
  EXPECT_EQ(os_->Calls(Call::Open, kCopyName), 3);
  EXPECT_EQ(Bytes(kData), DataRecord("hello"));
  EXPECT_EQ(Bytes(kPtrIn), "        71 0");
  // Messages without an attachment still go in.
  ASSERT_EQ(Enqueue("plain"), 0);
  EXPECT_EQ(Bytes(kData), DataRecord("hello") + DataRecord("plain"));
}

// The pointer record is written by two WriteFilePtr calls of three attempts
// each. When all six fail the Enqueue returns -1, and the record is cut off
// again once the old pointer record stands (a seventh write), so that the
// message sent again is stored once.
TEST_F(ProducerTest, PointerWriteFailingTwiceLeavesRecordUnpublished) {
  for (int failures : {5, 6}) {
    SCOPED_TRACE(std::to_string(failures) + " failed pointer writes");
    test::TempQueueDir fresh;
    CFileQueue queue;
    ASSERT_EQ(queue.Open(fresh.path(), 0), 0);
    ASSERT_EQ(queue.Enqueue("first", 5, 0, nullptr), 0);
    os_->TakeConsole();
    os_->Fail(Call::Write, "PTRIN", 0, failures);
    const int result = queue.Enqueue("second", 6, 0, nullptr);
    os_->ClearFailures();
    const std::string two = DataRecord("first") + DataRecord("second");
    if (failures == 5) {
      EXPECT_EQ(test::ReadFileBytes(fresh.File(kData)), two);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(test::ReadFileBytes(fresh.File(kPtrIn)),
                PtrRecord(static_cast<long>(two.size()), 0));
      queue.Close(0);
      continue;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kPtrIn)), "        71 0");
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kData)), DataRecord("first"));
    // No re-initialisation on this path.
    EXPECT_EQ(os_->TakeConsole(), "");
    ASSERT_EQ(queue.Enqueue("third", 5, 0, nullptr), 0);
    const std::string three = DataRecord("first") + DataRecord("third");
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kData)), three);
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kPtrIn)),
              PtrRecord(static_cast<long>(three.size()), 0));
    queue.Close(0);
  }
  // The consumer reads every record the last state published.
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Enqueue("first"), 0);
  os_->Fail(Call::Write, "PTRIN", 0, 6);
  ASSERT_EQ(Enqueue("second"), -1);
  os_->ClearFailures();
  EXPECT_EQ(ConsumeAll(), std::vector<std::string>{"first"});
  ASSERT_EQ(Enqueue("third"), 0);
  EXPECT_EQ(ConsumeAll(), (std::vector<std::string>{"third"}));
}

// A running producer repairs a pointer file that is missing or short, as
// the opening would: at the data file's end, so that nothing it holds is
// cut, and without a reopen.
TEST_F(ProducerTest, DeletedOrEmptiedPointerFileIsRepairedByTheNextEnqueue) {
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "emptied");
    test::TempQueueDir fresh;
    CFileQueue queue;
    ASSERT_EQ(queue.Open(fresh.path(), 0), 0);
    ASSERT_EQ(queue.Enqueue("hello", 5, 0, nullptr), 0);
    // The producer keeps its pointer file open from call to call, and on
    // Windows nobody can delete it meanwhile: it lets go first here (a file
    // deleted while it is held is a case of KeptFileDeletedMovedOrReplaced).
    queue.CloseFile(test::Fields(queue).hInPtr);
    if (removed) {
      ASSERT_TRUE(host::RemoveFile(fresh.File(kPtrIn)));
    } else {
      ASSERT_TRUE(test::WriteFileBytes(fresh.File(kPtrIn), ""));
    }
    ASSERT_EQ(queue.Enqueue("again", 5, 0, nullptr), 0);
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kData)), DataRecord("hello") + DataRecord("again"));
    EXPECT_EQ(test::ReadFileBytes(fresh.File(kPtrIn)), PtrRecord(71 + 71, 0));
    EXPECT_EQ(test::ReadFileBytes(fresh.File("NOIN.DAT")), kFileNo);
    queue.Close(0);
  }
}

// The pointer and data files stay open from one Enqueue to the next while
// NOIN.DAT names the same set: they are opened again only for a new set.
TEST_F(ProducerTest, PointerAndDataFilesStayOpenWhileTheSetIsTheSame) {
  ASSERT_EQ(Open(), 0);
  os_->ResetCounts();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Enqueue("hello"), 0);
  // The fresh store's opening left them open already.
  EXPECT_EQ(os_->Calls(Call::Open, kPtrIn), 0);
  EXPECT_EQ(os_->Calls(Call::Open, kData), 0);
  EXPECT_EQ(os_->Calls(Call::Close, kPtrIn), 0);
  EXPECT_EQ(os_->Calls(Call::Close, kData), 0);
  // NOIN.DAT is still read at every call.
  EXPECT_EQ(os_->Calls(Call::Read, "NOIN.DAT"), 5);

  // A rollover lets go of the old set's files, so that the archiver can move
  // them once the reader has left the set.
  ASSERT_EQ(RequestRollover(), 0);
  EXPECT_EQ(os_->Calls(Call::Close, kPtrIn), 1);
  EXPECT_EQ(os_->Calls(Call::Close, kData), 1);
  const std::string second = "200503140001";
  os_->ResetCounts();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Enqueue("again"), 0);
  EXPECT_EQ(os_->Calls(Call::Open, PtrInName(second)), 0);
  EXPECT_EQ(os_->Calls(Call::Open, DataName(second)), 0);
  EXPECT_EQ(Bytes(DataName(second)),
            DataRecord("again") + DataRecord("again") + DataRecord("again"));
}

// A kept file that another program deletes, moves away or replaces is noticed
// before the next Enqueue uses it: the producer acts on the file at the path,
// as it would have with a handle opened afresh, and a message it
// acknowledges is in the files the path names, never only in a file that is
// gone. Windows refuses all three while the producer holds the file open,
// and the producer goes on undisturbed.
TEST_F(ProducerTest, KeptFileDeletedMovedOrReplacedIsNoticedBeforeUse) {
  using Change = test::FileChange;
  const struct {
    const char* label;
    std::string name;
    Change change;
  } cases[] = {
      {"PTRIN deleted", kPtrIn, Change::Delete},
      {"PTRIN moved away", kPtrIn, Change::MoveAway},
      {"PTRIN replaced by a copy", kPtrIn, Change::Replace},
      {"DATA deleted", kData, Change::Delete},
      {"DATA moved away", kData, Change::MoveAway},
      {"DATA replaced by a copy", kData, Change::Replace},
  };
  const std::string again = DataRecord("again");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Enqueue("hello"), 0);
    const std::string path = dir_.File(c.name);
    const std::string before = Bytes(c.name);
    const bool changed = test::ChangeUnderneath(path, c.change);
    if (!changed) {
      EXPECT_EQ(platform::PathSeparator(), '\\') << "only Windows protects an open file";
    }
    const int result = Enqueue("again");
    if (!changed || c.change == Change::Replace) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(Bytes(kData), DataRecord("hello") + again);
      EXPECT_EQ(Bytes(kPtrIn), PtrRecord(142, 0));
    } else if (result == 0) {
      // Acknowledged: published at the path, the record right before the
      // published end.
      const std::string data = Bytes(kData);
      const std::string ptr = Bytes(kPtrIn);
      ASSERT_EQ(ptr.size(), 12u);
      const long end = std::strtol(ptr.substr(0, 10).c_str(), nullptr, 10);
      ASSERT_GE(end, static_cast<long>(again.size()));
      ASSERT_GE(static_cast<long>(data.size()), end);
      EXPECT_EQ(data.substr(static_cast<std::size_t>(end) - again.size(), again.size()), again);
    } else {
      EXPECT_EQ(result, -1);
    }
    // Nothing went to the file that was moved away.
    if (changed && c.change == Change::MoveAway) {
      EXPECT_EQ(Bytes(c.name + ".away"), before);
    }
    queue_.Close(0);
    for (const std::string& name : Listing()) {
      if (!host::IsDirectory(dir_.File(name))) host::RemoveFile(dir_.File(name));
    }
  }
}

}  // namespace
}  // namespace quorvel
