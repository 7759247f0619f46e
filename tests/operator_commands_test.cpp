// The operator's commands of the quorvel tool (repair, and the commands for
// a queue that runs for months), end to end: the real executable on real
// queue folders, with real producer and consumer processes beside it where
// the command must be safe while they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "quorvel.h"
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

namespace quorvel {
namespace {

using test::Tool;
using test::ToolOutput;

constexpr int kNobody = 65534;

// Runs the tool as another user: args[0] and args[1] receive its standard
// output and error, the rest are its arguments. Exits with the tool's code.
QUORVEL_HELPER(tool_as_nobody)(const std::vector<std::string>& args) {
  if (!host::BecomeUser(kNobody)) return 70;
  host::Redirect redirect;
  redirect.output = args.at(0);
  redirect.error = args.at(1);
  host::Child child = host::Spawn(test::ToolExecutable(),
                                  std::vector<std::string>(args.begin() + 2, args.end()), redirect);
  if (child.id == 0) return 71;
  const int code = host::Wait(child, test::kPatienceMs);
  host::Release(&child);
  return code;
}

// Sends `count` messages "p1", "p2", ... to args[0], starting a new file set
// every args[2] messages and pausing args[3] ms after each, so that sets
// keep finishing and being archived while it runs.
QUORVEL_HELPER(steady_producer)(const std::vector<std::string>& args) {
  const std::string& dir = args.at(0);
  const long count = std::stol(args.at(1));
  const long roll = std::stol(args.at(2));
  const int pause = std::stoi(args.at(3));
  if (OpenQueue(dir.c_str(), QUORVEL_INPUT) != QUORVEL_OK) return 3;
  for (long seq = 1; seq <= count; ++seq) {
    if (seq % roll == 0 && Enqueue(nullptr, 0, 1, nullptr) != QUORVEL_OK) return 4;
    const std::string body = "p" + std::to_string(seq);
    if (Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != QUORVEL_OK) return 5;
    host::SleepMs(pause);
  }
  CloseQueue(QUORVEL_INPUT);
  return 0;
}

std::vector<std::string> LinesIn(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The keys of a JSON object in the order written, nested ones included.
std::vector<std::string> KeysOf(const std::string& json) {
  std::vector<std::string> keys;
  for (std::size_t at = 0; (at = json.find('"', at)) != std::string::npos;) {
    std::size_t close = at + 1;
    while (close < json.size() && json[close] != '"') close += json[close] == '\\' ? 2 : 1;
    const std::size_t next = json.find_first_not_of(" \n", close + 1);
    if (next != std::string::npos && json[next] == ':') {
      keys.push_back(json.substr(at + 1, close - at - 1));
    }
    at = close + 1;
  }
  return keys;
}

class OperatorCommandsTest : public test::QueueDirTest {
 protected:
  void SetUp() override {
    if (test::ToolExecutable().empty()) GTEST_SKIP() << "the tool is not part of this build";
  }
  const std::string& dir() const { return dir_.path(); }
  std::vector<std::string> ArchiveNames() {
    std::vector<std::string> names;
    for (const std::string& name : platform::Current().FindFiles(dir_.Archive() + "*.ARC")) {
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Sends one message per entry, each in a file set of its own after the
  // first, with the attachment named (a file of that name made here with
  // `content`), and consumes them all, so that every set but the writer's
  // last is archived.
  struct Sent {
    std::string body;
    std::string attachment;  // "" for none
    std::string content;
  };
  void SendEachInItsOwnSet(const std::vector<Sent>& messages) {
    const std::string files = host::MakeTempDirectory("quorvel-op-att-");
    bool first = true;
    for (const Sent& message : messages) {
      std::vector<std::string> args = {"send", dir(), "-q"};
      if (!first) args.push_back("--new-file-set");
      first = false;
      if (!message.attachment.empty()) {
        ASSERT_TRUE(test::WriteFileBytes(files + message.attachment, message.content));
        args.push_back("--attach");
        args.push_back(files + message.attachment);
      }
      args.push_back(message.body);
      ASSERT_EQ(Tool(args).code, 0);
    }
    host::RemoveTree(files);
    const ToolOutput received = Tool({"receive", dir(), "-q"});
    ASSERT_EQ(received.code, 0) << received.err;
  }
};

TEST_F(OperatorCommandsTest, BadInputIsRefusedWithAReasonAndNothingChanges) {
  const std::string missing = dir_.File("absent");
  const std::string plain = dir_.File("plain.txt");
  ASSERT_TRUE(test::WriteFileBytes(plain, "not a queue"));
  ASSERT_EQ(Tool({"send", dir(), "-q", "kept"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"repair", missing}, 1, "does not exist"},
      {{"stats", missing}, 1, "does not exist"},
      {{"prune", missing, "--keep-sets", "1"}, 1, "does not exist"},
      {{"replay", missing}, 1, "does not exist"},
      {{"repair", plain}, 1, "is a file, not a queue directory"},
      {{"stats", plain}, 1, "is a file, not a queue directory"},
      {{"prune", plain, "--keep-sets", "1"}, 1, "is a file, not a queue directory"},
      {{"replay", plain}, 1, "is a file, not a queue directory"},
      {{"replay", dir(), "--into", missing}, 1, "does not exist"},
      {{"repair", dir(), "--force"}, 2, "unknown option --force"},
      {{"prune", dir()}, 2, "give exactly one of"},
      {{"prune", dir(), "--keep-sets", "1", "--older-than", "7d"}, 2, "give exactly one of"},
      {{"prune", dir(), "--older-than", "7x"}, 2, "--older-than needs an age"},
      {{"prune", dir(), "--older-than", "-1d"}, 2, "--older-than needs an age"},
      {{"prune", dir(), "--older-than", "d"}, 2, "--older-than needs an age"},
      {{"prune", dir(), "--keep-bytes", "12Q"}, 2, "--keep-bytes needs a size"},
      {{"prune", dir(), "--keep-bytes", "1.M"}, 2, "--keep-bytes needs a size"},
      {{"prune", dir(), "--keep-sets", "two"}, 2, "--keep-sets needs a whole number"},
      {{"stats", dir(), "--watch", "0"}, 2, "--watch needs a number of seconds"},
      {{"stats", dir(), "--watch", "soon"}, 2, "--watch needs a number of seconds"},
      {{"stats", dir(), "--count", "2"}, 2, "--count goes with --watch"},
      {{"replay", dir(), "--from", "2026"}, 2, "twelve digits"},
      {{"replay", dir(), "--from", "202612250002", "--to", "202612250001"}, 2, "later file set"},
      {{"replay", dir(), "--into", dir()}, 2, "--into names DIR itself"},
      {{"replay", dir(), "--into", dir_.File("x"), "--json"}, 2, "do not apply"},
      {{"receive", dir(), "--timeout", "5x"}, 2, "--timeout needs a number of seconds"},
      {{"receive", dir(), "--json", "--raw"}, 2, "--json gives each body"},
  };
  for (const Case& c : cases) {
    const ToolOutput run = Tool(c.args);
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    EXPECT_EQ(run.code, c.code) << "quorvel" << line << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << "quorvel" << line << "\n" << run.err;
  }
  // The message sent before is still the one waiting.
  EXPECT_EQ(Tool({"receive", dir()}).out, "kept\n");
}

TEST_F(OperatorCommandsTest, AFolderThisUserMayNotReadIsSaidToBeUnreadable) {
  if (platform::PathSeparator() != '/') GTEST_SKIP() << "POSIX permissions";
  ASSERT_EQ(Tool({"send", dir(), "-q", "kept"}).code, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"repair", dir()}, {"stats", dir()}, {"prune", dir(), "--keep-sets", "0"}, {"replay", dir()}};
  const std::string io = host::MakeTempDirectory("quorvel-op-perm-");
  auto run = [&](const std::vector<std::string>& args, std::string* err) {
    if (host::UserId() != 0) {
      const ToolOutput out = Tool(args);
      *err = out.err;
      return out.code;
    }
    // Root reads every folder: the tool runs as another user instead, who
    // may pass through the folders above the queue but not into it.
    std::vector<std::string> helper = {io + "out.txt", io + "err.txt"};
    helper.insert(helper.end(), args.begin(), args.end());
    host::Child child = test::StartHelper("tool_as_nobody", helper);
    const int code = host::Wait(child, test::kPatienceMs);
    host::Release(&child);
    *err = test::ReadFileBytes(io + "err.txt");
    return code;
  };
  ASSERT_TRUE(host::SetMode(io, 0777));
  auto Without = [](const std::string& path) { return path.substr(0, path.size() - 1); };
  std::string parent = Without(dir());
  parent = parent.substr(0, parent.find_last_of('/'));
  ASSERT_TRUE(host::SetMode(parent, 0755));
  ASSERT_TRUE(host::SetMode(Without(dir()), host::UserId() == 0 ? 0700 : 0));
  for (const std::vector<std::string>& args : commands) {
    std::string err;
    EXPECT_EQ(run(args, &err), 1) << args[0] << "\n" << err;
    EXPECT_TRUE(err.find("cannot be read") != std::string::npos ||
                err.find("may not read") != std::string::npos)
        << args[0] << "\n"
        << err;
  }
  // The Archive folder alone, for the commands that read it.
  ASSERT_TRUE(host::SetMode(Without(dir()), 0755));
  ASSERT_TRUE(host::SetMode(Without(dir_.Archive()), host::UserId() == 0 ? 0700 : 0));
  for (const std::vector<std::string>& args : {commands[2], commands[3]}) {
    std::string err;
    EXPECT_EQ(run(args, &err), 1) << args[0] << "\n" << err;
    EXPECT_TRUE(err.find("cannot be read") != std::string::npos ||
                err.find("may not read") != std::string::npos)
        << args[0] << "\n"
        << err;
  }
  ASSERT_TRUE(host::SetMode(Without(dir_.Archive()), 0700));
  ASSERT_TRUE(host::SetMode(Without(dir()), 0700));
  host::RemoveTree(io);
  EXPECT_EQ(Tool({"receive", dir()}).out, "kept\n");
}

TEST_F(OperatorCommandsTest, PruneRemovesTheChosenArchivedSetsAndOnlyTheirAttachments) {
  // Sets 0 to 3 archived, set 4 live. x.txt is named by set 0 and again by
  // the live set (which replaced the copy); y.txt only by set 1.
  SendEachInItsOwnSet({{"zero", "x.txt", "old x"},
                       {"one", "y.txt", "only y"},
                       {"two", "", ""},
                       {"three", "", ""},
                       {"four", "x.txt", "new x"}});
  std::vector<std::string> before = ArchiveNames();
  ASSERT_EQ(before.size(), 12u);
  // The sets' ages: set 0 written ten days ago, the others now.
  const auto ten_days_ago =
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 10);
  for (const std::string& name : before) {
    if (name.find("0000.ARC") != std::string::npos) {
      std::filesystem::last_write_time(dir_.Archive() + name, ten_days_ago);
    }
  }
  // All but the oldest set's bytes.
  std::int64_t newer_bytes = 0;
  for (const std::string& name : before) {
    if (name.find("0000.ARC") == std::string::npos)
      newer_bytes += host::FileSize(dir_.Archive() + name);
  }
  struct Case {
    std::vector<std::string> rule;
    std::size_t sets_removed;
  };
  const std::vector<Case> cases = {
      {{"--older-than", "7d"}, 1},
      {{"--older-than", "1h"}, 1},
      {{"--keep-bytes", std::to_string(newer_bytes)}, 1},
      {{"--keep-bytes", std::to_string(newer_bytes - 1)}, 2},
      {{"--keep-sets", "2"}, 2},
      {{"--keep-bytes", "0"}, 4},
      {{"--keep-sets", "9"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"prune", dir(), "--dry-run"};
    args.insert(args.end(), c.rule.begin(), c.rule.end());
    const ToolOutput dry = Tool(args);
    EXPECT_EQ(dry.code, 0) << c.rule[0] << " " << c.rule[1] << "\n" << dry.err;
    std::size_t would = 0;
    for (const std::string& line : LinesIn(dry.out)) {
      if (line.rfind("would remove file set ", 0) == 0) ++would;
    }
    EXPECT_EQ(would, c.sets_removed) << c.rule[0] << " " << c.rule[1] << "\n" << dry.out;
    EXPECT_EQ(ArchiveNames(), before);
  }
  // y.txt is the attachment that only a removed set names.
  const ToolOutput two = Tool({"prune", dir(), "--keep-sets", "2", "--json"});
  EXPECT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(KeysOf(two.out),
            (std::vector<std::string>{"version", "directory", "dry_run", "removed_sets", "file_set",
                                      "files", "bytes", "removed", "file_set", "files", "bytes",
                                      "removed", "removed_attachments", "name", "bytes", "removed",
                                      "kept_sets", "freed_bytes"}))
      << two.out;
  EXPECT_NE(two.out.find("\"name\": \"y.txt\""), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("\"kept_sets\": 2"), std::string::npos) << two.out;
  EXPECT_EQ(ArchiveNames().size(), 6u);
  EXPECT_FALSE(platform::Current().PathExists(dir_.Attachment() + "y.txt"));
  // All of the archive: x.txt stays, for the live record that names it.
  const ToolOutput all = Tool({"prune", dir(), "--keep-sets", "0"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_TRUE(ArchiveNames().empty());
  EXPECT_EQ(test::ReadFileBytes(dir_.Attachment() + "x.txt"), "new x");
  EXPECT_EQ(Tool({"check", dir()}).code, 0);
}

TEST_F(OperatorCommandsTest, ReplayIntoAnotherQueueRoundTripsEveryByte) {
  // Bodies that a text path would change: every byte value, CR LF, NUL,
  // Ctrl+Z, the longest body; attachments of binary bytes.
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  const std::vector<std::string> bodies = {every, std::string("a\r\nb\0c\x1a", 7),
                                           std::string(19934, '\xfe'), "plain"};
  const std::string files = host::MakeTempDirectory("quorvel-op-bodies-");
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_TRUE(test::WriteFileBytes(files + "body" + std::to_string(i), bodies[i]));
    ASSERT_TRUE(test::WriteFileBytes(files + "att" + std::to_string(i) + ".bin",
                                     every.substr(i * 7) + "\r\n"));
    std::vector<std::string> args = {"send", dir(), "-q"};
    if (i > 0) args.push_back("--new-file-set");
    if (i % 2 == 0) {
      args.push_back("--attach");
      args.push_back(files + "att" + std::to_string(i) + ".bin");
    }
    args.push_back("--file");
    args.push_back(files + "body" + std::to_string(i));
    ASSERT_EQ(Tool(args).code, 0);
  }
  // One more set, so that the last of the four is finished and archived.
  ASSERT_EQ(Tool({"send", dir(), "-q", "--new-file-set", "live"}).code, 0);
  ASSERT_EQ(Tool({"receive", dir(), "-q"}).code, 0);

  test::TempQueueDir other;
  const ToolOutput replay = Tool({"replay", dir(), "--into", other.path()});
  EXPECT_EQ(replay.code, 0) << replay.err;
  EXPECT_NE(replay.err.find("replayed 4 messages"), std::string::npos) << replay.err;
  const std::string out = files + "out" + platform::PathSeparator();
  const ToolOutput received = Tool({"receive", other.path(), "--out-dir", out, "--attachments"});
  ASSERT_EQ(received.code, 0) << received.err;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%09d", static_cast<int>(i + 1));
    EXPECT_EQ(test::ReadFileBytes(out + name), bodies[i]) << "message " << i + 1;
    if (i % 2 == 0) {
      const std::string att = "att" + std::to_string(i) + ".bin";
      EXPECT_EQ(test::ReadFileBytes(other.Attachment() + att), every.substr(i * 7) + "\r\n");
    }
  }
  // Printed instead, a range of sets: the same bytes, NUL-separated.
  const std::string first = test::ReadFileBytes(dir_.File("NOIN.DAT")).substr(0, 8) + "0001";
  const ToolOutput part = Tool({"replay", dir(), "--from", first, "--to", first, "-0"});
  EXPECT_EQ(part.code, 1) << "the body with a NUL cannot be NUL-separated";
  const ToolOutput raw = Tool({"replay", dir(), "--from", first.substr(0, 8) + "0002", "--raw"});
  EXPECT_EQ(raw.code, 0) << raw.err;
  EXPECT_EQ(raw.raw_out, bodies[2] + "\n" + bodies[3] + "\n");
  // Nothing in DIR changed: its archive replays the same again.
  EXPECT_EQ(Tool({"replay", dir(), "--raw"}).raw_out,
            bodies[0] + "\n" + bodies[1] + "\n" + raw.raw_out);
  host::RemoveTree(files);
}

TEST_F(OperatorCommandsTest, ReplayPassesOverADamagedArchiveAndSaysSo) {
  SendEachInItsOwnSet({{"first", "", ""}, {"second", "", ""}, {"third", "", ""}});
  // The first set's record damaged in its header.
  std::string data_name;
  for (const std::string& name : ArchiveNames()) {
    if (name.rfind("DATA", 0) == 0 && data_name.empty()) data_name = name;
  }
  std::string data = test::ReadFileBytes(dir_.Archive() + data_name);
  data[0] = 'X';
  ASSERT_TRUE(test::WriteFileBytes(dir_.Archive() + data_name, data));
  const ToolOutput run = Tool({"replay", dir()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "second\n");
  EXPECT_NE(run.err.find("passed over 71 damaged bytes"), std::string::npos) << run.err;
}

TEST_F(OperatorCommandsTest, StatsShowsTheBacklogItsAgeAndTheDocumentedJson) {
  ASSERT_EQ(Tool({"send", dir(), "-q", "one", "two", "three"}).code, 0);
  ASSERT_EQ(Tool({"receive", dir(), "-q", "--count", "1"}).code, 0);
  const std::string set = test::ReadFileBytes(dir_.File("NOIN.DAT"));
  // The data file last written an hour ago: the oldest message is at least
  // that old.
  std::filesystem::last_write_time(
      dir_.File("DATA" + set + ".DAT"),
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const ToolOutput text = Tool({"stats", dir()});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("backlog:                2 messages, 140 bytes, 1 file set\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("consumer attached:      no"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("producer attached:      unknown"), std::string::npos) << text.out;

  const ToolOutput json = Tool({"stats", dir(), "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(KeysOf(json.out), (std::vector<std::string>{"version",
                                                        "directory",
                                                        "time",
                                                        "backlog",
                                                        "messages",
                                                        "bytes",
                                                        "file_sets",
                                                        "oldest_waiting",
                                                        "file_set",
                                                        "written_after",
                                                        "written_by",
                                                        "age_seconds_at_most",
                                                        "age_seconds_at_least",
                                                        "rates",
                                                        "archive",
                                                        "file_sets",
                                                        "files",
                                                        "bytes",
                                                        "attachments",
                                                        "files",
                                                        "bytes",
                                                        "consumer_attached",
                                                        "producer_attached",
                                                        "problems"}))
      << json.out;
  const std::size_t least = json.out.find("\"age_seconds_at_least\": ");
  ASSERT_NE(least, std::string::npos);
  EXPECT_GE(std::stol(json.out.substr(least + 24)), 3590) << json.out;
  EXPECT_NE(json.out.find("\"rates\": null"), std::string::npos) << json.out;

  // A damaged reader position is a problem, and exit 1.
  ASSERT_TRUE(test::WriteFileBytes(dir_.File("PTROUT" + set + ".DAT"), "garbage"));
  const ToolOutput damaged = Tool({"stats", dir()});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_NE(damaged.out.find("problem:"), std::string::npos) << damaged.out;
}

TEST_F(OperatorCommandsTest, StatsAndPruneWhileAProducerAndAConsumerRun) {
  constexpr long kCount = 600;
  test::RunningTool consumer({"receive", dir(), "--follow"});
  ASSERT_TRUE(consumer.started());
  // The consumer's opening makes the reader's files one after the other;
  // once a first message has reached it, they are all there.
  ASSERT_EQ(Tool({"send", dir(), "-q", "p0"}).code, 0);
  ASSERT_TRUE(consumer.WaitForOutput("p0"));
  host::Child producer =
      test::StartHelper("steady_producer", {dir(), std::to_string(kCount), "40", "2"});
  ASSERT_NE(producer.id, 0);
  // The figures while both run: watched over two intervals, and the
  // archive pruned down to its newest set again and again.
  bool saw_rates = false;
  bool saw_consumer = false;
  while (host::Wait(producer, 0) == -1000) {
    const ToolOutput stats = Tool({"stats", dir(), "--json", "--watch", "0.2", "--count", "2"});
    EXPECT_EQ(stats.code, 0) << stats.out << stats.err;
    const std::vector<std::string> lines = LinesIn(stats.out);
    ASSERT_EQ(lines.size(), 2u) << stats.out;
    saw_rates = saw_rates || lines[1].find("\"arrivals_per_second\": ") != std::string::npos;
    saw_consumer =
        saw_consumer || lines[1].find("\"consumer_attached\": \"yes\"") != std::string::npos;
    const ToolOutput prune = Tool({"prune", dir(), "--keep-sets", "1"});
    EXPECT_EQ(prune.code, 0) << prune.out << prune.err;
  }
  EXPECT_EQ(host::Wait(producer, test::kPatienceMs), 0);
  host::Release(&producer);
  EXPECT_TRUE(saw_rates);
  EXPECT_TRUE(saw_consumer);
  // Every message arrived once, in order, whatever was pruned meanwhile.
  ASSERT_TRUE(consumer.WaitForOutput("p" + std::to_string(kCount) + "\n") ||
              consumer.WaitForOutput("p" + std::to_string(kCount) + "\r\n"));
  std::string expected;
  for (long seq = 0; seq <= kCount; ++seq) expected += "p" + std::to_string(seq) + "\n";
  EXPECT_EQ(test::WithLf(consumer.Output()), expected);
  consumer.Stop();
  EXPECT_EQ(Tool({"check", dir()}).code, 0);
  const ToolOutput after = Tool({"stats", dir()});
  EXPECT_NE(after.out.find("consumer attached:      no"), std::string::npos) << after.out;
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

using test::Tool;
using test::ToolOutput;

class ToolHabitsTest : public test::QueueDirTest {
 protected:
  void SetUp() override {
    if (test::ToolExecutable().empty()) GTEST_SKIP() << "the tool is not part of this build";
  }
};

TEST_F(ToolHabitsTest, AShortReceiveLeavesNoFinishedSetBehind) {
  for (const char* body : {"first", "second", "third"}) {
    ASSERT_EQ(Tool({"send", dir_.path(), "-q", "--new-file-set", body}).code, 0);
  }
  const ToolOutput run = Tool({"receive", dir_.path(), "-q"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "first\nsecond\nthird\n");
  // The reader's set is the writer's last one; every set before it is in
  // the archive once the command has ended, not at the next consumer's
  // opening.
  const std::vector<std::string> live = platform::Current().FindFiles(dir_.path() + "PTRIN*.DAT");
  EXPECT_EQ(live.size(), 1u);
  const std::vector<std::string> archived =
      platform::Current().FindFiles(dir_.Archive() + "PTROUT*.ARC");
  EXPECT_EQ(archived.size(), 3u);  // the first set is opened empty, before "first"
}

TEST_F(ToolHabitsTest, TheDemoWritesPlainLinesIntoAFile) {
  const std::string demo = dir_.File("demo");
  const ToolOutput run = Tool({"demo", demo, "--messages", "3000"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  // Every line it wrote shows no more received than sent.
  for (std::size_t at = 0; (at = run.err.find("sent ", at)) != std::string::npos; ++at) {
    long sent = 0;
    long received = 0;
    ASSERT_EQ(std::sscanf(run.err.c_str() + at, "sent %ld/%*d received %ld", &sent, &received), 2)
        << run.err.substr(at, 80);
    EXPECT_LE(received, sent) << run.err.substr(at, 80);
  }
}

}  // namespace
}  // namespace quorvel
