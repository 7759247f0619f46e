// The quorvel command-line tool, end to end: the real executable started as
// a child process on a real queue directory, its output read back from
// files. They run in every build, the Windows ones under wine.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "support/helper_process.h"
#include "support/store_bytes.h"

namespace quorvel {
namespace {

struct ToolRun {
  int code = -1;
  std::string out;  // line ends as LF
  std::string err;
  std::string raw_out;  // the bytes as written
};

// The tool's executable, found from this test program's own location (the
// build puts both in one tree), which also holds under wine.
std::string ToolPath() {
#ifdef QUORVEL_TOOL_RELATIVE
  const std::string self = host::ExecutablePath();
  const std::size_t cut = self.find_last_of("/\\");
  std::string relative = QUORVEL_TOOL_RELATIVE;
  for (char& c : relative) {
    if (c == '/') c = platform::PathSeparator();
  }
  return self.substr(0, cut + 1) + relative;
#else
  return "";
#endif
}

// Windows' text mode writes each line end as CR LF; the expectations are
// written with LF alone.
std::string Lines(std::string text) {
  if (platform::PathSeparator() == '\\') {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  }
  return text;
}

// Runs the tool with `args` and `input` on its standard input, and waits for
// it (the limit only guards against a hang).
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "",
                int timeout_ms = 120000) {
  ToolRun run;
  const std::string folder = host::MakeTempDirectory("quorvel-tool-io-");
  EXPECT_FALSE(folder.empty());
  host::Redirect redirect;
  redirect.input = folder + "in.txt";
  redirect.output = folder + "out.txt";
  redirect.error = folder + "err.txt";
  EXPECT_TRUE(test::WriteFileBytes(redirect.input, input));
  host::Child child = host::Spawn(ToolPath(), args, redirect);
  EXPECT_NE(child.id, 0) << "cannot start " << ToolPath();
  if (child.id == 0) return run;
  run.code = host::Wait(child, timeout_ms);
  if (run.code == -1000) {
    host::Kill(child);
    host::Wait(child, 5000);
  }
  host::Release(&child);
  run.raw_out = test::ReadFileBytes(redirect.output);
  run.out = Lines(run.raw_out);
  run.err = Lines(test::ReadFileBytes(redirect.error));
  host::RemoveTree(folder);
  return run;
}

std::string Without(const std::string& dir) { return dir.substr(0, dir.size() - 1); }

class ToolTest : public test::QueueDirTest {
 protected:
  void SetUp() override {
    if (ToolPath().empty()) GTEST_SKIP() << "the tool is not part of this build";
  }

  const std::string& dir() const { return dir_.path(); }

  std::string FileNo() { return test::ReadFileBytes(dir_.File("NOIN.DAT")); }
  std::string DataFile() { return dir_.File("DATA" + FileNo() + ".DAT"); }

  // The value after "key:" in the status output.
  static std::string Field(const std::string& status, const std::string& key) {
    const std::size_t at = status.find(key + ":");
    if (at == std::string::npos) return "<no " + key + ">";
    std::size_t begin = status.find_first_not_of(' ', at + key.size() + 1);
    return status.substr(begin, status.find('\n', begin) - begin);
  }
};

TEST_F(ToolTest, SendThenReceiveDeliversEveryMessageOnceInOrder) {
  // Arguments and standard input, the directory without its trailing
  // separator: the tool appends it, so the store lands inside the folder.
  ToolRun sent =
      RunTool({"send", Without(dir()), "first", "two\nlines", "tab\there", "back\\slash"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.out.find("sent 4 messages"), std::string::npos) << sent.out;
  EXPECT_TRUE(platform::Default().PathExists(dir_.File("NOIN.DAT")));
  sent = RunTool({"send", dir()}, "from stdin\r\nsecond line\n\nlast without newline");
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.out.find("sent 3 messages"), std::string::npos) << sent.out;
  // A message has at least one byte: an empty line is passed over, saying so.
  EXPECT_NE(sent.err.find("skipped 1 empty line"), std::string::npos) << sent.err;

  ToolRun received = RunTool({"receive", dir()});
  ASSERT_EQ(received.code, 0) << received.err;
  EXPECT_EQ(received.out,
            "first\ntwo\\nlines\ntab\\there\nback\\\\slash\n"
            "from stdin\nsecond line\nlast without newline\n");
  EXPECT_NE(received.err.find("received 7 messages"), std::string::npos) << received.err;
  // The library's own banner lines stay out of the tool's output.
  EXPECT_EQ(received.err.find("MUTEX"), std::string::npos) << received.err;

  received = RunTool({"receive", dir()});
  EXPECT_EQ(received.code, 0);
  EXPECT_EQ(received.out, "");
  EXPECT_NE(received.err.find("received 0 messages"), std::string::npos) << received.err;
}

TEST_F(ToolTest, PeekLeavesTheMessageAndCountStops) {
  ASSERT_EQ(RunTool({"send", dir(), "a", "b", "c"}).code, 0);
  for (int i = 0; i < 2; ++i) {
    ToolRun peek = RunTool({"receive", dir(), "--peek"});
    ASSERT_EQ(peek.code, 0) << peek.err;
    EXPECT_EQ(peek.out, "a\n");
  }
  ToolRun one = RunTool({"receive", dir(), "--count", "2"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "a\nb\n");
  EXPECT_EQ(RunTool({"receive", dir()}).out, "c\n");
}

TEST_F(ToolTest, AttachmentsAndRawBodies) {
  const std::string source = dir_.File("report.txt");
  ASSERT_TRUE(test::WriteFileBytes(source, "attached bytes\n"));
  ASSERT_EQ(RunTool({"send", dir(), "--attach", source, "with file", "without"}).code, 0);
  ASSERT_EQ(RunTool({"send", dir(), std::string("bell\x07") + "\xc3\xa9", "cr\r\nlf"}).code, 0);

  ToolRun received = RunTool({"receive", dir(), "--attachments", "--count", "2"});
  ASSERT_EQ(received.code, 0) << received.err;
  const std::string copy = dir_.Attachment() + "report.txt";
  EXPECT_EQ(received.out, "with file\t[attachment report.txt: " + copy + "]\nwithout\n");
  EXPECT_EQ(test::ReadFileBytes(copy), "attached bytes\n");

  // Escaped: the control byte and the line end; kept: the UTF-8 letter.
  // Raw: every byte as sent, on Windows too.
  EXPECT_EQ(RunTool({"receive", dir(), "--peek"}).out, "bell\\x07\xc3\xa9\n");
  EXPECT_EQ(RunTool({"receive", dir(), "--raw"}).raw_out, "bell\x07\xc3\xa9\ncr\r\nlf\n");
}

TEST_F(ToolTest, StatusShowsTheFiguresOfKnownTraffic) {
  ToolRun status = RunTool({"status", dir()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(Field(status.out, "writer").find("not started"), std::string::npos) << status.out;

  // Five bodies of 1 to 5 bytes: records of 67 to 71 bytes.
  ASSERT_EQ(RunTool({"send", dir(), "1", "22", "333", "4444", "55555"}).code, 0);
  ASSERT_EQ(RunTool({"receive", dir(), "--count", "2"}).code, 0);
  const std::string source = dir_.File("note.bin");
  ASSERT_TRUE(test::WriteFileBytes(source, std::string(300, 'x')));
  ASSERT_EQ(RunTool({"send", dir(), "--attach", source, "6"}).code, 0);

  status = RunTool({"status", dir()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(Field(status.out, "writer file set"), FileNo());
  EXPECT_EQ(Field(status.out, "writer offset"), std::to_string(67 + 68 + 69 + 70 + 71 + 67));
  EXPECT_EQ(Field(status.out, "writer set finished"), "no");
  EXPECT_EQ(Field(status.out, "reader file set"), FileNo());
  EXPECT_EQ(Field(status.out, "reader offset"), std::to_string(67 + 68));
  EXPECT_EQ(Field(status.out, "messages waiting"), "4");
  EXPECT_EQ(Field(status.out, "bytes waiting"), std::to_string(69 + 70 + 71 + 67));
  EXPECT_EQ(Field(status.out, "live file sets"), "1");
  EXPECT_EQ(Field(status.out, "archived file sets"), "0");
  EXPECT_EQ(Field(status.out, "attachment folder"), "1 file, 300 bytes");

  // A requested rollover, one message in the new set, everything consumed:
  // the reader moves to the new set and the next opening of the output
  // side archives the old one.
  const std::string first_set = FileNo();
  ASSERT_EQ(RunTool({"send", dir(), "--new-file-set", "7"}).code, 0);
  EXPECT_EQ(RunTool({"receive", dir()}).out, "333\n4444\n55555\n6\n7\n");
  ASSERT_EQ(RunTool({"receive", dir()}).code, 0);
  status = RunTool({"status", dir()});
  EXPECT_NE(Field(status.out, "writer file set"), first_set);
  EXPECT_EQ(Field(status.out, "reader file set"), FileNo());
  EXPECT_EQ(Field(status.out, "messages waiting"), "0");
  EXPECT_EQ(Field(status.out, "bytes waiting"), "0");
  EXPECT_EQ(Field(status.out, "live file sets"), "1");
  EXPECT_EQ(Field(status.out, "archived file sets"), "1");
  EXPECT_EQ(RunTool({"check", dir()}).code, 0);
}

// Three messages "m1", "m2", "m3": records of 68 bytes at 0, 68 and 136, the
// published end at 204. Each case plants one fault and names the line that
// check must print about it.
struct PlantedDamage {
  const char* name;
  std::function<void(const std::string& dir, const std::string& file_no)> plant;
  const char* expected;
};

// Test listings show the case's name rather than its bytes.
void PrintTo(const PlantedDamage& damage, std::ostream* out) { *out << damage.name; }

class ToolCheckTest : public ToolTest, public ::testing::WithParamInterface<PlantedDamage> {};

std::string Record(const std::string& body) { return test::DataRecord(body); }

void Patch(const std::string& path, std::size_t offset, const std::string& bytes) {
  std::string content = test::ReadFileBytes(path);
  content.replace(offset, bytes.size(), bytes);
  test::WriteFileBytes(path, content);
}

TEST_P(ToolCheckTest, FindsThePlantedFault) {
  ASSERT_EQ(RunTool({"send", dir(), "m1", "m2", "m3"}).code, 0);
  ASSERT_EQ(RunTool({"receive", dir(), "--peek"}).code, 0);  // the reader's files
  ToolRun clean = RunTool({"check", dir()});
  ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
  ASSERT_NE(clean.out.find("clean"), std::string::npos) << clean.out;

  GetParam().plant(dir(), FileNo());
  ToolRun found = RunTool({"check", dir()});
  EXPECT_EQ(found.code, 1) << found.out << found.err;
  EXPECT_NE(found.out.find(GetParam().expected), std::string::npos) << found.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ToolCheckTest,
    ::testing::Values(
        PlantedDamage{"BrokenType",
                      [](const std::string& dir, const std::string& no) {
                        Patch(dir + "DATA" + no + ".DAT", 68, "XX");
                      },
                      "damaged bytes 68-135 (68 bytes): a reader skips them"},
        PlantedDamage{"BrokenTrailer",
                      [](const std::string& dir, const std::string& no) {
                        Patch(dir + "DATA" + no + ".DAT", 202, "..");
                      },
                      "damaged bytes 136-203 (68 bytes)"},
        PlantedDamage{"UnpublishedRecord",
                      [](const std::string& dir, const std::string& no) {
                        const std::string path = dir + "DATA" + no + ".DAT";
                        test::WriteFileBytes(path, test::ReadFileBytes(path) + Record("m4"));
                      },
                      "1 record (bytes 204-271 (68 bytes)) beyond the published end 204"},
        PlantedDamage{"TornAppend",
                      [](const std::string& dir, const std::string& no) {
                        const std::string path = dir + "DATA" + no + ".DAT";
                        test::WriteFileBytes(
                            path, test::ReadFileBytes(path) + Record("m4").substr(0, 30));
                      },
                      "damaged bytes 204-233 (30 bytes) beyond the published end 204"},
        PlantedDamage{"ReaderAhead",
                      [](const std::string& dir, const std::string& no) {
                        test::WriteFileBytes(dir + "PTROUT" + no + ".DAT", test::PtrRecord(272, 0));
                      },
                      "the reader's position 272 lies beyond the writer's published end 204"},
        PlantedDamage{"ReaderInsideARecord",
                      [](const std::string& dir, const std::string& no) {
                        test::WriteFileBytes(dir + "PTROUT" + no + ".DAT", test::PtrRecord(70, 0));
                      },
                      "the reader's position 70 is not at the start of a record; from there "
                      "a reader skips bytes 70-135"},
        PlantedDamage{"MissingData",
                      [](const std::string& dir, const std::string& no) {
                        host::RemoveFile(dir + "DATA" + no + ".DAT");
                      },
                      "lacks its DATA file"},
        PlantedDamage{"MalformedPointer",
                      [](const std::string& dir, const std::string& no) {
                        test::WriteFileBytes(dir + "PTRIN" + no + ".DAT", "       2x4 0");
                      },
                      "is not a proper pointer record"},
        PlantedDamage{"UnreadableFileNumber",
                      [](const std::string& dir, const std::string&) {
                        host::RemoveFile(dir + "NOIN.DAT");
                        host::MakeDirectory(dir + "NOIN.DAT");
                      },
                      "NOIN.DAT exists but cannot be read"},
        PlantedDamage{"MalformedFileNumber",
                      [](const std::string& dir, const std::string&) {
                        test::WriteFileBytes(dir + "NOOUT.DAT", "2005");
                      },
                      "NOOUT.DAT does not hold exactly twelve digits"}),
    [](const ::testing::TestParamInfo<PlantedDamage>& info) { return info.param.name; });

TEST_F(ToolTest, UsageErrorsAndMissingFoldersSayWhatToDo) {
  const std::string missing = dir_.File("nowhere-" + dir_.tag());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {{}, 2, "Usage: quorvel COMMAND"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"init", dir_.File("abc")}, 2, "shorter than four characters"},
      {{"send", dir(), "--bogus"}, 2, "unknown option --bogus"},
      {{"send", dir(), "a", ""}, 2, "message 2 is empty"},
      {{"receive", dir(), "--count", "0"}, 2, "--count needs a whole number"},
      {{"receive", dir(), "--peek", "--count", "3"}, 2, "--peek shows only the next message"},
      {{"receive", missing},
       1,
       "Run 'quorvel init " + missing + platform::PathSeparator() + "' to make it."},
      {{"send", missing, "x"}, 1, "does not exist"},
      {{"status", missing}, 1, "does not exist"},
      {{"check", missing}, 2, "does not exist"},
      {{"send", dir(), "--attach", dir_.File("absent.txt"), "x"}, 1, "does not exist"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    EXPECT_EQ(run.code, c.code) << "quorvel" << line << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << "quorvel" << line << "\n" << run.err;
  }
  // A folder lacking Archive is named, with the fix.
  ASSERT_TRUE(host::RemoveTree(dir_.Archive()));
  ToolRun run = RunTool({"receive", dir()});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("lacks its folder"), std::string::npos) << run.err;
  EXPECT_EQ(RunTool({"init", dir()}).code, 0);
  EXPECT_TRUE(host::IsDirectory(dir_.Archive()));
}

TEST_F(ToolTest, DemoDeliversEveryMessageOnceInOrder) {
  const std::string demo = dir_.File("demo" + dir_.tag());
  ToolRun run = RunTool({"demo", demo, "--messages", "60"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("60 messages, each exactly once and in order"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("arrived intact"), std::string::npos) << run.out;
  // Two requested rollovers: three sets, of which the two the reader has
  // left are archived.
  EXPECT_NE(run.out.find("file sets:   1 live, 2 archived"), std::string::npos) << run.out;
  // A second run clears the first one's directory and starts afresh.
  run = RunTool({"demo", demo, "--messages", "5"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(RunTool({"check", demo}).code, 0);
}

// Runs in every build: under wine it shows that the Windows tool starts,
// makes a queue and moves messages through it.
TEST(ToolSmokeTest, HelpInitSendReceive) {
  if (ToolPath().empty()) GTEST_SKIP() << "the tool is not part of this build";
  test::TempQueueDir scratch;
  ToolRun help = RunTool({"--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("Usage: quorvel COMMAND"), std::string::npos) << help.out;

  const std::string dir = scratch.File("smoke" + scratch.tag());
  ToolRun init = RunTool({"init", dir});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_TRUE(host::IsDirectory(dir + platform::PathSeparator() + "Attachment"));
  ToolRun sent = RunTool({"send", dir, "one", "two", "three"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  ToolRun received = RunTool({"receive", dir});
  ASSERT_EQ(received.code, 0) << received.err;
  EXPECT_EQ(received.out, "one\ntwo\nthree\n");
}

}  // namespace
}  // namespace quorvel
