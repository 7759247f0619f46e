// Control files that hold something else than the library wrote: a file
// number is exactly twelve ASCII digits, and anything else in NOIN.DAT or
// NOOUT.DAT is damage that is said on the console, never built into a file
// name and never taken as a reason to start the reader again at the oldest
// set. The reader's NOOUT.DAT is repaired where the reader's own files prove
// its set; otherwise a side refuses to open and leaves the files as they are.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "consumer_store.h"
#include "store/formats.h"

namespace quorvel {
namespace {

using test::DataRecord;
using test::FileNo;
using test::PtrRecord;

// Twelve bytes each, so that every one is read whole, as a file number of
// the right length would be.
const std::vector<std::pair<const char*, std::string>> kNotFileNumbers = {
    {"garbage with a line break and a control byte", std::string("garbage!!!\n\x01", 12)},
    {"a file number cut short by a CR LF", "2005031400\r\n"},
    {"a letter among the digits", "20050314000a"},
    {"blanks", "            "},
};

class ControlDamageTest : public test::StoreTest {
 protected:
  // Set 0 finished with two messages, set 1 the writer's with one; the
  // reader has consumed the first message of set 0.
  void MakeStore() {
    MakeSet(0, {DataRecord("zero-a"), DataRecord("zero-b")}, 1);
    MakeSet(1, {DataRecord("one-a")}, 0);
    SetWriter(1);
    SetReader(0, 72);
  }

  // Every file name in the folder is one the store's formats make.
  void ExpectOnlyStoreNames() {
    for (const std::string& name : Names(dir_.path())) {
      for (const char c : name) {
        EXPECT_TRUE(c > 0x20 && c < 0x7f) << "a file name with byte " << int(c) << ": " << name;
      }
    }
  }

  test::Endpoint writer_;
  test::Endpoint reader_;
};

TEST_F(ControlDamageTest, DamagedNoInRefusesBothSidesAndNothingIsWrittenOrDelivered) {
  for (const auto& [label, bytes] : kNotFileNumbers) {
    SCOPED_TRACE(label);
    MakeStore();
    Put("NOIN.DAT", bytes);
    const auto before = Snapshot();
    os_->TakeConsole();

    EXPECT_EQ(writer_.Open(dir_.path(), 0), -1);
    EXPECT_EQ(OpenReader(reader_), -1);
    reader_.Close(1);
    EXPECT_EQ(Snapshot(), before);
    ExpectOnlyStoreNames();
    const std::string console = os_->TakeConsole();
    EXPECT_NE(console.find("NOIN.DAT is damaged: it reads \"" + store::Printable(bytes) + "\""),
              std::string::npos)
        << console;
  }
}

// Sides that are open when NOIN.DAT is damaged: each call fails (a Dequeue
// does not answer "nothing waiting", which would hide the damage), and the
// console says why once, not on every call.
TEST_F(ControlDamageTest, DamagedNoInUnderOpenSidesFailsTheirCallsAndSaysSoOnce) {
  MakeStore();
  ASSERT_EQ(writer_.Open(dir_.path(), 0), 0);
  ASSERT_EQ(OpenReader(reader_), 0);
  const std::string good = Get("NOIN.DAT");
  Put("NOIN.DAT", kNotFileNumbers[0].second);
  const auto before = Snapshot();
  os_->TakeConsole();
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(writer_.Enqueue("lost?", 5, 0, nullptr), -1);
    EXPECT_EQ(Take(reader_, 1).rc, -1);
  }
  EXPECT_EQ(Snapshot(), before);
  ExpectOnlyStoreNames();
  const std::string console = os_->TakeConsole();
  const std::string line = "NOIN.DAT is damaged";
  const std::size_t first = console.find(line);
  EXPECT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find(line, console.find(line, first + 1) + 1), std::string::npos)
      << "once for each side at most:\n"
      << console;

  // Put right, both sides go on where they were.
  Put("NOIN.DAT", good);
  ExpectNext(reader_, "zero-b");
  ASSERT_EQ(writer_.Enqueue("one-b", 5, 0, nullptr), 0);
  // The call that moves the reader to set 1 delivers its first message.
  ExpectNext(reader_, "one-a");
  ExpectNext(reader_, "one-b");
}

// The reader's newest PTROUT file, not finished, proves the set it is on:
// NOOUT.DAT is written again with that set's number, and the reader goes on
// behind what it has consumed instead of starting again at the oldest set.
TEST_F(ControlDamageTest, DamagedNoOutIsRepairedFromTheReadersNewestPointerFile) {
  for (const auto& [label, bytes] : kNotFileNumbers) {
    SCOPED_TRACE(label);
    MakeStore();
    // The reader has finished set 0 and consumed nothing of set 1 yet.
    Put(test::StoreTest::PtrOut(0), PtrRecord(144, 1));
    Put(test::StoreTest::PtrOut(1), PtrRecord(0, 0));
    Put("NOOUT.DAT", bytes);
    os_->TakeConsole();

    ASSERT_EQ(OpenReader(reader_), 0);
    EXPECT_EQ(Get("NOOUT.DAT"), FileNo(1));
    const std::string console = os_->TakeConsole();
    EXPECT_NE(console.find("NOOUT.DAT is damaged"), std::string::npos) << console;
    EXPECT_NE(console.find("NOOUT.DAT is repaired: the reader is on file set " + FileNo(1)),
              std::string::npos)
        << console;
    ExpectNext(reader_, "one-a");
    EXPECT_EQ(Take(reader_, 1).rc, -3);
    reader_.Close(1);
  }
}

// Without such proof (the newest PTROUT file marked finished: the reader was
// moving on; or no PTROUT file at all) the consumer's side is not opened,
// nothing is written, and the console says why.
TEST_F(ControlDamageTest, DamagedNoOutWithoutProofRefusesTheConsumerAndChangesNothing) {
  struct Case {
    const char* label;
    bool newest_finished;
  };
  for (const Case& c : {Case{"newest PTROUT finished", true}, Case{"no PTROUT file", false}}) {
    SCOPED_TRACE(c.label);
    MakeStore();
    if (c.newest_finished) {
      Put(test::StoreTest::PtrOut(0), PtrRecord(144, 1));
    } else {
      Remove(test::StoreTest::PtrOut(0));
    }
    Put("NOOUT.DAT", kNotFileNumbers[0].second);
    // The writer's side opens as usual: NOOUT.DAT is not its file.
    ASSERT_EQ(writer_.Open(dir_.path(), 0), 0);
    writer_.Close(0);
    const auto before = Snapshot();
    os_->TakeConsole();

    EXPECT_EQ(OpenReader(reader_), -1);
    reader_.Close(1);
    EXPECT_EQ(Snapshot(), before);
    ExpectOnlyStoreNames();
    const std::string console = os_->TakeConsole();
    EXPECT_NE(console.find("the consumer's side is not opened"), std::string::npos) << console;
  }
}

// A pointer record written by another hand, its offset preceded by CR LF
// instead of blanks, holds the same offset: the consumer opens and reads to
// it. As text it would sort before every offset the reader can hold, which
// is how such a record used to keep the consumer from opening.
TEST_F(ControlDamageTest, WritersPointerRecordBeginningWithCrLfIsReadAsItsOffset) {
  MakeSet(0, {DataRecord("first"), DataRecord("second")}, 0);
  Put(test::StoreTest::PtrIn(0), "\r\n     143 0");
  SetWriter(0);
  SetReader(0, 71);
  ASSERT_EQ(Get(test::StoreTest::PtrIn(0)).size(), 12u);

  ASSERT_EQ(OpenReader(reader_), 0);
  ExpectNext(reader_, "second");
  EXPECT_EQ(Take(reader_, 1).rc, -3);
  EXPECT_EQ(Get(test::StoreTest::PtrOut(0)), PtrRecord(143, 0));
}

}  // namespace
}  // namespace quorvel
