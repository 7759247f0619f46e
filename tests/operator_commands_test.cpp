// The operator's commands of the quorvel tool (repair, and the commands for
// a queue that runs for months), end to end: the real executable on real
// queue folders, with real producer and consumer processes beside it where
// the command must be safe while they run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "support/helper_process.h"
#include "support/store_bytes.h"
#include "tool_run.h"

namespace quorvel {
namespace {

using test::Tool;
using test::ToolOutput;

constexpr char kSet[] = "202612250000";

// Ten-byte bodies: each record takes 76 bytes, so the boundaries of the
// five-message fixture are 0, 76, 152, 228, 304 and 380.
std::string Body(int i) { return "message-0" + std::to_string(i); }

class OperatorTest : public test::QueueDirTest {
 protected:
  void SetUp() override {
    if (test::ToolExecutable().empty()) GTEST_SKIP() << "the tool is not part of this build";
  }

  const std::string& dir() const { return dir_.path(); }
  std::string Read(const std::string& name) { return test::ReadFileBytes(dir_.File(name)); }
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(test::WriteFileBytes(dir_.File(name), bytes));
  }
  std::string PtrOut() { return std::string("PTROUT") + kSet + ".DAT"; }

  // One live set of five messages, written by hand as the store format
  // lays it out, with the reader after the second: the state a consumer
  // leaves behind after consuming two of them.
  void FiveMessagesTwoConsumed() {
    std::string data;
    for (int i = 1; i <= 5; ++i) data += test::DataRecord(Body(i));
    Write("NOIN.DAT", kSet);
    Write("NOOUT.DAT", kSet);
    Write(std::string("DATA") + kSet + ".DAT", data);
    Write(std::string("PTRIN") + kSet + ".DAT", test::PtrRecord(380, 0));
    Write(PtrOut(), test::PtrRecord(152, 0));
  }

  // The bodies a consumer gets now, one per line.
  std::string Drain() {
    const ToolOutput run = Tool({"receive", dir()});
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out;
  }
};

std::string Bodies(int first) {
  std::string out;
  for (int i = first; i <= 5; ++i) out += Body(i) + "\n";
  return out;
}

struct DamageCase {
  const char* name;
  const char* file;      // "PTROUT" or "NOOUT.DAT"
  std::string bytes;     // what the damage leaves in it; "<gone>" removes it
  long repaired_offset;  // the PTROUT offset after the repair
  int first_delivered;   // the first body the consumer gets afterwards
  const char* again;     // the report's "may be delivered again" line, or ""
};

class RepairTest : public OperatorTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(RepairTest, WritesTheProvablePositionOnlyWithYesAndTheConsumerDelivers) {
  const DamageCase& damage = GetParam();
  FiveMessagesTwoConsumed();
  const std::string file = std::string(damage.file) == "PTROUT" ? PtrOut() : damage.file;
  if (damage.bytes == "<gone>") {
    ASSERT_TRUE(host::RemoveFile(dir_.File(file)));
  } else {
    Write(file, damage.bytes);
  }
  const std::string noout_before =
      host::FileSize(dir_.File("NOOUT.DAT")) >= 0 ? Read("NOOUT.DAT") : "<gone>";
  const std::string ptrout_before = Read(PtrOut());

  // Without --yes it only says what it would do.
  const ToolOutput look = Tool({"repair", dir()});
  EXPECT_EQ(look.code, 1) << look.out << look.err;
  EXPECT_NE(look.out.find(file + ": "), std::string::npos) << look.out;
  EXPECT_NE(look.out.find("would set"), std::string::npos) << look.out;
  EXPECT_NE(look.out.find(damage.again), std::string::npos) << look.out;
  EXPECT_EQ(host::FileSize(dir_.File("NOOUT.DAT")) >= 0 ? Read("NOOUT.DAT") : "<gone>",
            noout_before);
  EXPECT_EQ(Read(PtrOut()), ptrout_before);

  const ToolOutput repair = Tool({"repair", dir(), "--yes"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_EQ(Read("NOOUT.DAT"), kSet);
  EXPECT_EQ(Read(PtrOut()), test::PtrRecord(damage.repaired_offset, 0));
  // Once repaired, it is sound.
  const ToolOutput again = Tool({"repair", dir()});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("nothing to repair"), std::string::npos) << again.out;
  EXPECT_EQ(Drain(), Bodies(damage.first_delivered));
}

INSTANTIATE_TEST_SUITE_P(
    DamagedReaderPositions, RepairTest,
    ::testing::Values(
        DamageCase{"BeyondTheEnd", "PTROUT", test::PtrRecord(5000, 0), 0, 1, "up to 5 messages"},
        DamageCase{"Negative", "PTROUT", "        -1 0", 0, 1, "up to 5 messages"},
        DamageCase{"Huge", "PTROUT", "9999999999 0", 0, 1, "up to 5 messages"},
        DamageCase{"IntMax", "PTROUT", "2147483647 0", 0, 1, "up to 5 messages"},
        DamageCase{"Letters", "PTROUT", "      15x2 0", 0, 1, "up to 5 messages"},
        DamageCase{"Empty", "PTROUT", "", 0, 1, "up to 5 messages"},
        DamageCase{"InsideARecord", "PTROUT", test::PtrRecord(200, 0), 152, 3, "1 message "},
        DamageCase{"BadFlag", "PTROUT", "       228 7", 228, 4, "0 messages"},
        DamageCase{"TrailingBytes", "PTROUT", test::PtrRecord(152, 0) + "zz", 152, 3, "0 messages"},
        DamageCase{"NoOutGarbage", "NOOUT.DAT", "garbage!!!\n\x01", 152, 3, ""},
        DamageCase{"NoOutMissing", "NOOUT.DAT", "<gone>", 152, 3, ""},
        DamageCase{"NoOutNamesNoSet", "NOOUT.DAT", "202612240007", 152, 3, ""}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(OperatorTest, RepairLeavesASoundPositionAlone) {
  FiveMessagesTwoConsumed();
  const ToolOutput run = Tool({"repair", dir(), "--yes"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("nothing to repair"), std::string::npos) << run.out;
  EXPECT_EQ(Read(PtrOut()), test::PtrRecord(152, 0));
  EXPECT_EQ(Drain(), Bodies(3));
}

TEST_F(OperatorTest, RepairRefusesWhileAConsumerHoldsTheOutputSide) {
  FiveMessagesTwoConsumed();
  test::RunningTool consumer({"receive", dir(), "--follow"});
  ASSERT_TRUE(consumer.started());
  ASSERT_TRUE(consumer.WaitForOutput(Body(5))) << consumer.Output();
  // The attached consumer's own position is sound; damage it under the
  // running consumer, as a stray write would.
  Write(PtrOut(), "      abcd 0");
  const ToolOutput run = Tool({"repair", dir(), "--yes"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("a consumer has the queue"), std::string::npos) << run.err;
  EXPECT_EQ(Read(PtrOut()), "      abcd 0");
  consumer.Stop();
  // Once it has gone, the repair goes ahead.
  EXPECT_EQ(Tool({"repair", dir(), "--yes"}).code, 0);
  EXPECT_EQ(Read(PtrOut()), test::PtrRecord(0, 0));
}

}  // namespace
}  // namespace quorvel
