// The quorvel command-line tool, end to end: the real executable started as
// a child process on a real queue directory, its output read back from
// files. They run in every build, the Windows ones under wine.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"
#include "support/store_bytes.h"
#include "tool_run.h"

namespace quorvel {
namespace {

using test::Tool;
using test::ToolExecutable;
using test::ToolOutput;

std::string Without(const std::string& dir) { return dir.substr(0, dir.size() - 1); }

// A string literal with the NUL bytes inside it, without the last one.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

bool OnPosix() { return platform::PathSeparator() == '/'; }

// Runs a POSIX shell script with the tool's path in $QV and the queue
// directory in $Q: how a user meets the tool, with real pipes, a full
// device and closed descriptors.
ToolOutput RunShell(const std::string& script, const std::string& queue_dir) {
  ToolOutput run;
  const std::string folder = host::MakeTempDirectory("quorvel-tool-sh-");
  EXPECT_FALSE(folder.empty());
  host::Redirect redirect;
  redirect.output = folder + "out.txt";
  redirect.error = folder + "err.txt";
  redirect.environment = {"QV=" + ToolExecutable(), "Q=" + queue_dir};
  host::Child child = host::Spawn("/bin/sh", {"-c", script}, redirect);
  EXPECT_NE(child.id, 0);
  if (child.id == 0) return run;
  run.code = host::Wait(child, 120000);
  if (run.code == -1000) {
    host::Kill(child);
    host::Wait(child, 5000);
  }
  host::Release(&child);
  run.raw_out = run.out = test::ReadFileBytes(redirect.output);
  run.err = test::ReadFileBytes(redirect.error);
  host::RemoveTree(folder);
  return run;
}

// The number in "(N messages were received before it)" of receive's
// message about a body it could not write out, or -1.
long ReceivedBefore(const std::string& err) {
  const std::size_t at = err.find("stays in the queue (");
  if (at == std::string::npos) return -1;
  return std::stol(err.substr(at + std::string("stays in the queue (").size()));
}

class ToolTest : public test::QueueDirTest {
 protected:
  void SetUp() override {
    if (ToolExecutable().empty()) GTEST_SKIP() << "the tool is not part of this build";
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
  ToolOutput sent =
      Tool({"send", Without(dir()), "first", "two\nlines", "tab\there", "back\\slash"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.err.find("sent 4 messages"), std::string::npos) << sent.err;
  EXPECT_TRUE(platform::Default().PathExists(dir_.File("NOIN.DAT")));
  sent = Tool({"send", dir()}, "from stdin\r\nsecond line\n\nlast without newline");
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.err.find("sent 3 messages"), std::string::npos) << sent.err;
  // A message has at least one byte: an empty line is passed over, saying so.
  EXPECT_NE(sent.err.find("skipped 1 empty line"), std::string::npos) << sent.err;

  ToolOutput received = Tool({"receive", dir()});
  ASSERT_EQ(received.code, 0) << received.err;
  EXPECT_EQ(received.out,
            "first\ntwo\\nlines\ntab\\there\nback\\\\slash\n"
            "from stdin\nsecond line\nlast without newline\n");
  EXPECT_NE(received.err.find("received 7 messages"), std::string::npos) << received.err;
  // The library's own banner lines stay out of the tool's output.
  EXPECT_EQ(received.err.find("MUTEX"), std::string::npos) << received.err;

  received = Tool({"receive", dir()});
  EXPECT_EQ(received.code, 0);
  EXPECT_EQ(received.out, "");
  EXPECT_NE(received.err.find("received 0 messages"), std::string::npos) << received.err;
}

// Twelve bytes that are no file number, in NOIN.DAT or NOOUT.DAT: send
// stores nothing (and makes no file named after the bytes), receive delivers
// nothing again, each says why, and status and check name the file. A
// NOOUT.DAT that the reader's newest pointer file proves is repaired, and
// the reader goes on behind what it had consumed.
TEST_F(ToolTest, DamagedFileNumbersAreRefusedOrRepairedAndNamed) {
  const std::string garbage("garbage!!!\n\x01", 12);
  ASSERT_EQ(Tool({"send", dir(), "one", "two", "three"}).code, 0);
  ASSERT_EQ(Tool({"receive", dir(), "--count", "1"}).out, "one\n");
  const std::string noin = test::ReadFileBytes(dir_.File("NOIN.DAT"));
  const std::vector<std::string> names = platform::Default().FindFiles(dir() + "*");

  ASSERT_TRUE(test::WriteFileBytes(dir_.File("NOIN.DAT"), garbage));
  const ToolOutput sent = Tool({"send", dir(), "four"});
  EXPECT_EQ(sent.code, 1);
  EXPECT_NE(sent.err.find("NOIN.DAT is damaged"), std::string::npos) << sent.err;
  const ToolOutput refused = Tool({"receive", dir()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(platform::Default().FindFiles(dir() + "*"), names) << "no file made";
  for (const char* command : {"status", "check"}) {
    const ToolOutput looked = Tool({command, dir()});
    EXPECT_EQ(looked.code, 1) << command;
    EXPECT_NE(looked.out.find("NOIN.DAT does not hold"), std::string::npos) << looked.out;
  }

  ASSERT_TRUE(test::WriteFileBytes(dir_.File("NOIN.DAT"), noin));
  ASSERT_TRUE(test::WriteFileBytes(dir_.File("NOOUT.DAT"), garbage));
  for (const char* command : {"status", "check"}) {
    const ToolOutput looked = Tool({command, dir()});
    EXPECT_EQ(looked.code, 1) << command;
    EXPECT_NE(looked.out.find("NOOUT.DAT does not hold"), std::string::npos) << looked.out;
  }
  const ToolOutput received = Tool({"receive", dir()});
  EXPECT_EQ(received.code, 0) << received.err;
  EXPECT_EQ(received.out, "two\nthree\n") << "the consumed message does not come again";
  EXPECT_EQ(test::ReadFileBytes(dir_.File("NOOUT.DAT")), noin);
  EXPECT_EQ(Tool({"check", dir()}).code, 0);
}

TEST_F(ToolTest, PeekLeavesTheMessageAndCountStops) {
  ASSERT_EQ(Tool({"send", dir(), "a", "b", "c"}).code, 0);
  for (int i = 0; i < 2; ++i) {
    ToolOutput peek = Tool({"receive", dir(), "--peek"});
    ASSERT_EQ(peek.code, 0) << peek.err;
    EXPECT_EQ(peek.out, "a\n");
  }
  ToolOutput one = Tool({"receive", dir(), "--count", "2"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "a\nb\n");
  EXPECT_EQ(Tool({"receive", dir()}).out, "c\n");
}

TEST_F(ToolTest, AttachmentsAndRawBodies) {
  const std::string source = dir_.File("report.txt");
  ASSERT_TRUE(test::WriteFileBytes(source, "attached bytes\n"));
  ASSERT_EQ(Tool({"send", dir(), "--attach", source, "with file", "without"}).code, 0);
  ASSERT_EQ(Tool({"send", dir(), std::string("bell\x07") + "\xc3\xa9", "cr\r\nlf"}).code, 0);

  ToolOutput received = Tool({"receive", dir(), "--attachments", "--count", "2"});
  ASSERT_EQ(received.code, 0) << received.err;
  const std::string copy = dir_.Attachment() + "report.txt";
  EXPECT_EQ(received.out, "with file\t[attachment report.txt: " + copy + "]\nwithout\n");
  EXPECT_EQ(test::ReadFileBytes(copy), "attached bytes\n");

  // Escaped: the control byte and the line end; kept: the UTF-8 letter.
  // Raw: every byte as sent, on Windows too.
  EXPECT_EQ(Tool({"receive", dir(), "--peek"}).out, "bell\\x07\xc3\xa9\n");
  EXPECT_EQ(Tool({"receive", dir(), "--raw"}).raw_out, "bell\x07\xc3\xa9\ncr\r\nlf\n");
}

// Where a body's bytes are UTF-8 and where they are not: a terminal keeps
// printable sequences and escapes the rest byte by byte, C1 controls
// included, and JSON carries any valid UTF-8 as text and anything else in
// base64. Each body goes through `send -0` on standard input, byte-exact on
// every build.
TEST_F(ToolTest, TerminalAndJsonAgreeOnWhatIsUtf8) {
  struct Case {
    const char* what;
    std::string body;
    std::string on_terminal;
    const char* encoding;
  };
  const std::vector<Case> cases = {
      {"two bytes", "\xc3\xa9", "\xc3\xa9", "text"},
      {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "text"},
      {"a C1 control", "\xc2\x85", "\\xc2\\x85", "text"},
      {"the first character after C1", "\xc2\xa0", "\xc2\xa0", "text"},
      {"an overlong form", "\xe0\x80\x80", "\\xe0\\x80\\x80", "base64"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "base64"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "base64"},
      {"a sequence cut short", "a\xc3", "a\\xc3", "base64"},
      {"a lone continuation byte", "a\x80z", "a\\x80z", "base64"},
  };
  std::string input;
  for (const Case& c : cases) input += c.body + '\0';
  const ToolOutput sent = Tool({"send", dir(), "-0"}, input);
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string count = std::to_string(cases.size());
  const ToolOutput shown = Tool({"receive", dir(), "--peek", "--count", count});
  ASSERT_EQ(shown.code, 0) << shown.err;
  const ToolOutput json = Tool({"receive", dir(), "--json", "--count", count});
  ASSERT_EQ(json.code, 0) << json.err;
  std::vector<std::string> shown_lines;
  std::vector<std::string> json_lines;
  for (std::size_t at = 0, end; (end = shown.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    shown_lines.push_back(shown.out.substr(at, end - at));
  }
  for (std::size_t at = 0, end; (end = json.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    json_lines.push_back(json.out.substr(at, end - at));
  }
  ASSERT_EQ(shown_lines.size(), cases.size()) << shown.out;
  ASSERT_EQ(json_lines.size(), cases.size()) << json.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(shown_lines[i], cases[i].on_terminal);
    EXPECT_NE(json_lines[i].find(std::string("\"encoding\": \"") + cases[i].encoding + "\""),
              std::string::npos)
        << json_lines[i];
  }
}

TEST_F(ToolTest, StatusShowsTheFiguresOfKnownTraffic) {
  ToolOutput status = Tool({"status", dir()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(Field(status.out, "writer").find("not started"), std::string::npos) << status.out;

  // Five bodies of 1 to 5 bytes: records of 67 to 71 bytes.
  ASSERT_EQ(Tool({"send", dir(), "1", "22", "333", "4444", "55555"}).code, 0);
  // No reader yet: it will start at the oldest set, so all five wait.
  status = Tool({"status", dir()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(Field(status.out, "reader").find("not started"), std::string::npos) << status.out;
  EXPECT_EQ(Field(status.out, "messages waiting"), "5");
  EXPECT_EQ(Field(status.out, "bytes waiting"), std::to_string(67 + 68 + 69 + 70 + 71));
  ASSERT_EQ(Tool({"receive", dir(), "--count", "2"}).code, 0);
  const std::string source = dir_.File("note.bin");
  ASSERT_TRUE(test::WriteFileBytes(source, std::string(300, 'x')));
  ASSERT_EQ(Tool({"send", dir(), "--attach", source, "6"}).code, 0);

  status = Tool({"status", dir()});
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
  ASSERT_EQ(Tool({"send", dir(), "--new-file-set", "7"}).code, 0);
  EXPECT_EQ(Tool({"receive", dir()}).out, "333\n4444\n55555\n6\n7\n");
  ASSERT_EQ(Tool({"receive", dir()}).code, 0);
  status = Tool({"status", dir()});
  EXPECT_NE(Field(status.out, "writer file set"), first_set);
  EXPECT_EQ(Field(status.out, "reader file set"), FileNo());
  EXPECT_EQ(Field(status.out, "messages waiting"), "0");
  EXPECT_EQ(Field(status.out, "bytes waiting"), "0");
  EXPECT_EQ(Field(status.out, "live file sets"), "1");
  EXPECT_EQ(Field(status.out, "archived file sets"), "1");
  EXPECT_EQ(Tool({"check", dir()}).code, 0);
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
  ASSERT_EQ(Tool({"send", dir(), "m1", "m2", "m3"}).code, 0);
  ASSERT_EQ(Tool({"receive", dir(), "--peek"}).code, 0);  // the reader's files
  ToolOutput clean = Tool({"check", dir()});
  ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
  ASSERT_NE(clean.out.find("clean"), std::string::npos) << clean.out;

  GetParam().plant(dir(), FileNo());
  ToolOutput found = Tool({"check", dir()});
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

// The store files disagreeing with each other: status still shows the
// backlog (what the files really hold), names what it found, and exits 1.
// Five messages "m1".."m5" (68 bytes each, the published end at 340), the
// first consumed (the reader at 68).
struct Disagreement {
  const char* name;
  std::function<void(const std::string& dir, const std::string& file_no)> plant;
  const char* problem;
  long messages;
  long bytes;
};

void PrintTo(const Disagreement& disagreement, std::ostream* out) { *out << disagreement.name; }

class ToolStatusTest : public ToolTest, public ::testing::WithParamInterface<Disagreement> {};

TEST_P(ToolStatusTest, SaysWhatItFoundAndExitsOne) {
  ASSERT_EQ(Tool({"send", dir(), "m1", "m2", "m3", "m4", "m5"}).code, 0);
  ASSERT_EQ(Tool({"receive", dir(), "--count", "1"}).code, 0);
  GetParam().plant(dir(), FileNo());

  ToolOutput status = Tool({"status", dir()});
  EXPECT_EQ(status.code, 1) << status.out << status.err;
  const std::size_t at = status.out.find(GetParam().problem);
  ASSERT_NE(at, std::string::npos) << status.out;
  const std::size_t line = status.out.rfind('\n', at) + 1;
  EXPECT_EQ(status.out.substr(line, 9), "problem: ") << status.out;
  EXPECT_EQ(Field(status.out, "messages waiting"), std::to_string(GetParam().messages));
  EXPECT_EQ(Field(status.out, "bytes waiting"), std::to_string(GetParam().bytes));
  EXPECT_NE(status.err.find("the store files disagree"), std::string::npos) << status.err;

  ToolOutput json = Tool({"status", dir(), "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_NE(json.out.find("\"waiting\": {\"messages\": " + std::to_string(GetParam().messages) +
                          ", \"bytes\": " + std::to_string(GetParam().bytes) + "}"),
            std::string::npos)
      << json.out;
  std::string in_json;
  for (const char* c = GetParam().problem; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '"') in_json += '\\';
    in_json += *c;
  }
  EXPECT_NE(json.out.find(in_json), std::string::npos) << json.out;
}

INSTANTIATE_TEST_SUITE_P(
    Disagreements, ToolStatusTest,
    ::testing::Values(
        // Only what the file holds counts: m2 whole, and 14 bytes of m3.
        Disagreement{"TruncatedData",
                     [](const std::string& dir, const std::string& no) {
                       const std::string path = dir + "DATA" + no + ".DAT";
                       test::WriteFileBytes(path, test::ReadFileBytes(path).substr(0, 150));
                     },
                     "holds 150 bytes, but PTRIN", 1, 150 - 68},
        Disagreement{"MissingData",
                     [](const std::string& dir, const std::string& no) {
                       host::RemoveFile(dir + "DATA" + no + ".DAT");
                     },
                     "is missing, but PTRIN", 0, 0},
        // The bytes are shown escaped, never raw.
        Disagreement{"GarbageWriterFile",
                     [](const std::string& dir, const std::string&) {
                       test::WriteFileBytes(dir + "NOIN.DAT", "hello\x01world");
                     },
                     "NOIN.DAT does not hold a file set number of twelve digits (11 bytes: "
                     "'hello\\x01world')",
                     4, 4 * 68},
        Disagreement{"ReaderAhead",
                     [](const std::string& dir, const std::string& no) {
                       test::WriteFileBytes(dir + "PTROUT" + no + ".DAT", test::PtrRecord(408, 0));
                     },
                     "the reader's offset 408 is beyond the writer's published end 340", 0, 0},
        // Without its pointer file the reader starts over: all five again.
        Disagreement{"ReaderLostItsPointer",
                     [](const std::string& dir, const std::string& no) {
                       host::RemoveFile(dir + "PTROUT" + no + ".DAT");
                     },
                     "which has no PTROUT file: the next reader starts again at the oldest", 5,
                     5 * 68}),
    [](const ::testing::TestParamInfo<Disagreement>& info) { return info.param.name; });

// The JSON of status and check, whole: the shape scripts rely on.
TEST_F(ToolTest, JsonHasItsDocumentedShape) {
  ASSERT_EQ(Tool({"send", dir(), "1", "22"}).code, 0);
  ASSERT_EQ(Tool({"receive", dir(), "--count", "1"}).code, 0);
  std::string escaped_dir;
  for (char c : dir()) {
    if (c == '\\') escaped_dir += '\\';
    escaped_dir += c;
  }
  ToolOutput status = Tool({"status", dir(), "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "{\n"
            "  \"version\": 1,\n"
            "  \"directory\": \"" +
                escaped_dir +
                "\",\n"
                "  \"queue_id\": null,\n"
                "  \"writer\": {\"state\": \"started\", \"file_set\": \"" +
                FileNo() +
                "\", \"offset\": 135, \"set_finished\": false},\n"
                "  \"reader\": {\"state\": \"started\", \"file_set\": \"" +
                FileNo() +
                "\", \"offset\": 67},\n"
                "  \"waiting\": {\"messages\": 1, \"bytes\": 68},\n"
                "  \"file_sets\": {\"live\": 1, \"archived\": 0},\n"
                "  \"attachments\": {\"files\": 0, \"bytes\": 0},\n"
                "  \"problems\": []\n"
                "}\n");
  ToolOutput check = Tool({"check", dir(), "--json"});
  ASSERT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out,
            "{\n"
            "  \"version\": 1,\n"
            "  \"directory\": \"" +
                escaped_dir +
                "\",\n"
                "  \"clean\": true,\n"
                "  \"problems\": [],\n"
                "  \"notes\": [],\n"
                "  \"file_sets\": {\"live\": 1, \"archived\": 0}\n"
                "}\n");

  ASSERT_TRUE(test::WriteFileBytes(dir_.File("NOOUT.DAT"), "20\"05"));
  check = Tool({"check", dir(), "--json"});
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("\"clean\": false,\n  \"problems\": [\"NOOUT.DAT does not hold exactly "
                           "twelve digits (5 bytes: '20\\\"05')\"],"),
            std::string::npos)
      << check.out;
  // Not a queue directory: still one object, for the script to read.
  const std::string missing = dir_.File("nowhere");
  status = Tool({"status", missing, "--json"});
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.out.find("\"problems\": [\"the queue directory "), std::string::npos)
      << status.out;
}

TEST_F(ToolTest, UsageErrorsAndMissingFoldersSayWhatToDo) {
  const std::string missing = dir_.File("nowhere-" + dir_.tag());
  const std::string plain = dir_.File("plain-" + dir_.tag());
  ASSERT_TRUE(test::WriteFileBytes(plain, "not a folder"));
  const std::string empty = dir_.File("empty.bin");
  ASSERT_TRUE(test::WriteFileBytes(empty, ""));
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
      {{"receive", dir(), "--peek", "--timeout", "5"}, 2, "--peek looks once"},
      {{"receive", missing},
       1,
       "Run 'quorvel init " + missing + platform::PathSeparator() + "' to make it."},
      {{"send", missing, "x"}, 1, "does not exist"},
      {{"status", missing}, 1, "does not exist"},
      {{"check", missing}, 1, "does not exist"},
      {{"send", dir(), "--attach", dir_.File("absent.txt"), "x"}, 1, "does not exist"},
      // A file given where the queue directory belongs is named as a file.
      {{"status", plain}, 1, plain + " is a file, not a queue directory"},
      {{"check", plain, "--json"}, 1, plain + " is a file, not a queue directory"},
      {{"receive", plain}, 1, plain + " is a file, not a queue directory"},
      {{"send", plain, "x"}, 1, plain + " is a file, not a queue directory"},
      {{"init", plain}, 1, plain + " is a file, not a folder"},
      // Bodies from files and NUL-separated input.
      {{"send", dir(), "--file", dir_.File("absent.bin")}, 1, "does not exist or cannot be read"},
      {{"send", dir(), "--file", empty}, 1, "is empty"},
      {{"send", dir(), "x", "--file", empty}, 2, "give the messages one way"},
      {{"send", dir(), "-0", "x"}, 2, "give the messages one way"},
      {{"receive", dir(), "--out-dir", dir_.File("out"), "-0"}, 2, "-0 and --raw do not apply"},
      {{"receive", dir(), "-0", "--attachments"}, 2, "--attachments would add text"},
      {{"status", dir(), "--verbose"}, 2, "unknown option --verbose"},
  };
  for (const Case& c : cases) {
    ToolOutput run = Tool(c.args);
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    EXPECT_EQ(run.code, c.code) << "quorvel" << line << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << "quorvel" << line << "\n" << run.err;
  }
  // A folder lacking Archive is named, with the fix.
  ASSERT_TRUE(host::RemoveTree(dir_.Archive()));
  ToolOutput run = Tool({"receive", dir()});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("lacks its folder"), std::string::npos) << run.err;
  EXPECT_EQ(Tool({"init", dir()}).code, 0);
  EXPECT_TRUE(host::IsDirectory(dir_.Archive()));

  // "." is the folder it names, whose own name is long enough.
  const std::string fresh = dir_.File("fresh-" + dir_.tag());
  ASSERT_TRUE(host::MakeDirectory(fresh));
  run = Tool({"init", fresh + platform::PathSeparator() + "."});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(host::IsDirectory(fresh + platform::PathSeparator() + "Attachment"));

  // The version, from the build's one place for it.
  const ToolOutput version = Tool({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("quorvel 1.", 0), 0u) << version.out;
  EXPECT_EQ(Tool({"-V"}).out, version.out);
}

TEST_F(ToolTest, DemoDeliversEveryMessageOnceInOrder) {
  const std::string demo = dir_.File("demo" + dir_.tag());
  ToolOutput run = Tool({"demo", demo, "--messages", "60"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("60 messages, each exactly once and in order"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("arrived intact"), std::string::npos) << run.out;
  // The live line is redrawn in place: each drawing fits 80 columns.
  std::size_t begin = 0;
  while (begin < run.err.size()) {
    std::size_t end = run.err.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = run.err.size();
    EXPECT_LT(end - begin, 80u) << run.err.substr(begin, end - begin);
    begin = end + 1;
  }
  // Two requested rollovers: three sets, of which the two the reader has
  // left are archived.
  EXPECT_NE(run.out.find("file sets:   1 live, 2 archived"), std::string::npos) << run.out;
  // A second run clears the first one's directory and starts afresh.
  run = Tool({"demo", demo, "--messages", "5"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(Tool({"check", demo}).code, 0);
}

// Each message is written out and flushed before it is consumed: whatever
// makes the write fail ends the command with exit code 1 and leaves that
// message (and every one after it) waiting.
TEST_F(ToolTest, ReceiveLeavesWhatItCannotWriteOut) {
  if (!OnPosix()) GTEST_SKIP() << "needs a POSIX shell and /dev/full";
  const std::string source = dir_.File("note.txt");
  ASSERT_TRUE(test::WriteFileBytes(source, "attached"));
  ASSERT_EQ(Tool({"send", dir(), "--attach", source, "a", "b", "c"}).code, 0);
  const std::string out_dir = dir_.File("bodies");
  struct Case {
    const char* name;
    std::string script;
    const char* says;
  };
  const Case cases[] = {
      {"full device", "\"$QV\" receive \"$Q\" --count 3 >/dev/full", "No space left on device"},
      {"closed stdout", "\"$QV\" receive \"$Q\" --count 2 >&-", "standard output is closed"},
      {"follow", "\"$QV\" receive \"$Q\" --follow >/dev/full", "stays in the queue"},
      {"attachments", "\"$QV\" receive \"$Q\" --attachments >/dev/full", "stays in the queue"},
      {"raw", "\"$QV\" receive \"$Q\" --raw >/dev/full", "stays in the queue"},
      {"nul-separated", "\"$QV\" receive \"$Q\" -0 >/dev/full", "stays in the queue"},
      {"out-dir", "\"$QV\" receive \"$Q\" --out-dir \"" + out_dir + "\" >/dev/full",
       "stays in the queue"},
      // A report that does not reach its reader is no success either.
      {"status", "\"$QV\" status \"$Q\" --json >/dev/full", "standard output could not be written"},
      {"check", "\"$QV\" check \"$Q\" >/dev/full", "standard output could not be written"},
  };
  for (const Case& c : cases) {
    ToolOutput run = RunShell(c.script, dir());
    EXPECT_EQ(run.code, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.find("received 1"), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(Tool({"receive", dir(), "--peek"}).out, "a\n") << c.name;
  }
  // The file of a body whose path line could not be written is taken back.
  EXPECT_TRUE(platform::Default().FindFiles(out_dir + "/0*").empty());
  EXPECT_EQ(Tool({"receive", dir()}).out, "a\nb\nc\n");
}

// A reader that goes away after the first line: the next write finds a
// broken pipe. SIGPIPE is set back to its default for the tool, so that a
// tool that relied on it being ignored would be killed (exit 141) in the
// middle of its loop; it must end on its own, with the body it could not
// write and all after it still waiting.
TEST_F(ToolTest, ReceiveIntoAPipeWhoseReaderLeaves) {
  if (!OnPosix()) GTEST_SKIP() << "needs a POSIX shell";
  // More than a pipe holds (64 KiB), so that receive is still writing when
  // head leaves, however fast the messages come out of the queue.
  const auto message = [](int i) { return "m" + std::to_string(i) + std::string(4000, '.'); };
  std::vector<std::string> send = {"send", dir()};
  for (int i = 1; i <= 40; ++i) send.push_back(message(i));
  ASSERT_EQ(Tool(send).code, 0);
  const std::string err = dir_.File("receive-err.txt");
  const std::string code = dir_.File("receive-code.txt");
  ToolOutput run = RunShell("(env --default-signal=PIPE \"$QV\" receive \"$Q\" --follow 2>\"" +
                                err + "\"; echo $? >\"" + code + "\") | head -n 1",
                            dir());
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, message(1) + "\n");
  EXPECT_EQ(test::ReadFileBytes(code), "1\n");
  const std::string said = test::ReadFileBytes(err);
  EXPECT_NE(said.find("cannot be written to standard output (Broken pipe)"), std::string::npos)
      << said;
  // What the pipe accepted before its reader left counts as delivered; the
  // rest comes next, from the one that could not be written.
  const long taken = ReceivedBefore(said);
  ASSERT_GE(taken, 1) << said;
  std::string rest;
  for (long i = taken + 1; i <= 40; ++i) rest += message(static_cast<int>(i)) + "\n";
  EXPECT_EQ(Tool({"receive", dir()}).out, rest);
}

// SIGTERM stops send between two messages and receive --follow while it
// waits; each says what stopped it and, for send, how much was stored.
TEST_F(ToolTest, SignalsStopCommandsAndTheySaySo) {
  if (!OnPosix()) GTEST_SKIP() << "needs a POSIX shell and kill";
  // The input stays open (a FIFO held by the shell) after two lines, so
  // send is waiting for a third when the signal comes.
  ToolOutput send = RunShell(
      "mkfifo \"$Q\"fifo || exit 9\n"
      "\"$QV\" send \"$Q\" <\"$Q\"fifo & pid=$!\n"
      "exec 3>\"$Q\"fifo; printf 'one\\ntwo\\n' >&3\n"
      "n=0; until \"$QV\" status \"$Q\" 2>/dev/null | grep -q 'messages waiting: *2$'; do\n"
      "  n=$((n+1)); [ $n -gt 300 ] && break; sleep 0.1; done\n"
      "kill -TERM $pid; wait $pid; echo \"exit $?\"; exec 3>&-",
      dir());
  EXPECT_NE(send.out.find("exit 1"), std::string::npos) << send.out << send.err;
  EXPECT_NE(send.err.find("stopped by SIGTERM after storing 2 messages"), std::string::npos)
      << send.err;
  host::RemoveFile(dir_.File("fifo"));

  ToolOutput follow = RunShell(
      "\"$QV\" receive \"$Q\" --follow & pid=$!\n"
      "n=0; until [ -e \"$Q\"NOOUT.DAT ]; do n=$((n+1)); [ $n -gt 300 ] && break; sleep 0.1; "
      "done\n"
      "sleep 0.3; kill -TERM $pid; wait $pid; echo \"exit $?\"",
      dir());
  // Following ends with a signal; it is how the command is meant to stop.
  EXPECT_NE(follow.out.find("one\ntwo\nexit 0"), std::string::npos) << follow.out << follow.err;
  EXPECT_NE(follow.err.find("received 2 messages (stopped by SIGTERM)"), std::string::npos)
      << follow.err;
}

// Bodies that are not lines: whole files, NUL-separated input, files out.
// Every byte value, CR LF, Ctrl+Z and NUL bytes, and the longest body
// arrive unchanged, on Windows too.
TEST_F(ToolTest, BinaryBodiesRoundTripByteForByte) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  const std::string line_ends = Bytes("one\r\ntwo\n\x1a three\0four");
  std::string longest(19934, '\0');
  std::uint32_t seed = 12345;
  for (char& c : longest) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  const std::vector<std::string> bodies = {every_byte, line_ends, longest};
  std::vector<std::string> send = {"send", dir()};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string file = dir_.File("body" + std::to_string(i) + ".bin");
    ASSERT_TRUE(test::WriteFileBytes(file, bodies[i]));
    send.push_back("--file");
    send.push_back(file);
  }
  ToolOutput sent = Tool(send);
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.err.find("sent 3 messages"), std::string::npos) << sent.err;
  // NUL-separated input: an empty piece is skipped, the last needs no NUL.
  sent = Tool({"send", dir(), "-0"}, Bytes("alpha\0beta\r\nline\0\0gamma"));
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.err.find("sent 3 messages"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("skipped 1 empty message"), std::string::npos) << sent.err;

  const std::string out_dir = dir_.File("received");
  ToolOutput received = Tool({"receive", dir(), "--count", "3", "--out-dir", out_dir});
  ASSERT_EQ(received.code, 0) << received.err;
  const std::string sep(1, platform::PathSeparator());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string file = out_dir + sep + "00000000" + std::to_string(i + 1);
    EXPECT_EQ(test::ReadFileBytes(file), bodies[i]) << file;
    EXPECT_NE(received.out.find(file + "\n"), std::string::npos) << received.out;
  }
  received = Tool({"receive", dir(), "--raw", "-0"});
  ASSERT_EQ(received.code, 0) << received.err;
  EXPECT_EQ(received.raw_out, Bytes("alpha\0beta\r\nline\0gamma\0"));

  // A body holding a NUL byte cannot be NUL-separated: it stays, and
  // --out-dir takes it, numbered after the files already there.
  ASSERT_EQ(Tool({"send", dir(), "--file", dir_.File("body1.bin")}).code, 0);
  received = Tool({"receive", dir(), "-0"});
  EXPECT_EQ(received.code, 1);
  EXPECT_NE(received.err.find("holds a NUL byte"), std::string::npos) << received.err;
  EXPECT_EQ(received.raw_out, "");
  ASSERT_EQ(Tool({"receive", dir(), "--out-dir", out_dir}).code, 0);
  EXPECT_EQ(test::ReadFileBytes(out_dir + sep + "000000004"), line_ends);
}

// The queue id's file, which forward makes, is part of the directory for
// status and check: shown when it is whole, reported when it is damaged,
// and never taken for a file set.
TEST_F(ToolTest, StatusAndCheckKnowTheQueueIdFile) {
  ASSERT_EQ(Tool({"send", dir(), "one", "two"}).code, 0);
  ToolOutput status = Tool({"status", dir()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(Field(status.out, "queue id").find("none yet"), std::string::npos) << status.out;
  EXPECT_NE(Tool({"status", dir(), "--json"}).out.find("\"queue_id\": null,"), std::string::npos);

  const std::string id = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(test::WriteFileBytes(dir_.File("QUEUEID.DAT"), id + "\n"));
  status = Tool({"status", dir()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(Field(status.out, "queue id"), id);
  EXPECT_EQ(Field(status.out, "messages waiting"), "2");
  ToolOutput json = Tool({"status", dir(), "--json"});
  EXPECT_NE(json.out.find("\"queue_id\": \"" + id + "\","), std::string::npos) << json.out;
  ToolOutput check = Tool({"check", dir()});
  EXPECT_EQ(check.code, 0) << check.out;

  ASSERT_TRUE(test::WriteFileBytes(dir_.File("QUEUEID.DAT"), "not an id\n"));
  status = Tool({"status", dir()});
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.out.find("QUEUEID.DAT does not hold a queue id"), std::string::npos)
      << status.out;
  check = Tool({"check", dir(), "--json"});
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("QUEUEID.DAT does not hold a queue id"), std::string::npos) << check.out;
  // The messages are still there for a plain receiver.
  EXPECT_EQ(Tool({"receive", dir()}).out, "one\ntwo\n");
}

// The Windows builds have no NATS client: forward and collect say so and
// exit 2, before they look at anything. (The Linux build's commands are
// tested against a real cluster in tests/engine.)
TEST(ToolEngineCommandsTest, WindowsBuildsSayTheyLackThem) {
  if (ToolExecutable().empty()) GTEST_SKIP() << "the tool is not part of this build";
  if (platform::PathSeparator() != '\\') GTEST_SKIP() << "the Linux build has the commands";
  for (const char* command : {"forward", "collect"}) {
    ToolOutput run = Tool({command, "somewhere", "--to", "nats://127.0.0.1:4222"});
    EXPECT_EQ(run.code, 2) << command;
    EXPECT_NE(run.err.find("has no NATS JetStream client"), std::string::npos) << run.err;
  }
}

// Runs in every build: under wine it shows that the Windows tool starts,
// makes a queue and moves messages through it.
TEST(ToolSmokeTest, HelpInitSendReceive) {
  if (ToolExecutable().empty()) GTEST_SKIP() << "the tool is not part of this build";
  test::TempQueueDir scratch;
  ToolOutput help = Tool({"--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("Usage: quorvel COMMAND"), std::string::npos) << help.out;

  const std::string dir = scratch.File("smoke" + scratch.tag());
  ToolOutput init = Tool({"init", dir});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_TRUE(host::IsDirectory(dir + platform::PathSeparator() + "Attachment"));
  ToolOutput sent = Tool({"send", dir, "one", "two", "three"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  ToolOutput received = Tool({"receive", dir});
  ASSERT_EQ(received.code, 0) << received.err;
  EXPECT_EQ(received.out, "one\ntwo\nthree\n");
}

// A failure shows the library's reason, not its opening banner, and the
// fix that fits the reason: a busy consumer, a file that cannot be attached,
// and (root only, POSIX) another user's queue, which is a permission error
// in every command rather than a busy consumer or damage.
TEST_F(ToolTest, FailuresShowTheLibrarysReasonAndTheFixThatFitsIt) {
  const std::string banner = "\xe5\x88\x9d\xe5\xa7\x8b\xe5\x8c\x96";  // the banner's first word
  ASSERT_EQ(Tool({"send", dir(), "one"}).code, 0);

  const std::string blank = dir_.File(" lead.txt");
  ASSERT_TRUE(test::WriteFileBytes(blank, "lead"));
  const ToolOutput refused = Tool({"send", dir(), "--attach", blank, "two"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(
      refused.err.find("quorvel: message 1 could not be stored\n  reason: Enqueue: attachment " +
                       blank + ": the file name begins or ends with a blank\n"),
      std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find(banner), std::string::npos) << refused.err;

  {
    CFileQueue consumer;
    ASSERT_EQ(consumer.Open(dir(), 1), 0);
    const ToolOutput busy = Tool({"receive", dir()});
    EXPECT_EQ(busy.code, 1);
    EXPECT_NE(busy.err.find("reason: OpenQueue: the output side is held by another consumer"),
              std::string::npos)
        << busy.err;
    EXPECT_NE(busy.err.find("another process is reading this queue"), std::string::npos)
        << busy.err;
    EXPECT_EQ(busy.err.find(banner), std::string::npos) << busy.err;
    consumer.Close(1);
  }

  if (!OnPosix() || host::UserId() != 0) return;
  const std::string& path = dir();
  ASSERT_TRUE(host::SetMode(path.substr(0, path.rfind('/', path.size() - 2) + 1), 0755));
  ASSERT_TRUE(host::SetMode(path, 0755));
  for (const char* command : {"receive", "status", "check"}) {
    SCOPED_TRACE(command);
    const ToolOutput other =
        RunShell(std::string("command -v setpriv >/dev/null || exit 77; "
                             "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$QV\" ") +
                     command + " \"$Q\"",
                 dir());
    if (other.code == 77) GTEST_SKIP() << "setpriv is not installed";
    EXPECT_EQ(other.code, 1);
    EXPECT_NE(other.err.find("may not read the queue's files: " + dir() + "NOIN.DAT: "),
              std::string::npos)
        << other.err;
    EXPECT_NE(other.err.find("as the user who owns the queue directory"), std::string::npos)
        << other.err;
    EXPECT_EQ(other.err.find("damage"), std::string::npos) << other.err;
    EXPECT_EQ(other.err.find("another consumer"), std::string::npos) << other.err;
  }
  // The owner still reads the message.
  EXPECT_EQ(Tool({"receive", dir()}).out, "one\n");
}

}  // namespace
}  // namespace quorvel
