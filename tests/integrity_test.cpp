// Integrity at the edges of the store: an append cut off part way (a kill
// inside its write, a short write), bytes beyond a set's published end,
// attachment names that would lead out of the Attachment folder, a writer
// whose current pointer file is empty, a second consumer, two producers at
// once, and the flushes of QUORVEL_SYNC=1. Real files and real processes;
// the kill inside a write goes through the testing platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "consumer_store.h"
#include "host/host.h"
#include "platform/settings.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "store/record_scanner.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"
#include "traffic.h"
#include "worker/queue_worker.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::Fault;
using test::DataRecord;
using test::FileNo;
using test::PtrRecord;
using test::RawRecord;
using test::traffic::Arg;
using test::traffic::ArgLong;
using test::traffic::Reap;

// ---------------------------------------------------------------------------
// The one rule for a record.

TEST(RecordRuleTest, ARecordNeedsItsWholeHeaderBodyAndACrLfTrailerInsideTheRegion) {
  struct Case {
    const char* name;
    std::string bytes;
    long limit;  // -1: the whole of `bytes`
    bool record;
  };
  const std::string good = DataRecord("hello");
  const Case cases[] = {
      {"a record", good, -1, true},
      {"an empty body", DataRecord(""), -1, true},
      {"with an attachment", DataRecord("x", "report.txt"), -1, true},
      {"trailer CR only", good.substr(0, good.size() - 1) + "x", -1, false},
      {"trailer LF only", good.substr(0, good.size() - 2) + "x\n", -1, false},
      {"trailer missing", good.substr(0, good.size() - 2), -1, false},
      {"region ends inside the trailer", good, static_cast<long>(good.size()) - 1, false},
      {"region ends inside the header", good, 40, false},
      {"type ma", "ma" + good.substr(2), -1, false},
      {"length 20001", RawRecord("MN", "   20001", std::string(54, ' '), "", "\r\n"), -1, false},
      {"negative length", RawRecord("MN", "      -1", std::string(54, ' '), "", "\r\n"), -1, false},
      {"name with a slash", DataRecord("x", "a/b"), -1, false},
      {"name with a backslash", DataRecord("x", "a\\b"), -1, false},
      {"name with a drive", DataRecord("x", "C:boot.ini"), -1, false},
      {"name ..", DataRecord("x", ".."), -1, false},
      {"name .", DataRecord("x", "."), -1, false},
      {"name all blanks", RawRecord("MA", "       1", std::string(54, ' '), "x", "\r\n"), -1,
       false},
      {"name with a NUL",
       RawRecord("MA", "       1", std::string(50, ' ') + std::string("a\0bc", 4), "x", "\r\n"), -1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t limit = c.limit < 0 ? static_cast<std::int64_t>(c.bytes.size()) : c.limit;
    store::RecordHeader header;
    EXPECT_EQ(store::RecordAt(c.bytes.data(), limit, 0, &header), c.record);
    // The scanner finds the same record behind damage, or none at all.
    const std::string damaged = "MN  junk\r\n" + c.bytes;
    EXPECT_EQ(store::FindRecord(damaged.data(), limit + 10, 0, &header), c.record ? 10 : -1);
  }
}

TEST(RecordRuleTest, PlainFileNames) {
  for (const char* name : {"report.txt", "a b", "..x", "x..", "-", "~name"}) {
    EXPECT_TRUE(store::IsPlainFileName(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "/abs", "a\\b", "C:x", "x:stream", "tab\there"}) {
    EXPECT_FALSE(store::IsPlainFileName(name)) << name;
  }
}

// ---------------------------------------------------------------------------
// What the reader reads.

class ReaderEdgeTest : public test::StoreTest {
 protected:
  int OpenReader() { return StoreTest::OpenReader(reader_); }
  test::Taken Take(int commit) { return StoreTest::Take(reader_, commit); }

  test::Endpoint reader_;
};

// A set the writer has left is read only up to the end its pointer file
// publishes: a whole record behind it was never acknowledged (its producer
// died before publishing it, and the set was then rolled over) and must not
// be delivered, nor may a fragment there be resynchronised into one.
TEST_F(ReaderEdgeTest, SetTheWriterHasLeftIsReadOnlyToItsPublishedEnd) {
  const std::string published = DataRecord("one");
  Put(Data(0), published + DataRecord("never acknowledged") + "MN      40" + std::string(54, ' '));
  Put(PtrIn(0), PtrRecord(static_cast<long>(published.size()), 1));
  MakeSet(1, {DataRecord("two")}, 0);
  SetWriter(1);
  SetReader(0, 0);
  ASSERT_EQ(OpenReader(), 0);
  ExpectNext(reader_, "one");
  // The end of set 0: the reader moves on, and the same call delivers.
  ExpectNext(reader_, "two");
  EXPECT_EQ(Take(1).rc, -3);
}

// In the writer's current set the reader stops at the published end too,
// also when it reaches it while passing over damage.
TEST_F(ReaderEdgeTest, DamageUpToThePublishedEndIsNotFollowedIntoWhatLiesBeyond) {
  const std::string junk(30, 'j');
  Put(Data(0), DataRecord("one") + junk + DataRecord("unpublished"));
  Put(PtrIn(0), PtrRecord(static_cast<long>(DataRecord("one").size() + junk.size()), 0));
  SetWriter(0);
  SetReader(0, 0);
  ASSERT_EQ(OpenReader(), 0);
  ExpectNext(reader_, "one");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Take(1).rc, -3);
}

// A record whose attachment name is not a plain file name would send its
// consumer, who opens Attachment/<name>, elsewhere: it is damage, passed
// over like any other, and the next record is delivered.
TEST_F(ReaderEdgeTest, AttachmentNameThatIsNotAPlainFileNameIsDamage) {
  for (const std::string name :
       {"../../etc/passwd", "sub/x.txt", "..\\boot.ini", "C:x.txt", ".."}) {
    SCOPED_TRACE(name);
    test::TempQueueDir fresh;
    const auto put = [&](const std::string& file, const std::string& bytes) {
      ASSERT_TRUE(test::WriteFileBytes(fresh.File(file), bytes));
    };
    const std::string data = DataRecord("bad", name) + DataRecord("good", "fine.txt");
    put(Data(0), data);
    put(PtrIn(0), PtrRecord(static_cast<long>(data.size()), 0));
    put("NOIN.DAT", FileNo(0));
    put("NOOUT.DAT", FileNo(0));
    put(PtrOut(0), PtrRecord(0, 0));
    test::Endpoint reader;
    test::Fields(reader).strRootDir = fresh.path();
    test::Fields(reader).strArchiveDir = fresh.Archive();
    test::Fields(reader).strAttachDir = fresh.Attachment();
    ASSERT_EQ(reader.InitOutQueue(), 0);
    const test::Taken taken = StoreTest::Take(reader, 1);
    ASSERT_EQ(taken.rc, 0);
    EXPECT_EQ(taken.body, "good");
    EXPECT_EQ(taken.attachment, test::PadLeft("fine.txt", 54));
    EXPECT_EQ(StoreTest::Take(reader, 1).rc, -3);
  }
}

// The writer's current pointer file in any state its rollover leaves when a
// full disk or a kill stops it (missing, empty, cut short, or written while
// the data file is not made yet), with no room to repair it, must not keep
// any consumer, a fresh one too, from the complete sets before it.
TEST_F(ReaderEdgeTest, OlderSetsAreDrainedWhateverStateTheWritersPointerFileIsIn) {
  struct State {
    const char* name;
    const char* ptrin;  // null: missing
  };
  const State states[] = {{"missing", nullptr},
                          {"empty", ""},
                          {"cut short", "      "},
                          {"no data file yet", "         0 0"}};
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    test::TempQueueDir fresh;
    const auto put = [&](const std::string& file, const std::string& bytes) {
      ASSERT_TRUE(test::WriteFileBytes(fresh.File(file), bytes));
    };
    const std::string data = DataRecord("one") + DataRecord("two");
    put(Data(0), data);
    put(PtrIn(0), PtrRecord(static_cast<long>(data.size()), 1));
    put("NOIN.DAT", FileNo(1));
    if (state.ptrin != nullptr) put(PtrIn(1), state.ptrin);
    // No room to repair the writer's files, as on a full disk: nothing can
    // be created and nothing written there.
    if (state.ptrin == nullptr) os_->Fail(Call::Open, PtrIn(1), 0, -1);
    os_->Fail(Call::Write, PtrIn(1), 0, -1);
    os_->Fail(Call::Open, Data(1), 0, -1);
    test::Endpoint reader;
    test::Fields(reader).strRootDir = fresh.path();
    test::Fields(reader).strArchiveDir = fresh.Archive();
    test::Fields(reader).strAttachDir = fresh.Attachment();
    ASSERT_EQ(reader.InitOutQueue(), 0);
    StoreTest::ExpectNext(reader, "one");
    StoreTest::ExpectNext(reader, "two");
    // Moving on into the writer's set, which has no data file yet, fails
    // once; from then on the reader says that nothing is waiting.
    int failures = 0;
    int result = 0;
    for (int calls = 0; calls < 3 && result != -3; ++calls) {
      result = StoreTest::Take(reader, 1).rc;
      if (result == -1) ++failures;
    }
    EXPECT_EQ(result, -3);
    EXPECT_LE(failures, 1);
    EXPECT_EQ(StoreTest::Take(reader, 1).rc, -3);
    os_->ClearFailures();
  }
}

// ---------------------------------------------------------------------------
// An append cut off part way.

// A body of order lines, with the words and line ends that made false
// records of a torn fragment when a lone CR or LF ended a record.
std::string OrderText(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "order " + std::to_string(line) + ",EMAIL MA      17,MN 0,qty 3\r\n";
  }
  text.resize(size);
  return text;
}

std::vector<std::string> DrainBodies(const std::string& dir) {
  std::vector<std::string> bodies;
  CFileQueue consumer;
  EXPECT_EQ(consumer.Open(dir, 1), 0);
  std::vector<char> buffer(store::kRecordBufferSize);
  char name[store::kAttachNameLength + 1];
  for (int quiet = 0, calls = 0; quiet < 5 && calls < 200; ++calls) {
    int length = 0;
    if (consumer.Dequeue(buffer.data(), &length, 1, name) == 0) {
      bodies.emplace_back(buffer.data(), static_cast<std::size_t>(length));
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  consumer.Close(1);
  return bodies;
}

// Opens the input side and enqueues the order text of `size` bytes; the
// process ends inside the record's write after `cut` bytes have reached the
// file. Args: dir, size, cut.
QUORVEL_HELPER(torn_append)(const std::vector<std::string>& args) {
  platform::ScopedTestingPlatform os;
  CFileQueue queue;
  if (queue.Open(Arg(args, "dir"), 0) != 0) return 3;
  const std::string body = OrderText(static_cast<std::size_t>(ArgLong(args, "size")));
  os->ExitInsideWrite(1, static_cast<int>(ArgLong(args, "cut")));
  queue.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr);
  return 0;
}

// The producer is killed inside its write after a few bytes or kilobytes, or
// its writes come back short three times (a full disk): the Enqueue never
// returned 0. The producer sends the same message again and one more. The
// consumer gets exactly the three messages, and the data file holds exactly
// their records: the fragment is cut off before the next append, so it
// neither hides the retry nor comes out as messages of its own.
TEST(TornAppendTest, FragmentIsNeverDeliveredAndNeverSwallowsTheNextMessage) {
  const std::string body = OrderText(5000);
  const std::string record = DataRecord(body);
  struct Case {
    const char* name;
    int cut;  // bytes of the record that reach the file; -1: short writes
  };
  const Case cases[] = {{"killed after 1 byte", 1},
                        {"killed inside the header", 40},
                        {"killed after the header", 64},
                        {"killed after 1066 bytes", 1066},
                        {"killed before the CR LF", 5064},
                        {"killed before the LF", 5065},
                        {"short writes", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempQueueDir dir;
    platform::ScopedTestingPlatform os;
    CFileQueue producer;
    ASSERT_EQ(producer.Open(dir.path(), 0), 0);
    ASSERT_EQ(producer.Enqueue("first", 5, 0, nullptr), 0);
    const std::string data_file = dir.File("DATA" + test::Fields(producer).strInFileNo + ".DAT");
    if (c.cut >= 0) {
      host::Child child =
          test::StartHelper("torn_append",
                            {"dir=" + dir.path(), "size=" + std::to_string(body.size()),
                             "cut=" + std::to_string(c.cut)},
                            /*quiet=*/true);
      ASSERT_EQ(Reap(&child), 77);
      EXPECT_EQ(test::ReadFileBytes(data_file),
                DataRecord("first") + record.substr(0, static_cast<std::size_t>(c.cut)));
    } else {
      os->Fail(Call::Write, "DATA", 0, 3, Fault::Short);
      EXPECT_EQ(producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), -1);
      os->ClearFailures();
      EXPECT_EQ(test::ReadFileBytes(data_file), DataRecord("first"));
    }
    ASSERT_EQ(producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
    ASSERT_EQ(producer.Enqueue("last", 4, 0, nullptr), 0);
    producer.Close(0);
    EXPECT_TRUE(test::ReadFileBytes(data_file) == DataRecord("first") + record + DataRecord("last"))
        << "the data file holds more than the three records";
    EXPECT_EQ(DrainBodies(dir.path()), (std::vector<std::string>{"first", body, "last"}));
  }
}

// ---------------------------------------------------------------------------
// One consumer at a time.

// Opens the output side and holds it until killed. Args: dir, ready.
QUORVEL_HELPER(hold_consumer)(const std::vector<std::string>& args) {
  platform::ScopedTestingPlatform os;
  CFileQueue queue;
  if (queue.Open(Arg(args, "dir"), 1) != 0) return 3;
  test::Signal(Arg(args, "ready"));
  for (;;) host::SleepMs(1000);
}

// The command-line tool's executable beside this test program, or "" when
// the build has no tool.
std::string ToolPath() {
#ifdef QUORVEL_TOOL_RELATIVE
  const std::string self = host::ExecutablePath();
  std::string relative = QUORVEL_TOOL_RELATIVE;
  for (char& c : relative) {
    if (c == '/') c = platform::PathSeparator();
  }
  return self.substr(0, self.find_last_of("/\\") + 1) + relative;
#else
  return "";
#endif
}

// Runs the tool with `args`; its exit code, and its standard output.
int RunTool(const std::vector<std::string>& args, std::string* out) {
  const std::string folder = host::MakeTempDirectory("quorvel-tool-io-");
  host::Redirect redirect;
  redirect.input = folder + "in.txt";
  redirect.output = folder + "out.txt";
  redirect.error = folder + "err.txt";
  test::WriteFileBytes(redirect.input, "");
  host::Child child = host::Spawn(ToolPath(), args, redirect);
  EXPECT_NE(child.id, 0) << "cannot start " << ToolPath();
  const int code = child.id == 0 ? -1 : Reap(&child);
  *out = test::ReadFileBytes(redirect.output) + test::ReadFileBytes(redirect.error);
  host::RemoveTree(folder);
  return code;
}

class SecondConsumerTest : public test::QueueDirTest {
 protected:
  // Every file of the queue folder with its bytes.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const std::string& name : platform::Default().FindFiles(dir_.path() + "*")) {
      if (!host::IsDirectory(dir_.File(name))) files[name] = test::ReadFileBytes(dir_.File(name));
    }
    return files;
  }

  void Send(const char* body) {
    CFileQueue producer;
    ASSERT_EQ(producer.Open(dir_.path(), 0), 0);
    ASSERT_EQ(
        producer.Enqueue(body, static_cast<int>(std::char_traits<char>::length(body)), 0, nullptr),
        0);
    producer.Close(0);
  }

  platform::ScopedTestingPlatform os_;
};

// Two readers of one store would each deliver every message. While an
// output side is open, another opening of the output side is refused with
// -1 and changes nothing, the writer's files included; it opens as soon as
// the first one closes.
TEST_F(SecondConsumerTest, RefusedWhileTheFirstIsOpenInThisProcess) {
  Send("one");
  CFileQueue first;
  ASSERT_EQ(first.Open(dir_.path(), 1), 0);
  // A set marked finished that an opening would roll over: a refused
  // opening must leave it.
  const std::string no_in = test::ReadFileBytes(dir_.File("NOIN.DAT"));
  const std::string ptr_in = dir_.File("PTRIN" + no_in + ".DAT");
  ASSERT_TRUE(test::WriteFileBytes(ptr_in, PtrRecord(69, 1)));
  const auto before = Snapshot();
  CFileQueue second;
  EXPECT_EQ(second.Open(dir_.path(), 1), -1);
  EXPECT_EQ(Snapshot(), before);
  second.Close(1);
  first.Close(1);
  ASSERT_EQ(second.Open(dir_.path(), 1), 0);
  second.Close(1);
}

// The same across processes, and a consumer whose process dies lets the
// next one in at once.
TEST_F(SecondConsumerTest, RefusedWhileAnotherProcessHoldsItAndOpensOnceThatProcessDies) {
  Send("one");
  Send("two");
  const std::string ready = dir_.Attachment() + "ready";
  host::Child holder = test::StartHelper("hold_consumer", {"dir=" + dir_.path(), "ready=" + ready},
                                         /*quiet=*/true);
  ASSERT_TRUE(test::WaitForFile(ready, &holder));
  const auto before = Snapshot();
  CFileQueue second;
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(second.Open(dir_.path(), 1), -1);
  EXPECT_EQ(Snapshot(), before);
  if (!ToolPath().empty()) {
    // The tool's inspection reads the store all the while; its receive is a
    // consumer like any other, and is refused.
    std::string out;
    EXPECT_EQ(RunTool({"status", dir_.path()}, &out), 0) << out;
    EXPECT_NE(out.find("messages waiting:"), std::string::npos) << out;
    EXPECT_EQ(RunTool({"check", dir_.path()}, &out), 0) << out;
    EXPECT_NE(RunTool({"receive", dir_.path()}, &out), 0) << out;
    EXPECT_NE(out.find("one consumer at a time"), std::string::npos) << out;
    EXPECT_EQ(Snapshot(), before);
  }
  // A producer works all the while.
  Send("three");
  host::Kill(holder);
  Reap(&holder);
  ASSERT_EQ(second.Open(dir_.path(), 1), 0);
  std::vector<char> buffer(store::kRecordBufferSize);
  char name[store::kAttachNameLength + 1];
  std::vector<std::string> bodies;
  for (int calls = 0; calls < 10 && bodies.size() < 3; ++calls) {
    int length = 0;
    if (second.Dequeue(buffer.data(), &length, 1, name) == 0)
      bodies.emplace_back(buffer.data(), length);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
  second.Close(1);
}

// ---------------------------------------------------------------------------
// Two producers at once.

// Two producer processes send at once, each asking for a new file set now
// and then; one of them is killed again and again and started anew. Every
// acknowledged message comes out once, each producer's messages in the
// order it sent them, and nothing else comes out: the lock makes every
// append and every rollover one step for the other producer.
TEST(TwoProducersTest, BothSendWithRolloversWhileOneIsKilledAgainAndAgain) {
  test::TempQueueDir dir;
  test::traffic::Fleet fleet(dir.path(), test::traffic::SizeRule{16, 300, 0, 0}, 13, false);
  constexpr long kSteadyFirst = 1000000;
  const long steady_last = kSteadyFirst + (test::traffic::WindowsBuild() ? 300 : 1500);
  host::Child steady = fleet.StartProducer(kSteadyFirst, steady_last);
  host::Child consumer = fleet.StartConsumer(0);
  std::mt19937 random(12345);
  long next = 0;
  int kills = 0;
  std::set<long> in_flight;
  const std::string work = fleet.work();
  for (int round = 0; round < (test::traffic::WindowsBuild() ? 8 : 25); ++round) {
    host::Child victim = fleet.StartProducer(next, kSteadyFirst - 1);
    host::SleepMs(static_cast<int>(5 + random() % 40));
    host::Kill(victim);
    Reap(&victim);
    ++kills;
    // The victim's ledger says how far it got; its next run goes on behind.
    test::traffic::ProducerLedger ledger;
    for (int run = 0; run < 64; ++run) {
      test::traffic::ReadProducerLedger(work + "ledger-" + std::to_string(run), &ledger);
    }
    long last_victim = next - 1;
    for (long seq : ledger.acknowledged) {
      if (seq < kSteadyFirst) last_victim = std::max(last_victim, seq);
    }
    next = last_victim + 1;
    in_flight.insert(next);
  }
  EXPECT_EQ(Reap(&steady), 0);
  fleet.FinishConsumers(steady_last);
  EXPECT_EQ(Reap(&consumer), 0);
  fleet.FinalDrain();

  test::traffic::ProducerLedger ledger;
  for (int run = 0; run < 64; ++run) {
    test::traffic::ReadProducerLedger(work + "ledger-" + std::to_string(run), &ledger);
  }
  test::traffic::ReadProducerLedger(work + "ledger-final", &ledger);
  std::map<long, int> delivered;
  long previous_victim = -1;
  long previous_steady = -1;
  int out_of_order = 0;
  int invented = 0;
  for (int run = 0; run < 64; ++run) {
    for (const std::string& body :
         test::traffic::CompleteLines(work + "log-" + std::to_string(run))) {
      const long seq = test::traffic::SeqOf(body);
      if (seq < 0 || body != test::traffic::Body(seq, test::traffic::SizeRule{16, 300, 0, 0})) {
        ++invented;
        continue;
      }
      long& previous = seq >= kSteadyFirst ? previous_steady : previous_victim;
      if (delivered[seq]++ == 0 && seq < previous) ++out_of_order;
      previous = std::max(previous, seq);
    }
  }
  for (const std::string& body : test::traffic::CompleteLines(work + "log-final")) {
    const long seq = test::traffic::SeqOf(body);
    if (seq >= 0) ++delivered[seq];
  }
  long lost = 0;
  for (long seq : ledger.acknowledged) {
    if (delivered.count(seq) == 0) ++lost;
  }
  // A message whose producer was killed after storing it and before its
  // ledger line is sent again by the next run, as any caller who never saw
  // 0 would: only those may come twice.
  long twice = 0;
  for (const auto& entry : delivered) {
    if (entry.second > 1 && in_flight.count(entry.first) == 0) ++twice;
  }
  std::printf(
      "[two producers] %d kills, %zu acknowledged, %zu delivered, lost %ld, twice %ld, "
      "invented %d, out of order %d\n",
      kills, ledger.acknowledged.size(), delivered.size(), lost, twice, invented, out_of_order);
  EXPECT_GT(ledger.acknowledged.size(), static_cast<std::size_t>(steady_last - kSteadyFirst));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(invented, 0);
  EXPECT_EQ(out_of_order, 0);
  // The consumer is never killed, and what a killed producer left
  // unpublished is cut: nothing else comes twice.
  EXPECT_EQ(twice, 0);
}

// ---------------------------------------------------------------------------
// QUORVEL_SYNC=1.

class SyncTest : public test::QueueDirTest {
 protected:
  void TearDown() override { platform::OverrideSettings(nullptr); }

  static void UseSync(bool on) {
    static platform::Settings settings;
    settings = platform::Settings();
    settings.sync = on;
    platform::OverrideSettings(&settings);
  }

  std::string Bytes(const std::string& name) { return test::ReadFileBytes(dir_.File(name)); }

  platform::ScopedTestingPlatform os_;
};

// Enqueue returns 0 only after the record and then its pointer record have
// reached the disk: a record whose flush fails is cut off again and never
// published; a pointer record whose flush fails makes the call answer -1.
// Without the setting nothing is flushed.
TEST_F(SyncTest, EnqueueFlushesTheRecordBeforeItPublishesItAndThePointerBeforeItReturns) {
  UseSync(false);
  CFileQueue producer;
  ASSERT_EQ(producer.Open(dir_.path(), 0), 0);
  const std::string set = test::Fields(producer).strInFileNo;
  const std::string data = "DATA" + set + ".DAT";
  const std::string ptr = "PTRIN" + set + ".DAT";
  os_->ResetCounts();
  ASSERT_EQ(producer.Enqueue("plain", 5, 0, nullptr), 0);
  EXPECT_EQ(os_->Calls(Call::Flush), 0);
  EXPECT_EQ(os_->Calls(Call::FlushFolder), 0);

  UseSync(true);
  os_->ResetCounts();
  ASSERT_EQ(producer.Enqueue("synced", 6, 0, nullptr), 0);
  EXPECT_EQ(os_->Calls(Call::Flush, data), 1);
  EXPECT_EQ(os_->Calls(Call::Flush, ptr), 1);

  const std::string two = DataRecord("plain") + DataRecord("synced");
  os_->Fail(Call::Flush, data);
  EXPECT_EQ(producer.Enqueue("lost", 4, 0, nullptr), -1);
  EXPECT_EQ(Bytes(data), two);
  EXPECT_EQ(Bytes(ptr), PtrRecord(static_cast<long>(two.size()), 0)) << "published unflushed";
  os_->ClearFailures();

  os_->Fail(Call::Flush, ptr);
  EXPECT_EQ(producer.Enqueue("doubt", 5, 0, nullptr), -1);
  os_->ClearFailures();
  EXPECT_EQ(Bytes(data), two + DataRecord("doubt"));

  // An attachment's copy and its name in the Attachment folder reach the
  // disk before the record that names it.
  const std::string source = dir_.path() + "report.txt";
  ASSERT_TRUE(test::WriteFileBytes(source, "attached"));
  os_->ResetCounts();
  ASSERT_EQ(producer.Enqueue("with file", 9, 0, source.c_str()), 0);
  EXPECT_EQ(os_->Calls(Call::FlushFolder, "Attachment"), 1);
  EXPECT_EQ(os_->Calls(Call::Flush, "Attachment"), 1);
  os_->Fail(Call::FlushFolder, "Attachment", 0, -1);
  EXPECT_EQ(producer.Enqueue("unsure", 6, 0, source.c_str()), -1);
  os_->ClearFailures();
  producer.Close(0);
}

// A commit counts once the reader's position is on the disk; a rollover of
// either side flushes the files it makes and the folder's entries.
TEST_F(SyncTest, CommitAndRolloversFlush) {
  UseSync(true);
  CFileQueue producer;
  CFileQueue consumer;
  ASSERT_EQ(producer.Open(dir_.path(), 0), 0);
  ASSERT_EQ(producer.Enqueue("one", 3, 0, nullptr), 0);
  ASSERT_EQ(consumer.Open(dir_.path(), 1), 0);
  test::Fields(consumer).pWorker.reset();
  std::vector<char> buffer(store::kRecordBufferSize);
  char name[store::kAttachNameLength + 1];
  int length = 0;

  os_->Fail(Call::Flush, "PTROUT");
  EXPECT_EQ(consumer.Dequeue(buffer.data(), &length, 1, name), -1);
  os_->ClearFailures();
  os_->ResetCounts();
  ASSERT_EQ(consumer.Dequeue(buffer.data(), &length, 1, name), 0);
  EXPECT_EQ(std::string(buffer.data(), length), "one") << "the failed commit kept the message";
  EXPECT_EQ(os_->Calls(Call::Flush, "PTROUT"), 1);

  os_->ResetCounts();
  ASSERT_EQ(producer.Enqueue(nullptr, 0, 1, nullptr), 0);
  EXPECT_GE(os_->Calls(Call::Flush, "NOIN.DAT"), 1);
  EXPECT_GE(os_->Calls(Call::Flush, "PTRIN"), 1);
  EXPECT_EQ(os_->Calls(Call::FlushFolder), 1);
  ASSERT_EQ(producer.Enqueue("two", 3, 0, nullptr), 0);

  // The reader moves on, and the same call delivers and commits.
  os_->ResetCounts();
  ASSERT_EQ(consumer.Dequeue(buffer.data(), &length, 1, name), 0);
  EXPECT_EQ(std::string(buffer.data(), length), "two");
  EXPECT_GE(os_->Calls(Call::Flush, "NOOUT.DAT"), 1);
  EXPECT_GE(os_->Calls(Call::Flush, "PTROUT"), 1);
  EXPECT_EQ(os_->Calls(Call::FlushFolder), 1);
  consumer.Close(1);
  producer.Close(0);
}

}  // namespace
}  // namespace quorvel
