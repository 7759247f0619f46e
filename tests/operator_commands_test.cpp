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

namespace quorvel {
namespace {

using test::Tool;
using test::ToolOutput;

// The lines of a text, without their line ends.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

// The keys of a flat JSON object on one line, in order, as the tool writes
// them ("key": value, ...). A key that is not followed by ':' is not one.
std::vector<std::string> JsonKeys(const std::string& line) {
  std::vector<std::string> keys;
  bool in_string = false;
  std::string current;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        current += line[++i];
      } else if (c == '"') {
        in_string = false;
        const std::size_t next = line.find_first_not_of(' ', i + 1);
        if (next != std::string::npos && line[next] == ':') keys.push_back(current);
      } else {
        current += c;
      }
    } else if (c == '"') {
      in_string = true;
      current.clear();
    }
  }
  return keys;
}

// A Windows path as it stands inside a JSON string.
std::string BackslashesDoubled(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

class ReceiveForScriptsTest : public OperatorTest {};

TEST_F(ReceiveForScriptsTest, JsonGivesOneObjectPerMessageWithTheDocumentedFields) {
  const std::string attachment = dir_.File("note.txt");
  ASSERT_TRUE(test::WriteFileBytes(attachment, "attached"));
  ASSERT_EQ(Tool({"send", dir(), "--attach", attachment, "plain text"}).code, 0);
  ASSERT_TRUE(test::WriteFileBytes(dir_.File("binary.bin"), std::string("\xff\x00\x01", 3)));
  ASSERT_EQ(Tool({"send", dir(), "--file", dir_.File("binary.bin")}).code, 0);
  ASSERT_EQ(Tool({"send", dir(), "quote \" and \\ backslash"}).code, 0);

  const std::vector<std::string> documented = {
      "file_set", "offset", "length", "encoding", "body", "attachment", "attachment_path"};
  // The same objects from a look and from the consuming run.
  const ToolOutput peek = Tool({"receive", dir(), "--peek", "--count", "10", "--json"});
  ASSERT_EQ(peek.code, 0) << peek.err;
  const ToolOutput run = Tool({"receive", dir(), "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(peek.out, run.out);
  const std::vector<std::string> lines = LinesOf(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  for (const std::string& line : lines) EXPECT_EQ(JsonKeys(line), documented) << line;
  const std::string set = test::ReadFileBytes(dir_.File("NOIN.DAT"));
  // Records of 76, 69 and 90 bytes: a 10-byte body with its attachment, 3
  // binary bytes, then 23 bytes of text.
  EXPECT_EQ(lines[0], "{\"file_set\": \"" + set +
                          "\", \"offset\": 0, \"length\": 10, \"encoding\": \"text\", \"body\": "
                          "\"plain text\", \"attachment\": \"note.txt\", \"attachment_path\": " +
                          "\"" + BackslashesDoubled(dir_.Attachment()) + "note.txt\"}")
      << lines[0];
  EXPECT_NE(lines[1].find("\"offset\": 76, \"length\": 3, \"encoding\": \"base64\", \"body\": "
                          "\"/wAB\", \"attachment\": null, \"attachment_path\": null}"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"offset\": 145, \"length\": 23, \"encoding\": \"text\", \"body\": "
                          "\"quote \\\" and \\\\ backslash\""),
            std::string::npos)
      << lines[2];
}

TEST_F(ReceiveForScriptsTest, PeekCountShowsTheNextMessagesAndTakesNone) {
  FiveMessagesTwoConsumed();
  const ToolOutput peek = Tool({"receive", dir(), "--peek", "--count", "2"});
  EXPECT_EQ(peek.code, 0) << peek.err;
  EXPECT_EQ(peek.out, Body(3) + "\n" + Body(4) + "\n");
  EXPECT_NE(peek.err.find("peeked at 2 messages"), std::string::npos) << peek.err;
  EXPECT_EQ(Read(PtrOut()), test::PtrRecord(152, 0));
  // Beside a consumer that holds the output side, too.
  test::RunningTool consumer({"receive", dir(), "--follow", "--count", "1"});
  ASSERT_TRUE(consumer.WaitForOutput(Body(3)));
  const ToolOutput beside = Tool({"receive", dir(), "--peek", "--count", "9"});
  EXPECT_EQ(beside.code, 0) << beside.err;
  EXPECT_EQ(beside.out, Bodies(4));
}

TEST_F(ReceiveForScriptsTest, TimeoutGivesUpWhenNothingArrives) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string says;
  };
  FiveMessagesTwoConsumed();
  const std::vector<Case> cases = {
      // A count that the waiting messages meet ends at once.
      {{"--count", "2", "--timeout", "30"}, 0, Body(3) + "\n" + Body(4) + "\n", "received 2"},
      // The rest, then nothing for half a second: done, and fine.
      {{"--timeout", "0.5"}, 0, Body(5) + "\n", "nothing arrived for 0.5 seconds"},
      // A count that is not met in time is a failure.
      {{"--timeout", "0.2", "--count", "1", "-q"}, 1, "", "0 of 1 messages arrived"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"receive", dir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolOutput run = Tool(args);
    EXPECT_EQ(run.code, c.code) << c.args.back() << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.args.back();
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // A message sent while it waits is taken, and the wait starts again.
  test::RunningTool waiting({"receive", dir(), "--timeout", "30", "--count", "1"});
  ASSERT_TRUE(waiting.started());
  ASSERT_EQ(Tool({"send", dir(), "late"}).code, 0);
  EXPECT_TRUE(waiting.WaitForOutput("late")) << waiting.Output();
}

TEST_F(ReceiveForScriptsTest, DamagedBytesAreCountedAndMakeTheExitOne) {
  // Two good records around 13 bytes of garbage inside the published part.
  const std::string data = test::DataRecord(Body(1)) + "garbage bytes" + test::DataRecord(Body(2));
  Write("NOIN.DAT", kSet);
  Write(std::string("DATA") + kSet + ".DAT", data);
  Write(std::string("PTRIN") + kSet + ".DAT", test::PtrRecord(static_cast<long>(data.size()), 0));
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--peek", "--count", "5"}, std::vector<std::string>{"-q"}}) {
    std::vector<std::string> args = {"receive", dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolOutput run = Tool(args);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out, Body(1) + "\n" + Body(2) + "\n");
    EXPECT_NE(run.err.find("passed over 13 damaged bytes"), std::string::npos) << run.err;
  }
}

TEST_F(ReceiveForScriptsTest, QuietLeavesOnlyWhatWasAskedFor) {
  const ToolOutput sent = Tool({"send", dir(), "-q", "one", "two"});
  EXPECT_EQ(sent.code, 0);
  EXPECT_EQ(sent.out, "");
  EXPECT_EQ(sent.err, "");
  const ToolOutput run = Tool({"receive", dir(), "-q"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "one\ntwo\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace quorvel
